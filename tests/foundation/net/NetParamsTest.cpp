/*
 * Tests NetParams records and HBAList, an access list that gives each peer address an access
 * value. The records are checked for their defaults and for where each constructor argument lands.
 * HBAList is checked for first-match lookup over IpAddrMask entries, for mode names and numeric
 * ranges, and for its size limit. Random overlapping lists must agree with Python's ipaddress
 * module. The access values here are 0 deny, 1 plain, 2 ssl and 3 any.
 */
#include "foundation/net/NetParams.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/base/Error.h"
#include "tests/support/PythonOracle.h"
#include "tests/support/Thrown.h"

using Kolm::Error;
using Kolm::IpAddr;
using Kolm::IpAddrMask;
using Kolm::NetParams;
using Kolm::String;
using TestSupport::thrown;
using HBA = NetParams::HBAList;

namespace {

std::string str(const String& s) { return s.toStdString(); }

// A fixed port, so cases differ only in address.
IpAddr peer(int a, int b, int c, int d) { return IpAddr(a, b, c, d, 5000); }

}  // namespace

TEST(NetParamsTest, RecordsBuiltInCodeHaveTheirDefaults) {
    // Only the port is given; every other field must come out at the value checked.
    NetParams::Listener listener(8080);
    EXPECT_EQ(listener.port, 8080);
    EXPECT_EQ(listener.backlog, 50);
    EXPECT_EQ(listener.socket.sendBufferSize, 65536);
    EXPECT_EQ(listener.socket.recvBufferSize, 65536);
    EXPECT_EQ(listener.hba.count(), 0);
    EXPECT_TRUE(listener.ssl.mode.isEmpty());
    EXPECT_FALSE(listener.loopbackOnly);

    NetParams::Datagram datagram(5353);
    EXPECT_EQ(datagram.port, 5353);
    EXPECT_EQ(datagram.timer, 1.7e308);
    EXPECT_EQ(datagram.sendTimeOut, 1.7e308);
    EXPECT_FALSE(datagram.disableNaigle);
    EXPECT_EQ(datagram.sendBufferSize, 65536);
    EXPECT_EQ(datagram.recvBufferSize, 65536);
    EXPECT_EQ(datagram.multicastTTL, 0);
    EXPECT_EQ(datagram.multicastGroup, 0u);
    EXPECT_FALSE(datagram.multicastLoop);

    NetParams::SSLGlobal global;
    for (const String* text : {&global.mode, &global.certFile, &global.keyFile, &global.keyPassword,
                               &global.libraryCrypto, &global.librarySSL, &global.caCertFile})
        EXPECT_TRUE(text->isEmpty());
    // Unset numbers are -1, while unset texts are empty.
    EXPECT_EQ(global.verifyCA, -1);
    EXPECT_EQ(global.verbose, -1);

    // The argument order of the TLS record differs from its field order.
    NetParams::SSL ssl("server", 1, 2, "cert.pem", "key.pem", "secret");
    EXPECT_EQ(str(ssl.mode), "server");
    EXPECT_EQ(ssl.verifyCA, 1);
    EXPECT_EQ(ssl.verbose, 2);
    EXPECT_EQ(str(ssl.certFile), "cert.pem");
    EXPECT_EQ(str(ssl.keyFile), "key.pem");
    EXPECT_EQ(str(ssl.keyPassword), "secret");

    // The nesting checks where each argument lands: SocketRuntime's third in disableNaigle,
    // ConnectionRuntime's keepAlive, SocketConst's second in recvBufferSize; no proxy is set.
    NetParams::Connection connection(NetParams::ConnectionRuntime(NetParams::SocketRuntime(1.0, 2.0, true), 30.0),
                                     NetParams::SocketConst(1024, 2048), 5.0);
    EXPECT_FALSE(connection.proxy.isSet());
    EXPECT_EQ(connection.runtime.keepAlive, 30.0);
    EXPECT_TRUE(connection.runtime.socket.disableNaigle);
    EXPECT_EQ(connection.socket.recvBufferSize, 2048);
}

