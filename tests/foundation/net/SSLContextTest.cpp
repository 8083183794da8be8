/*
 * Tests the TLS layer against the openssl command-line tool. A suite-wide setup builds a throwaway
 * CA and its certificates in a temporary directory, and every test reads them through gl_dir. Each
 * test calls SSLContext::sslInit with its own global settings, and TearDown calls sslDone, so a
 * test may also start with no context at all. Client tests talk to openssl s_server, server tests
 * drive our listener with openssl s_client through a shell, and raw sockets check how plain text
 * is refused or served. Hello detection and mode parsing are checked as plain functions.
 */
#include "foundation/net/SSLContext.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/foundation/net/NetTestSockets.h"
#include "tests/support/NetPeers.h"
#include "tests/support/ShellOracle.h"
#include "tests/support/Thrown.h"

using namespace Kolm;
using namespace NetTest;
using TestSupport::thrown;

namespace {

// Set once by SetUpTestSuite, read by path and spath, and removed with its contents by
// TearDownTestSuite.
std::string gl_dir;

// A test CA and certificates made by the openssl CLI: one for localhost
// signed by the CA, one for another name, a self-signed one and an expired
// one.
class SSLContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/ssltestXXXXXX";
        gl_dir = mkdtemp(tmpl);
        const std::string d = gl_dir;
        // Minimal config for openssl ca. Policy "any" only asks for a commonName, and
        // copy_extensions=copy carries the subjectAltName from each request into the signed
        // certificate. unique_subject=no lets good and old, both CN=localhost, be signed from one
        // database.
        std::ofstream(d + "/ca.cnf") << "[ca]\ndefault_ca=CA_default\n[CA_default]\ndir=" << d
                                     << "\ndatabase=" << d << "/index.txt\nnew_certs_dir=" << d << "\nserial=" << d
                                     << "/serial\ndefault_md=sha256\npolicy=any\ncopy_extensions=copy\nunique_subject=no\n"
                                        "[any]\ncommonName=supplied\n";
        // openssl ca needs the index file to exist, even empty, and a serial file to number the
        // certificates from 01.
        std::ofstream(d + "/index.txt");
        std::ofstream(d + "/serial") << "01\n";
        const std::string q = " >/dev/null 2>&1";
        const std::string req = "openssl req -newkey rsa:2048 -nodes ";
        const std::string sign = "openssl ca -batch -notext -config " + d + "/ca.cnf -cert " + d + "/ca.pem -keyfile " +
                                 d + "/ca.key ";
        // The order matters: the CA comes first because sign reads ca.pem and ca.key, and each
        // request comes before its signing. old.pem gets a fixed validity window in the past, so
        // it is expired whenever the test runs. self.pem is signed by its own key.
        const std::vector<std::string> steps = {
            "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=PeltoTestCA -days 3 -keyout " + d + "/ca.key -out " +
                d + "/ca.pem",
            req + "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " + d + "/good.key -out " + d +
                "/good.csr",
            sign + "-days 3 -in " + d + "/good.csr -out " + d + "/good.pem",
            req + "-subj /CN=other.example -addext subjectAltName=DNS:other.example -keyout " + d +
                "/other.key -out " + d + "/other.csr",
            sign + "-days 3 -in " + d + "/other.csr -out " + d + "/other.pem",
            req + "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " + d + "/old.key -out " + d +
                "/old.csr",
            sign + "-startdate 20200101000000Z -enddate 20200102000000Z -in " + d + "/old.csr -out " + d + "/old.pem",
            "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -addext subjectAltName=DNS:localhost "
            "-days 3 -keyout " + d + "/self.key -out " + d + "/self.pem",
        };
        // The command output is silenced, so the assertion message carries the failing command;
        // the first failure stops the setup.
        for (const std::string& s : steps) ASSERT_EQ(system((s + q).c_str()), 0) << s;
    }
    static void TearDownTestSuite() { system(("rm -rf " + gl_dir).c_str()); }

    // path gives the library's String for SSL settings and calls; spath gives std::string for
    // shell command lines.
    static String path(const char* name) { return String((gl_dir + "/" + name).c_str()); }
    static std::string spath(const char* name) { return gl_dir + "/" + name; }

    // Each test starts its own context, and NoSilentFallBackToPlainText relies on there being none
    // until it calls sslInit.
    void TearDown() override { SSLContext::sslDone(); }

    Started m_started;
};

