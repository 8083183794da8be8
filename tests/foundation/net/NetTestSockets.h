/*
 * Test doubles for the network layer. Record collects what callbacks report, so the test thread
 * can read it under its mutex or through atomics; RecordingConnection and TestListener fill it
 * from the network thread. Server puts a listener on its own NetThread and exposes the port.
 * Accepted connections come from TestListener::newConnection, share one peers Record, may echo
 * what they receive, and are deleted by the thread when detached. Tests poll a Record with
 * eventually because callbacks run asynchronously.
 */
#pragma once

// Socket classes shared by the network tests: a recording connection, an
// echo connection and a listener that makes them.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/net/NetSocket.h"
#include "foundation/net/NetThread.h"
#include "foundation/runtime/Kolm.h"

namespace NetTest {

using namespace Kolm;

// The foundation started for one test (name resolution needs it).
struct Started {
    Started() { Kolm::init(true, Kolm::InterfaceVersion); }
    ~Started() { Kolm::done(); }
};

// connectTimeOut is the only setting tests vary; the other limits are the same for every
// connection built here.
inline NetParams::Connection connectionParams(double connectTimeOut = 10) {
    return NetParams::Connection(NetParams::ConnectionRuntime(NetParams::SocketRuntime(NetParams::NoLimit, 10, true),
                                                              NetParams::NoLimit),
                                 NetParams::SocketConst(65536, 65536), connectTimeOut);
}

inline NetParams::Thread threadParams() { return NetParams::Thread(0, 0, 64, 64); }

// Polls `done` until it holds or `seconds` pass.
inline bool eventually(const std::function<bool()>& done, double seconds = 20) {
    // The deadline uses the steady clock, so clock changes cannot move it. The condition is
    // rechecked every 5 ms, and false is returned only after a failed check past the deadline.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What the network thread told a socket, readable from the test thread.
struct Record {
    // Guards packets and errors; the counters are atomic and are read without it.
    std::mutex mutex;
    std::vector<std::string> packets;
    std::vector<std::pair<int, std::string>> errors;  // code, text
    std::atomic<int> attached{0}, detached{0}, online{0}, offline{0};
    // Counts payload bytes even after packets stops growing.
    std::atomic<long long> bytes{0};

    void addPacket(const std::string& p) {
        std::lock_guard lock(mutex);
        packets.push_back(p);
    }
    size_t packetCount() {
        std::lock_guard lock(mutex);
        return packets.size();
    }
    std::vector<std::string> packetsCopy() {
        std::lock_guard lock(mutex);
        return packets;
    }
    std::vector<std::pair<int, std::string>> errorsCopy() {
        std::lock_guard lock(mutex);
        return errors;
    }
    bool hasError(int code, const std::string& part) {
        std::lock_guard lock(mutex);
        for (auto& [c, t] : errors)
            if (c == code && t.find(part) != std::string::npos) return true;
        return false;
    }
};

// A connection whose callbacks write into a Record. framing selects packet or raw stream mode, and
// echo sends each received payload back in the same mode.
class RecordingConnection : public NetConnection {
public:
    RecordingConnection(Record& record, bool framing, bool echo, bool deleteOnDetach,
                        const NetParams::Connection& params = connectionParams())
        : NetConnection(params, deleteOnDetach, framing), m_record(record), m_echo(echo) {}

    void onAttached() override { ++m_record.attached; }
    void onDetached() override { ++m_record.detached; }
    void onTimer() override {}
    void onSessionMsg(const Queue::Msg& msg) override {
        if (sessionHandler) sessionHandler(msg);
    }
    void onEvent(int) override {}
    void onError(Spot, const Error& error) override {
        std::lock_guard lock(m_record.mutex);
        m_record.errors.emplace_back(error.code(), error.text().toStdString());
    }
    void attachInternal(const Ref<SocketInternal>& part, bool accepted) override {
        NetConnection::attachInternal(part, accepted);
        // A non-null part means the socket went online; a null part means it went offline.
        if (part) ++m_record.online;
        else ++m_record.offline;
    }
    void onReceive(const IpAddr&, Buffer<char, 1024>& data) override {
        m_record.bytes += data.size();
        // Recording stops at 100000 packets so that long tests cannot grow the list without bound;
        // bytes keeps counting.
        if (m_record.packets.size() < 100000) m_record.addPacket(std::string(data.constCharPtr() ? data.constCharPtr() : "", static_cast<size_t>(data.size())));
        if (!m_echo) return;
        // Framed echo resends even empty payloads, which is how keep-alives come back; raw echo
        // skips empty reads.
        if (packetFraming())
            sendPacket(data.constCharPtr(), data.size(), Timer(10.0));
        else if (data.size())
            send(data.constCharPtr(), data.size(), Timer(10.0));
    }

    // Called on the network thread for each session message; tests set it before sending.
    std::function<void(const Queue::Msg&)> sessionHandler;

private:
    Record& m_record;
    bool m_echo;
};

// Listener errors go to its own Record, and accepted peers go to the shared one. It is not deleted
// on detach, so Server deletes it.
class TestListener : public NetListener {
public:
    TestListener(const NetParams::Listener& params, Record& listenerRecord, Record& peers, bool framing, bool echo)
        : NetListener(params, false, framing), m_own(listenerRecord), m_peers(peers), m_echo(echo) {}

    void onAttached() override {}
    void onDetached() override {}
    void onTimer() override {}
    void onSessionMsg(const Queue::Msg&) override {}
    void onEvent(int) override {}
    void onError(Spot, const Error& error) override {
        std::lock_guard lock(m_own.mutex);
        m_own.errors.emplace_back(error.code(), error.text().toStdString());
    }
    void onReceive(const IpAddr&, Buffer<char, 1024>&) override {}
    NetConnection* newConnection(NetThread*&) override {
        // Accepted connections inherit the listener's framing, take its echo setting, and delete
        // themselves when detached.
        return new RecordingConnection(m_peers, packetFraming(), m_echo, true);
    }

private:
    Record& m_own;
    Record& m_peers;
    bool m_echo;
};

// A listener on its own network thread; accepted peers echo.
struct Server {
    Record listenerRecord, peers;
    NetThread thread{String("net"), threadParams()};
    TestListener* listener = nullptr;
    int port = 0;

    // loopbackOnly and a 1 MiB maxPacket are forced whatever params says. The port is read back
    // from the listener's address after listen, so tests connect to whatever port it was given.
    explicit Server(bool framing = false, bool echo = true, NetParams::Listener params = NetParams::Listener(0)) {
        params.loopbackOnly = true;
        params.maxPacket = 1 << 20;
        listener = new TestListener(params, listenerRecord, peers, framing, echo);
        thread.attach(listener);
        thread.listen(listener->id());
        port = listener->address().port();
    }
    ~Server() {
        // Shutting the thread down first detaches the listener before it is deleted.
        thread.shutdown();
        delete listener;
    }
};

}  // namespace NetTest
