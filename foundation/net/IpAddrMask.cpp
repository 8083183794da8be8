#include "foundation/net/IpAddrMask.h"

#include <cstdio>
#include <cstring>

#include "foundation/base/Error.h"
#include "foundation/net/IpAddr.h"

namespace Kolm {

namespace {

// A number of the dotted or prefix text: one to `maxDigits` decimal digits
// and nothing else (no sign, no spaces), at most `max`. Text that is not such
// a number is refused instead of being read as 0: "10.0.0.x/8" must not
// quietly become the network 10.0.0.0/8 in an access rule.
bool parseNumber(const String& text, int maxDigits, int max, int& out) {
    const char* s = text.constData();
    int n = text.byteSize();
    if (n < 1 || n > maxDigits) return false;
    int value = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    if (value > max) return false;
    out = value;
    return true;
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
    StringList parts = text.split(Char('/'));
    if (parts.size() != 2)
        throw errInvalidArgument("Invalid address mask") << text
                                                         << String(". Correct address format is <ip>/<mask>");
    int bits = 0;
    if (!parseNumber(parts[1], 2, MaxBits, bits)) throw invalidMask(parts[1]);

    StringList numbers = parts[0].split(Char('.'));
    unsigned char bytes[4];
    bool ok = numbers.size() == 4;
    for (size_t i = 0; ok && i < 4; ++i) {
        int value = 0;
        ok = parseNumber(numbers[i], 3, 255, value);
        bytes[i] = static_cast<unsigned char>(value);
    }
    if (!ok) throw errInvalidArgument("Invalid ip address: ") << parts[0];
    return IpAddrMask(IpAddr(bytes[0], bytes[1], bytes[2], bytes[3], 0).address(), bits);
}

bool IpAddrMask::contains(const IpAddr& peer) const {
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 (which matches
    // everything) is its own case.
    if (m_bits <= 0) return true;
    unsigned int mask = m_bits >= MaxBits ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> m_bits);
    return (peer.hostOrderAddress() & mask) == (IpAddr::ntoh(m_address) & mask);
}

}  // namespace Kolm
