/*
 * Exercises the socket layer at three levels: the framing parser fed canned byte chunks, the
 * SOCKS5 client driven against canned proxy answers over a socket pair, and live sockets on
 * network threads built from the shared test listener and recording connection. The offline cases
 * go through two helpers, frame and proxyAgainst. Each helper captures either the output or the
 * thrown Error, so one table row checks one outcome. Packets come from packet(): an 8-byte header,
 * with a 4-byte signature and a little-endian 4-byte length, then the payload. Live tests compare
 * what the server echoes with what its Record collected, and poll with eventually wherever the
 * network thread acts on its own.
 */
#include "foundation/net/NetSocket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/net/NetThread.h"
#include "tests/foundation/net/NetTestSockets.h"
#include "tests/support/NetPeers.h"
#include "tests/support/Thrown.h"

using namespace Kolm;
using namespace NetTest;
using NetPeers::packet;
using TestSupport::thrown;

namespace {

using Internal = NetSocket::SocketInternal;

// Appends each chunk to one buffer, the way successive socket reads would, and lets processFramed
// cut whole packets out of it; each delivered payload becomes one string. The first Error thrown
// ends the loop and is stored in failure, and packets delivered before it are kept. largestBuffer
// records the largest capacity seen right after each append, which tells whether a header made the
// parser reserve room for an announced payload.
std::vector<std::string> frame(const std::vector<std::string>& chunks, int maxPayload, Error* failure,
                               int* largestBuffer = nullptr) {
    Buffer<char, 1024> buffer;
    // The state lives outside the loop so a header or payload split across chunks resumes where
    // the previous chunk stopped.
    int32_t state = -8;
    std::vector<std::string> out;
    try {
        for (const std::string& chunk : chunks) {
            buffer.insert(buffer.size(), chunk.data(), static_cast<int>(chunk.size()));
            if (largestBuffer) *largestBuffer = std::max(*largestBuffer, buffer.capacity());
            Internal::processFramed(buffer, state, maxPayload, [&](Buffer<char, 1024>& p) {
                // An empty packet may have no storage, and std::string cannot be built from a null
                // pointer, so that case becomes an empty string.
                out.emplace_back(p.constCharPtr() ? p.constCharPtr() : "", static_cast<size_t>(p.size()));
            });
        }
    } catch (const Error& e) {
        if (failure) *failure = e;
    }
    return out;
}

// One-character chunks are the hardest read pattern for the parser: every header field arrives
// across several calls.
std::vector<std::string> bytewise(const std::string& s) {
    std::vector<std::string> out;
    for (char c : s) out.emplace_back(1, c);
    return out;
}

TEST(NetSocketFraming, DeliversWholePacketsWhateverTheReadBoundaries) {
    const std::string big(100000, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> expected;
    };
    // Each row is one way of splitting the stream. For example, substr(0, 8) of packet("abc") is
    // exactly its header, so the payload comes in a second read. In the last row, 9 bytes of the
    // second packet are one payload byte past its header, and that packet must not be delivered.
    const std::vector<Case> cases = {
        {"two packets in one read", {packet("hello") + packet("world!")}, {"hello", "world!"}},
        {"one packet split byte by byte", bytewise(packet("split me")), {"split me"}},
        {"keep-alive is an empty packet", {packet("") + packet("a")}, {"", "a"}},
        {"header and payload in separate reads", {packet("abc").substr(0, 8), "abc"}, {"abc"}},
        {"large packet over many reads", {packet(big).substr(0, 5000), packet(big).substr(5000)}, {big}},
        {"a partial second packet waits", {packet("one") + packet("two").substr(0, 9)}, {"one"}},
    };
    for (const Case& c : cases) {
        Error failure;
        // A 1 MiB limit lets the 100000-byte packet through; failure keeps code 0 unless frame
        // caught something.
        EXPECT_EQ(frame(c.chunks, 1 << 20, &failure), c.expected) << c.name;
        EXPECT_EQ(failure.code(), 0) << c.name << ": " << failure.text().toStdString();
    }
}

TEST(NetSocketFraming, RefusesBadHeadersBeforeAllocating) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    std::string negative = packet("");
    negative[4] = negative[5] = negative[6] = negative[7] = '\xff';  // -1
    std::string absurd = packet("");
    absurd[7] = '\x7f';  // about 2 GiB
    // The absurd row carries 64 payload bytes, so the refusal comes from the header alone and not
    // from waiting for 2 GiB. The last row is one byte over the 4096 limit used below.
    const std::vector<Case> cases = {
        {"wrong signature", packet("data", 0x12345678u), "packet signature violated"},
        {"greeting signature inside the stream", packet("data", 0xEEBBFF01u), "packet signature violated"},
        {"negative length", negative, "packet length out of range"},
        {"absurd length", absurd + std::string(64, 'a'), "packet length out of range"},
        {"just over the limit", packet(std::string(4097, 'z')), "packet length out of range"},
    };
    for (const Case& c : cases) {
        Error failure;
        int largest = 0;
        EXPECT_TRUE(frame({c.bytes}, 4096, &failure, &largest).empty()) << c.name;
        EXPECT_EQ(failure.code(), Error::NetProtocolViolated) << c.name;
        EXPECT_NE(failure.text().toStdString().find(c.text), std::string::npos) << c.name;
        // Nothing was set aside for the announced payload.
        EXPECT_LT(largest, 16384) << c.name;
    }
    // The limit itself is allowed.
    Error failure;
    EXPECT_EQ(frame({packet(std::string(4096, 'z'))}, 4096, &failure).size(), 1u);
}

