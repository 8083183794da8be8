/*
 * Tests IpAddr: construction and ordering, and building and splitting "host:port" text with
 * checked ports. Direct lookups are compared with Python's socket.getaddrinfo run as an oracle,
 * and local-address detection is checked too. Cached forward and reverse lookups go through the
 * process-wide cache, which exists only between Kolm::init and Kolm::done. Platform answers come
 * from Python at run time, so the expectations follow the machine's own host setup.
 */
#include "foundation/net/IpAddr.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/PythonOracle.h"
#include "tests/support/Thrown.h"
#include "foundation/base/Error.h"
#include "foundation/runtime/Kolm.h"
#include "foundation/time/Timer.h"

using Kolm::Error;
using Kolm::IpAddr;
using Kolm::String;
using TestSupport::thrown;

namespace {

std::string str(const String& s) { return s.toStdString(); }

// The endpoints Python's own resolver gives for a host and service, as
// "a.b.c.d:port" lines in the platform's order, duplicates removed.
std::vector<std::string> pythonLookup(const std::string& host, const std::string& service) {
    return PythonOracle::run(
        "import socket\n"
        "seen = []\n"
        "for fam, typ, proto, name, addr in socket.getaddrinfo(" +
        (host.empty() ? std::string("None") : "'" + host + "'") + ", '" + service +
        "', socket.AF_INET, socket.SOCK_STREAM):\n"
        "    text = '%s:%d' % addr\n"
        "    if addr[0] != '0.0.0.0' and text not in seen:\n"
        "        seen.append(text)\n"
        "print('\\n'.join(seen))\n");
}

// Endpoint texts in list order, for comparison with pythonLookup.
std::vector<std::string> texts(const Kolm::IpAddrList& list) {
    std::vector<std::string> out;
    for (const IpAddr& ip : list) out.push_back(str(ip.asStr()));
    return out;
}

}  // namespace

TEST(IpAddrTest, ConstructorsKeepNetworkOrderBytesAndHostOrderPort) {
    EXPECT_EQ(str(IpAddr(IpAddr::Loopback, 80).asStr()), "127.0.0.1:80");
    EXPECT_EQ(str(IpAddr(IpAddr::AnyAddress, 0).asStr()), "0.0.0.0:0");
    EXPECT_EQ(str(IpAddr(IpAddr::Broadcast, 65535).asStr()), "255.255.255.255:65535");
    EXPECT_EQ(str(IpAddr(10, 1, 2, 3, 8080).asStr()), "10.1.2.3:8080");

    // The 32-bit form is what the socket layer stores: inet_addr's value.
    IpAddr fromValue(static_cast<unsigned int>(inet_addr("192.168.7.200")), 443);
    EXPECT_EQ(str(fromValue.asStr()), "192.168.7.200:443");
    EXPECT_EQ(fromValue.byte(0), 192);
    EXPECT_EQ(fromValue.address(), static_cast<unsigned int>(inet_addr("192.168.7.200")));
    EXPECT_EQ(fromValue.hostOrderAddress(), 0xC0A807C8u);
    EXPECT_EQ(IpAddr::ntoh(static_cast<unsigned short>(htons(8080))), 8080);

    // Ordered by address value (as the dotted text reads), then by port.
    EXPECT_LT(IpAddr(9, 255, 255, 255, 80), IpAddr(10, 0, 0, 0, 1));
    EXPECT_LT(IpAddr(10, 0, 0, 1, 79), IpAddr(10, 0, 0, 1, 80));
    EXPECT_EQ(IpAddr(127, 0, 0, 1, 80), IpAddr(IpAddr::Loopback, 80));
    EXPECT_NE(IpAddr(127, 0, 0, 1, 80), IpAddr(IpAddr::Loopback, 81));
}

