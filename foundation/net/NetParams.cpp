/*
 * Builds the network parameter records from explicit values and implements the host-based access
 * list. HBAList keeps up to MaxEntries rules in a fixed array in the order they were added;
 * accessFor asks findEntry for the first network holding the peer, so earlier entries take
 * precedence over later ones. Configured text reaches the list through accessFromText, which turns
 * the mode word into the same flags the numeric addEntry checks.
 */
#include "foundation/net/NetParams.h"

#include "foundation/base/Error.h"

namespace Kolm {

NetParams::Thread::Thread(int priority, int stackSize, int queueLength, int systemQueueLength)
    : priority(priority), stackSize(stackSize), queueLength(queueLength), systemQueueLength(systemQueueLength) {}

NetParams::SocketConst::SocketConst(int send, int recv) : sendBufferSize(send), recvBufferSize(recv) {}

NetParams::SocketRuntime::SocketRuntime(double timer, double sendTimeOut, bool disableNaigle)
    : timer(timer), sendTimeOut(sendTimeOut), disableNaigle(disableNaigle) {}

NetParams::ConnectionRuntime::ConnectionRuntime(const SocketRuntime& socket, double keepAlive)
    : socket(socket), keepAlive(keepAlive) {}

NetParams::Proxy::Proxy() = default;

NetParams::Proxy::Proxy(const String& address, const String& user, const String& password)
    : address(address), user(user), password(password) {}

NetParams::SSL::SSL() = default;

NetParams::SSL::SSL(const String& mode, int verifyCA, int verbose, const String& certFile, const String& keyFile,
                    const String& keyPassword)
    : mode(mode), certFile(certFile), keyFile(keyFile), keyPassword(keyPassword), verifyCA(verifyCA), verbose(verbose) {}

NetParams::Connection::Connection(const ConnectionRuntime& runtime, const SocketConst& socket, double connectTimeOut,
                                  const Proxy& proxy, const SSL& ssl)
    : runtime(runtime), socket(socket), connectTimeOut(connectTimeOut), proxy(proxy), ssl(ssl) {}

NetParams::Listener::Listener(int port) : port(port) {}

NetParams::Datagram::Datagram(int port) : port(port) {}

void NetParams::HBAList::addEntry(const IpAddrMask& network, int access) {
    // A value outside the four modes would carry bits nobody checks for, or
    // (negative) read as "allow everything".
    if (access < Deny || access > Any) throw errInvalidArgument("Invalid access mode") << access;
    // The mode is checked before the capacity, so a bad value is reported as such even on a full
    // list.
    if (m_count >= MaxEntries) throw errBufferTooSmall("HBA list too large");
    // Entries live in the fixed array, so adding never allocates; m_count tells how many slots are
    // in use.
    m_entries[static_cast<size_t>(m_count)] = Entry{network, access};
    ++m_count;
}

void NetParams::HBAList::addEntry(const IpAddrMask& network, const String& accessText, const String& path) {
    int access = accessFromText(accessText, path);
    addEntry(network, access);
}

const NetParams::HBAList::Entry* NetParams::HBAList::findEntry(const IpAddr& peer) const {
    for (int i = 0; i < m_count; ++i)
        if (m_entries[static_cast<size_t>(i)].network.contains(peer)) return &m_entries[static_cast<size_t>(i)];
    return nullptr;
}

int NetParams::HBAList::accessFor(const IpAddr& peer) const {
    // AllowAll is -1, whose bits 0 and 1 are both set, so a caller testing the plain and TLS bits
    // sees both allowed.
    if (m_count == 0) return AllowAll;
    const Entry* match = findEntry(peer);
    // A non-empty list that matches nothing denies the peer.
    return match ? match->access : Deny;
}

int NetParams::HBAList::accessFromText(const String& text, const String& path) {
    // Matching ignores case, so "SSL" and "ssl" are the same mode; empty text counts as Any.
    String mode = text.asLower();
    if (mode == String("deny")) return Deny;
    if (mode == String("plain")) return Plain;
    if (mode == String("ssl")) return Ssl;
    if (mode == String("any") || mode.isEmpty()) return Any;
    Error e(Error::InvalidArgument, "Invalid access mode");
    e << text;
    e.appendText(String(" path: ") + path, 0);
    throw e;
}

}  // namespace Kolm
