#pragma once

#include "applet/platform/Error.h"
#include "applet/platform/LocalSocket.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Applet {

class DistantObject;

// A connection to an object another process of the same user serves under a
// registered name (a socket "<name>.sock" in the runtime directory).
//
// Wire format: one request line, one answer line; fields are separated by
// tabs, with '\\', tab and newline escaped. Requests are "root" (answered by
// "root<TAB><protocol>" or "none") and "msg<TAB><selector>[<TAB>arg...]"
// (answered by "ok").
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The connection served under name, or null when nobody serves it.
    static std::shared_ptr<Connection> connectionWithRegisteredName(const std::string& name);
    // Claims name for this process; an invalid socket when a live process
    // already serves it.
    static LocalSocket registerName(const std::string& name, Error* error);

    explicit Connection(LocalSocket socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Without this, only the thread that made the connection may use it.
    void enableMultipleThreads() { multipleThreads_ = true; }
    bool isValid() const { return valid_; }
    // onDeath runs on the main run loop once the peer went away.
    void observeDeath(std::function<void(Connection*)> onDeath);

    // The served object, or null when the server offers none; throws
    // Exception when the connection fails.
    std::shared_ptr<DistantObject> rootProxy();

    // One request and its answer; throws Exception on failure or time-out.
    std::vector<std::string> request(const std::vector<std::string>& fields);

    static std::string encode(const std::vector<std::string>& fields);
    static std::vector<std::string> decode(const std::string& line);

private:
    LocalSocket socket_;
    std::mutex mutex_; // one request and its answer at a time
    std::thread::id creator_;
    std::atomic<bool> multipleThreads_{false};
    std::atomic<bool> valid_{true};
    int deathSourceId_ = 0;
};

// Stands for an object of another process; messages sent to it wait for
// the other side's answer.
class DistantObject {
public:
    explicit DistantObject(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    void setProtocolForProxy(const std::string& protocol) { protocol_ = protocol; }
    const std::string& protocol() const { return protocol_; }
    const std::shared_ptr<Connection>& connection() const { return connection_; }

    // Throws Exception when the other side failed, went away or refused.
    void send(const std::string& selector, const std::vector<std::string>& arguments);

private:
    std::shared_ptr<Connection> connection_;
    std::string protocol_;
};

} // namespace Applet
