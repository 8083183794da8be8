#pragma once

#include <memory>

#include "foundation/base/Error.h"
#include "foundation/base/Export.h"
#include "foundation/base/String.h"
#include "foundation/net/NetParams.h"
#include "foundation/runtime/Kolm.h"
#include "foundation/runtime/Library.h"

namespace Kolm {

class Timer;

// One TLS session on a non-blocking socket. The handshake is stepped by the
// socket's network thread whenever the descriptor is ready, so a slow peer
// never holds the thread.
class KOLM_API SSLSession {
public:
    enum Step : int { Done = 1, WantRead = 2, WantWrite = 3 };

    SSLSession(void* ssl, bool accepting, int verbose, int fd);
    // Sends the close notification (without waiting for the answer) and
    // frees the session.
    ~SSLSession();
    SSLSession(const SSLSession&) = delete;
    SSLSession& operator=(const SSLSession&) = delete;

    bool accepting() const { return m_accepting; }
    // One step of the handshake; a failure throws the session error (code
    // 6120) with the verification reason when the peer's certificate was
    // refused.
    Step handshake();
    // Bytes read, or -1 when nothing is available now. A close by the peer
    // throws an error with code 0; a broken session errNetSuicide.
    int sslRecv(char* data, int size);
    // Bytes written (at least 1); waits on the descriptor while the session
    // needs to, up to `deadline`.
    int sslSend(const char* data, int size, const Timer& deadline);
    // Bytes the session holds already decrypted.
    int pending() const;
    void shutdown();
    // The subject of the peer's certificate; null without one.
    String sslPeerCertName() const;

    // The error for an SSL_get_error code, with `context` appended.
    static Error sessionError(int code, const char* context);

private:
    void* m_ssl;
    bool m_accepting;
    int m_verbose;
    int m_fd;
    bool m_shutdown = false;
};

// The process's TLS context: OpenSSL loaded at run time, the server
// certificate, key and CA list. A process that never calls sslInit never
// loads OpenSSL.
class KOLM_API SSLContext : public InternalsPart {
public:
    // Creates the process context unless one exists or the method is
    // "disable". The context stays in place when its set-up throws.
    static void sslInit(int flag, const NetParams::SSLGlobal& settings, const String& keyPassword);
    static void sslDone();
    // The process context; null when none.
    static SSLContext* get();
    static bool sslIsEnabled();

    SSLContext(const NetParams::SSLGlobal& settings, const String& keyPassword);
    ~SSLContext() override;

    void initCtx(int flag, const String& keyPassword);
    const NetParams::SSLGlobal& settings() const { return m_settings; }
    bool hasServerCert() const { return m_hasServerCert; }
    bool caLoaded() const { return m_caLoaded; }
    // 0 off, 1 preferred, 2 always: from the connection's own mode text
    // when it names "enable", else from the global one.
    int sslMode(const NetParams::SSL& settings) const;
    // The same from the two texts; an empty connection text (or one that does
    // not name "enable") defers to the global one.
    static int modeOf(const String& connectionText, const String& globalText);
    // A session on `fd`, handshake not yet started. A client session checks
    // the server's certificate against the system's trust store (and the
    // configured CA file) and its name against `hostName`, unless the
    // connection's or the global verify setting is explicitly 0. A server
    // asks for client certificates only when verify is set to 1 or more.
    std::unique_ptr<SSLSession> newSession(bool accepting, int fd, const NetParams::SSL& settings,
                                           const String& hostName);

    // Whether the first bytes of a stream start a TLS handshake.
    static bool discoverSSLHello(const char* data, int length);
    static void freeThreadData();

    // The error from the library's queue (code 6120), or code 1 "SSL error is
    // empty" when the queue is empty.
    static Error contextSSLError(const char* text);
    static void clearSSLError();

private:
    int xVerbose(const NetParams::SSL& settings) const;

    NetParams::SSLGlobal m_settings;
    std::unique_ptr<LibraryImporter> m_crypto;
    std::unique_ptr<LibraryImporter> m_ssl;
    void* m_ctx = nullptr;
    String m_keyPassword;
    int m_flag = 0;
    bool m_hasServerCert = false;
    bool m_caLoaded = false;
};

// PEM helpers; a source with a line feed is PEM text, else a file name.
KOLM_API bool sslCheckPemCert(const String& source);
KOLM_API bool sslCheckPemKey(const String& source);
KOLM_API String sslPemCertName(const String& source);

}  // namespace Kolm