TEST_F(SSLContextTest, HelloDetectionAndModes) {
    // Eleven bytes of a TLS record start: type 0x16 (handshake), version 3.1, length 0x0050, then
    // handshake type 1 (ClientHello). The length is explicit because the text holds zero bytes.
    const std::string tls("\x16\x03\x01\x00\x50\x01\x00\x00\x4c\x03\x03", 11);
    EXPECT_TRUE(SSLContext::discoverSSLHello(tls.data(), 11));
    std::string notTls = tls;
    // 0x17 is an application-data record, so this is no hello.
    notTls[0] = 0x17;
    EXPECT_FALSE(SSLContext::discoverSSLHello(notTls.data(), 11));
    // Ten bytes is one short of what the check needs.
    EXPECT_FALSE(SSLContext::discoverSSLHello(tls.data(), 10));

    struct Case {
        const char* connection;
        const char* global;
        int mode;  // -1: throws
    };
    // A connection setting that names enable wins over the global one ("off" against "always"
    // gives 0). One that does not name it, such as verify=1, leaves the global "always" (2). With
    // neither set the result is 1, and the value is matched regardless of case.
    const std::vector<Case> cases = {
        {"", "", 1},
        {"enable=ALWAYS", "", 2},
        {"", "enable=off", 0},
        {"enable=off", "enable=always", 0},
        {"verify=1", "enable=always", 2},
        {"enable=maybe", "", -1},
    };
    for (const Case& c : cases) {
        if (c.mode < 0) {
            // thrown runs the lambda and hands back the Error it threw.
            Error e = thrown([&] { SSLContext::modeOf(String(c.connection), String(c.global)); });
            EXPECT_EQ(e.code(), 6005);
            EXPECT_NE(e.text().toStdString().find("Invalid SSL config option for 'ssl' :"), std::string::npos);
            EXPECT_NE(e.text().toStdString().find("maybe"), std::string::npos);
        } else {
            EXPECT_EQ(SSLContext::modeOf(String(c.connection), String(c.global)), c.mode) << c.connection << " / " << c.global;
        }
    }
    // "disable" leaves the process without TLS.
    NetParams::SSLGlobal off;
    off.mode = String("method=disable");
    SSLContext::sslInit(0, off, String());
    EXPECT_FALSE(SSLContext::sslIsEnabled());
}

