#pragma once

#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Kolm {

class IpAddr;

// An IPv4 network: an address (network order) and a prefix length from 0
// to 32. The address is kept as given, host bits included, so a network
// written as text reads back the same.
class KOLM_API IpAddrMask {
public:
    static constexpr int MaxBits = 32;

    IpAddrMask() = default;  // 0.0.0.0/0
    // Throws errInvalidArgument "invalid mask: <bits>" for bits outside 0..32.
    IpAddrMask(unsigned int address, int bits);

    unsigned int address() const { return m_address; }
    int bits() const { return m_bits; }

    // "a.b.c.d/bits"
    String asStr() const;
    // Reads "a.b.c.d/bits": four decimal numbers below 256 and a decimal
    // prefix length, digits only. Anything else throws errInvalidArgument.
    static IpAddrMask fromStr(const String& text);

    // True when the first bits() bits of `peer`'s address, counted from the
    // first number of the dotted text, equal those of this network.
    bool contains(const IpAddr& peer) const;

    friend bool operator==(const IpAddrMask& l, const IpAddrMask& r) {
        return l.m_address == r.m_address && l.m_bits == r.m_bits;
    }
    friend bool operator!=(const IpAddrMask& l, const IpAddrMask& r) { return !(l == r); }

private:
    unsigned int m_address = 0;
    int m_bits = 0;
};

}  // namespace Kolm