TEST(IpAddrTest, ComposeAcceptsEveryPortAndRefusesOthers) {
    // The whole port range is accepted, and an empty host is not refused.
    EXPECT_EQ(str(IpAddr::composeAddrStr("example.test", 65535)), "example.test:65535");
    EXPECT_EQ(str(IpAddr::composeAddrStr("", 0)), ":0");
    // Out-of-range ports throw InvalidArgument naming the port.
    for (int port : {65536, -1, 1 << 30}) {
        Error e = thrown([&] { IpAddr::composeAddrStr("h", port); });
        EXPECT_EQ(e.code(), Error::InvalidArgument);
        EXPECT_EQ(str(e.text()), "Invalid address port " + std::to_string(port));
    }
    // A host far longer than any fixed buffer a name would fit in.
    std::string longHost(100000, 'a');
    EXPECT_EQ(str(IpAddr::composeAddrStr(String(longHost), 443)), longHost + ":443");
}

TEST(IpAddrTest, SplitTakesHostAndCheckedPort) {
    struct Good {
        const char* text;
        const char* host;
        int port;
    };
    // Up to five port digits are read, leading zeros included, so "h:00080" gives 80; the host may
    // be empty or non-ASCII.
    for (const Good& g : std::vector<Good>{{"example.test:80", "example.test", 80},
                                            {"10.0.0.1:0", "10.0.0.1", 0},
                                            {"h:65535", "h", 65535},
                                            {"h:00080", "h", 80},
                                            {":8080", "", 8080},
                                            {"\u00e9t\u00e9.test:443", "\u00e9t\u00e9.test", 443}}) {
        int port = -1;
        EXPECT_EQ(str(IpAddr::splitAddrStr(g.text, &port)), g.host) << g.text;
        EXPECT_EQ(port, g.port) << g.text;
    }

    // Port texts that are not a plain decimal number in range.
    for (const char* text : {"h:", "h:+80", "h:-1", "h:65536", "h:99999999999", "h:8 0", "h: 80", "h:80 ",
                             "h:0x50", "h:80a", "h:000080", "h:\u0668\u0660"}) {
        // Refused texts include a sixth digit, signs, spaces, hex and non-ASCII digits. The
        // message starts with "Invalid address port : " and the whole trimmed address text, and
        // *port keeps its 7.
        int port = 7;
        Error e = thrown([&] { IpAddr::splitAddrStr(text, &port); });
        EXPECT_EQ(e.code(), Error::InvalidArgument) << text;
        EXPECT_TRUE(e.text().startsWith(String("Invalid address port : ") + String(text).trim())) << str(e.text());
        EXPECT_EQ(port, 7) << text;
    }
    // Without a port to fill, the port text is not read.
    EXPECT_EQ(str(IpAddr::splitAddrStr("h:abc", nullptr)), "h");

    // Exactly one colon is needed: none, two, and an IPv6 literal all fail with the format
    // message.
    for (const char* text : {"host", "a:b:c", "", "::1"}) {
        Error e = thrown([&] { IpAddr::splitAddrStr(text, nullptr); });
        EXPECT_EQ(e.code(), Error::InvalidArgument) << text;
        EXPECT_TRUE(e.text().startsWith("Invalid address string")) << str(e.text());
        EXPECT_TRUE(e.text().endsWith(". Correct address format <host>:<port>")) << str(e.text());
    }
}

TEST(IpAddrTest, DirectLookupMatchesThePlatformResolver) {
    char name[256] = {};
    // The buffer is zeroed and one byte held back, so the name stays NUL-terminated even if cut
    // short.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    struct Case {
        std::string host;
        std::string service;
    };
    for (const Case& c : std::vector<Case>{{"localhost", "80"},
                                            {"127.0.0.2", "8080"},
                                            {"10.20.30.40", "1"},
                                            {"localhost", "http"},
                                            {name, "0"},
                                            {"", "5000"}}) {
        std::string text = c.host + ":" + c.service;
        // Same endpoints in the same order as getaddrinfo, for numeric, named, service-name,
        // own-host and empty-host inputs.
        EXPECT_EQ(texts(IpAddr::directDNSLookup(String(text))), pythonLookup(c.host, c.service)) << text;
    }
}