// --- SOCKS replies, read from a connected pair whose other end holds the
// proxy's answer.

struct ProxyRun {
    // Meaningful only when failed is set.
    Error error;
    bool failed = false;
    std::string request;  // what the client sent
};

// Plays the proxy with one end of a Unix stream pair. The whole answer is written first and the
// write side is shut, so the client reads the canned bytes and then end of stream; this is how
// truncated or missing replies surface as a closed session. The client end is made non-blocking
// and given five seconds. After it is closed, whatever the client wrote is still queued at the
// other end, and it is drained without blocking into request.
ProxyRun proxyAgainst(const std::string& answer, const String& target, const String& user = String(),
                      const String& password = String()) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    NetPeers::sendAll(sv[1], answer);
    ::shutdown(sv[1], SHUT_WR);
    ProxyRun run;
    try {
        Internal::setSocketToNonBlock(sv[0], true);
        Internal::doProxyReq(0, sv[0], target, user, password, Timer(5.0));
    } catch (const Error& e) {
        run.failed = true;
        run.error = e;
    }
    ::close(sv[0]);
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) run.request.append(buf, static_cast<size_t>(n));
    ::close(sv[1]);
    return run;
}

// Builds a byte string from small integers, so protocol messages can be written as their field
// values.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

TEST(NetSocketProxy, RepliesAreCheckedFieldByField) {
    // A method reply accepting no authentication, then a success reply with an IPv4 bound address
    // (four address bytes and a two-byte port).
    const std::string ok4 = bytes({5, 0}) + bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});
    struct Case {
        const char* name;
        std::string answer;
        int code;  // -1: success
        std::string text;
    };
    // A code of -1 means the exchange must succeed. In the truncated row a 200-byte domain is
    // announced but only one byte follows before end of stream.
    const std::vector<Case> cases = {
        {"ipv4 bound address", ok4, -1, ""},
        {"domain bound address", bytes({5, 0, 5, 0, 0, 3, 3}) + "abc" + bytes({0, 80}), -1, ""},
        {"ipv6 bound address", bytes({5, 0, 5, 0, 0, 4}) + std::string(16, '\0') + bytes({0, 80}), -1, ""},
        {"unknown address type", bytes({5, 0, 5, 0, 0, 9, 1, 2, 3, 4, 5, 6}), Error::NetProtocolViolated, ""},
        {"method 255", bytes({5, 255}), 1, "Can't negotiate ProxyServer authentication method"},
        {"wrong version", bytes({4, 0}), 1, "Proxy server version is incorrect"},
        {"refused by ruleset", bytes({5, 0, 5, 2, 0, 1}), 6102, "ProxyServer said: connection not allowed by ruleset"},
        {"address type not supported", bytes({5, 0, 5, 8, 0, 1}), 6102, "ProxyServer said: address type not supported"},
        {"unknown reply", bytes({5, 0, 5, 42, 0, 1}), 6102, "Unknown proxy server error"},
        {"truncated bound address", bytes({5, 0, 5, 0, 0, 3, 200, 'a'}), 1, "proxy-server closed session"},
        {"silence", "", 1, "proxy-server closed session"},
    };
    for (const Case& c : cases) {
        // Every row uses the same target, so only the answer varies.
        ProxyRun run = proxyAgainst(c.answer, String("example.org:443"));
        if (c.code < 0) {
            EXPECT_FALSE(run.failed) << c.name << ": " << run.error.text().toStdString();
            continue;
        }
        ASSERT_TRUE(run.failed) << c.name;
        EXPECT_EQ(run.error.code(), c.code) << c.name << ": " << run.error.text().toStdString();
        EXPECT_NE(run.error.text().toStdString().find(c.text), std::string::npos) << c.name << ": " << run.error.text().toStdString();
    }
    // The request names the host as a domain and the port big-endian.
    ProxyRun run = proxyAgainst(ok4, String("example.org:443"));
    // The greeting is version 5, one method, no authentication. The connect request is version 5,
    // command 1, reserved 0, address type 3 and the 11-byte name. Port 443 is 0x01BB and is sent
    // high byte first as 1, 0xBB.
    EXPECT_EQ(run.request, bytes({5, 1, 0}) + bytes({5, 1, 0, 3, 11}) + "example.org" + bytes({1, 0xBB}));
}

