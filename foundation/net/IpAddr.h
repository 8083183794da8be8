#pragma once

#include <cstdint>
#include <vector>

#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Kolm {

class Timer;
class IpAddr;

using IpAddrList = std::vector<IpAddr>;

// An IPv4 endpoint: the address as four bytes in network order (the first
// byte is the first number of the dotted text) and the port in host order.
class KOLM_API IpAddr {
public:
    enum WellKnown : int {
        AnyAddress = 0,  // 0.0.0.0
        Loopback = 1,    // 127.0.0.1
        Broadcast = 2,   // 255.255.255.255
    };

    IpAddr() : IpAddr(AnyAddress, 0) {}
    IpAddr(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3, unsigned short port);
    IpAddr(WellKnown address, unsigned short port);
    // The address as stored in a sockaddr_in: network order.
    IpAddr(unsigned int address, unsigned short port);

    unsigned int address() const;  // network order
    unsigned int hostOrderAddress() const { return ntoh(address()); }
    unsigned char byte(int i) const { return m_addr[i & 3]; }
    unsigned short port() const { return m_port; }
    void setPort(unsigned short port) { m_port = port; }

    // "a.b.c.d:port"
    String asStr() const;

    static unsigned int ntoh(unsigned int value);
    static unsigned short ntoh(unsigned short value);

    // A blocking lookup of "host:service" by the platform: every IPv4 stream
    // endpoint, in the platform's order, without duplicates.
    static IpAddrList directDNSLookup(const String& hostPort);
    // Through the process's address cache; never waits past `timer`.
    static IpAddr forwardDNSLookup(const String& hostPort, const Timer& timer);
    // The host text this endpoint was last resolved from, else asStr().
    String reverseDNSLookup() const;
    // The addresses (network order) of this host's own name.
    static std::vector<unsigned int> localIPs();

    static String composeAddrStr(const String& host, int port);
    // The host part of "host:port"; the port is checked and stored only
    // when `port` is given.
    static String splitAddrStr(const String& addr, int* port);

    // A loopback address or one of this host's own addresses.
    bool isLocal() const;

    // Ordered by address value, then port.
    friend bool operator==(const IpAddr& l, const IpAddr& r) {
        return l.address() == r.address() && l.m_port == r.m_port;
    }
    friend bool operator!=(const IpAddr& l, const IpAddr& r) { return !(l == r); }
    friend bool operator<(const IpAddr& l, const IpAddr& r) {
        if (l.hostOrderAddress() != r.hostOrderAddress()) return l.hostOrderAddress() < r.hostOrderAddress();
        return l.m_port < r.m_port;
    }

private:
    unsigned char m_addr[4];
    unsigned short m_port;
};

}  // namespace Kolm
