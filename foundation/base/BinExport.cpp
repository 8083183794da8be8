/*
 * Turns bytes into text and back for five alphabets, each described by one row of Codecs and a
 * matching decode table in Tables that is built at compile time. Every public entry point checks
 * the base through codecOf, which throws for a value outside the enum. Encoding treats each group
 * of input bytes as one big-endian integer and cuts it into fixed-width digits, padding a short
 * last group. Decoding first checks every character and the padding, then computes the byte total
 * and checks the capacity, and only then writes. The String overloads size or feed the pointer
 * versions.
 */
#include "foundation/base/BinExport.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "foundation/base/Error.h"

namespace Kolm {

namespace {

// Both markers are negative, so neither can be mistaken for a digit value, which runs from 0 up to
// 63 at most.
constexpr int8_t Invalid = -1;
constexpr int8_t Padding = -2;

// One encoding: its alphabet, padding character and group shape. A group
// of `groupBytes` bytes becomes `groupChars` characters of `bits` bits.
struct Codec {
    const char* name;
    const char* alphabet;
    char padding;  // 0: the base has none
    int bits;
    int groupBytes;
    int groupChars;
};

// Row order must follow the BinBase values, because Codecs[base] and Tables[base] are indexed by
// the enum. Each row keeps bits * groupChars == 8 * groupBytes; for Base32 that is 5 * 8 = 40 = 8
// * 5.
constexpr Codec Codecs[] = {
    {"Base16", "0123456789ABCDEF", 0, 4, 1, 2},
    {"Base32", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", '=', 5, 5, 8},
    {"Base32-Crockford", "0123456789ABCDEFGHJKMNPQRSTVWXYZ", '~', 5, 5, 8},
    {"Base64", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", '=', 6, 3, 4},
    {"Base64Alt", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", '~', 6, 3, 4},
};

using DecodeTable = std::array<int8_t, 256>;

constexpr char lowerOf(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Character to digit value, Invalid or Padding. The Base64 alphabets tell
// the cases apart; the others read lower-case letters as upper-case ones.
constexpr DecodeTable makeTable(int base) {
    DecodeTable table{};
    for (auto& v : table) v = Invalid;
    const Codec& codec = Codecs[base];
    // Only the 6-bit alphabets use both letter cases as distinct digits.
    const bool caseless = codec.bits != 6;
    for (int i = 0; codec.alphabet[i]; ++i) {
        const char c = codec.alphabet[i];
        table[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
        if (caseless) table[static_cast<unsigned char>(lowerOf(c))] = static_cast<int8_t>(i);
    }
    // This runs after the alphabet loop; I, L and O are not in the Crockford alphabet, so nothing
    // from the alphabet is overwritten.
    if (base == BinBase32Crockford) {
        // Crockford's reading of the letters left out of the alphabet
        // because they look like digits.
        for (char c : {'I', 'i', 'L', 'l'}) table[static_cast<unsigned char>(c)] = 1;
        for (char c : {'O', 'o'}) table[static_cast<unsigned char>(c)] = 0;
    }
    // The padding is entered last; neither '=' nor '~' appears in any alphabet here.
    if (codec.padding) table[static_cast<unsigned char>(codec.padding)] = Padding;
    return table;
}

constexpr DecodeTable Tables[] = {makeTable(0), makeTable(1), makeTable(2), makeTable(3), makeTable(4)};

const Codec& codecOf(BinBase base, const char* caller) {
    // This relies on the enum values being the contiguous range 0 to 4.
    if (base < BinBase16 || base > BinBase64Alt) throw errInvalidArgument(caller);
    return Codecs[base];
}

// Data characters an encoder writes for the last `bytes` bytes of a group.
constexpr int charsFor(const Codec& codec, int bytes) { return (bytes * 8 + codec.bits - 1) / codec.bits; }

// The bytes that `chars` data characters of a last group carry, or -1 when
// no encoder ends a group with that many (one Base64 character, say).
int bytesFor(const Codec& codec, int chars) {
    // For Base32, charsFor gives 2, 4, 5 and 7 characters for 1 to 4 bytes. So a last group with 3
    // data characters maps to no byte count.
    for (int bytes = 1; bytes <= codec.groupBytes; ++bytes)
        if (charsFor(codec, bytes) == chars) return bytes;
    // This also covers zero characters, because charsFor is at least 2 for one byte.
    return -1;
}

Error badCharacter(const Codec& codec, unsigned char c) {
    Error error(Error::InvalidArgument, String(LatinConst("Invalid %1 character : ")).a(codec.name));
    // Printable ASCII is quoted as itself.
    if (c >= 0x20 && c < 0x7F) return error.appendText(String(Char(c), 1), 2);
    // Control and non-ASCII bytes would not survive the log readably.
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", c);
    return error.appendText(String(hex), 2);
}

}  // namespace

String baseName(BinBase base) { return String(codecOf(base, "baseName").name); }

int binExportNeededLen(BinBase base, int bytes) {
    const Codec& codec = codecOf(base, "binExportNeededLen");
    if (bytes < 0) throw errInvalidArgument("binExportNeededLen");
    // The arithmetic is done in 64 bits, so 8 * n cannot overflow before the INT_MAX check.
    const int64_t n = bytes;
    int64_t needed = 0;
    switch (codec.bits) {
        case 4: needed = 2 * n; break;
        // For 7 bytes this gives 56 / 5 + 8 = 19 for 16 characters of text. Counts that fill whole
        // groups leave no extra slot, for example 5 bytes giving 8.
        case 5: needed = 8 * n / 5 + (n % 5 ? 8 : 0); break;
        default: needed = 4 * n / 3 + (n % 3 ? 4 : 0); break;
    }
    if (needed > INT_MAX) throw errInvalidArgument("binExportNeededLen");
    return static_cast<int>(needed);
}

int binImportNeededLen(BinBase base, int chars) {
    const Codec& codec = codecOf(base, "binImportNeededLen");
    if (chars < 0) throw errInvalidArgument("binImportNeededLen");
    // The result is an upper bound: padding lowers the real count. For Base64, 8 characters
    // reserve 6 bytes even when the text holds fewer.
    if (chars % codec.groupChars != 0)
        throw Error(Error::InvalidArgument, String(LatinConst("sting data in %1 has bad length")).a(codec.name));
    return chars / codec.groupChars * codec.groupBytes;
}

int binExport(BinBase base, char* out, int capacity, const void* data, int bytes) {
    const Codec& codec = codecOf(base, "binExport");
    const int needed = binExportNeededLen(base, bytes);
    // Both checks run before anything is written. A null `out` is accepted only when there is
    // nothing to write.
    if (capacity < needed || (!out && needed > 0))
        throw Error(Error::BufferTooSmall, String(LatinConst("binExportGeneric() : Buffer for %1 too small")).a(codec.name));
    if (!data && bytes > 0) throw errInvalidArgument("binExport");

    const auto* in = static_cast<const unsigned char*>(data);
    const unsigned mask = (1u << codec.bits) - 1;
    int written = 0;
    for (int at = 0; at < bytes; at += codec.groupBytes) {
        // Only the last group can be short.
        const int take = bytes - at < codec.groupBytes ? bytes - at : codec.groupBytes;
        // The group as one big-endian number, missing bytes as zeros.
        uint64_t group = 0;
        // For Base64 and the single byte 0xFF, the group is 0xFF0000. Its top two 6-bit digits are
        // 63 and 48, giving "/w", and "==" follows.
        for (int i = 0; i < codec.groupBytes; ++i) group = group << 8 | (i < take ? in[at + i] : 0);
        const int dataChars = charsFor(codec, take);
        for (int i = 0; i < codec.groupChars; ++i) {
            const int shift = (codec.groupChars - 1 - i) * codec.bits;
            // Base16 always has dataChars equal to groupChars, so its zero padding character is
            // never written.
            out[written++] = i < dataChars ? codec.alphabet[(group >> shift) & mask] : codec.padding;
        }
    }
    // The returned length never counts the terminator.
    if (written < capacity) out[written] = 0;
    return written;
}

String binExport(BinBase base, const void* data, int bytes) {
    String text;
    // The buffer is reserved with binExportNeededLen's over-allowance, then sized down to the
    // characters actually written.
    char* out = text.alloc(binExportNeededLen(base, bytes));
    const int written = binExport(base, out, binExportNeededLen(base, bytes), data, bytes);
    text.setSize(StrCur(written, written));
    return text;
}

int binImport(BinBase base, void* out, int capacity, const char* text, int chars) {
    const Codec& codec = codecOf(base, "binImport");
    // The result is discarded; the call is there for its throws on a negative count or partial
    // groups.
    binImportNeededLen(base, chars);  // whole groups only
    if (!text && chars > 0) throw errInvalidArgument("binImport");
    const DecodeTable& table = Tables[base];

    // Check every character before writing anything, and find how many
    // data characters the last group holds.
    int lastGroupChars = codec.groupChars;
    for (int i = 0; i < chars; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const int8_t value = table[c];
        if (value == Invalid) throw badCharacter(codec, c);
        if (value != Padding) continue;
        const int groupStart = i - i % codec.groupChars;
        const int inGroup = i - groupStart;
        // Padding must start in the final group and run to the end. In Base64 "AB=C", the 'C'
        // after the '=' makes this false.
        bool paddingCloses = groupStart + codec.groupChars == chars;
        for (int k = i + 1; paddingCloses && k < chars; ++k) paddingCloses = table[static_cast<unsigned char>(text[k])] == Padding;
        // bytesFor rejects a group such as Base64 "A===", which holds one data character, and a
        // group made only of padding.
        if (!paddingCloses || bytesFor(codec, inGroup) < 0)
            throw Error(Error::InvalidArgument, String(LatinConst("Invalid %1 padding at %2")).a(codec.name).a(i, "d"));
        lastGroupChars = inGroup;
        break;
    }
    const int groups = chars / codec.groupChars;
    // For Base64 "TWFu/w==", this is 2 groups with 2 data characters in the last: 3 + 1 = 4 bytes.
    // Without padding, lastGroupChars stays a whole group, which gives groupBytes.
    const int total = groups == 0 ? 0 : (groups - 1) * codec.groupBytes + bytesFor(codec, lastGroupChars);
    if (capacity < total || (!out && total > 0))
        throw Error(Error::BufferTooSmall, String(LatinConst("binImportGeneric() : Buffer for %1 too small")).a(codec.name));

    auto* dest = static_cast<unsigned char*>(out);
    int written = 0;
    for (int g = 0; g < groups; ++g) {
        const char* in = text + g * codec.groupChars;
        const bool last = g == groups - 1;
        const int dataChars = last ? lastGroupChars : codec.groupChars;
        uint64_t group = 0;
        for (int i = 0; i < codec.groupChars; ++i)
            group = group << codec.bits | (i < dataChars ? static_cast<uint64_t>(table[static_cast<unsigned char>(in[i])]) : 0);
        const int groupBytes = last ? bytesFor(codec, dataChars) : codec.groupBytes;
        const int totalBits = codec.groupChars * codec.bits;  // 8 * groupBytes
        // Bytes are taken from the top of the group down, matching the big-endian packing of
        // binExport.
        for (int i = 0; i < groupBytes; ++i) dest[written++] = static_cast<unsigned char>(group >> (totalBits - 8 * (i + 1)));
    }
    return written;
}

int binImport(BinBase base, void* out, int capacity, const String& text) {
    const Codec& codec = codecOf(base, "binImport");
    // A null String is let through along with Latin text.
    if (!text.isLatin() && !text.isNull())
        throw Error(Error::InvalidArgument, String(LatinConst("binImport() bad string for %1")).a(codec.name));
    return binImport(base, out, capacity, text.constData(), text.byteSize());
}

}  // namespace Kolm