TEST(NetParamsTest, AccessListDecidesPerPeer) {
    // An empty list allows everything.
    HBA empty;
    // findEntry gives null when nothing matches, and accessFor answers AllowAll because the list
    // is empty.
    EXPECT_EQ(empty.findEntry(peer(1, 2, 3, 4)), nullptr);
    EXPECT_EQ(empty.accessFor(peer(1, 2, 3, 4)), HBA::AllowAll);

    // Plain only for 10/8; nothing for anyone else.
    HBA plain;
    plain.addEntry(IpAddrMask::fromStr("10.0.0.0/8"), "plain", "/l/hba[0]");
    // Bit 1 stands for plain and bit 2 for ssl; a plain entry sets only the first.
    int access = plain.accessFor(peer(10, 1, 2, 3));
    EXPECT_TRUE(access & 1);
    EXPECT_FALSE(access & 2);
    // A list that has entries but no match denies.
    EXPECT_EQ(plain.accessFor(peer(192, 168, 1, 1)), HBA::Deny);
    EXPECT_EQ(plain.findEntry(peer(192, 168, 1, 1)), nullptr);

    // The first match wins, even when a later entry is wider and kinder.
    HBA ordered;
    ordered.addEntry(IpAddrMask::fromStr("10.1.0.0/16"), HBA::Deny);
    ordered.addEntry(IpAddrMask::fromStr("10.0.0.0/8"), HBA::Any);
    ordered.addEntry(IpAddrMask::fromStr("0.0.0.0/0"), HBA::Ssl);
    ordered.addEntry(IpAddrMask::fromStr("10.1.5.5/32"), HBA::Any);
    EXPECT_EQ(ordered.accessFor(peer(10, 1, 5, 5)), HBA::Deny);
    EXPECT_EQ(ordered.findEntry(peer(10, 1, 5, 5)), &ordered.entry(0));
    EXPECT_EQ(ordered.accessFor(peer(10, 2, 0, 1)), HBA::Any);
    // Outside 10/8 only the /0 entry matches, and it takes in every address.
    EXPECT_EQ(ordered.accessFor(peer(11, 0, 0, 0)), HBA::Ssl);
    EXPECT_EQ(ordered.accessFor(peer(255, 255, 255, 255)), HBA::Ssl);

    // Prefix edges: /32 is one address, /31 two, /1 half the space.
    struct Case {
        const char* network;
        IpAddr peer;
        bool inside;
    };
    // The /9 entry has host bits set, but only its first 9 bits count: 10.255 and 10.128 share
    // them, while 10.127 does not. Likewise .6/31 covers .6 and .7.
    for (const Case& c : std::vector<Case>{{"192.168.1.7/32", peer(192, 168, 1, 7), true},
                                            {"192.168.1.7/32", peer(192, 168, 1, 6), false},
                                            {"192.168.1.6/31", peer(192, 168, 1, 7), true},
                                            {"192.168.1.6/31", peer(192, 168, 1, 8), false},
                                            {"128.0.0.0/1", peer(200, 0, 0, 0), true},
                                            {"128.0.0.0/1", peer(127, 255, 255, 255), false},
                                            {"10.255.0.0/9", peer(10, 128, 0, 0), true},
                                            {"10.255.0.0/9", peer(10, 127, 0, 0), false}}) {
        HBA list;
        list.addEntry(IpAddrMask::fromStr(c.network), HBA::Plain);
        EXPECT_EQ(list.findEntry(c.peer) != nullptr, c.inside) << c.network << " " << str(c.peer.asStr());
    }
}

TEST(NetParamsTest, AccessTextsAndListSize) {
    struct Case {
        const char* text;
        int access;
    };
    // Mode names match without regard to case, and empty text means any (3).
    for (const Case& c : std::vector<Case>{{"deny", 0}, {"plain", 1}, {"ssl", 2}, {"SSL", 2}, {"Any", 3}, {"", 3}})
        EXPECT_EQ(HBA::accessFromText(c.text, "/p"), c.access) << c.text;
    // Other words, padded names and digits are refused; the message names the mode and ends with
    // the path given.
    for (const char* text : {"tls", "allow", " ssl", "ssl ", "3"}) {
        Error e = thrown([&] { HBA::accessFromText(text, "/server/listener/hba[2]"); });
        EXPECT_EQ(e.code(), Error::InvalidArgument) << text;
        EXPECT_TRUE(e.text().startsWith("Invalid access mode")) << str(e.text());
        EXPECT_TRUE(e.text().endsWith(" path: /server/listener/hba[2]")) << str(e.text());
    }
    // A numeric access value outside the four modes is refused too: -1
    // would read as "everything allowed".
    HBA list;
    // Numbers outside 0..3 are refused, and the list stays empty.
    for (int access : {-1, 4, 255})
        EXPECT_EQ(thrown([&] { list.addEntry(IpAddrMask(), access); }).code(), Error::InvalidArgument);
    EXPECT_EQ(list.count(), 0);

    for (int i = 0; i < HBA::MaxEntries; ++i) list.addEntry(IpAddrMask(IpAddr(10, 0, 0, i, 0).address(), 32), HBA::Plain);
    // Once full, both addEntry overloads fail with BufferTooSmall; + makes the lambdas plain
    // function pointers of one type.
    for (auto add : {+[](HBA& l) { l.addEntry(IpAddrMask(), HBA::Any); },
                     +[](HBA& l) { l.addEntry(IpAddrMask(), "any", "/p"); }}) {
        Error e = thrown([&] { add(list); });
        EXPECT_EQ(e.code(), Error::BufferTooSmall);
        EXPECT_EQ(str(e.text()), "HBA list too large");
    }
    EXPECT_EQ(list.count(), HBA::MaxEntries);
    // Stored entries still work; these two checks hold only when MaxEntries is 128.
    EXPECT_EQ(list.accessFor(peer(10, 0, 0, 127)), HBA::Plain);
    EXPECT_EQ(list.accessFor(peer(10, 0, 0, 128)), HBA::Deny);
}

