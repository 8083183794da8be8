#include "foundation/net/IpAddrMask.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "foundation/base/Error.h"
#include "foundation/net/IpAddr.h"

namespace Kolm {

namespace {

// A number of the dotted or prefix text: one to `maxDigits` decimal digits
// and nothing else (no sign, no spaces), at most `max`. Text that is not such
// a number is refused instead of being read as 0: "10.0.0.x/8" must not
// quietly become the network 10.0.0.0/8 in an access rule.
bool parseNumber(const char* s, size_t n, size_t maxDigits, int max, int& out) {
    if (n < 1 || n > maxDigits) return false;
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    if (value > max) return false;
    out = value;
    return true;
}

// The four numbers of a dotted address, read from the bytes as they are.
bool parseDotted(std::string_view text, unsigned char (&bytes)[4]) {
    for (int i = 0; i < 4; ++i) {
        size_t dot = i < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return false;
        int value = 0;
        if (!parseNumber(text.data(), dot, 3, 255, value)) return false;
        bytes[i] = static_cast<unsigned char>(value);
        text.remove_prefix(i < 3 ? dot + 1 : dot);
    }
    return text.empty();
}

Error invalidMask(const String& bits) { return errInvalidArgument("invalid mask: ") << bits; }

}  // namespace

IpAddrMask::IpAddrMask(unsigned int address, int bits) : m_address(address), m_bits(bits) {
    if (bits < 0 || bits > MaxBits) throw invalidMask(String("%1").a(bits));
}

String IpAddrMask::asStr() const {
    IpAddr ip(m_address, 0);
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u/%d", ip.byte(0), ip.byte(1), ip.byte(2), ip.byte(3), m_bits);
    return String(text);
}

IpAddrMask IpAddrMask::fromStr(const String& text) {
    // Read byte by byte: every character that matters is ASCII, and in
    // UTF-8 no byte of a longer character can look like one.
    std::string_view bytes(text.constData() ? text.constData() : "", static_cast<size_t>(text.byteSize()));
    size_t slash = bytes.find('/');
    if (slash == std::string_view::npos || bytes.find('/', slash + 1) != std::string_view::npos)
        throw errInvalidArgument("Invalid address mask") << text
                                                         << String(". Correct address format is <ip>/<mask>");
    std::string_view address = bytes.substr(0, slash);
    std::string_view prefix = bytes.substr(slash + 1);
    int bits = 0;
    if (!parseNumber(prefix.data(), prefix.size(), 2, MaxBits, bits))
        throw invalidMask(String(prefix.data(), static_cast<int>(prefix.size())));
    unsigned char octets[4];
    if (!parseDotted(address, octets))
        throw errInvalidArgument("Invalid ip address: ") << String(address.data(), static_cast<int>(address.size()));
    return IpAddrMask(IpAddr(octets[0], octets[1], octets[2], octets[3], 0).address(), bits);
}

bool IpAddrMask::contains(const IpAddr& peer) const {
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 (which matches
    // everything) is its own case.
    if (m_bits <= 0) return true;
    unsigned int mask = m_bits >= MaxBits ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> m_bits);
    return (peer.hostOrderAddress() & mask) == (IpAddr::ntoh(m_address) & mask);
}

}  // namespace Kolm
