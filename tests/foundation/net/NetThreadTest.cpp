/*
 * Checks NetThread's bookkeeping and scheduling. It covers the attach limit and its error codes,
 * datagram sockets, synchronous and posted session messages with fences, errors thrown inside
 * handlers, shutdown, and fairness when slow peers share one thread with many echo clients.
 * Sockets are the recording types from the shared test header. Each test owns its thread and shuts
 * it down before its stack-held sockets are destroyed.
 */
#include "foundation/net/NetThread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/SSLContext.h"
#include "tests/foundation/net/NetTestSockets.h"
#include "tests/support/NetPeers.h"
#include "tests/support/Thrown.h"

using namespace Kolm;
using namespace NetTest;
using NetPeers::packet;
using TestSupport::thrown;

namespace {

// A datagram socket that records each received datagram as one packet.
class Datagram : public NetDatagram {
public:
    explicit Datagram(Record& r) : NetDatagram(NetParams::Datagram(0), false), m_r(r) {}
    void onAttached() override { ++m_r.attached; }
    void onDetached() override { ++m_r.detached; }
    void onTimer() override {}
    void onSessionMsg(const Queue::Msg&) override {}
    void onEvent(int) override {}
    void onError(Spot, const Error&) override {}
    void onReceive(const IpAddr&, Buffer<char, 1024>& d) override { m_r.addPacket(std::string(d.constCharPtr(), size_t(d.size()))); }

private:
    Record& m_r;
};

// Fills the thread to MaxSockets, then checks that: one more attach is refused; kill frees a slot
// and calls onDetached; re-attaching an attached socket fails with the internal function's name in
// the text.
TEST(NetThread, AttachRulesAndLimits) {
    NetThread thread(String("net"), threadParams());
    Record r;
    std::vector<std::unique_ptr<RecordingConnection>> sockets;
    for (int i = 0; i < NetThread::MaxSockets; ++i) {
        sockets.push_back(std::make_unique<RecordingConnection>(r, false, false, false));
        EXPECT_EQ(thread.attach(sockets.back().get()), sockets.back()->id());
    }
    EXPECT_EQ(r.attached.load(), NetThread::MaxSockets);
    // A connection stays offline until it is connected.
    EXPECT_FALSE(sockets[0]->isOnline());

    RecordingConnection extra(r, false, false, false);
    Error full = thrown([&] { thread.attach(&extra); });
    EXPECT_EQ(full.code(), Error::NetMaxAttachedCliantReached);

    thread.kill(sockets[0]->id());
    EXPECT_EQ(r.detached.load(), 1);
    Error twice = thrown([&] { thread.attach(sockets[1].get()); });
    EXPECT_EQ(twice.code(), Error::ObjectIsOpened);
    EXPECT_NE(twice.text().toStdString().find("doAttachSocket"), std::string::npos);
    // The slot freed by kill takes the extra socket, bringing the count back to MaxSockets.
    EXPECT_EQ(thread.attach(&extra), extra.id());
    EXPECT_EQ(thread.sockets(Timer(5.0)).size(), NetThread::MaxSockets);
    thread.shutdown();
}

// Unlike a connection, a datagram is online as soon as it is attached, bound to a port read from
// its address.
TEST(NetThread, DatagramIsOnlineAtOnceAndReceives) {
    NetThread thread(String("net"), threadParams());
    Record r;
    Datagram d(r);
    thread.attach(&d);
    ASSERT_TRUE(d.isOnline());
    const int port = d.address().port();
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd, "dgram", 5, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    EXPECT_TRUE(eventually([&] { return r.packetCount() == 1; }));
    ::close(fd);
    thread.shutdown();
}

TEST(NetThread, SessionMessagesFencesAndShutdown) {
    NetThread thread(String("net"), threadParams());
    Record r;
    RecordingConnection a(r, false, false, false), b(r, false, false, false);
    thread.attach(&a);
    thread.attach(&b);

    // A handler on the thread reaches another socket directly.
    std::atomic<int> bSeen{0};
    b.sessionHandler = [&](const Queue::Msg& m) { bSeen = m.code; };
    // Inside a's handler, sendSessionMsg to b runs b's handler before returning, so bSeen is
    // already 42 when the outer call returns. A fence sent from the thread itself returns false.
    a.sessionHandler = [&](const Queue::Msg& m) {
        Queue::Msg inner;
        inner.code = m.code + 1;
        thread.sendSessionMsg(b.id(), inner, Timer(1.0));
        EXPECT_FALSE(thread.sendFenceMessage(Timer(1.0)));
    };
    Queue::Msg msg;
    msg.code = 41;
    msg.data = Buffer<char, 128>("payload", 7);
    thread.sendSessionMsg(a.id(), msg, Timer(5.0));
    EXPECT_EQ(bSeen.load(), 42);

    // The data arrives as sent (the routing bytes are gone).
    std::string seen;
    a.sessionHandler = [&](const Queue::Msg& m) { seen.assign(m.data.constCharPtr(), size_t(m.data.size())); };
    // postSessionMsg does not wait for the handler; the fence from outside returns true, and the
    // test still polls until the payload is seen.
    thread.postSessionMsg(a.id(), msg, Timer(5.0));
    EXPECT_TRUE(thread.sendFenceMessage(Timer(5.0)));
    EXPECT_TRUE(eventually([&] { return seen == "payload"; }));

    // A quiet close from the handler: offline, still attached, no error.
    a.sessionHandler = [&](const Queue::Msg&) { throw Error(0); };
    thread.sendSessionMsg(a.id(), msg, Timer(5.0));
    EXPECT_EQ(thread.sockets(Timer(5.0)).find(a.id()) >= 0, true);
    // Any other error detaches it and reaches the sender.
    a.sessionHandler = [&](const Queue::Msg&) { throw errInvalidArgument("boom"); };
    // The handler's error is rethrown to the caller of sendSessionMsg.
    Error e = thrown([&] { thread.sendSessionMsg(a.id(), msg, Timer(5.0)); });
    EXPECT_EQ(e.code(), Error::InvalidArgument);
    EXPECT_EQ(thread.sockets(Timer(5.0)).find(a.id()), -1);

    thread.shutdown();
    // a was detached by the handler's error and b by shutdown.
    EXPECT_EQ(r.detached.load(), 2);
    // After shutdown, attach fails with the Shutdown code.
    EXPECT_EQ(thrown([&] { thread.attach(&a); }).code(), Error::Shutdown);
}

// 48 sockets on one thread: a listener, 44 echo clients, a peer that stalls
// inside its TLS handshake, one that trickles a header a byte at a time and
// one that sends half a header and goes quiet. The echo clients keep their
// pace, and the 49th peer is refused.
TEST(NetThread, SlowPeersDoNotStallTheOthers) {
    if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl CLI missing";
    // A throwaway self-signed key and certificate in a temporary directory give the listener a TLS
    // context.
    char dirTemplate[] = "/tmp/netthreadXXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    ASSERT_EQ(system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " + dir +
                      "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1")
                         .c_str()),
              0);
    NetParams::SSLGlobal tls;
    tls.certFile = String((dir + "/cert.pem").c_str());
    tls.keyFile = String((dir + "/key.pem").c_str());
    SSLContext::sslInit(0, tls, String());
    ASSERT_TRUE(SSLContext::sslIsEnabled());

    NetParams::Listener params(0);
    // A negotiation time-out of 60 keeps the stalled handshake peer attached through the whole
    // test, as the count check near the end requires.
    params.negotiateTimeOut = 60;
    Record listenerRecord, peers;
    NetThread thread(String("net"), threadParams());
    params.loopbackOnly = true;
    TestListener listener(params, listenerRecord, peers, true, true);
    thread.attach(&listener);
    thread.listen(listener.id());
    const int port = listener.address().port();

    // The stalled handshake: a real client hello cut short.
    int stalled = NetPeers::connectTo(port);
    std::string hello = std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11) + std::string(40, '\x01');
    // After these bytes the peer goes silent, so its handshake never finishes.
    NetPeers::sendAll(stalled, hello);
    int halfHeader = NetPeers::connectTo(port);
    // Three header bytes: the parser must wait for the rest without holding up the thread.
    NetPeers::sendAll(halfHeader, packet("x").substr(0, 3));
    int trickle = NetPeers::connectTo(port);
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        const std::string p = packet(std::string(64, 't'));
        // One byte every 30 ms, cycling through a 72-byte packet (64-byte payload plus header), so
        // this peer almost always has a partial packet pending.
        for (size_t i = 0; !stop; i = (i + 1) % p.size()) {
            NetPeers::sendAll(trickle, std::string(1, p[i]));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });

    constexpr int Echoers = 44;
    std::vector<int> fds;
    for (int i = 0; i < Echoers; ++i) fds.push_back(NetPeers::connectTo(port));
    // 1 listener + 3 slow peers + 44 echo clients = 48 sockets, which fills MaxSockets.
    ASSERT_TRUE(eventually([&] { return thread.sockets(Timer(5.0)).size() == NetThread::MaxSockets; }));

    // The 49th peer: refused with the limit's code, reported to the listener.
    int refused = NetPeers::connectTo(port);
    EXPECT_TRUE(NetPeers::closedByPeer(refused));
    EXPECT_TRUE(eventually([&] { return listenerRecord.hasError(Error::NetMaxAttachedCliantReached, ""); }));

    // Every echo client gets its rounds through while the slow peers sit.
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    const std::string payload(4000, 'p');
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int fd : fds)
        clients.emplace_back([&, fd] {
            // Each client sends 50 packets of 4000 bytes and waits for every echo, so any stall on
            // the thread delays all rounds.
            for (int round = 0; round < 50; ++round) {
                NetPeers::sendAll(fd, packet(payload));
                if (NetPeers::readN(fd, payload.size() + 8) != packet(payload)) {
                    ++failures;
                    return;
                }
            }
            ++finished;
        });
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(finished.load(), Echoers);
    // Generous: 2200 round trips of 4 KB on loopback.
    EXPECT_LT(seconds, 30.0);
    // The slow peers are still there, neither served nor dropped.
    EXPECT_EQ(thread.sockets(Timer(5.0)).size(), NetThread::MaxSockets);

    // The trickler must stop before its socket is closed.
    stop = true;
    trickler.join();
    for (int fd : fds) ::close(fd);
    ::close(stalled);
    ::close(halfHeader);
    ::close(trickle);
    ::close(refused);
    thread.shutdown();
    // TLS is torn down only after the thread that used it, and then the key files are removed.
    SSLContext::sslDone();
    system(("rm -rf " + dir).c_str());
}

}  // namespace
