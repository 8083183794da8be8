/*
 * Stores IPv4 endpoints as four bytes in network order plus a host-order port, and turns
 * "host:port" text into endpoints and back. directDNSLookup is the blocking platform lookup, while
 * forwardDNSLookup and reverseDNSLookup only hand over to the process's AddressCache. localIPs
 * resolves the machine's own name through that blocking lookup, and isLocal builds on it. Text
 * parsing here works on bytes and accepts only strict decimal ports.
 */
#include "foundation/net/IpAddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "foundation/base/Error.h"
#include "foundation/net/AddressCache.h"

namespace Kolm {

namespace {

// Deleter for the getaddrinfo list, so the list is released on every way out of directDNSLookup,
// including the throws after the call.
struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// A port text: decimal digits only, no sign, no spaces, at most 65535.
// Anything else is refused rather than read as some other number, since a
// port that silently became 0 would bind or dial something unintended.
bool parsePort(std::string_view text, int& port) {
    // One to five characters are checked before any arithmetic, so the value cannot exceed 99999
    // or overflow an int; the range check below then refuses, for example, "65536", while "080"
    // reads as 80.
    if (text.size() < 1 || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

// The platform's text for a getaddrinfo failure.
String lookupFailureText(int rc, int savedErrno) {
    // EAI_SYSTEM leaves the real cause in errno; when errno was still 0 the text falls back to
    // that of EIO, so the message still names a system error.
    if (rc == EAI_SYSTEM) {
        Error e;
        e.lastSysErr(String(), savedErrno ? savedErrno : EIO);
        return e.text();
    }
    return String::fromLocalMultiByte(gai_strerror(rc));
}

}  // namespace

IpAddr::IpAddr(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3, unsigned short port)
    : m_addr{b0, b1, b2, b3}, m_port(port) {}

// Any value other than Loopback and Broadcast, unknown ones included, gives 0.0.0.0.
IpAddr::IpAddr(WellKnown address, unsigned short port) : m_port(port) {
    switch (address) {
    case Loopback:
        m_addr[0] = 127, m_addr[1] = 0, m_addr[2] = 0, m_addr[3] = 1;
        break;
    case Broadcast:
        std::memset(m_addr, 255, sizeof m_addr);
        break;
    case AnyAddress:
    default:
        std::memset(m_addr, 0, sizeof m_addr);
        break;
    }
}

// Copied byte for byte, so a value taken straight from sin_addr.s_addr keeps its first byte as the
// first dotted number; address() copies the same bytes back out.
IpAddr::IpAddr(unsigned int address, unsigned short port) : m_port(port) {
    std::memcpy(m_addr, &address, sizeof m_addr);
}

unsigned int IpAddr::address() const {
    unsigned int value;
    std::memcpy(&value, m_addr, sizeof value);
    return value;
}

String IpAddr::asStr() const {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", m_addr[0], m_addr[1], m_addr[2], m_addr[3], m_port);
    return String(text);
}

unsigned int IpAddr::ntoh(unsigned int value) { return ntohl(value); }
unsigned short IpAddr::ntoh(unsigned short value) { return ntohs(value); }

IpAddrList IpAddr::directDNSLookup(const String& hostPort) {
    // The split is at the last colon, so "a:b:80" looks up host "a:b" with service "80"; no colon,
    // or a colon as the last byte, is refused before any lookup.
    StringReader colon = hostPort.lastIndexOf(Char(':'));
    if (!colon.found() || colon.pos().bytes + 1 >= hostPort.byteSize())
        throw errNetServicePortNotSpeciied("doForwardDNSLookup") << hostPort;
    String host = hostPort.part(StrCur(0, 0), colon.pos());
    String service = hostPort.part(colon.pos() + StrCur(1, 1), hostPort.size() - colon.pos() - StrCur(1, 1));
    // A NUL inside the text would end the C string early and look up a
    // different name than the one asked for.
    if (host.contains(Char(0)) || service.contains(Char(0)))
        throw Error(Error::NetHostNotFound, "Invalid host name") << hostPort;

    Buffer<char, 256> hostBytes;
    Buffer<char, 256> serviceBytes;
    // An empty host is passed as a null name below; with no AI_PASSIVE hint the platform then
    // answers with its loopback address.
    if (!host.isEmpty()) host.toLocalMultiByte(hostBytes);
    service.toLocalMultiByte(serviceBytes);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // errno is cleared before the call and saved right after it, so an EAI_SYSTEM failure reports
    // this call's cause and not one left by other calls.
    errno = 0;
    int rc = getaddrinfo(host.isEmpty() ? nullptr : hostBytes.constData(), serviceBytes.constData(), &hints, &found);
    int savedErrno = errno;
    // Taken into ownership before the failure check, so the list is freed when the throw below
    // leaves.
    AddrInfoPtr owner(found);
    if (rc != 0) throw Error(Error::NetHostNotFound, lookupFailureText(rc, savedErrno)) << hostPort;

    IpAddrList result;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || !ai->ai_addr || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (sin->sin_addr.s_addr == 0) continue;
        IpAddr endpoint(static_cast<unsigned int>(sin->sin_addr.s_addr), ntoh(static_cast<unsigned short>(sin->sin_port)));
        bool seen = false;
        // A linear scan keeps the first occurrence of each endpoint, so the platform's order
        // survives; the same address with two different ports counts as two endpoints.
        for (const IpAddr& other : result) seen = seen || other == endpoint;
        if (!seen) result.push_back(endpoint);
    }
    // When every entry was skipped, the caller gets the same error as for a missing port.
    if (result.empty()) throw errNetServicePortNotSpeciied("doForwardDNSLookup") << hostPort;
    return result;
}

IpAddr IpAddr::forwardDNSLookup(const String& hostPort, const Timer& timer) {
    return AddressCache::ofProcess().forwradResolve(hostPort, timer);
}

String IpAddr::reverseDNSLookup() const { return AddressCache::ofProcess().reverseResolve(*this); }

std::vector<unsigned int> IpAddr::localIPs() {
    // One byte more than the longest name, and the last byte is forced to NUL because a truncated
    // name need not be terminated.
    char name[HOST_NAME_MAX + 1];
    if (gethostname(name, sizeof name) != 0) throw Error().lastSysErr(String("gethostname"));
    name[sizeof name - 1] = '\0';
    std::vector<unsigned int> result;
    // Port 0 only fills the service part that directDNSLookup requires; each endpoint found
    // contributes its network-order address.
    for (const IpAddr& endpoint : directDNSLookup(composeAddrStr(String::fromLocalMultiByte(name), 0)))
        result.push_back(endpoint.address());
    return result;
}

String IpAddr::composeAddrStr(const String& host, int port) {
    if (port < 0 || port > 65535) throw errInvalidArgument("Invalid address port") << port;
    return host + String(":%1").a(port);
}

String IpAddr::splitAddrStr(const String& addr, int* port) {
    // Split on the bytes: ':' is ASCII and never part of a longer UTF-8
    // character.
    std::string_view bytes(addr.constData() ? addr.constData() : "", static_cast<size_t>(addr.byteSize()));
    // Exactly one colon is required: "host" and "a:b:1" both throw, which also refuses bare IPv6
    // text.
    size_t colon = bytes.find(':');
    if (colon == std::string_view::npos || bytes.find(':', colon + 1) != std::string_view::npos)
        throw errInvalidArgument("Invalid address string") << addr
                                                            << String(". Correct address format <host>:<port>");
    if (port) {
        int value = 0;
        if (!parsePort(bytes.substr(colon + 1), value)) throw errInvalidArgument("Invalid address port") << addr;
        *port = value;
    }
    // The host may be empty: ":80" returns an empty string and, when `port` is given, stores 80.
    return String(bytes.data(), static_cast<int>(colon));
}

bool IpAddr::isLocal() const {
    // Any 127.x.x.x address is local without a lookup; for other addresses a failed lookup of the
    // own name counts as not local instead of throwing.
    if (m_addr[0] == 127) return true;
    try {
        for (unsigned int own : localIPs())
            if (own == address()) return true;
    } catch (const Error&) {
    }
    return false;
}

}  // namespace Kolm
