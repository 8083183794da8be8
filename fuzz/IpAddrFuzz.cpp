// The address texts on arbitrary bytes: networks ("a.b.c.d/bits") and
// endpoints ("host:port"). Each parser either refuses the text with an
// invalid-argument error or accepts exactly the well-formed shape, and what
// it accepts writes back to text that reads the same again.
// fuzz-layer: net
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/base/Error.h"
#include "foundation/base/String.h"
#include "foundation/net/IpAddr.h"
#include "foundation/net/IpAddrMask.h"

namespace {

// digits{1,max}, value <= limit, starting at text[pos]; advances pos.
bool number(const std::string& text, size_t& pos, size_t maxDigits, unsigned limit) {
    size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < maxDigits + 1) {
        value = value * 10 + unsigned(text[pos] - '0');
        ++pos;
    }
    return pos > start && pos - start <= maxDigits && value <= limit;
}

// The well-formed network shape, written out independently of the parser.
bool wellFormedMask(const std::string& text) {
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && (pos >= text.size() || text[pos++] != '.')) return false;
        if (!number(text, pos, 3, 255)) return false;
    }
    if (pos >= text.size() || text[pos++] != '/') return false;
    return number(text, pos, 2, 32) && pos == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // ASCII only: every byte the parsers look at is ASCII, and the String
    // class's own handling of broken UTF-8 is not what is tested here.
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return 0;
    Kolm::String text;
    try {
        text = Kolm::String(bytes.data(), static_cast<int>(bytes.size()));
    } catch (const Kolm::Error&) {
        return 0;
    }
    const bool plain = text.toStdString() == bytes;

    try {
        Kolm::IpAddrMask mask = Kolm::IpAddrMask::fromStr(text);
        if (!plain || !wellFormedMask(bytes)) std::abort();
        if (!(Kolm::IpAddrMask::fromStr(mask.asStr()) == mask)) std::abort();
    } catch (const Kolm::Error& e) {
        if (e.code() != Kolm::Error::InvalidArgument) std::abort();
        if (plain && wellFormedMask(bytes)) std::abort();
    }

    try {
        int port = -1;
        Kolm::String host = Kolm::IpAddr::splitAddrStr(text, &port);
        if (port < 0 || port > 65535) std::abort();
        int again = -1;
        if (Kolm::IpAddr::splitAddrStr(Kolm::IpAddr::composeAddrStr(host, port), &again) != host || again != port)
            std::abort();
    } catch (const Kolm::Error& e) {
        if (e.code() != Kolm::Error::InvalidArgument) std::abort();
    }
    return 0;
}
