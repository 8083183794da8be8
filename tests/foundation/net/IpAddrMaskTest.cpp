/*
 * Tests how IpAddrMask reads, writes and matches networks. fromStr reads "<ip>/<bits>" with plain
 * decimal parts, and asStr writes the network back so that reading it again gives an equal mask.
 * Malformed text and prefixes outside 0..32 throw InvalidArgument with a message naming the bad
 * part. Random networks and peers also go in one script to Python's ipaddress module, and its
 * printed lines must match asStr and contains case by case.
 */
#include "foundation/net/IpAddrMask.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/base/Error.h"
#include "foundation/net/IpAddr.h"
#include "tests/support/PythonOracle.h"
#include "tests/support/Thrown.h"

using Kolm::Error;
using Kolm::IpAddr;
using Kolm::IpAddrMask;
using Kolm::String;
using TestSupport::thrown;

namespace {

std::string str(const String& s) { return s.toStdString(); }

// The 32-bit value IpAddr stores for a dotted address, the same form mask.address() returns, so
// expected values compare directly.
unsigned int addr(int a, int b, int c, int d) { return IpAddr(a, b, c, d, 0).address(); }

}  // namespace

TEST(IpAddrMaskTest, ReadsWellFormedNetworks) {
    struct Case {
        const char* text;
        unsigned int address;
        int bits;
        const char* written;
    };
    for (const Case& c : std::vector<Case>{
             {"10.0.0.0/8", addr(10, 0, 0, 0), 8, "10.0.0.0/8"},
             {"0.0.0.0/0", 0, 0, "0.0.0.0/0"},
             {"255.255.255.255/32", addr(255, 255, 255, 255), 32, "255.255.255.255/32"},
             {"192.168.1.77/24", addr(192, 168, 1, 77), 24, "192.168.1.77/24"},  // host bits kept
             {"010.001.000.009/08", addr(10, 1, 0, 9), 8, "10.1.0.9/8"},         // decimal, not octal
         }) {
        // Each case must read, keep the given address and prefix, and print its normalized text.
        IpAddrMask mask = IpAddrMask::fromStr(c.text);
        EXPECT_EQ(mask.address(), c.address) << c.text;
        EXPECT_EQ(mask.bits(), c.bits) << c.text;
        EXPECT_EQ(str(mask.asStr()), c.written) << c.text;
        // Reading the written text again must give an equal mask, so asStr drops nothing fromStr
        // keeps.
        EXPECT_EQ(IpAddrMask::fromStr(mask.asStr()), mask) << c.text;
    }
}

TEST(IpAddrMaskTest, RefusesMalformedText) {
    struct Case {
        const char* text;
        const char* message;  // the error text
    };
    const std::string shape = ". Correct address format is <ip>/<mask>";
    // A null message means the generic format error built below. The others name the bad part with
    // spaces trimmed, as the "/ 8" and leading-space cases show.
    for (const Case& c : std::vector<Case>{
             // not exactly one '/'
             {"10.0.0.0", nullptr},
             {"10.0.0.0/8/8", nullptr},
             {"", nullptr},
             // prefix lengths
             {"10.0.0.0/33", "invalid mask: 33"},
             {"10.0.0.0/", "invalid mask: "},
             {"10.0.0.0/-1", "invalid mask: -1"},
             {"10.0.0.0/+8", "invalid mask: +8"},
             {"10.0.0.0/x", "invalid mask: x"},
             {"10.0.0.0/8x", "invalid mask: 8x"},
             {"10.0.0.0/ 8", "invalid mask: 8"},
             {"10.0.0.0/008", "invalid mask: 008"},
             {"10.0.0.0/4294967304", "invalid mask: 4294967304"},  // 2^32 + 8
             // addresses
             {"10.0.0/8", "Invalid ip address: 10.0.0"},
             {"10.0.0.0.0/8", "Invalid ip address: 10.0.0.0.0"},
             {"10..0.0/8", "Invalid ip address: 10..0.0"},
             {"10.0.0./8", "Invalid ip address: 10.0.0."},
             {"/8", "Invalid ip address: "},
             {"256.0.0.0/8", "Invalid ip address: 256.0.0.0"},
             {"10.0.0.1000/8", "Invalid ip address: 10.0.0.1000"},
             {"10.0.0.0001/8", "Invalid ip address: 10.0.0.0001"},
             {"10.-1.0.0/8", "Invalid ip address: 10.-1.0.0"},
             {"10.+1.0.0/8", "Invalid ip address: 10.+1.0.0"},
             {"10.x.0.0/8", "Invalid ip address: 10.x.0.0"},
             {"10.0.0.0 /8", "Invalid ip address: 10.0.0.0"},
             {" 10.0.0.0/8", "Invalid ip address: 10.0.0.0"},
             {"0x0a.0.0.0/8", "Invalid ip address: 0x0a.0.0.0"},
             {"10.0.0.4294967306/8", "Invalid ip address: 10.0.0.4294967306"},  // 2^32 + 10
             {"10.0.0.\u00e9/8", "Invalid ip address: 10.0.0.\u00e9"},
             {"10.0.0.\u0661/8", "Invalid ip address: 10.0.0.\u0661"},  // an Arabic-Indic digit one
             {"10.0.0.0/\uff18", "invalid mask: \uff18"},                // a fullwidth digit eight
         }) {
        // Every kind of failure reports InvalidArgument.
        Error e = thrown([&] { IpAddrMask::fromStr(c.text); });
        EXPECT_EQ(e.code(), Error::InvalidArgument) << c.text;
        if (c.message)
            EXPECT_EQ(str(e.text()), c.message) << c.text;
        else
            EXPECT_EQ(str(e.text()), std::string("Invalid address mask") + (*c.text ? " : " : "") + c.text + " " + shape)
                << c.text;
    }
    // Text long enough to overflow any fixed buffer or digit counter.
    EXPECT_EQ(thrown([] { IpAddrMask::fromStr(String(std::string(100000, '1') + "/8")); }).code(),
              Error::InvalidArgument);
    EXPECT_EQ(thrown([] { IpAddrMask::fromStr(String("1.2.3.4/" + std::string(100000, '0'))); }).code(),
              Error::InvalidArgument);
}

