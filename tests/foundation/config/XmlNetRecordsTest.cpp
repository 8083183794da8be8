/*
 * Tests the XML records that carry network settings. Each `Xml*` record is a member of an
 * `xmlRoot` subclass, registered with `this`, an element name and a default parameter set. Loading
 * a document or file fills in only what it contains. Building a `NetParams` value from a record
 * merges the given values with the defaults and throws with the element path when a value is bad.
 * The round trip stores every record to a file, checks its mode and layout, and reads it back into
 * fresh records.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/config/XmlNetRecords.h"
#include "foundation/config/xmlRoot.h"
#include "foundation/net/IpAddr.h"
#include "foundation/runtime/Kolm.h"
#include "tests/support/PythonOracle.h"
#include "tests/support/ShellOracle.h"
#include "tests/support/Thrown.h"

using namespace Kolm;
using ShellOracle::TempDir;
using ShellOracle::readFile;
using TestSupport::thrown;

namespace {

std::string str(const String& s) { return s.toStdString(); }
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A root with only a listener, whose default port is 8080.
struct ListenerRoot : xmlRoot {
    XmlListener listener{this, "listener", NetParams::Listener(8080)};
};

// The later assertions show where these land: 0.5 returns as `runtime.socket.timer` and 4096 as
// `socket.sendBufferSize`, neither ever being written to the file.
NetParams::Connection clientDefaults() {
    return NetParams::Connection(NetParams::ConnectionRuntime(NetParams::SocketRuntime(0.5, 10.0, false), 60.0),
                                 NetParams::SocketConst(4096, 8192), 5.0);
}

// Every record in one configuration.
struct NetRoot : xmlRoot {
    XmlThread thread{this, "thread", 1, 65536, 50, 10};
    XmlProxy proxy{this, "proxy", NetParams::Proxy()};
    XmlTcpClient client{this, "client", clientDefaults()};
    XmlListener listener{this, "listener", NetParams::Listener(8080)};
    XmlSSLGlobal tls{this};
    XmlDatagram datagram{this, "datagram", NetParams::Datagram(5000)};
};

}  // namespace

TEST(XmlNetRecordsTest, ListenerFileOverridesOnlyWhatItSays) {
    ListenerRoot root;
    root.xLoadFromString(String("<config><listener><port>9000</port></listener></config>"));
    // Everything the document leaves out comes from the defaults: backlog 50, both buffers 65536,
    // no HBA entries, and -1 for a TLS verify setting that was never given.
    const NetParams::Listener params(root.listener);
    EXPECT_EQ(params.port, 9000);
    EXPECT_EQ(params.backlog, 50);
    EXPECT_EQ(params.socket.sendBufferSize, 65536);
    EXPECT_EQ(params.socket.recvBufferSize, 65536);
    EXPECT_EQ(params.hba.count(), 0);
    EXPECT_EQ(params.ssl.verifyCA, -1);
    EXPECT_FALSE(params.loopbackOnly);
    // Storing writes back only the element the document set, not the defaults.
    EXPECT_EQ(str(root.xStoreToString()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n\t<listener>\n\t\t<port>9000</port>\n\t</listener>\n</config>\n");
}

TEST(XmlNetRecordsTest, HostWithoutNetworkFailsWithItsPath) {
    ListenerRoot root;
    const String document("<config><listener><hba><host><access>plain</access></host></hba></listener></config>");
    // This load does not fail; the missing network is reported when the record is turned into
    // parameters below.
    root.zLoadXMLData(document, true, 1);
    const Error e = thrown([&] { NetParams::Listener params(root.listener); });
    EXPECT_EQ(e.code(), 6201);
    // The path names the host's index and the missing element, so a file with several hosts points
    // at the right one.
    EXPECT_EQ(str(e.text()), "Mandatory value absent /config/listener/hba/host[0]/from");
    // Loading the whole file checks the same value first.
    ListenerRoot checked;
    EXPECT_EQ(str(thrown([&] { checked.xLoadFromString(document); }).text()), str(e.text()));
}

TEST(XmlNetRecordsTest, TlsSettingsCountOnlyWhenGiven) {
    struct Root : xmlRoot {
        XmlSSL ssl{this, NetParams::SSL()};
    } root;
    root.xLoadFromString(String("<config><ssl><mode>TLSv1.2</mode></ssl></config>"));
    // -1 marks a setting the file did not give, while the record's own value still reads the
    // default false or 0.
    const NetParams::SSL onlyMode(root.ssl);
    EXPECT_EQ(str(onlyMode.mode), "TLSv1.2");
    EXPECT_EQ(onlyMode.verifyCA, -1);
    EXPECT_EQ(onlyMode.verbose, -1);
    EXPECT_FALSE(root.ssl.verifyCA.xValue());
    EXPECT_EQ(root.ssl.verboseInfo.xValue(), 0);

    // Loading a second document into the same root replaces what the first one gave.
    root.xLoadFromString(String("<config><ssl><verifyCA>false</verifyCA><verboseInfo>2</verboseInfo></ssl></config>"));
    const NetParams::SSL given(root.ssl);
    EXPECT_EQ(given.verifyCA, 0);
    EXPECT_EQ(given.verbose, 2);

    // Defaults follow the code's record: verify and verbosity above 0 read true and 1.
    struct Strict : xmlRoot {
        XmlSSL ssl{this, NetParams::SSL(String("tls"), 1, 3, String(), String(), String())};
    } strict;
    EXPECT_TRUE(strict.ssl.verifyCA.xValue());
    EXPECT_EQ(strict.ssl.verboseInfo.xValue(), 1);

    struct Global : xmlRoot {
        XmlSSLGlobal ssl{this};
    } global;
    // A global TLS record has no default record, so everything is empty and both counters read -1.
    const NetParams::SSLGlobal never(global.ssl);
    EXPECT_TRUE(never.mode.isEmpty() && never.certFile.isEmpty() && never.keyFile.isEmpty() && never.keyPassword.isEmpty());
    EXPECT_TRUE(never.libraryCrypto.isEmpty() && never.librarySSL.isEmpty() && never.caCertFile.isEmpty());
    EXPECT_EQ(never.verifyCA, -1);
    EXPECT_EQ(never.verbose, -1);
}

TEST(XmlNetRecordsTest, AccessRulesFromConfiguration) {
    struct Case {
        const char* access;
        int expected;  // -1: "Invalid access mode"
    };
    // "SSL" and "Plain" match in any case; an empty value means any. A leading blank is not
    // trimmed, so " plain" is rejected like "tls".
    const std::vector<Case> cases = {{"", 3}, {"any", 3}, {"SSL", 2}, {"Plain", 1}, {"deny", 0}, {"tls", -1}, {" plain", -1}};
    for (const Case& c : cases) {
        ListenerRoot root;
        // `.a()` puts the access text in place of %1.
        root.xLoadFromString(String("<config><listener><hba><host><from>10.0.0.0/8</from><access>%1</access></host></hba></listener></config>")
                                 .a(c.access));
        if (c.expected >= 0) {
            const NetParams::Listener params(root.listener);
            ASSERT_EQ(params.hba.count(), 1);
            EXPECT_EQ(params.hba.entry(0).access, c.expected) << c.access;
            EXPECT_EQ(params.hba.entry(0).network, IpAddrMask::fromStr(String("10.0.0.0/8")));
        } else {
            // The error carries both the message and the host's path.
            const Error e = thrown([&] { NetParams::Listener params(root.listener); });
            EXPECT_EQ(e.code(), 6005) << c.access;
            EXPECT_TRUE(has(str(e.text()), "Invalid access mode")) << str(e.text());
            EXPECT_TRUE(has(str(e.text()), "path: /config/listener/hba/host[0]")) << str(e.text());
        }
    }
    ListenerRoot full;
    // Entries are given single-address masks (/32). With 129 the conversion refuses the list,
    // while 128 is accepted below, so 128 is the largest list allowed.
    full.listener.hba.xResize(129);
    for (int i = 0; i < 129; ++i) full.listener.hba[i].from = IpAddrMask(static_cast<unsigned>(i), 32);
    const Error e = thrown([&] { NetParams::Listener params(full.listener); });
    EXPECT_EQ(e.code(), Error::BufferTooSmall);
    EXPECT_TRUE(has(str(e.text()), "HBA list too large"));
    full.listener.hba.xResize(128);
    EXPECT_EQ(NetParams::Listener(full.listener).hba.count(), 128);
}

// Every record with values away from its defaults, through a file and
// back; Python reads the file to confirm the listener's layout.
TEST(XmlNetRecordsTest, RoundTripThroughAFile) {
    // Paired with `Kolm::done()` at the end of the test.
    Kolm::init(true, Kolm::InterfaceVersion);
    TempDir dir;
    const std::string file = dir / "net.conf";
    {
        NetRoot root;
        root.thread.priority = 3;
        root.proxy.address = String("proxy.example:1080");
        root.proxy.user = String("me");
        root.proxy.password = String("s3cret&<pw>");
        root.client.keepAliveTime = NetParams::NoLimit;
        root.client.disableNaigle = true;
        root.client.socket.recvBufSize = 1 << 20;
        root.client.timeout = 2.25;
        root.client.ssl.mode = String("tls");
        root.client.ssl.verifyCA = true;
        root.listener.port = 9443;
        root.listener.bindLocal = true;
        root.listener.ssl.certFile = String("/etc/cert.pem");
        root.listener.ssl.privateKeyPsswd = String("key pass");
        root.listener.hba.xResize(2);
        root.listener.hba[0].from = IpAddrMask::fromStr(String("10.1.0.0/16"));
        root.listener.hba[0].access = String("deny");
        root.listener.hba[1].from = IpAddrMask::fromStr(String("10.0.0.0/8"));
        root.tls.caCertFile = String("/etc/ca.pem");
        root.tls.verboseInfo = 2;
        root.datagram.multicastGroup = String("224.0.0.1");
        root.datagram.multicastTTL = 4;
        // Storing inside the block lets the root go away before the reload, so the values read
        // back come only from the file.
        root.xStore(Path(String(file)));
    }
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The file is created readable and writable by its owner only (0600).
    EXPECT_EQ(st.st_mode & 0777, 0600) << "the file holds passwords";
    // A password holding & and < is written as CDATA rather than escaped.
    EXPECT_TRUE(has(readFile(file), "<password><![CDATA[s3cret&<pw>]]></password>"));

    // Python prints the listener's child tags, then each HBA host's children as tag=text.
    const std::vector<std::string> layout = PythonOracle::run(
        "import xml.etree.ElementTree as E\n"
        "l = E.parse('" + file + "').getroot().find('listener')\n"
        "print(' '.join(c.tag for c in l))\n"
        "print(' '.join(c.tag + '=' + (c.text or '') for h in l.find('hba') for c in h))\n");
    ASSERT_EQ(layout.size(), 2u);
    // Only elements with non-default values appear, in this order.
    EXPECT_EQ(layout[0], "port ssl hba bindLocal");
    // Elements are written whole, so each reads back without its neighbours.
    EXPECT_EQ(layout[1], "from=10.1.0.0/16 access=deny from=10.0.0.0/8 access=");

    NetRoot back;
    back.xLoad(Path(String(file)));
    EXPECT_EQ(NetParams::Thread(back.thread).priority, 3);
    const NetParams::Connection direct(back.client);
    EXPECT_FALSE(direct.proxy.isSet());
    // The proxy comes only from the separate record passed here; without it, the proxy is unset.
    const NetParams::Connection client(back.client, back.proxy);
    EXPECT_EQ(client.runtime.socket.timer, 0.5);
    EXPECT_TRUE(client.runtime.socket.disableNaigle);
    EXPECT_EQ(client.runtime.keepAlive, NetParams::NoLimit);
    // The send buffer keeps its default, while the receive buffer takes the stored 1 MiB.
    EXPECT_EQ(client.socket.sendBufferSize, 4096);
    EXPECT_EQ(client.socket.recvBufferSize, 1 << 20);
    EXPECT_EQ(client.connectTimeOut, 2.25);
    EXPECT_EQ(str(client.proxy.address), "proxy.example:1080");
    EXPECT_EQ(str(client.proxy.password), "s3cret&<pw>");
    EXPECT_EQ(str(client.ssl.mode), "tls");
    EXPECT_EQ(client.ssl.verifyCA, 1);
    // Verbosity was never set on the client, so it stays -1.
    EXPECT_EQ(client.ssl.verbose, -1);
    const NetParams::Listener listener(back.listener);
    EXPECT_EQ(listener.port, 9443);
    // `bindLocal` in the file becomes `loopbackOnly`.
    EXPECT_TRUE(listener.loopbackOnly);
    EXPECT_EQ(str(listener.ssl.keyPassword), "key pass");
    ASSERT_EQ(listener.hba.count(), 2);
    EXPECT_EQ(listener.hba.accessFor(IpAddr(10, 1, 5, 5, 0)), NetParams::HBAList::Deny);
    EXPECT_EQ(listener.hba.accessFor(IpAddr(10, 2, 0, 1, 0)), NetParams::HBAList::Any);
    const NetParams::SSLGlobal tls(back.tls);
    EXPECT_EQ(str(tls.caCertFile), "/etc/ca.pem");
    EXPECT_EQ(tls.verbose, 2);
    const NetParams::Datagram datagram(back.datagram);
    EXPECT_EQ(datagram.port, 5000);
    EXPECT_EQ(datagram.multicastTTL, 4);
    // The group is compared as the address that `IpAddr` makes of 224.0.0.1.
    EXPECT_EQ(datagram.multicastGroup, IpAddr(224, 0, 0, 1, 0).address());
    EXPECT_TRUE(back == back);
    Kolm::done();
}
