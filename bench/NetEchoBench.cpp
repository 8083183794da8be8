// Framed echo over loopback between two network threads, plain and TLS,
// printed beside iperf3 (raw TCP on the same loopback) and openssl s_time
// (TLS connections per second against openssl s_server), run in the same
// process run. Run by hand: bench/NetEchoBench [megabytes]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/net/NetSocket.h"
#include "foundation/net/NetThread.h"
#include "foundation/net/SSLContext.h"
#include "foundation/runtime/Kolm.h"

using namespace Kolm;

namespace {

// Each client send is 64 KiB of 'b'. A run size given in whole megabytes is always a multiple of
// this, so the last send lands exactly on the total: 256 MB is 268435456 / 65536 = 4096 packets.
constexpr int PacketSize = 64 * 1024;
// onSessionMsg starts this many sends at once, and every later onReceive call starts one more. The
// connection therefore keeps data in flight instead of waiting for each echo before sending again.
constexpr int Window = 8;

// Builds the connection parameters for both ends of the echo; only the TLS mode string depends on
// the argument. The Echo side always passes false.
NetParams::Connection benchParams(bool tls) {
    NetParams::Connection p(NetParams::ConnectionRuntime(NetParams::SocketRuntime(NetParams::NoLimit, 10, true),
                                                         NetParams::NoLimit),
                            NetParams::SocketConst(1 << 20, 65536), 10);
    p.ssl.mode = String(tls ? "enable=always" : "enable=off");
    p.ssl.verifyCA = 0;  // the benchmark's own self-signed certificate
    return p;
}

// Server side of the echo: the Listener creates one for each accepted connection, and its only
// work is in onReceive.
class Echo : public NetConnection {
public:
    Echo() : NetConnection(benchParams(false), true, true) {}
    void onAttached() override {}
    void onDetached() override {}
    void onTimer() override {}
    void onSessionMsg(const Queue::Msg&) override {}
    void onEvent(int) override {}
    void onError(Spot, const Error& e) override { fprintf(stderr, "server: %s\n", e.what()); }
    // Sends back exactly the bytes of this receive, with a 10 second timer. The echo follows the
    // chunks as they arrive, which need not match the client's 64 KiB packets, but the byte count
    // matches.
    void onReceive(const IpAddr&, Buffer<char, 1024>& d) override { sendPacket(d.constCharPtr(), d.size(), Timer(10.0)); }
};

// Serves only to hand out a fresh Echo from newConnection for each incoming connection; its other
// callbacks do nothing.
class Listener : public NetListener {
public:
    explicit Listener(const NetParams::Listener& p) : NetListener(p, false, true) {}
    void onAttached() override {}
    void onDetached() override {}
    void onTimer() override {}
    void onSessionMsg(const Queue::Msg&) override {}
    void onEvent(int) override {}
    void onError(Spot, const Error& e) override { fprintf(stderr, "listener: %s\n", e.what()); }
    void onReceive(const IpAddr&, Buffer<char, 1024>&) override {}
    NetConnection* newConnection(NetThread*&) override { return new Echo; }
};

// Drives the transfer. The network thread runs the callbacks while the main thread polls received,
// which is why that counter is atomic.
class Client : public NetConnection {
public:
    Client(bool tls, long long total) : NetConnection(benchParams(tls), false, true), m_total(total), m_payload(PacketSize, 'b') {}
    void onAttached() override {}
    void onDetached() override {}
    void onTimer() override {}
    // The message posted by echoMBps is the start signal: it fills the window with Window sends.
    void onSessionMsg(const Queue::Msg&) override {
        for (int i = 0; i < Window; ++i) xSend();
    }
    void onEvent(int) override {}
    void onError(Spot, const Error& e) override { fprintf(stderr, "client: %s\n", e.what()); }
    // Counts echoed bytes and tops up the pipeline with one more send; xSend stops adding once the
    // total has gone out.
    void onReceive(const IpAddr&, Buffer<char, 1024>& d) override {
        received += d.size();
        xSend();
    }
    std::atomic<long long> received{0};

private:
    // m_sent counts bytes handed to sendPacket, not bytes echoed. With a total of 0, as in
    // tlsConnectsPerSecond, nothing is ever sent.
    void xSend() {
        if (m_sent >= m_total) return;
        sendPacket(m_payload.data(), PacketSize, Timer(10.0));
        m_sent += PacketSize;
    }
    long long m_total;
    long long m_sent = 0;
    std::string m_payload;
};

double echoMBps(bool tls, long long total) {
    NetThread server(String("server"), NetParams::Thread(0, 0, 64, 64));
    NetThread client(String("client"), NetParams::Thread(0, 0, 64, 64));
    NetParams::Listener lp(0);
    lp.loopbackOnly = true;
    lp.disableNaigle = true;
    lp.socket = NetParams::SocketConst(1 << 20, 65536);
    Listener listener(lp);
    server.attach(&listener);
    server.listen(listener.id());
    Client c(tls, total);
    client.attach(&c);
    // The target is formed from the port the listener actually bound, read back from
    // listener.address().
    client.connectB(c.id(), String("127.0.0.1:%1").a(int(listener.address().port())));
    // The clock starts after connectB returns and before the start message is posted, so attaching
    // and connecting are outside the measured time.
    const auto start = std::chrono::steady_clock::now();
    client.postSessionMsg(c.id(), Queue::Msg(), Timer(5.0));
    while (c.received < total) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    client.shutdown();
    server.shutdown();
    // Bytes travel out and back, so the total is doubled. For example, 268435456 bytes echoed in
    // 2.0 s gives 2 × 268435456 / 2.0 / 1e6 = 268.4 MB/s. The result uses decimal megabytes, while
    // the total is counted in binary megabytes.
    return 2.0 * double(total) / s / 1e6;  // both directions
}

// New TLS sessions per second from our client to openssl s_server, the
// figure s_time gives for its own client.
double tlsConnectsPerSecond(int port, int count) {
    NetThread client(String("client"), NetParams::Thread(0, 0, 64, 64));
    // A total of 0 makes this client carry no data, so only connection setup is timed.
    Client c(true, 0);
    client.attach(&c);
    const String target = String("127.0.0.1:%1").a(port);
    const auto start = std::chrono::steady_clock::now();
    // Each round makes two connectB calls on the same connection id, the second with an empty
    // target, and the rate counts one per round. For example, 300 rounds in 1.5 s give 200 per
    // second.
    for (int i = 0; i < count; ++i) {
        client.connectB(c.id(), target);
        client.connectB(c.id(), String(""));
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    client.shutdown();
    return count / s;
}

// Runs a shell command and gathers all of its standard output. It returns an empty string if popen
// fails, and ignores the command's exit status.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument the run uses 256 MB each way; an argument atoll cannot read gives 0.
    const long long mb = argc > 1 ? atoll(argv[1]) : 256;
    // For example, 256 × 1024 × 1024 = 268435456 bytes.
    const long long total = mb * 1024 * 1024;
    Kolm::init(true, Kolm::InterfaceVersion);
    // Holds the self-signed key and certificate for both the TLS echo and openssl s_server; it is
    // removed with rm -rf near the end.
    char dirTemplate[] = "/tmp/netbenchXXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " + dir + "/k.pem -out " +
            dir + "/c.pem >/dev/null 2>&1")
               .c_str());

    printf("framed echo, %lld MB each way\n", mb);
    printf("  plain: %8.1f MB/s\n", echoMBps(false, total));
    // With NETBENCH_PLAIN_ONLY set, the program stops after the plain figure, before any TLS
    // setup.
    if (getenv("NETBENCH_PLAIN_ONLY")) return 0;
    NetParams::SSLGlobal g;
    g.certFile = String((dir + "/c.pem").c_str());
    g.keyFile = String((dir + "/k.pem").c_str());
    // Loads the certificate and key globally before the TLS echo run; sslDone follows only after
    // the s_server connection test too.
    SSLContext::sslInit(0, g, String());
    printf("  TLS:   %8.1f MB/s\n", echoMBps(true, total));
    {
        // Starts s_server in the background and prints its pid. The half-second sleep lets it
        // begin listening before the first connect, and run returns the pid text used by kill.
        std::string server = "openssl s_server -quiet -accept 127.0.0.1:5297 -cert " + dir + "/c.pem -key " + dir +
                             "/k.pem >/dev/null 2>&1 & echo $!; sleep 0.5";
        const std::string pid = run(server);
        printf("  TLS connections to openssl s_server: %.0f per second\n", tlsConnectsPerSecond(5297, 300));
        run("kill " + pid);
    }
    SSLContext::sslDone();

    // The peers, same machine, same run.
    const std::string iperf = run("iperf3 -s -1 -p 5299 >/dev/null 2>&1 & sleep 0.5; iperf3 -c 127.0.0.1 -p 5299 -t 3 -f M 2>&1 | grep -E 'sender|receiver'");
    printf("iperf3 (raw TCP, one direction):\n%s", iperf.c_str());
    // P holds the background s_server's pid so the same shell can kill it once s_time finishes.
    const std::string stime = run("openssl s_server -quiet -www -accept 127.0.0.1:5298 -cert " + dir + "/c.pem -key " + dir +
                                  "/k.pem >/dev/null 2>&1 & P=$!; sleep 0.5; openssl s_time -connect 127.0.0.1:5298 -new -time 3 2>&1 | grep -E 'connections/user|connections in'; kill $P");
    printf("openssl s_time (new TLS connections):\n%s", stime.c_str());
    system(("rm -rf " + dir).c_str());
    Kolm::done();
    return 0;
}