// 0 and 32 are the accepted edges; 33, -1 and 1000 throw with the same message fromStr uses for a
// bad prefix.
TEST(IpAddrMaskTest, ConstructorChecksThePrefixLength) {
    EXPECT_EQ(IpAddrMask(addr(1, 2, 3, 4), 32).bits(), 32);
    EXPECT_EQ(IpAddrMask(addr(1, 2, 3, 4), 0).bits(), 0);
    for (int bits : {33, -1, 1000}) {
        Error e = thrown([&] { IpAddrMask(0, bits); });
        EXPECT_EQ(e.code(), Error::InvalidArgument);
        EXPECT_EQ(str(e.text()), "invalid mask: " + std::to_string(bits));
    }
}

// Random networks and addresses, read by us and by Python's ipaddress
// module, which must agree on the network, its prefix and which addresses
// it holds.
TEST(IpAddrMaskTest, AgreesWithPythonOnRandomNetworks) {
    // A fixed seed, so each run builds the same cases and the script's output lines up with them.
    std::mt19937 random(20240917);
    std::uniform_int_distribution<unsigned> byte(0, 255);
    std::uniform_int_distribution<int> prefix(0, 32);
    struct Case {
        std::string network;
        std::string peer;
    };
    std::vector<Case> cases;
    auto dotted = [&](unsigned a, unsigned b, unsigned c, unsigned d) {
        return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
    };
    for (int i = 0; i < 2000; ++i) {
        unsigned n[4] = {byte(random), byte(random), byte(random), byte(random)};
        // The first 40 cases alternate /32 (even i) and /0 (odd i); later ones take any prefix
        // from 0 to 32.
        int bits = i < 40 ? (i % 2 ? 0 : 32) : prefix(random);
        std::string network = dotted(n[0], n[1], n[2], n[3]) + "/" + std::to_string(bits);
        // Half the peers share the network's first bits, varying the rest
        // (inside or just outside the prefix); half are anywhere.
        unsigned p[4] = {byte(random), byte(random), byte(random), byte(random)};
        // For odd i the peer keeps the network's first keep bits. It lands inside when keep is at
        // least the prefix, and otherwise only by chance.
        if (i % 2) {
            int keep = std::uniform_int_distribution<int>(0, 32)(random);
            // The host-order value, with the first dotted byte in the top 8 bits.
            unsigned net = (n[0] << 24) | (n[1] << 16) | (n[2] << 8) | n[3];
            unsigned any = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
            // keep 0 gives an empty mask without a 32-bit shift, which C++ leaves undefined; keep
            // 24 gives 0xFFFFFF00.
            unsigned mask = keep == 0 ? 0 : ~0u << (32 - keep);
            unsigned mixed = (net & mask) | (any & ~mask);
            // Splits the mixed value back into dotted bytes, most significant first.
            for (int k = 0; k < 4; ++k) p[k] = (mixed >> (24 - 8 * k)) & 255;
        }
        cases.push_back({network, dotted(p[0], p[1], p[2], p[3])});
    }

    std::string script = "import ipaddress\ncases = [\n";
    for (const Case& c : cases) script += "('" + c.network + "', '" + c.peer + "'),\n";
    // IPv4Interface keeps host bits as IpAddrMask does. Each printed line holds address/prefix and
    // then 1 or 0 for membership, in case order.
    script +=
        "]\n"
        "for network, peer in cases:\n"
        "    iface = ipaddress.IPv4Interface(network)\n"
        "    inside = ipaddress.IPv4Address(peer) in iface.network\n"
        "    print('%s/%d %d' % (iface.ip, iface.network.prefixlen, inside))\n";
    std::vector<std::string> verdicts = PythonOracle::run(script);
    // One line per case, or the comparison below would misalign.
    ASSERT_EQ(verdicts.size(), cases.size());

    int inside = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        IpAddrMask mask = IpAddrMask::fromStr(String(cases[i].network));
        // The peer is read as a /32 only to get its 32-bit address from the same parser.
        IpAddrMask peer = IpAddrMask::fromStr(String(cases[i].peer + "/32"));
        bool holds = mask.contains(IpAddr(peer.address(), 0));
        inside += holds;
        EXPECT_EQ(str(mask.asStr()) + " " + (holds ? "1" : "0"), verdicts[i]) << cases[i].network << " " << cases[i].peer;
    }
    // Both outcomes were exercised in earnest.
    EXPECT_GT(inside, 400);
    EXPECT_LT(inside, 1600);
}
