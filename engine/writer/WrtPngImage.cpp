#include "engine/writer/WrtPngImage.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "foundation/base/Error.h"
#include "foundation/base/String.h"

namespace Pelto {

namespace {

enum class Filter : uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };

constexpr size_t FilterCount = 5;
constexpr uint8_t Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Compressed bytes per IDAT chunk: large enough that the chunk framing
// costs nothing, small enough to be written out while encoding goes on.
constexpr size_t ChunkBytes = 256 * 1024;

void putBigEndian(uint8_t* at, uint32_t value) {
    at[0] = uint8_t(value >> 24);
    at[1] = uint8_t(value >> 16);
    at[2] = uint8_t(value >> 8);
    at[3] = uint8_t(value);
}

// How far a filtered byte is from zero, the byte read as signed: rows whose
// filtered bytes stay small compress best.
inline uint32_t cost(uint8_t value) { return value < 128 ? value : 256u - value; }

inline uint8_t paeth(int a, int b, int c) {
    const int pa = b > c ? b - c : c - b;
    const int pb = a > c ? a - c : c - a;
    const int sum = a + b - 2 * c;
    const int pc = sum < 0 ? -sum : sum;
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The filter whose output for `row` has the smallest sum of absolute
// values, the usual cheap stand-in for "compresses best". `prior` is the row
// above (zeros for the first one); `bpp` bytes per pixel.
Filter chooseFilter(const uint8_t* row, const uint8_t* prior, size_t bytes, size_t bpp) {
    uint32_t sums[FilterCount] = {};
    // The first pixel has no left neighbour (taken as 0).
    for (size_t i = 0; i < bpp && i < bytes; ++i) {
        const uint8_t x = row[i], b = prior[i];
        sums[0] += cost(x);
        sums[1] += cost(x);
        sums[2] += cost(uint8_t(x - b));
        sums[3] += cost(uint8_t(x - (b >> 1)));
        sums[4] += cost(uint8_t(x - b));
    }
    // Kept in separate simple counters so the compiler can vectorize it.
    uint32_t none = 0, sub = 0, up = 0, average = 0, pae = 0;
    for (size_t i = bpp; i < bytes; ++i) {
        const uint8_t x = row[i], a = row[i - bpp], b = prior[i], c = prior[i - bpp];
        none += cost(x);
        sub += cost(uint8_t(x - a));
        up += cost(uint8_t(x - b));
        average += cost(uint8_t(x - ((a + b) >> 1)));
        pae += cost(uint8_t(x - paeth(a, b, c)));
    }
    sums[0] += none;
    sums[1] += sub;
    sums[2] += up;
    sums[3] += average;
    sums[4] += pae;
    size_t best = 0;
    for (size_t f = 1; f < FilterCount; ++f)
        if (sums[f] < sums[best]) best = f;
    return Filter(best);
}

void applyFilter(Filter filter, const uint8_t* row, const uint8_t* prior, size_t bytes, size_t bpp, uint8_t* out) {
    const size_t head = bpp < bytes ? bpp : bytes;
    switch (filter) {
        case Filter::None:
            std::memcpy(out, row, bytes);
            return;
        case Filter::Sub:
            std::memcpy(out, row, head);
            for (size_t i = bpp; i < bytes; ++i) out[i] = uint8_t(row[i] - row[i - bpp]);
            return;
        case Filter::Up:
            for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(row[i] - prior[i]);
            return;
        case Filter::Average:
            for (size_t i = 0; i < head; ++i) out[i] = uint8_t(row[i] - (prior[i] >> 1));
            for (size_t i = bpp; i < bytes; ++i) out[i] = uint8_t(row[i] - ((row[i - bpp] + prior[i]) >> 1));
            return;
        case Filter::Paeth:
            for (size_t i = 0; i < head; ++i) out[i] = uint8_t(row[i] - prior[i]);
            for (size_t i = bpp; i < bytes; ++i)
                out[i] = uint8_t(row[i] - paeth(row[i - bpp], prior[i], prior[i - bpp]));
            return;
    }
}

// The picture's rows as the file holds them. Rows of an rgba picture whose
// alpha is left out are packed to rgb one at a time; the last two packed
// rows are kept, as filtering a row reads the one above it.
class Rows {
public:
    explicit Rows(const WrtImageBase::Picture& picture)
        : m_picture(picture), m_bytes(size_t(picture.width) * size_t(picture.outputChannels())) {
        if (picture.dropAlpha) {
            m_packed[0].reset(new uint8_t[m_bytes]);
            m_packed[1].reset(new uint8_t[m_bytes]);
        }
    }

    size_t bytes() const { return m_bytes; }

    const uint8_t* row(int y) {
        const uint8_t* source = m_picture.data + size_t(y) * size_t(m_picture.lineSize);
        if (!m_picture.dropAlpha) return source;
        uint8_t* packed = m_packed[y & 1].get();
        if (m_packedRow[y & 1] != y) {
            for (size_t x = 0, n = size_t(m_picture.width); x < n; ++x) {
                packed[3 * x] = source[4 * x];
                packed[3 * x + 1] = source[4 * x + 1];
                packed[3 * x + 2] = source[4 * x + 2];
            }
            m_packedRow[y & 1] = y;
        }
        return packed;
    }

private:
    const WrtImageBase::Picture& m_picture;
    size_t m_bytes;
    std::unique_ptr<uint8_t[]> m_packed[2];
    int m_packedRow[2] = {-1, -1};
};

// Filters rows [top, top + rows) of `source` into `out`, each behind its
// filter byte; `zeros` is the row above the first one. The size in bytes.
size_t filterRows(Rows& source, const uint8_t* zeros, int top, int rows, size_t rowBytes, size_t bpp, uint8_t* out) {
    uint8_t* const start = out;
    for (int y = top; y < top + rows; ++y) {
        const uint8_t* prior = y == 0 ? zeros : source.row(y - 1);
        const uint8_t* row = source.row(y);
        const Filter filter = chooseFilter(row, prior, rowBytes, bpp);
        *out++ = uint8_t(filter);
        applyFilter(filter, row, prior, rowBytes, bpp, out);
        out += rowBytes;
    }
    return size_t(out - start);
}

// Owns a deflate stream.
class Deflater {
public:
    Deflater(int level, int strategy) {
        if (deflateInit2(&m_stream, level, Z_DEFLATED, 15, 8, strategy) != Z_OK)
            throw Kolm::Error("Could not allocate write struct");
    }
    ~Deflater() { deflateEnd(&m_stream); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    z_stream* get() { return &m_stream; }

private:
    z_stream m_stream{};
};

// Writes the picture as an 8-bit RGB or RGBA PNG: each band of rows is
// filtered into a small buffer and fed to one deflate stream whose output
// goes out in IDAT chunks as it fills, so the encoder never holds more
// than a band of filtered rows and one chunk.
class PngEncoder {
public:
    PngEncoder(const WrtImageBase::Picture& picture, WrtImageBase::OutputFile& output, int strategy)
        : m_picture(picture),
          m_output(output),
          m_rows(picture),
          m_bpp(size_t(picture.outputChannels())),
          m_rowBytes(m_rows.bytes()),
          m_band(new uint8_t[(m_rowBytes + 1) * size_t(WrtPngImage::BandRows)]),
          m_chunk(new uint8_t[8 + ChunkBytes + 4]),
          m_zeros(new uint8_t[m_rowBytes]()),
          m_deflater(strategy == Z_RLE ? 1 : 6, strategy) {}

    void run() {
        xHeader();
        z_stream* z = m_deflater.get();
        xResetChunk();
        for (int top = 0; top < m_picture.height; top += WrtPngImage::BandRows) {
            const int rows = std::min(WrtPngImage::BandRows, m_picture.height - top);
            const size_t bytes = xFilterBand(top, rows);
            z->next_in = m_band.get();
            z->avail_in = uInt(bytes);
            const bool last = top + rows == m_picture.height;
            xDeflate(last ? Z_FINISH : Z_NO_FLUSH);
        }
        xEmitChunk();
        xWriteChunk("IEND", nullptr, 0);
    }

private:
    // Filters rows [top, top + rows) into the band buffer; its size in
    // bytes.
    size_t xFilterBand(int top, int rows) {
        return filterRows(m_rows, m_zeros.get(), top, rows, m_rowBytes, m_bpp, m_band.get());
    }

    void xHeader() {
        if (!m_output.write(Signature, sizeof Signature)) m_output.throwFailure();
        uint8_t header[13];
        putBigEndian(header, uint32_t(m_picture.width));
        putBigEndian(header + 4, uint32_t(m_picture.height));
        header[8] = 8;                                   // bits per sample
        header[9] = m_bpp == 4 ? 6 : 2;                  // RGB with alpha, or RGB
        header[10] = header[11] = header[12] = 0;        // deflate, adaptive filters, no interlace
        xWriteChunk("IHDR", header, sizeof header);
    }

    void xDeflate(int flush) {
        z_stream* z = m_deflater.get();
        for (;;) {
            const int result = deflate(z, flush);
            if (result != Z_OK && result != Z_BUF_ERROR && result != Z_STREAM_END)
                throw Kolm::Error("Error during png creation") << Kolm::String(z->msg ? z->msg : "deflate failed");
            if (z->avail_out == 0) {
                xEmitChunk();
                xResetChunk();
                continue;
            }
            if (flush == Z_FINISH ? result == Z_STREAM_END : z->avail_in == 0) return;
        }
    }

    void xResetChunk() {
        z_stream* z = m_deflater.get();
        z->next_out = m_chunk.get() + 8;
        z->avail_out = uInt(ChunkBytes);
    }

    // Writes the compressed bytes gathered so far as one IDAT chunk.
    void xEmitChunk() {
        const size_t size = size_t(m_deflater.get()->next_out - (m_chunk.get() + 8));
        if (size == 0) return;
        xFrame("IDAT", m_chunk.get(), size);
        if (!m_output.write(m_chunk.get(), 8 + size + 4)) m_output.throwFailure();
    }

    void xWriteChunk(const char* type, const uint8_t* data, size_t size) {
        uint8_t chunk[8 + 13 + 4];
        if (size) std::memcpy(chunk + 8, data, size);
        xFrame(type, chunk, size);
        if (!m_output.write(chunk, 8 + size + 4)) m_output.throwFailure();
    }

    // Fills in the length, type and CRC around `size` bytes at chunk + 8.
    static void xFrame(const char* type, uint8_t* chunk, size_t size) {
        putBigEndian(chunk, uint32_t(size));
        std::memcpy(chunk + 4, type, 4);
        putBigEndian(chunk + 8 + size, uint32_t(crc32(0, chunk + 4, uInt(size + 4))));
    }

    const WrtImageBase::Picture& m_picture;
    WrtImageBase::OutputFile& m_output;
    Rows m_rows;
    size_t m_bpp;
    size_t m_rowBytes;
    std::unique_ptr<uint8_t[]> m_band;   // filtered rows, each after its filter byte
    std::unique_ptr<uint8_t[]> m_chunk;  // one IDAT chunk: length, type, data, CRC
    std::unique_ptr<uint8_t[]> m_zeros;  // the row above the first one
    Deflater m_deflater;
};

// Photographs and anything with grain compress best, and several times
// faster than with the usual settings, when deflate looks only for runs of
// the same byte: after filtering, their repeats are short and local.
// Drawings, text and flat graphics repeat whole stretches of rows, which
// only full match search finds. A band from the middle of the picture,
// compressed both ways, decides.
int chooseStrategy(const WrtImageBase::Picture& picture) {
    const int top = std::max(0, picture.height / 2 - WrtPngImage::BandRows / 2);
    const int rows = std::min(WrtPngImage::BandRows, picture.height - top);
    Rows source(picture);
    const size_t rowBytes = source.bytes();
    const size_t bpp = size_t(picture.outputChannels());
    const size_t bytes = (rowBytes + 1) * size_t(rows);
    // Too small to be worth the trial.
    if (bytes < 4096) return Z_DEFAULT_STRATEGY;
    std::unique_ptr<uint8_t[]> band(new uint8_t[bytes]);
    std::unique_ptr<uint8_t[]> zeros(new uint8_t[rowBytes]());
    filterRows(source, zeros.get(), top, rows, rowBytes, bpp, band.get());
    auto compressedSize = [&](int level, int strategy) {
        Deflater deflater(level, strategy);
        z_stream* z = deflater.get();
        const uLong bound = deflateBound(z, uLong(bytes));
        std::unique_ptr<uint8_t[]> target(new uint8_t[bound]);
        z->next_in = band.get();
        z->avail_in = uInt(bytes);
        z->next_out = target.get();
        z->avail_out = uInt(bound);
        deflate(z, Z_FINISH);
        return size_t(z->total_out);
    };
    // Runs alone may be a little larger and still win on time; beyond a
    // few percent the full search is worth its cost.
    return compressedSize(1, Z_RLE) * 100 <= compressedSize(6, Z_DEFAULT_STRATEGY) * 102 ? Z_RLE
                                                                                        : Z_DEFAULT_STRATEGY;
}

}  // namespace

WrtPngImage::WrtPngImage(bool alpha) : WrtImageBase(alpha, "PNG", true) {}

WrtPngImage::~WrtPngImage() = default;

void WrtPngImage::xEncode(const Picture& picture, OutputFile& output) {
    // deflate takes a band in one call, whose size it counts in 32 bits.
    const uint64_t bandBytes = (uint64_t(picture.width) * uint64_t(picture.outputChannels()) + 1) * uint64_t(BandRows);
    if (bandBytes > 0xFFFFFFFFull) throw Kolm::Error("Error during png creation : the picture is too wide");
    PngEncoder(picture, output, chooseStrategy(picture)).run();
}

}  // namespace Pelto
