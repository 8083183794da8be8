/*
 * Builds a contact sheet. layout sizes a grid of equal cells from the sheet width and the movie's
 * shown shape, and pickFrames spreads the cells across the frames. run converts each chosen frame
 * to packed RGB at cell size, copies it into one RGB24 canvas and draws its time code below it
 * with the built-in digit font. The canvas then becomes an engine frame that ImageSaver writes in
 * the kind the output name chose. layout has to run first, since the canvas size comes from its
 * width and height.
 */
#include "cli/SheetCommand.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli/Engine.h"
#include "cli/ImageSaver.h"
#include "cli/IndexedMovie.h"
#include "cli/Progress.h"
#include "cli/Report.h"
#include "cli/TargetFormat.h"
#include "engine/interface/IPelto.h"
#include "foundation/base/Error.h"

namespace PeltoCli {

namespace {

// Each glyph takes five columns plus one blank column before the next, so kAdvance is 6 font
// pixels.
constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kAdvance = kGlyphWidth + 1;
// Every byte of the canvas starts at this value, so all three channels of the background are
// equal.
constexpr unsigned char kBackground = 24;

// 5 x 7 glyphs, one byte per row, the top bit of the five on the left.
const unsigned char* glyph(char c) {
    static const unsigned char digits[10][kGlyphHeight] = {
        {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
        {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
        {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
        {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
        {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
        {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
        {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
        {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
        {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
        {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    };
    static const unsigned char colon[kGlyphHeight] = {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00};
    static const unsigned char dot[kGlyphHeight] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C};
    static const unsigned char minus[kGlyphHeight] = {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00};
    // Any other character gives null, which drawText skips while still advancing past its slot.
    if (c >= '0' && c <= '9') return digits[c - '0'];
    if (c == ':') return colon;
    if (c == '.') return dot;
    if (c == '-') return minus;
    return nullptr;
}

}  // namespace

int SheetCommand::textWidth(const std::string& text, int scale) {
    // The trailing blank column of the last character is dropped: "00:00:00.000" is 12 characters,
    // so at scale 1 it is 12 * 6 - 1 = 71 pixels wide.
    return text.empty() ? 0 : (int(text.size()) * kAdvance - 1) * scale;
}

void SheetCommand::drawText(std::vector<unsigned char>& canvas, int canvasWidth, int canvasHeight, int x, int y,
                            const std::string& text, int scale) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char* rows = glyph(text[i]);
        if (!rows) continue;
        for (int gy = 0; gy < kGlyphHeight * scale; ++gy)
            for (int gx = 0; gx < kGlyphWidth * scale; ++gx) {
                // gy / scale and gx / scale pick the font row and column, so each font pixel
                // becomes a scale x scale block. Column 0 tests 0x10, the leftmost of the five
                // bits.
                if (!(rows[gy / scale] & (0x10 >> (gx / scale)))) continue;
                const int px = x + int(i) * kAdvance * scale + gx, py = y + gy;
                // Pixels outside the canvas are dropped, so a label wider than its cell, or one
                // starting at a negative x, is clipped rather than written out of bounds.
                if (px < 0 || py < 0 || px >= canvasWidth || py >= canvasHeight) continue;
                std::memset(&canvas[(size_t(py) * size_t(canvasWidth) + size_t(px)) * 3], 255, 3);
            }
    }
}

SheetCommand::Layout SheetCommand::layout(int columns, int rows, int width, int pictureWidth, int pictureHeight) {
    Layout l;
    l.columns = columns;
    l.rows = rows;
    l.width = width;
    l.gap = std::max(2, width / 200);
    // At --width 1024 with a 4 x 4 grid, gap is max(2, 5) = 5 and cellWidth is (1024 - 25) / 4 =
    // 249. A 1920 x 1080 movie then gets 249 x 140 pictures and labels at scale 249 / 75 = 3.
    l.cellWidth = (width - l.gap * (columns + 1)) / columns;
    if (l.cellWidth < 16)
        throw UsageError("--width " + std::to_string(width) + " leaves less than 16 pixels per column");
    l.pictureHeight = std::max(1, int(std::lround(double(l.cellWidth) * pictureHeight / pictureWidth)));
    // The largest whole scale at which "hh:mm:ss.mmm" fits the column, up to 3.
    l.scale = std::clamp(l.cellWidth / (textWidth("00:00:00.000", 1) + 4), 1, 3);
    // The label band is the glyph height at that scale with a gap above and below. With scale 3
    // and gap 5 it is 31, so the example sheet is 5 + 4 * (140 + 31 + 5) = 709 pixels high.
    l.labelHeight = kGlyphHeight * l.scale + 2 * l.gap;
    l.height = l.gap + rows * (l.pictureHeight + l.labelHeight + l.gap);
    return l;
}

std::vector<long long> SheetCommand::pickFrames(long long frameCount, int cells) {
    std::vector<long long> frames;
    // No frames or no cells give an empty list, and a single cell shows frame 0.
    if (frameCount <= 0 || cells <= 0) return frames;
    if (cells == 1) return {0};
    // A movie with no more frames than cells shows each frame once, and the remaining cells stay
    // background.
    if (frameCount <= cells) {
        for (long long n = 0; n < frameCount; ++n) frames.push_back(n);
        return frames;
    }
    // Cells run from frame 0 to frameCount - 1 inclusive: 100 frames in 16 cells give k * 99 / 15
    // rounded, that is 0, 7, 13 and so on up to 99.
    for (int k = 0; k < cells; ++k)
        frames.push_back((long long)std::llround(double(k) * double(frameCount - 1) / double(cells - 1)));
    return frames;
}

int SheetCommand::run(CommandLine& args) {
    const std::string gridText = args.takeOption("--grid");
    const std::string widthText = args.takeOption("--width");
    const std::vector<std::string> files = args.operands();
    if (files.size() != 2) throw UsageError("sheet needs a movie and an output file");
    int columns = 4, rows = 4;
    if (!gridText.empty()) {
        const size_t x = gridText.find_first_of("xX");
        if (x == std::string::npos) throw UsageError("--grid wants COLUMNSxROWS: '" + gridText + "'");
        // "8x3" gives 8 columns and 3 rows; each count must lie in 1 to 64, and the grid is 4 x 4
        // without --grid.
        columns = CommandLine::parseInt(gridText.substr(0, x), 1, 64, "--grid columns");
        rows = CommandLine::parseInt(gridText.substr(x + 1), 1, 64, "--grid rows");
    }
    const int width = widthText.empty() ? 1024 : CommandLine::parseInt(widthText, 16, 16384, "--width");
    const ImageSaver::Kind kind = ImageSaver::kindOf(files[1]);

    Kolm::Ref<Pelto::IPelto> engine = Engine::open();
    IndexedMovie movie(engine, files[0]);
    Kolm::Ref<Pelto::IVideoStreamInfo> stream = movie.videoStream();
    // The pictures keep the movie's shape as it is shown: non-square samples
    // widen or narrow it.
    const double aspect = stream->aspect() > 0 ? stream->aspect() : 1.0;
    // The shown width is the stored width times the sample aspect, and a non-positive aspect
    // counts as square. Both sizes are kept at least 1, so layout never divides by zero.
    const int shownWidth = std::max(1, int(std::lround(stream->pictureWidth() * aspect)));
    const Layout l = layout(columns, rows, width, shownWidth, std::max(1, stream->pictureHeight()));
    // The command line only sets the width: a height this large comes from
    // the file's picture shape (a damaged header saying 1 x 4095, say).
    if (double(l.width) * l.height > 400e6)
        throw Kolm::errNotSupported(CommandLine::toText(
            "the pictures of " + files[0] + " are " + std::to_string(stream->pictureWidth()) + " x " +
            std::to_string(stream->pictureHeight()) + ": a sheet of them would be larger than 400 megapixels"));
    std::vector<unsigned char> canvas(size_t(l.width) * size_t(l.height) * 3, kBackground);

    const std::vector<long long> frames = pickFrames(movie.frameCount(), columns * rows);
    Progress progress("sheet", (long long)frames.size());
    for (size_t k = 0; k < frames.size(); ++k) {
        Kolm::Ref<Pelto::IFrame> frame = movie.movie().loadFrame(int(frames[k]));
        if (!frame) throw Kolm::errLogicAlgorithm("the movie gave no frame");
        Kolm::Ref<Pelto::IFrame> picture = frame->convert(
            Kolm::Ref<Pelto::IFrameInfo>(new PackedRgbFormat(false, l.cellWidth, l.pictureHeight)));
        const int x = l.cellX(int(k)), y = l.cellY(int(k));
        const uint8_t* source = picture->constData(0);
        // Only the overlap of the converted picture and the cell is copied, row by row at the
        // picture's line stride. A conversion that returns another size therefore cannot write
        // past the cell.
        const size_t rowBytes = size_t(std::min(picture->width(), l.cellWidth)) * 3;
        for (int row = 0; row < std::min(picture->height(), l.pictureHeight); ++row)
            std::memcpy(&canvas[(size_t(y + row) * size_t(l.width) + size_t(x)) * 3],
                        source + size_t(row) * size_t(picture->lineStripe(0)), rowBytes);
        const std::string code = timeCode(movie.frameTime(frames[k]));
        // The label is centred under the picture. One wider than the cell gets a start left of the
        // cell, and drawText clips it.
        drawText(canvas, l.width, l.height, x + (l.cellWidth - textWidth(code, l.scale)) / 2,
                 y + l.pictureHeight + l.gap, code, l.scale);
        std::printf("cell %zu: frame %lld at %s, picture %d %d %d %d\n", k, frames[k], code.c_str(), x, y,
                    l.cellWidth, l.pictureHeight);
        progress.step((long long)k + 1);
    }
    Report::flushOutput();
    Kolm::Ref<Pelto::IFrame> sheet = engine->fillVideoFrame(0, canvas.data(), l.width, l.height, Pelto::RGB24);
    ImageSaver(engine).save(sheet, CommandLine::toPath(files[1]), kind);
    return 0;
}

}  // namespace PeltoCli
