#pragma once

#include <array>

#include "foundation/base/Export.h"
#include "foundation/base/String.h"
#include "foundation/net/IpAddr.h"
#include "foundation/net/IpAddrMask.h"
#include "foundation/time/Timer.h"

namespace Kolm {

// The configuration records each parameter record can also be built from.
// They belong to the configuration layer above this one, which defines those
// constructors; here they are only named.
class XmlThread;
class XmlSocketConst;
class XmlSocketRuntime;
class XmlTcpServer;
class XmlTcpClient;
class XmlProxy;
class XmlSSL;
class XmlSSLGlobal;
class XmlListener;
class XmlDatagram;
class XmlHBAEntry;
template <class T>
class xmlArray;

// The plain parameter records that sockets, network threads and the TLS
// layer are built from. Times are seconds; NoLimit (1.7e308) means "no
// limit", and for keep-alive "off".
class KOLM_API NetParams {
public:
    static constexpr double NoLimit = Timer::InfiniteSeconds;
    static constexpr int DefaultBufferSize = 65536;
    static constexpr int DefaultBacklog = 50;
    // The largest framed packet a peer may announce (16 MiB): a larger
    // length closes the connection before any memory is set aside for it.
    static constexpr int DefaultMaxPacket = 16 * 1024 * 1024;

    struct KOLM_API Thread {
        int priority = 0;
        int stackSize = 0;
        int queueLength = 0;        // session queue capacity
        int systemQueueLength = 0;
        Thread(int priority, int stackSize, int queueLength, int systemQueueLength);
        explicit Thread(const XmlThread& record);
    };

    struct KOLM_API SocketConst {
        int sendBufferSize = DefaultBufferSize;
        int recvBufferSize = DefaultBufferSize;
        SocketConst(int send, int recv);
        explicit SocketConst(const XmlSocketConst& record);
    };

    struct KOLM_API SocketRuntime {
        double timer = NoLimit;        // tick timer period
        double sendTimeOut = NoLimit;
        bool disableNaigle = false;    // TCP_NODELAY
        SocketRuntime(double timer, double sendTimeOut, bool disableNaigle);
        explicit SocketRuntime(const XmlSocketRuntime& record);
    };

    struct KOLM_API ConnectionRuntime {
        SocketRuntime socket;
        double keepAlive = NoLimit;
        ConnectionRuntime(const SocketRuntime& socket, double keepAlive);
        explicit ConnectionRuntime(const XmlTcpServer& record);
    };

    struct KOLM_API Proxy {
        String address;  // "host:port"; empty for a direct connection
        String user;
        String password;
        Proxy();
        Proxy(const String& address, const String& user, const String& password);
        explicit Proxy(const XmlProxy& record);
        bool isSet() const { return !address.isEmpty(); }
    };

    struct KOLM_API SSL {
        String mode;
        String certFile;
        String keyFile;
        String keyPassword;
        int verifyCA = -1;  // -1: the global setting applies
        int verbose = -1;   // -1: the global setting applies
        SSL();
        SSL(const String& mode, int verifyCA, int verbose, const String& certFile, const String& keyFile,
            const String& keyPassword);
        explicit SSL(const XmlSSL& record);
    };

    struct KOLM_API SSLGlobal : SSL {
        String libraryCrypto;
        String librarySSL;
        String caCertFile;
        SSLGlobal() = default;  // every text empty, both settings -1
        explicit SSLGlobal(const XmlSSLGlobal& record);
    };

    struct KOLM_API Connection {
        ConnectionRuntime runtime;
        SocketConst socket;
        double connectTimeOut = NoLimit;
        Proxy proxy;
        SSL ssl;
        int maxPacket = DefaultMaxPacket;  // framed payload limit
        Connection(const ConnectionRuntime& runtime, const SocketConst& socket, double connectTimeOut,
                   const Proxy& proxy = Proxy(), const SSL& ssl = SSL());
        explicit Connection(const XmlTcpClient& record);
        Connection(const XmlTcpClient& record, const XmlProxy& proxy);
    };

    // The host-based access list of a listener: per peer address, whether
    // plain and/or TLS connections are accepted. The first matching entry
    // decides.
    class KOLM_API HBAList {
    public:
        static constexpr int MaxEntries = 128;
        // Bit 0 allows plain connections, bit 1 TLS connections.
        enum Access : int { Deny = 0, Plain = 1, Ssl = 2, Any = 3 };
        // What an empty list allows: everything.
        static constexpr int AllowAll = -1;

        struct Entry {
            IpAddrMask network;
            int access = Deny;
        };

        HBAList() = default;
        explicit HBAList(const xmlArray<XmlHBAEntry>& entries);

        // errBufferTooSmall "HBA list too large" once MaxEntries are held;
        // errInvalidArgument "Invalid access mode" for a value outside 0..3.
        void addEntry(const IpAddrMask& network, int access);
        // One configured entry: the access text as in accessFromText.
        void addEntry(const IpAddrMask& network, const String& accessText, const String& path);
        // The first entry whose network holds `peer`; null when none does.
        const Entry* findEntry(const IpAddr& peer) const;
        // The access flags for a peer: AllowAll for an empty list, else the
        // matching entry's value, else Deny.
        int accessFor(const IpAddr& peer) const;

        int count() const { return m_count; }
        const Entry& entry(int i) const { return m_entries.at(static_cast<size_t>(i)); }

        // "deny", "plain", "ssl", "any" (any case) or empty (= any); anything
        // else throws code 6005 "Invalid access mode" with the text and
        // " path: " and `path`.
        static int accessFromText(const String& text, const String& path);

    private:
        std::array<Entry, MaxEntries> m_entries{};
        int m_count = 0;
    };

    struct KOLM_API Listener {
        SocketConst socket{DefaultBufferSize, DefaultBufferSize};
        int port = 0;
        int backlog = DefaultBacklog;
        double timer = NoLimit;  // tick timer period
        SSL ssl;
        HBAList hba;
        bool loopbackOnly = false;
        int maxPacket = DefaultMaxPacket;  // framed payload limit
        // Run-time settings of the accepted connections.
        bool disableNaigle = false;  // TCP_NODELAY
        double keepAlive = NoLimit;
        // How long an accepted peer may take to greet and finish its TLS
        // handshake before it is closed.
        double negotiateTimeOut = 10.0;
        explicit Listener(int port);
        explicit Listener(const XmlListener& record);
    };

    struct KOLM_API Datagram {
        double timer = NoLimit;
        double sendTimeOut = NoLimit;
        bool disableNaigle = false;
        int sendBufferSize = DefaultBufferSize;
        int recvBufferSize = DefaultBufferSize;
        int port = 0;
        int multicastTTL = 0;
        unsigned int multicastGroup = 0;  // network order; 0 = none
        bool multicastLoop = false;
        explicit Datagram(int port);
        explicit Datagram(const XmlDatagram& record);
    };
};

}  // namespace Kolm
