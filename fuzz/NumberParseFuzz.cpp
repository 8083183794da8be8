// The C-text number parsers on arbitrary bytes: they must stop at the
// terminator, never overflow silently and never throw (they report through
// `ok`).
// fuzz-layer: base
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/base/NumberParse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the base, the rest is the text.
    const int bases[] = {0, 2, 8, 10, 16, 36, 1, 37};
    const int base = bases[data[0] % 8];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    bool ok = false;
    const long long value = Kolm::bytearrayToLongLong(text.c_str(), base, &ok);
    if (!ok && value != 0) std::abort();
    (void)Kolm::bytearrayToUnsLongLong(text.c_str(), base, &ok);
    bool overflow = false;
    const double d = Kolm::bytearrayToDouble(text.c_str(), &ok, &overflow);
    if (!ok && d != 0) std::abort();
    const char* end = nullptr;
    (void)Kolm::qstrtod(text.c_str(), &end, &ok);
    if (end < text.c_str() || end > text.c_str() + text.size()) std::abort();
    return 0;
}