TEST(NetSocketProxy, UserNamePasswordAndTargetLimits) {
    // A method reply choosing method 2, username and password.
    const std::string wantsAuth = bytes({5, 2});
    struct Case {
        const char* name;
        std::string answer;
        std::string target, user, password;
        int code;
        std::string text;
    };
    // The 251-byte rows fail and the 250-byte run below passes, so credentials may be at most 250
    // bytes; an empty user gets the same code and text as an overlong one. A target must carry a
    // port, 65536 is refused, and the host must be non-empty and shorter than 251 bytes. The auth
    // reply's first byte must be 1.
    const std::vector<Case> cases = {
        {"user of 251 bytes", wantsAuth, "h:1", std::string(251, 'u'), "p", 6005, "proxy userName is too long"},
        {"empty user", wantsAuth, "h:1", "", "p", 6005, "proxy userName is too long"},
        {"password of 251 bytes", wantsAuth, "h:1", "u", std::string(251, 'p'), 6005, "proxy password is too long"},
        {"refused credentials", wantsAuth + bytes({1, 1}), "h:1", "u", "p", 6005, "Proxy server refused User/Password"},
        {"bad auth version", wantsAuth + bytes({2, 0}), "h:1", "u", "p", Error::NetProtocolViolated, "authReply.version!=1"},
        {"no port", bytes({5, 0}), "host", "", "", 6005, "Port is invalid"},
        {"port too large", bytes({5, 0}), "host:65536", "", "", 6005, "Port is invalid"},
        {"empty host", bytes({5, 0}), ":80", "", "", 6005, "host name is invalid"},
        {"host of 251 bytes", bytes({5, 0}), std::string(251, 'h') + ":80", "", "", 6005, "host name is invalid"},
    };
    for (const Case& c : cases) {
        ProxyRun run = proxyAgainst(c.answer, String(c.target.c_str()), String(c.user.c_str()), String(c.password.c_str()));
        ASSERT_TRUE(run.failed) << c.name;
        EXPECT_EQ(run.error.code(), c.code) << c.name << ": " << run.error.text().toStdString();
        EXPECT_NE(run.error.text().toStdString().find(c.text), std::string::npos) << c.name << ": " << run.error.text().toStdString();
    }
    // 250 bytes each are fine; the greeting offers both methods.
    ProxyRun run = proxyAgainst(wantsAuth + bytes({1, 0}) + bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 1}), String("h:1"),
                                String(std::string(250, 'u').c_str()), String(std::string(250, 'p').c_str()));
    // The canned answer selects method 2, accepts the credentials with auth reply 1, 0, and ends
    // in a success reply, so the whole exchange completes.
    EXPECT_FALSE(run.failed) << run.error.text().toStdString();
    EXPECT_EQ(run.request.substr(0, 4), bytes({5, 2, 0, 2}));
}

TEST(NetSocketOptions, NamesAndSmallRules) {
    EXPECT_EQ(NetSocket::spotName(NetSocket::spotAccept).toStdString(), "spotAccept");
    // A Spot value with no name yields an empty string rather than an error.
    EXPECT_EQ(NetSocket::spotName(static_cast<NetSocket::Spot>(7)).toStdString(), "");
    // isSendError accepts these platform codes and the two library codes. 6005, raised above for
    // bad proxy settings, is not among them.
    for (int code : {EPIPE, EDESTADDRREQ, ECONNRESET, ENOBUFS, ENOTCONN, 6004, 6102}) EXPECT_TRUE(NetSocket::isSendError(Error(code))) << code;
    EXPECT_FALSE(NetSocket::isSendError(Error(6005)));
}