// Random access lists and peers; Python's ipaddress module says which entry
// comes first for each peer.
TEST(NetParamsTest, AccessListsAgreeWithPython) {
    // A fixed seed, so the lists and Python's verdicts come from the same cases on each run.
    std::mt19937 random(4961);
    std::uniform_int_distribution<unsigned> any32(0, 0xFFFFFFFFu);
    std::uniform_int_distribution<int> prefix(0, 32);
    auto dotted = [](unsigned v) {
        return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
               "." + std::to_string(v & 255);
    };

    std::string script = "import ipaddress\nlists = [\n";
    std::vector<HBA> lists;
    std::vector<std::vector<std::string>> peers;
    for (int l = 0; l < 60; ++l) {
        HBA list;
        // Lists of 1 to 12 entries, cycling with l.
        int entries = 1 + l % 12;
        std::vector<unsigned> networks;
        script += "([";
        for (int e = 0; e < entries; ++e) {
            // Prefixes cluster around shared stems so entries overlap.
            unsigned stem = networks.empty() || e % 3 == 0 ? any32(random) : networks[random() % networks.size()];
            // In every fourth list the last entry is /0, so every peer matches there.
            int bits = e == entries - 1 && l % 4 == 0 ? 0 : prefix(random);
            // Random bits only below the prefix; at 32 bits there are none, and a 32-bit shift is
            // avoided.
            unsigned variation = bits >= 32 ? 0 : any32(random) >> bits;
            // Halving the variation keeps one more leading bit, so the network shares at least
            // bits+1 leading bits with its stem.
            unsigned network = stem ^ (variation >> 1);
            networks.push_back(network);
            int access = static_cast<int>(random() % 4);
            std::string text = dotted(network) + "/" + std::to_string(bits);
            list.addEntry(IpAddrMask::fromStr(String(text)), access);
            script += "('" + text + "', " + std::to_string(access) + "),";
        }
        script += "], [";
        std::vector<std::string> listPeers;
        for (int p = 0; p < 40; ++p) {
            // A quarter of the peers are random; the rest start from one of the list's networks.
            unsigned base = p % 4 == 0 ? any32(random) : networks[random() % networks.size()];
            // Shifting right by 0..31 leaves that many leading bits of the base unflipped, so
            // peers land inside or just outside nearby entries.
            unsigned address = base ^ (any32(random) >> (random() % 32));
            listPeers.push_back(dotted(address));
            script += "'" + listPeers.back() + "',";
        }
        script += "]),\n";
        lists.push_back(list);
        peers.push_back(listPeers);
    }
    // strict=False lets host bits stand, as IpAddrMask does. next gives the first matching entry's
    // access, or 0 when none matches, the value accessFor must give for a miss.
    script +=
        "]\n"
        "for entries, peers in lists:\n"
        "    nets = [(ipaddress.ip_network(n, strict=False), a) for n, a in entries]\n"
        "    out = []\n"
        "    for p in peers:\n"
        "        a = ipaddress.ip_address(p)\n"
        "        out.append(str(next((acc for net, acc in nets if a in net), 0)))\n"
        "    print(' '.join(out))\n";
    std::vector<std::string> verdicts = PythonOracle::run(script);
    ASSERT_EQ(verdicts.size(), lists.size());

    int matched = 0;
    int unmatched = 0;
    for (size_t l = 0; l < lists.size(); ++l) {
        std::string ours;
        for (const std::string& text : peers[l]) {
            // Gets the peer's 32-bit address through the mask parser.
            IpAddr ip(IpAddrMask::fromStr(String(text + "/32")).address(), 0);
            // Builds a line such as "3 0 2 ..." in peer order, the shape of Python's output line.
            ours += (ours.empty() ? "" : " ") + std::to_string(lists[l].accessFor(ip));
            (lists[l].findEntry(ip) ? matched : unmatched)++;
        }
        EXPECT_EQ(ours, verdicts[l]) << "list " << l;
    }
    EXPECT_GT(matched, 200);
    EXPECT_GT(unmatched, 200);
}
