/*
 * Declares configuration records for network settings and turns them back into NetParams
 * structures. Each record constructor registers its named children under the parent, taking their
 * defaults from a NetParams value, so the child names are the element names read from
 * configuration. Derived records, such as the TCP server and client, add their children to the
 * same element, while socket and ssl become fixed-name sub-elements. The NetParams constructors
 * read the records child by child, and sub-structures are built from their sub-records. The
 * datagram's multicast group is stored as dotted text and is only resolved back to an address when
 * NetParams is built.
 */
#include "foundation/config/XmlNetRecords.h"

#include <cstdint>
#include <cstring>

#include "foundation/net/IpAddr.h"
#include "foundation/time/Timer.h"

namespace Kolm {

namespace {

// The dotted text of an address kept in network order; empty for none.
String groupText(unsigned int address) {
    // Zero gives empty text, which Datagram reads back as zero without a lookup.
    if (address == 0) return String("");
    unsigned char b[4];
    std::memcpy(b, &address, sizeof b);
    return String("%1.%2.%3.%4").a(int(b[0])).a(int(b[1])).a(int(b[2])).a(int(b[3]));
}

// How long building a datagram record waits for its group's address.
constexpr double GroupResolveSeconds = 3.0;

}  // namespace

// ------------------------------------------------------------------ records

XmlThread::XmlThread(xmlContainer* parent, const String& name, int priority, int stackSize, int queueLength,
                     int systemQueueLength)
    : xmlStruct(parent, name),
      priority(this, "priority", priority),
      stackSize(this, "stackSize", stackSize),
      queueLength(this, "queueLength", queueLength),
      systemQueueLength(this, "systemQueueLength", systemQueueLength) {}

XmlProxy::XmlProxy(xmlContainer* parent, const String& name, const NetParams::Proxy& defaults)
    : xmlStruct(parent, name),
      address(this, "address", defaults.address),
      user(this, "user", defaults.user),
      password(this, "password", defaults.password) {
    // Only the password is flagged secret; the address and user are not.
    password.xSetSecret(true);
}

XmlSocketConst::XmlSocketConst(xmlContainer* parent, const NetParams::SocketConst& defaults)
    : xmlStruct(parent, "socket"),
      sendBufSize(this, "sendBufSize", defaults.sendBufferSize),
      recvBufSize(this, "recvBufSize", defaults.recvBufferSize) {}

XmlSocketRuntime::XmlSocketRuntime(xmlContainer* parent, const String& name, const NetParams::SocketRuntime& defaults)
    : xmlStruct(parent, name),
      timer(this, "timer", defaults.timer),
      sendTimeOut(this, "sendTimeOut", defaults.sendTimeOut),
      disableNaigle(this, "disableNaigle", defaults.disableNaigle) {}

// The keep-alive time sits beside the socket runtime children in the same element, not in a
// sub-element.
XmlTcpServer::XmlTcpServer(xmlContainer* parent, const String& name, const NetParams::ConnectionRuntime& defaults)
    : XmlSocketRuntime(parent, name, defaults.socket), keepAliveTime(this, "keepAliveTime", defaults.keepAlive) {}

XmlSSL::XmlSSL(xmlContainer* parent, const NetParams::SSL& defaults)
    : xmlStruct(parent, "ssl"),
      mode(this, "mode", defaults.mode),
      verifyCA(this, "verifyCA", defaults.verifyCA > 0),
      certFile(this, "certFile", defaults.certFile),
      certPrivateKey(this, "certPrivateKey", defaults.keyFile),
      privateKeyPsswd(this, "privateKeyPsswd", defaults.keyPassword),
      verboseInfo(this, "verboseInfo", defaults.verbose > 0 ? 1 : 0) {
    privateKeyPsswd.xSetSecret(true);
}

// The library paths and CA file default to empty text, while the remaining TLS children default
// from NetParams::SSLGlobal().
XmlSSLGlobal::XmlSSLGlobal(xmlContainer* parent)
    : XmlSSL(parent, NetParams::SSLGlobal()),
      libraryCrypto(this, "libraryCrypto", String("")),
      librarySSL(this, "librarySSL", String("")),
      caCertFile(this, "caCertFile", String("")) {}

// The client's element holds the server and runtime children, a "timeout" child, and "socket" and
// "ssl" sub-elements.
XmlTcpClient::XmlTcpClient(xmlContainer* parent, const String& name, const NetParams::Connection& defaults)
    : XmlTcpServer(parent, name, defaults.runtime),
      socket(this, defaults.socket),
      timeout(this, "timeout", defaults.connectTimeOut),
      ssl(this, defaults.ssl) {}

// The from child is given no default, and access defaults to empty text.
XmlHBAEntry::XmlHBAEntry(xmlContainer* parent, const String& name)
    : xmlStruct(parent, name), from(this, "from"), access(this, "access", String("")) {}

XmlListener::XmlListener(xmlContainer* parent, const String& name, const NetParams::Listener& defaults)
    : xmlStruct(parent, name),
      socket(this, defaults.socket),
      port(this, "port", defaults.port),
      backLogLen(this, "backLogLen", defaults.backlog),
      timer(this, "timer", defaults.timer),
      ssl(this, defaults.ssl),
      hba(this, "hba/host"),
      bindLocal(this, "bindLocal", defaults.loopbackOnly) {}

// The socket settings are repeated as direct children here instead of coming from a "socket"
// sub-record.
XmlDatagram::XmlDatagram(xmlContainer* parent, const String& name, const NetParams::Datagram& defaults)
    : xmlStruct(parent, name),
      timer(this, "timer", defaults.timer),
      sendTimeOut(this, "sendTimeOut", defaults.sendTimeOut),
      disableNaigle(this, "disableNaigle", defaults.disableNaigle),
      sendBufSize(this, "sendBufSize", defaults.sendBufferSize),
      recvBufSize(this, "recvBufSize", defaults.recvBufferSize),
      port(this, "port", defaults.port),
      multicastTTL(this, "multicastTTL", defaults.multicastTTL),
      multicastGroup(this, "multicastGroup", groupText(defaults.multicastGroup)),
      multicastLoop(this, "multicastLoop", defaults.multicastLoop) {}

// ------------------------------------------------ NetParams from records
//
// Every value is read through xValue(), which checks first that a
// mandatory value was given: the first one missing throws 6201 with its
// configuration path. Members are initialized in declaration order, which
// is the order of the record's children.

NetParams::Thread::Thread(const XmlThread& r)
    : priority(r.priority.xValue()),
      stackSize(r.stackSize.xValue()),
      queueLength(r.queueLength.xValue()),
      systemQueueLength(r.systemQueueLength.xValue()) {}

NetParams::SocketConst::SocketConst(const XmlSocketConst& r)
    : sendBufferSize(r.sendBufSize.xValue()), recvBufferSize(r.recvBufSize.xValue()) {}

NetParams::SocketRuntime::SocketRuntime(const XmlSocketRuntime& r)
    : timer(r.timer.xValue()), sendTimeOut(r.sendTimeOut.xValue()), disableNaigle(r.disableNaigle.xValue()) {}

// The cast reads the socket runtime children from the same element as keepAliveTime.
NetParams::ConnectionRuntime::ConnectionRuntime(const XmlTcpServer& r)
    : socket(static_cast<const XmlSocketRuntime&>(r)), keepAlive(r.keepAliveTime.xValue()) {}

NetParams::Proxy::Proxy(const XmlProxy& r)
    : address(r.address.xValue()), user(r.user.xValue()), password(r.password.xValue()) {}

// The verify and verbosity settings count only when a layer gave them;
// otherwise -1 lets the global TLS settings decide.
NetParams::SSL::SSL(const XmlSSL& r) {
    mode = r.mode.xValue();
    // For example, an absent verifyCA gives -1, and "false" gives 0.
    verifyCA = r.verifyCA.xIsValued() ? (r.verifyCA.xValue() ? 1 : 0) : -1;
    certFile = r.certFile.xValue();
    keyFile = r.certPrivateKey.xValue();
    keyPassword = r.privateKeyPsswd.xValue();
    // An absent verbosity gives -1; otherwise the configured number is passed through unchanged.
    verbose = r.verboseInfo.xIsValued() ? r.verboseInfo.xValue() : -1;
}

NetParams::SSLGlobal::SSLGlobal(const XmlSSLGlobal& r)
    : SSL(static_cast<const XmlSSL&>(r)),
      libraryCrypto(r.libraryCrypto.xValue()),
      librarySSL(r.librarySSL.xValue()),
      caCertFile(r.caCertFile.xValue()) {}

NetParams::Connection::Connection(const XmlTcpClient& r)
    : runtime(static_cast<const XmlTcpServer&>(r)), socket(r.socket), connectTimeOut(r.timeout.xValue()), ssl(r.ssl) {}

NetParams::Connection::Connection(const XmlTcpClient& r, const XmlProxy& proxyRecord) : Connection(r) {
    // The proxy record is read only after the whole connection record, so a missing connection
    // value throws before any proxy value is read.
    proxy = Proxy(proxyRecord);
}

NetParams::HBAList::HBAList(const xmlArray<XmlHBAEntry>& entries) {
    // Entries are added in array order, each with its configuration path.
    for (int i = 0; i < entries.xSize(); ++i) {
        const XmlHBAEntry& entry = entries[i];
        // The from text is converted into an address with mask by xValue().
        const IpAddrMask network = entry.from.xValue();
        addEntry(network, entry.access.xValue(), entry.xFullXMLPath());
    }
}

NetParams::Listener::Listener(const XmlListener& r)
    : socket(r.socket),
      port(r.port.xValue()),
      backlog(r.backLogLen.xValue()),
      timer(r.timer.xValue()),
      ssl(r.ssl),
      hba(r.hba),
      loopbackOnly(r.bindLocal.xValue()) {}

NetParams::Datagram::Datagram(const XmlDatagram& r)
    : timer(r.timer.xValue()),
      sendTimeOut(r.sendTimeOut.xValue()),
      disableNaigle(r.disableNaigle.xValue()),
      sendBufferSize(r.sendBufSize.xValue()),
      recvBufferSize(r.recvBufSize.xValue()),
      port(r.port.xValue()),
      multicastTTL(r.multicastTTL.xValue()) {
    const String group = r.multicastGroup.xValue().trim();
    // An empty or blank group gives 0 without any lookup. Otherwise the text is combined with port
    // 0 and resolved forward, waiting at most GroupResolveSeconds (3.0 s).
    multicastGroup = group.isEmpty()
                         ? 0
                         : IpAddr::forwardDNSLookup(IpAddr::composeAddrStr(group, 0), Timer(GroupResolveSeconds)).address();
    // Read after the lookup, so a failing lookup stops construction before multicastLoop is read.
    multicastLoop = r.multicastLoop.xValue();
}

}  // namespace Kolm