// --- live sockets on one network thread


TEST(NetSocketLive, FramedEchoAcrossReadBoundariesAndKeepAlive) {
    // A framed, echoing server: each payload an accepted peer receives is sent back as a packet.
    Server server(true);
    int fd = NetPeers::connectTo(server.port);
    ASSERT_GE(fd, 0);
    // Two packets in one write, then one split into single bytes, then a
    // keep-alive.
    NetPeers::sendAll(fd, packet("first") + packet("second"));
    // The 2 ms pause between bytes spreads the third packet over many small reads on the server.
    for (char c : packet("third")) {
        NetPeers::sendAll(fd, std::string(1, c));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    NetPeers::sendAll(fd, packet(""));
    const std::string expected = packet("first") + packet("second") + packet("third") + packet("");
    // The keep-alive comes back as an empty packet because framed echo resends every payload,
    // including empty ones.
    EXPECT_EQ(NetPeers::readN(fd, expected.size()), expected);
    EXPECT_EQ(server.peers.packetsCopy(), (std::vector<std::string>{"first", "second", "third", ""}));
    ::close(fd);
}

TEST(NetSocketLive, GreetingIsAnsweredWithTheCapabilities) {
    Server server(true);
    int fd = NetPeers::connectTo(server.port);
    ASSERT_GE(fd, 0);
    // packet("") is a bare header, here carrying the greeting signature instead of a packet
    // signature.
    NetPeers::sendAll(fd, packet("", 0xEEBBFF01u).substr(0, 8));
    const std::string answer = NetPeers::readN(fd, 8);
    ASSERT_EQ(answer.size(), 8u);
    // No TLS context: bit 0; no access rules: bits 2 and 3.
    const uint32_t value = uint32_t(uint8_t(answer[4])) | uint32_t(uint8_t(answer[5])) << 8 |
                           uint32_t(uint8_t(answer[6])) << 16 | uint32_t(uint8_t(answer[7])) << 24;
    EXPECT_EQ(answer.substr(0, 4), bytes({1, 0xFF, 0xBB, 0xEE}));
    // Read little-endian from bytes 4 to 7, the value is 1 in the low 16 bits and the flags 1|4|8
    // = 13 in the high 16 bits, 851969 in all.
    EXPECT_EQ(value, 1u + (1u | 4u | 8u) * 65536u);
    // Framed traffic follows.
    NetPeers::sendAll(fd, packet("after greeting"));
    // The echo is one 8-byte header plus the 14-byte payload.
    EXPECT_EQ(NetPeers::readN(fd, 8 + 14), packet("after greeting"));
    ::close(fd);
}

// Each violation must make the server drop the peer and report NetProtocolViolated, with the
// matching text, into the accepted connections' shared Record.
TEST(NetSocketLive, ProtocolViolationsCloseTheConnection) {
    Server server(true);
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    std::string absurd = packet("");
    absurd[7] = '\x7f';
    const std::vector<Case> cases = {
        {"wrong signature", packet("x", 0x01020304u), "packet signature violated"},
        {"absurd length", absurd, "packet length out of range"},
    };
    for (const Case& c : cases) {
        int fd = NetPeers::connectTo(server.port);
        ASSERT_GE(fd, 0);
        NetPeers::sendAll(fd, c.bytes);
        EXPECT_TRUE(NetPeers::closedByPeer(fd)) << c.name;
        EXPECT_TRUE(eventually([&] { return server.peers.hasError(Error::NetProtocolViolated, c.text); })) << c.name;
        ::close(fd);
    }
    // Every closed peer left the thread: only the listener stays.
    EXPECT_TRUE(eventually([&] { return server.thread.sockets(Timer(5.0)).size() == 1; }));
}

TEST(NetSocketLive, AccessRulesApplyToEveryAcceptedPeer) {
    NetParams::Listener params(0);
    params.hba.addEntry(IpAddrMask::fromStr(String("10.0.0.0/8")), NetParams::HBAList::Any);
    Server server(false, true, params);
    int fd = NetPeers::connectTo(server.port);
    ASSERT_GE(fd, 0);
    NetPeers::sendAll(fd, "let me in");
    EXPECT_TRUE(NetPeers::closedByPeer(fd));
    EXPECT_TRUE(eventually([&] { return server.listenerRecord.hasError(13, "Connection refused by HBA rules"); }));
    // Nothing the peer sent reached the owner.
    EXPECT_EQ(server.peers.bytes.load(), 0);
    ::close(fd);
}

TEST(NetSocketLive, ConnectsDirectlyAndReportsRefusal) {
    // Kept alive for the whole test because connecting resolves the target by name.
    Started started;
    Server server(true);
    Record client;
    NetThread clientThread(String("client"), threadParams());
    // deleteOnDetach is false, so the test deletes conn itself after shutdown.
    auto* conn = new RecordingConnection(client, true, false, false);
    clientThread.attach(conn);
    EXPECT_FALSE(conn->isOnline());
    clientThread.connectB(conn->id(), String("127.0.0.1:%1").a(server.port));
    EXPECT_TRUE(conn->isOnline());
    Queue::Msg msg;
    // The handler runs on the network thread and sends from there. The echoing server returns
    // "ping", which the client records.
    conn->sessionHandler = [&](const Queue::Msg&) { conn->sendPacket("ping", 4, Timer(5.0)); };
    clientThread.sendSessionMsg(conn->id(), msg, Timer(5.0));
    EXPECT_TRUE(eventually([&] { return client.packetCount() == 1; }));
    EXPECT_EQ(client.packetsCopy().at(0), "ping");

    // An empty target takes it offline and succeeds.
    clientThread.connectB(conn->id(), String(""));
    EXPECT_FALSE(conn->isOnline());

    // Nobody listens: the platform's refusal, not a time-out.
    const int closed = NetPeers::freePort();
    Error e = thrown([&] { clientThread.connectB(conn->id(), String("127.0.0.1:%1").a(closed)); });
    EXPECT_EQ(e.code(), ECONNREFUSED) << e.text().toStdString();
    // The same refusal is also delivered to onError.
    EXPECT_TRUE(client.hasError(ECONNREFUSED, ""));
    clientThread.shutdown();
    delete conn;
}

// Against a SOCKS5 proxy from the distribution, with and without a password.
TEST(NetSocketLive, ThroughARealSocksProxy) {
    if (system("command -v microsocks >/dev/null 2>&1") != 0) GTEST_SKIP() << "microsocks not installed";
    Started started;
    Server server(true);
    struct Case {
        const char* name;
        std::string proxyArgs;
        std::string user, password;
        int code;  // 0: connects
    };
    // Code 0 means connecting succeeds. When the proxy demands a password and the client offers
    // none, the proxy answers method 255, which the reply table above maps to code 1.
    const std::vector<Case> cases = {
        {"no authentication", "", "", "", 0},
        {"user and password", "-u alice -P s3cret", "alice", "s3cret", 0},
        {"wrong password", "-u alice -P s3cret", "alice", "wrong", 6005},
        {"no credentials offered", "-u alice -P s3cret", "", "", 1},
    };
    for (const Case& c : cases) {
        const int proxyPort = NetPeers::freePort();
        // A fresh proxy per row on a free port, with its output discarded; waitListening holds the
        // row until it accepts connections.
        NetPeers::Peer proxy("microsocks -i 127.0.0.1 -p " + std::to_string(proxyPort) + " " + c.proxyArgs + " >/dev/null 2>&1");
        ASSERT_TRUE(NetPeers::waitListening(proxyPort)) << c.name;
        NetParams::Connection params = connectionParams();
        params.proxy = NetParams::Proxy(String("127.0.0.1:%1").a(proxyPort), String(c.user.c_str()),
                                        String(c.password.c_str()));
        Record client;
        NetThread clientThread(String("client"), threadParams());
        auto* conn = new RecordingConnection(client, true, false, false, params);
        clientThread.attach(conn);
        const String target = String("127.0.0.1:%1").a(server.port);
        if (c.code == 0) {
            clientThread.connectB(conn->id(), target);
            conn->sessionHandler = [&](const Queue::Msg&) { conn->sendPacket("via proxy", 9, Timer(5.0)); };
            clientThread.sendSessionMsg(conn->id(), Queue::Msg(), Timer(5.0));
            EXPECT_TRUE(eventually([&] { return client.packetCount() == 1; })) << c.name;
        } else {
            // The code of the underlying failure is kept, and the text names the proxy connection.
            Error e = thrown([&] { clientThread.connectB(conn->id(), target); });
            EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.text().toStdString();
            EXPECT_NE(e.text().toStdString().find("Connect to proxy server failed"), std::string::npos) << c.name;
        }
        // Each row tears down its thread and connection before the proxy Peer goes out of scope.
        clientThread.shutdown();
        delete conn;
    }
}

}  // namespace
