/*
 * Reads typed values and stream selectors from the 'key=value;' options string of an open call,
 * with the VarMap base doing the splitting and the lookup.
 */
#include "engine/core/OpenMode.h"

#include "foundation/base/NumberParse.h"

namespace Pelto {

namespace {

// The string's characters are handed to the numeric parsers, which take raw bytes and a length.
const unsigned char* bytesOf(const Kolm::String& text) {
    return reinterpret_cast<const unsigned char*>(text.constData());
}

}  // namespace

OpenMode::OpenMode(const Kolm::String& options) : Kolm::VarMap(options, Kolm::Char(';')) {}

OpenMode::~OpenMode() = default;

double OpenMode::numberValue(const char* key, double fallback) const {
    const Kolm::String text = varDefault(Kolm::String(key), Kolm::String());
    if (text.isEmpty()) return fallback;
    bool ok = false;
    // The ok flag is not consulted, so text such as "fast" gives whatever the conversion returns
    // rather than the fallback.
    return Kolm::Internal::stringToDouble(bytesOf(text), text.size(), &ok, false);
}

int OpenMode::intValue(const char* key, int fallback) const {
    const Kolm::String text = varDefault(Kolm::String(key), Kolm::String());
    if (text.isEmpty()) return fallback;
    bool ok = false;
    return Kolm::Internal::toInt(bytesOf(text), text.size(), 10, &ok, false);
}

// Traced cases: no key, "v_stream=" or "v_stream=best" give -1, "v_stream=none" gives -2, and
// "v_stream=2" gives 2.
int parseStreamIndex(const OpenMode& mode, const char* key) {
    // A missing key falls back to "best", which keeps the absent and empty cases on one path.
    const Kolm::String text = mode.varDefault(Kolm::String(key), Kolm::String(Kolm::LatinConst("best")));
    // An entry left empty ("v_stream=") means the same as no entry, as it
    // does for the other lookups; it must not select stream 0.
    if (text.isEmpty() || text == Kolm::String(Kolm::LatinConst("best"))) return BestStream;
    if (text == Kolm::String(Kolm::LatinConst("none"))) return NoStream;
    bool ok = false;
    // No range check against the container's streams is done here, so a number such as 99 passes
    // through unchanged.
    return Kolm::Internal::toInt(bytesOf(text), text.size(), 10, &ok, false);
}

}  // namespace Pelto