TEST_F(SSLContextTest, PemFromFilesAndMemory) {
    NetParams::SSLGlobal global;
    SSLContext::sslInit(0, global, String());
    ASSERT_TRUE(SSLContext::sslIsEnabled());
    EXPECT_TRUE(sslCheckPemCert(path("good.pem")));
    // A key file is not taken as a certificate.
    EXPECT_FALSE(sslCheckPemCert(path("good.key")));
    EXPECT_TRUE(sslCheckPemKey(path("good.key")));
    EXPECT_NE(sslPemCertName(path("good.pem")).toStdString().find("CN=localhost"), std::string::npos);
    std::ifstream in(spath("good.pem"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(sslCheckPemCert(String(text.c_str())));
    // Broken PEM text throws, and the message says "<from memory>" where a file would name its
    // path.
    Error e = thrown([&] { sslPemCertName(String("-----BEGIN CERTIFICATE-----\ngarbage\n")); });
    EXPECT_EQ(e.code(), 6005);
    EXPECT_NE(e.text().toStdString().find("<from memory>"), std::string::npos);
}

// Our client against openssl s_server.
TEST_F(SSLContextTest, ClientChecksTheServerCertificate) {
    NetParams::SSLGlobal global;
    // Only certificates signed by the test CA can pass verification.
    global.caCertFile = path("ca.pem");
    SSLContext::sslInit(0, global, String());
    ASSERT_TRUE(SSLContext::sslIsEnabled());
    struct Case {
        const char* name;
        const char* cert;
        const char* key;
        int verify;  // the connection's setting; -1: default
        bool connects;
        const char* reason;
    };
    // Each failing case trips a different check: the host name, an unknown issuer, and the
    // validity dates. verifyCA 0 turns checking off for the connection.
    const std::vector<Case> cases = {
        {"signed by the CA for this name", "good.pem", "good.key", -1, true, ""},
        {"another host's certificate", "other.pem", "other.key", -1, false, "verify failed"},
        {"self-signed", "self.pem", "self.key", -1, false, "verify failed"},
        {"expired", "old.pem", "old.key", -1, false, "expired"},
        {"self-signed with checking turned off", "self.pem", "self.key", 0, true, ""},
    };
    for (const Case& c : cases) {
        // A fresh port and server per case. -rev makes s_server send each line back reversed, so
        // "olleh" proves a round trip through TLS.
        const int port = NetPeers::freePort();
        NetPeers::Peer server("openssl s_server -quiet -rev -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                              spath(c.cert) + " -key " + spath(c.key) + " >/dev/null 2>&1");
        ASSERT_TRUE(NetPeers::waitListening(port)) << c.name;
        NetParams::Connection params = connectionParams();
        params.ssl.verifyCA = c.verify;
        Record record;
        NetThread thread(String("client"), threadParams());
        auto* conn = new RecordingConnection(record, false, false, false, params);
        thread.attach(conn);
        // "localhost" matches the subjectAltName of good.pem; other.pem names other.example.
        const String target = String("localhost:%1").a(port);
        if (c.connects) {
            thread.connectB(conn->id(), target);
            ASSERT_TRUE(conn->isOnline()) << c.name;
            // The data is sent from the session handler, which sendSessionMsg triggers.
            conn->sessionHandler = [&](const Queue::Msg&) { conn->send("hello\n", 6, Timer(5.0)); };
            thread.sendSessionMsg(conn->id(), Queue::Msg(), Timer(5.0));
            EXPECT_TRUE(eventually([&] {
                std::string all;
                for (auto& p : record.packetsCopy()) all += p;
                return all.find("olleh") != std::string::npos;
            })) << c.name;
        } else {
            // A refused handshake makes connectB throw, and the same error is recorded on the
            // connection.
            Error e = thrown([&] { thread.connectB(conn->id(), target); });
            EXPECT_EQ(e.code(), Error::NetSslIOError) << c.name << ": " << e.text().toStdString();
            EXPECT_NE(e.text().toStdString().find(c.reason), std::string::npos) << c.name << ": " << e.text().toStdString();
            EXPECT_FALSE(conn->isOnline()) << c.name;
            EXPECT_TRUE(record.hasError(Error::NetSslIOError, "")) << c.name;
        }
        thread.shutdown();
        delete conn;
    }
}

// Connect, close, connect again: every synchronous connect returns, also
// when the server closes right after its handshake.
TEST_F(SSLContextTest, RepeatedConnectsToOneServerAllReturn) {
    NetParams::SSLGlobal global;
    SSLContext::sslInit(0, global, String());
    const int port = NetPeers::freePort();
    NetPeers::Peer server("openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                          spath("self.pem") + " -key " + spath("self.key") + " >/dev/null 2>&1");
    ASSERT_TRUE(NetPeers::waitListening(port));
    NetParams::Connection params = connectionParams();
    // No caCertFile is set here and self.pem is self-signed, so checking must be off.
    params.ssl.verifyCA = 0;
    Record record;
    NetThread thread(String("client"), threadParams());
    auto* conn = new RecordingConnection(record, false, false, false, params);
    thread.attach(conn);
    std::atomic<int> done{0};
    // The connects run on their own thread so the main thread can give up on one that hangs
    // instead of hanging itself.
    std::thread loop([&] {
        for (int i = 0; i < 20; ++i) {
            try {
                // Whether the handshake succeeds does not matter here, only that connectB returns.
                thread.connectB(conn->id(), String("127.0.0.1:%1").a(port));
            } catch (const Error&) {
            }
            // An empty target is the close step between rounds.
            thread.connectB(conn->id(), String(""));
            ++done;
        }
    });
    const bool finished = eventually([&] { return done == 20; }, 40);
    if (!finished) {
        ADD_FAILURE() << "a connect never returned after " << done.load() << " rounds";
        std::abort();  // the waiting thread cannot be taken back
    }
    loop.join();
    thread.shutdown();
    delete conn;
}

// A connection that insists on TLS never ends up in plain text.
TEST_F(SSLContextTest, NoSilentFallBackToPlainText) {
    // A plain-text server; only its port is used.
    Server plain;
    (void)plain;
    NetParams::Connection params = connectionParams(5);
    params.ssl.mode = String("enable=always");
    Record record;
    NetThread thread(String("client"), threadParams());
    auto* conn = new RecordingConnection(record, false, false, false, params);
    thread.attach(conn);
    // Without a context at all.
    Error none = thrown([&] { thread.connectB(conn->id(), String("127.0.0.1:%1").a(plain.port)); });
    EXPECT_EQ(none.code(), Error::NetSslIOError);
    EXPECT_NE(none.text().toStdString().find("Fall-back to non-SSL is disabled"), std::string::npos);
    // With one, against a server that speaks plain text only.
    NetParams::SSLGlobal global;
    // The context comes only after the first check, so both failure paths are covered.
    SSLContext::sslInit(0, global, String());
    Error failed = thrown([&] { thread.connectB(conn->id(), String("127.0.0.1:%1").a(plain.port)); });
    EXPECT_EQ(failed.code(), Error::NetSslIOError) << failed.text().toStdString();
    EXPECT_FALSE(conn->isOnline());
    thread.shutdown();
    delete conn;
}

// Our server against openssl s_client.
TEST_F(SSLContextTest, ServerAcceptsRealClientsAndEnforcesTheMode) {
    NetParams::SSLGlobal global;
    global.certFile = path("good.pem");
    global.keyFile = path("good.key");
    SSLContext::sslInit(0, global, String());
    ASSERT_TRUE(SSLContext::sslIsEnabled());
    // Without a server certificate the listener could not do TLS at all.
    ASSERT_TRUE(SSLContext::get()->hasServerCert());

    struct Case {
        const char* name;
        const char* mode;
        int access;  // -1: no access rules
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"TLS-only listener", "enable=always", -1, "Only SSL connections are permitted"},
        {"access rules allow TLS only", "enable=preferred", NetParams::HBAList::Ssl,
         "Non-SSL connections are disabled by HBA rules"},
    };
    for (const Case& c : cases) {
        // Port 0 lets the listener take a free port, read back below.
        NetParams::Listener params(0);
        params.loopbackOnly = true;
        params.ssl.mode = String(c.mode);
        if (c.access >= 0) params.hba.addEntry(IpAddrMask::fromStr(String("127.0.0.0/8")), c.access);
        Record listenerRecord, peers;
        NetThread thread(String("net"), threadParams());
        TestListener listener(params, listenerRecord, peers, false, true);
        thread.attach(&listener);
        thread.listen(listener.id());
        const int port = listener.address().port();

        // s_client checks the chain against the test CA and the host name, and
        // -verify_return_error ends the session on a failed check. The sleep keeps stdin open so
        // the reply arrives before EOF quits the client. timeout bounds the whole run.
        const std::string client = "(printf 'secret line\\n'; sleep 2) | timeout 15 openssl s_client -quiet -no_ign_eof -connect 127.0.0.1:" +
                                   std::to_string(port) + " -CAfile " + spath("ca.pem") +
                                   " -verify_hostname localhost -verify_return_error 2>/dev/null";
        ShellOracle::Result r = ShellOracle::run(client);
        EXPECT_NE(r.out.find("secret line"), std::string::npos) << c.name << ": " << r.out;

        // Plain text is refused before the owner sees any of it.
        const long long before = peers.bytes.load();
        int fd = NetPeers::connectTo(port);
        NetPeers::sendAll(fd, "GET / HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(NetPeers::closedByPeer(fd)) << c.name;
        // The refusal is recorded as error 13 with the mode's own text.
        EXPECT_TRUE(eventually([&] { return peers.hasError(13, c.refusal); })) << c.name;
        EXPECT_EQ(peers.bytes.load(), before) << c.name;
        ::close(fd);
        thread.shutdown();
    }
}

// A plain client whose first message is shorter than a TLS hello is served
// at once when the listener's mode lets plain text in, even though the
// process has a TLS context; in the optional mode a real TLS client on the
// same listener still gets its handshake.
TEST_F(SSLContextTest, ShortPlainFirstMessagesAreServed) {
    NetParams::SSLGlobal global;
    global.certFile = path("good.pem");
    global.keyFile = path("good.key");
    SSLContext::sslInit(0, global, String());
    ASSERT_TRUE(SSLContext::sslIsEnabled());

    // Both modes admit plain text: "off" refuses TLS, "preferred" allows both.
    for (const char* mode : {"enable=off", "enable=preferred"}) {
        NetParams::Listener params(0);
        params.ssl.mode = String(mode);
        Server server(false, true, params);
        // The longest message is 10 bytes, one fewer than the 11 the hello check took in
        // HelloDetectionAndModes, so none can be tested as a hello. Each must still be served
        // without waiting for more bytes.
        for (const std::string message : {"h", "ping\n", "0123456789"}) {
            int fd = NetPeers::connectTo(server.port);
            NetPeers::sendAll(fd, message);
            // The same bytes must come back within the time limit.
            EXPECT_EQ(NetPeers::readN(fd, message.size(), 10), message) << mode << " '" << message << "'";
            ::close(fd);
        }
        EXPECT_TRUE(server.peers.errorsCopy().empty()) << mode;
        // Only the preferred mode is expected to complete a TLS handshake.
        if (std::string(mode) == "enable=preferred") {
            const std::string client = "(printf 'secret line\\n'; sleep 2) | timeout 15 openssl s_client -quiet -no_ign_eof "
                                       "-connect 127.0.0.1:" + std::to_string(server.port) + " -CAfile " + spath("ca.pem") +
                                       " -verify_hostname localhost -verify_return_error 2>/dev/null";
            ShellOracle::Result r = ShellOracle::run(client);
            EXPECT_NE(r.out.find("secret line"), std::string::npos) << mode << ": " << r.out;
        }
    }
}

}  // namespace
