/*
 * Carries string-field requests to a process that serves an object under a registered name.
 * connectionWithRegisteredName finds the socket through RuntimeDirectory and wraps it. rootProxy
 * and DistantObject::send both go through request, which encodes the fields as one line, sends it
 * under the mutex and reads one answer line. A send or read failure marks the connection invalid
 * for good, and observeDeath has the main run loop watch the descriptor for the peer hanging up.
 */
#include "applet/platform/Connection.h"

#include "applet/platform/RunLoop.h"
#include "applet/platform/RuntimeDirectory.h"

#include <poll.h>

namespace Applet {

namespace {

// Long enough for a busy monitor, short enough that a hung one does not
// hold a run up for long.
constexpr double kReplyTimeoutSeconds = 10.0;

} // namespace

// Errors are not collected: a missing runtime directory, an overlong path, nobody listening and a
// peer of another user all end in null.
std::shared_ptr<Connection> Connection::connectionWithRegisteredName(const std::string& name) {
    std::string path;
    if (!RuntimeDirectory::socketPath(name, path, nullptr))
        return nullptr;
    LocalSocket socket = LocalSocket::connect(path, nullptr);
    if (!socket.valid())
        return nullptr;
    return std::make_shared<Connection>(std::move(socket));
}

LocalSocket Connection::registerName(const std::string& name, Error* error) {
    std::string path;
    if (!RuntimeDirectory::socketPath(name, path, error))
        return {};
    return LocalSocket::listen(path, error);
}

Connection::Connection(LocalSocket socket) : socket_(std::move(socket)), creator_(std::this_thread::get_id()) {}

Connection::~Connection() {
    if (deathSourceId_)
        RunLoop::main().removeSource(deathSourceId_);
}

// Needs the connection to be owned by a shared_ptr, or weak_from_this is empty and the callback
// does nothing. The run loop holds only a weak reference, so watching never keeps the connection
// alive, and the destructor removes the source.
void Connection::observeDeath(std::function<void(Connection*)> onDeath) {
    if (deathSourceId_)
        RunLoop::main().removeSource(deathSourceId_);
    std::weak_ptr<Connection> weak = weak_from_this();
    deathSourceId_ = RunLoop::main().addSource(
        socket_.fd(), POLLRDHUP, RunLoop::Mode::Default, [weak, onDeath](short) {
            auto self = weak.lock();
            // The source id is cleared before onDeath runs, so a repeated hang-up report finds
            // zero and onDeath runs at most once.
            if (!self || !self->deathSourceId_)
                return;
            RunLoop::main().removeSource(self->deathSourceId_);
            self->deathSourceId_ = 0;
            self->valid_ = false;
            onDeath(self.get());
        });
}

std::shared_ptr<DistantObject> Connection::rootProxy() {
    std::vector<std::string> answer = request({"root"});
    // decode always yields at least one field; "none" or any first field other than "root" means
    // the server offers no object.
    if (answer.empty() || answer[0] != "root")
        return nullptr;
    auto proxy = std::make_shared<DistantObject>(shared_from_this());
    if (answer.size() > 1)
        proxy->setProtocolForProxy(answer[1]);
    return proxy;
}

std::vector<std::string> Connection::request(const std::vector<std::string>& fields) {
    if (!multipleThreads_ && std::this_thread::get_id() != creator_)
        throw Exception("connection used from another thread without enableMultipleThreads");
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_)
        throw Exception("connection is invalid");
    std::string line;
    // Sending and reading each get their own 10-second deadline, so one request can wait about 20
    // seconds before it throws.
    if (!socket_.sendAll(encode(fields) + "\n", kReplyTimeoutSeconds) ||
        !socket_.readLine(line, kReplyTimeoutSeconds)) {
        valid_ = false;
        throw Exception("connection went invalid while waiting for a reply");
    }
    return decode(line);
}

std::string Connection::encode(const std::vector<std::string>& fields) {
    std::string out;
    // Example: the fields "msg" and "a<TAB>b" become "msg", a tab, then "a\tb" with a backslash
    // and a letter t, so every raw tab left separates fields and no raw newline ends the line
    // early.
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            out += '\t';
        for (char c : fields[i]) {
            if (c == '\\')
                out += "\\\\";
            else if (c == '\t')
                out += "\\t";
            else if (c == '\n')
                out += "\\n";
            else
                out += c;
        }
    }
    return out;
}

std::vector<std::string> Connection::decode(const std::string& line) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            char n = line[++i];
            fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

void DistantObject::send(const std::string& selector, const std::vector<std::string>& arguments) {
    std::vector<std::string> fields{"msg", selector};
    fields.insert(fields.end(), arguments.begin(), arguments.end());
    std::vector<std::string> answer = connection_->request(fields);
    if (answer.empty() || answer[0] != "ok")
        throw Exception("the distant object refused \u201C" + selector + "\u201D");
}

} // namespace Applet