// A missing or empty port gives NetServicePortNotSpeciied. An unknown host or service, or an octet
// above 255, gives NetHostNotFound with the input at the end of the message.
TEST(IpAddrTest, DirectLookupFailures) {
    for (const char* text : {"localhost", "localhost:", ""}) {
        Error e = thrown([&] { IpAddr::directDNSLookup(text); });
        EXPECT_EQ(e.code(), Error::NetServicePortNotSpeciied) << text;
        EXPECT_TRUE(e.text().startsWith("doForwardDNSLookup")) << str(e.text());
    }
    for (const char* text : {"no-such-host.invalid:80", "localhost:no-such-service", "300.1.1.1:80"}) {
        Error e = thrown([&] { IpAddr::directDNSLookup(text); });
        EXPECT_EQ(e.code(), Error::NetHostNotFound) << text;
        EXPECT_TRUE(e.text().endsWith(text)) << str(e.text());
    }
    // A NUL inside the name must not cut it down to "localhost".
    String withNul = String("localhost") + String(Kolm::Char(0), 1) + String(".evil.test:80");
    EXPECT_EQ(thrown([&] { IpAddr::directDNSLookup(withNul); }).code(), Error::NetHostNotFound);
}

TEST(IpAddrTest, LocalAddressesAreThoseOfTheHostName) {
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    std::vector<std::string> expected;
    // Keeps only the address part of each a.b.c.d:port line.
    for (const std::string& line : pythonLookup(name, "0")) expected.push_back(line.substr(0, line.find(':')));

    // localIPs must list, in order, the addresses Python resolves for this machine's host name,
    // and isLocal must hold for each whatever the port.
    std::vector<unsigned int> own = IpAddr::localIPs();
    std::vector<std::string> got;
    for (unsigned int address : own) {
        std::string text = str(IpAddr(address, 0).asStr());
        got.push_back(text.substr(0, text.find(':')));
        EXPECT_TRUE(IpAddr(address, 1234).isLocal()) << text;
    }
    EXPECT_EQ(got, expected);

    // Any 127/8 address counts as local, not only 127.0.0.1.
    EXPECT_TRUE(IpAddr(127, 200, 1, 9, 0).isLocal());
    EXPECT_TRUE(IpAddr(IpAddr::Loopback, 0).isLocal());
    // TEST-NET-1 addresses belong to nobody.
    EXPECT_FALSE(IpAddr(192, 0, 2, 77, 0).isLocal());
}

TEST(IpAddrTest, CachedLookupsNeedTheFoundation) {
    // The unary + turns the captureless lambdas into plain function pointers, so the initializer
    // list has one element type.
    for (auto call : {+[] { IpAddr::forwardDNSLookup("localhost:80", Kolm::Timer(5.0)); },
                      +[] { IpAddr(IpAddr::Loopback, 80).reverseDNSLookup(); }}) {
        Error e = thrown(call);
        EXPECT_EQ(e.code(), Error::ObjectIsClosed);
        EXPECT_EQ(str(e.text()), "Kolm was not initialized");
    }
}

TEST(IpAddrTest, CachedLookupsThroughTheProcessCache) {
    Kolm::init(true, Kolm::InterfaceVersion);
    // Never resolved, so the reverse lookup gives the endpoint text.
    EXPECT_EQ(str(IpAddr(10, 9, 8, 7, 6).reverseDNSLookup()), "10.9.8.7:6");

    IpAddr ip = IpAddr::forwardDNSLookup("localhost:80", Kolm::Timer(20.0));
    EXPECT_EQ(ip, IpAddr(IpAddr::Loopback, 80));
    // The forward lookup filled the reverse table.
    EXPECT_EQ(str(ip.reverseDNSLookup()), "localhost:80");
    // Served from the cache now, even with a test-only timer.
    EXPECT_EQ(IpAddr::forwardDNSLookup("localhost:80", Kolm::Timer(0.0)), ip);

    Error e = thrown([] { IpAddr::forwardDNSLookup("no-such-host.invalid:80", Kolm::Timer(20.0)); });
    EXPECT_EQ(e.code(), Error::NetHostNotFound);
    EXPECT_TRUE(e.text().endsWith("(Resolve failed)")) << str(e.text());
    // After this call the cached lookups are unavailable again.
    Kolm::done();

    // The cache went with the foundation.
    EXPECT_EQ(thrown([] { IpAddr::forwardDNSLookup("localhost:80", Kolm::Timer(0.0)); }).code(), Error::ObjectIsClosed);
}
