/*
 * Loads libcrypto and libssl at run time and wraps them as one process-wide TLS context plus
 * per-socket sessions. sslInit builds the SSLContext once, publishes it in a shared atomic slot
 * and then loads the certificate, key and trust settings into the library context; get hands it
 * out and sslDone deletes it. newSession makes an SSLSession for one descriptor, layering
 * per-connection certificate, key and verification settings over the global ones. A session's
 * handshake, sslRecv and sslSend turn library results into steps, byte counts or thrown Errors,
 * and the PEM helpers reuse the same loaders. Every library call goes through the bound entry
 * points, so they work only while a context keeps the libraries loaded.
 */
#include "foundation/net/SSLContext.h"

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>

#include "foundation/base/VarMap.h"
#include "foundation/files/File.h"
#include "foundation/log/OutLog.h"
#include "foundation/runtime/Print.h"
#include "foundation/time/Timer.h"

namespace Kolm {

// The OpenSSL entry points, bound when the context loads the libraries. No
// OpenSSL header is used: the few constants needed are spelled out below.
namespace {

// Each tag groups the entry points of one library; the constructor's LibraryImporter for that
// library binds every entry point declared with its tag.
LibraryTag mapSSL_Crypto("crypto");
LibraryTag mapSSL_SSL("ssl");

// KOLM_SSL_PROC declares p_<name> looked up by its own name; KOLM_SSL_OPT passes true, and the
// entry points declared with it are tested with address() before use.
#define KOLM_SSL_PROC(lib, name) LibraryProcProto p_##name(#name, lib)
#define KOLM_SSL_OPT(lib, name) LibraryProcProto p_##name(#name, lib, true)

KOLM_SSL_PROC(mapSSL_Crypto, ERR_get_error);
KOLM_SSL_PROC(mapSSL_Crypto, ERR_peek_last_error_line);
KOLM_SSL_PROC(mapSSL_Crypto, ERR_error_string_n);
KOLM_SSL_PROC(mapSSL_Crypto, ERR_reason_error_string);
KOLM_SSL_PROC(mapSSL_Crypto, BIO_new_mem_buf);
KOLM_SSL_PROC(mapSSL_Crypto, BIO_free);
KOLM_SSL_PROC(mapSSL_Crypto, PEM_read_bio_X509);
KOLM_SSL_PROC(mapSSL_Crypto, PEM_read_bio_PrivateKey);
KOLM_SSL_PROC(mapSSL_Crypto, X509_free);
KOLM_SSL_PROC(mapSSL_Crypto, EVP_PKEY_free);
KOLM_SSL_PROC(mapSSL_Crypto, X509_get_subject_name);
KOLM_SSL_PROC(mapSSL_Crypto, X509_NAME_oneline);
KOLM_SSL_PROC(mapSSL_Crypto, X509_verify_cert_error_string);

KOLM_SSL_PROC(mapSSL_SSL, TLS_method);
KOLM_SSL_PROC(mapSSL_SSL, SSL_CTX_new);
KOLM_SSL_PROC(mapSSL_SSL, SSL_CTX_free);
KOLM_SSL_PROC(mapSSL_SSL, SSL_CTX_use_certificate);
KOLM_SSL_PROC(mapSSL_SSL, SSL_CTX_use_PrivateKey);
KOLM_SSL_PROC(mapSSL_SSL, SSL_CTX_load_verify_locations);
KOLM_SSL_PROC(mapSSL_SSL, SSL_CTX_set_default_verify_paths);
KOLM_SSL_PROC(mapSSL_SSL, SSL_CTX_set_verify);
KOLM_SSL_PROC(mapSSL_SSL, SSL_CTX_set_client_CA_list);
KOLM_SSL_PROC(mapSSL_SSL, SSL_load_client_CA_file);
KOLM_SSL_PROC(mapSSL_SSL, SSL_new);
KOLM_SSL_PROC(mapSSL_SSL, SSL_free);
KOLM_SSL_PROC(mapSSL_SSL, SSL_set_fd);
KOLM_SSL_PROC(mapSSL_SSL, SSL_set_accept_state);
KOLM_SSL_PROC(mapSSL_SSL, SSL_set_connect_state);
KOLM_SSL_PROC(mapSSL_SSL, SSL_do_handshake);
KOLM_SSL_PROC(mapSSL_SSL, SSL_get_error);
KOLM_SSL_PROC(mapSSL_SSL, SSL_read);
KOLM_SSL_PROC(mapSSL_SSL, SSL_write);
KOLM_SSL_PROC(mapSSL_SSL, SSL_pending);
KOLM_SSL_PROC(mapSSL_SSL, SSL_shutdown);
KOLM_SSL_PROC(mapSSL_SSL, SSL_set_verify);
KOLM_SSL_PROC(mapSSL_SSL, SSL_use_certificate);
KOLM_SSL_PROC(mapSSL_SSL, SSL_use_PrivateKey);
KOLM_SSL_PROC(mapSSL_SSL, SSL_set1_host);
KOLM_SSL_PROC(mapSSL_SSL, SSL_ctrl);
KOLM_SSL_PROC(mapSSL_SSL, SSL_get_verify_result);
// sslPeerCertName checks each of these three for an address and uses the first one found.
KOLM_SSL_OPT(mapSSL_SSL, SSL_get_peer_certificate);
KOLM_SSL_OPT(mapSSL_SSL, SSL_get0_peer_certificate);
KOLM_SSL_OPT(mapSSL_SSL, SSL_get1_peer_certificate);

using VoidFn = void* (*)();
// The function type is built from the argument types as passed, so every call site must cast its
// arguments to exactly the C parameter types; that is why literals and pointers below carry
// static_casts.
template <class R, class... A>
R call(const LibraryProcProto& p, A... args) {
    p.check();
    return reinterpret_cast<R (*)(A...)>(p.address())(args...);
}

constexpr int SSL_VERIFY_NONE = 0;
constexpr int SSL_VERIFY_PEER_FAIL_ONCE = 7;  // peer, fail without certificate, ask once
constexpr int SSL_VERIFY_PEER = 1;
// Used with SSL_ctrl to send the server name indication, the request a header macro would
// otherwise make.
constexpr long SSL_CTRL_SET_TLSEXT_HOSTNAME = 55;
constexpr int TLSEXT_NAMETYPE_host_name = 0;
constexpr int X509_V_OK = 0;

// Only numbers sessions in the verbose log; atomic so concurrent calls each get a distinct number.
std::atomic<int> gl_sessionCounter{0};

// Passes through the library's own chain decision, so verification results are left unchanged.
int verifyCallback(int preverified, void*) { return preverified; }

// The process context lives in Internals when the foundation is started, so
// every module of the process shares it; a process that never started the
// foundation keeps it here.
std::atomic<InternalsPart*> gl_localContext{nullptr};

// The same call returns the shared Internals slot once the foundation is started, so get and
// sslDone always act on the slot currently in force.
std::atomic<InternalsPart*>& contextSlot() {
    Internals* in = Internals::internals;
    return in ? in->sslContext : gl_localContext;
}

// PEM text or a file's contents, and the name to report.
std::string pemSource(const String& source, String& name) {
    // Any text with a line break is taken as PEM itself; a one-line value such as certs/server.pem
    // is opened and read whole as a file.
    const std::string text(source.isNull() ? "" : source.c_str());
    if (text.find('\n') != std::string::npos) {
        name = String("<from memory>");
        return text;
    }
    name = source;
    File file;
    file.open(Path(source), File::Read);
    Buffer<char, 2048> all = file.readAll();
    return std::string(all.constCharPtr() ? all.constCharPtr() : "", static_cast<size_t>(all.size()));
}

// Returns a library certificate or key object that the caller owns and must free with X509_free or
// EVP_PKEY_free.
void* readPem(const String& source, bool key, const String& password) {
    String name;
    std::string bytes;
    try {
        // A failure to read the source is reported as an invalid-argument error naming the source.
        bytes = pemSource(source, name);
    } catch (const Error&) {
        throw errInvalidArgument(key ? "Load private key failed : " : "Load certificate failed : ") << source;
    }
    // The memory BIO reads the bytes in place, so `bytes` must stay alive until the BIO is freed
    // below.
    void* bio = call<void*>(p_BIO_new_mem_buf, static_cast<const void*>(bytes.data()), static_cast<int>(bytes.size()));
    void* object;
    // With no password callback the library takes the fourth argument as the passphrase; an empty
    // password passes null instead.
    if (key)
        object = call<void*>(p_PEM_read_bio_PrivateKey, bio, static_cast<void*>(nullptr), static_cast<void*>(nullptr),
                             static_cast<void*>(password.isEmpty() ? nullptr : const_cast<char*>(password.c_str())));
    else
        object = call<void*>(p_PEM_read_bio_X509, bio, static_cast<void*>(nullptr), static_cast<void*>(nullptr),
                             static_cast<void*>(nullptr));
    call<int>(p_BIO_free, bio);
    // A parse failure reports `name`, which reads "<from memory>" for inline PEM.
    if (!object) throw errInvalidArgument(key ? "Load private key failed : " : "Load certificate failed : ") << name;
    return object;
}

// Reads a "name=value;..." settings text; the value of `key` or null.
String modeValue(const String& text, const char* key) {
    // VarMap splits on ';'; for "enable=always;method=tls" and key "enable" the result is
    // "always", and a missing key gives a null String.
    if (text.isEmpty()) return String();
    VarMap map(text, Char(';'));
    return map.value(String(key));
}

}  // namespace

// ---------------------------------------------------------------- SSLContext

void SSLContext::sslInit(int flag, const NetParams::SSLGlobal& settings, const String& keyPassword) {
    // A context already published makes later calls no-ops.
    std::atomic<InternalsPart*>& slot = contextSlot();
    if (slot.load(std::memory_order_acquire)) return;
    String method = modeValue(settings.mode, "method");
    // "method=disable" (any case) leaves the slot empty, so sslIsEnabled stays false.
    if (!method.isNull() && method.compare(String("disable"), false) == 0) return;
    auto* ctx = new SSLContext(settings, keyPassword);
    InternalsPart* expected = nullptr;
    // Only one racing caller publishes its context; a loser deletes its own copy and uses the
    // winner's.
    if (!slot.compare_exchange_strong(expected, ctx, std::memory_order_acq_rel)) {
        delete ctx;
        return;
    }
    // Runs after publishing, so its certificate, key and trust settings reach the context that
    // get() returns.
    ctx->initCtx(flag, keyPassword);
}

// Swaps the slot to null first so get() stops returning the context before it is deleted.
void SSLContext::sslDone() { delete contextSlot().exchange(nullptr, std::memory_order_acq_rel); }

SSLContext* SSLContext::get() { return static_cast<SSLContext*>(contextSlot().load(std::memory_order_acquire)); }

bool SSLContext::sslIsEnabled() { return get() != nullptr; }

SSLContext::SSLContext(const NetParams::SSLGlobal& settings, const String& keyPassword)
    : m_settings(settings), m_keyPassword(keyPassword) {
    // The 3.x names first; older ones only where they exist.
    static const char* cryptoNames[] = {"libcrypto.so.3", "libcrypto.so.1.1", "libcrypto.so"};
    static const char* sslNames[] = {"libssl.so.3", "libssl.so.1.1", "libssl.so"};
    // An explicit library setting overrides the search over the three names.
    Path cryptoPath = m_settings.libraryCrypto.isEmpty()
                          ? LibraryImporter::findImportLib(3, cryptoNames, "crypto")
                          : LibraryImporter::findImportLib(m_settings.libraryCrypto, "crypto");
    m_crypto = std::make_unique<LibraryImporter>(cryptoPath, mapSSL_Crypto);
    Path sslPath = m_settings.librarySSL.isEmpty() ? LibraryImporter::findImportLib(3, sslNames, "ssl")
                                                   : LibraryImporter::findImportLib(m_settings.librarySSL, "ssl");
    m_ssl = std::make_unique<LibraryImporter>(sslPath, mapSSL_SSL);
    // Logs the resolved paths of both libraries.
    if (m_settings.verbose > 0)
        printDebug(0, String("SSL: Dynamic loaded: %1, %2").a(String(m_ssl->path())).a(String(m_crypto->path())));
}

SSLContext::~SSLContext() {
    // The library context is freed while the libraries are still loaded, and libssl is released
    // before libcrypto.
    if (m_ctx) call<void>(p_SSL_CTX_free, m_ctx);
    m_ssl.reset();
    m_crypto.reset();
}

// Returns 0 off, 1 preferred, 2 always; the connection text wins over the global text, so
// "enable=off" on the connection gives 0 even with "enable=always" globally, and with neither set
// the result is 1.
int SSLContext::modeOf(const String& connectionText, const String& globalText) {
    String value = modeValue(connectionText, "enable");
    if (value.isNull()) value = modeValue(globalText, "enable");
    if (value.isNull()) return 1;
    if (value.compare(String("always"), false) == 0) return 2;
    if (value.compare(String("preferred"), false) == 0) return 1;
    if (value.compare(String("off"), false) == 0) return 0;
    throw errInvalidArgument("Invalid SSL config option for 'ssl' :") << value;
}

int SSLContext::sslMode(const NetParams::SSL& settings) const { return modeOf(settings.mode, m_settings.mode); }

// Drains the thread's error queue so the next SSL_get_error or ERR_get_error reflects only the
// call that follows.
void SSLContext::clearSSLError() {
    while (call<unsigned long>(p_ERR_get_error) != 0) {
    }
}

Error SSLContext::contextSSLError(const char* text) {
    // An unbound ERR_get_error counts as an empty queue.
    unsigned long code = p_ERR_get_error.address() ? call<unsigned long>(p_ERR_get_error) : 0;
    if (code == 0) {
        Error e(0, "SSL error is empty");
        if (text) e.appendText(String(text), 2);
        // Keeps the returned Error nonzero even when the library reported nothing.
        if (!e.code()) e.setCode(1);
        return e;
    }
    Error e(Error::NetSslIOError, text ? text : "SSL Error : ");
    char buffer[256] = {};
    call<void>(p_ERR_error_string_n, code, buffer, sizeof buffer);
    e.appendText(String(buffer), 2);
    // Appends the reason text when the library has one for the code, then empties the queue.
    if (const char* reason = call<const char*>(p_ERR_reason_error_string, code))
        e.appendText(String(" Reason: ") + String(reason), 0);
    clearSSLError();
    return e;
}

void SSLContext::initCtx(int flag, const String& keyPassword) {
    // Any method value other than "tls" (any case) is rejected before the library context is made.
    m_flag = flag;
    String method = modeValue(m_settings.mode, "method");
    if (!method.isNull() && method.compare(String("tls"), false) != 0)
        throw errInvalidArgument("Invalid SSL <method> option for 'ssl' :") << method;
    m_ctx = call<void*>(p_SSL_CTX_new, call<void*>(p_TLS_method));
    if (!m_ctx) throw Error(Error::GeneralSystemFailure, "Create SSL context failed");
    // A global certificate is copied into the context, so the parsed object is freed at once;
    // m_hasServerCert records that one was loaded.
    if (!m_settings.certFile.isEmpty()) {
        void* cert = readPem(m_settings.certFile, false, String());
        int r = call<int>(p_SSL_CTX_use_certificate, m_ctx, cert);
        call<void>(p_X509_free, cert);
        if (r < 1) throw contextSSLError("load SSL certificate failed");
        m_hasServerCert = true;
    }
    // Password precedence is the argument, then the settings, else null; the chosen one is also
    // the default for per-session keys.
    if (!keyPassword.isEmpty())
        m_keyPassword = keyPassword;
    else if (!m_settings.keyPassword.isEmpty())
        m_keyPassword = m_settings.keyPassword;
    else
        m_keyPassword = String();
    if (!m_settings.keyFile.isEmpty()) {
        void* key = readPem(m_settings.keyFile, true, m_keyPassword);
        int r = call<int>(p_SSL_CTX_use_PrivateKey, m_ctx, key);
        call<void>(p_EVP_PKEY_free, key);
        if (r < 1) throw contextSSLError("load SSL private-key failed");
    }
    // The system's trust store: clients check servers against it by default.
    call<int>(p_SSL_CTX_set_default_verify_paths, m_ctx);
    // The CA file counts only when stat finds a regular file; otherwise it is skipped without
    // error and m_caLoaded stays false.
    if (!m_settings.caCertFile.isEmpty()) {
        struct stat st {};
        if (::stat(m_settings.caCertFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (void* list = call<void*>(p_SSL_load_client_CA_file, m_settings.caCertFile.c_str()))
                call<void>(p_SSL_CTX_set_client_CA_list, m_ctx, list);
            if (call<int>(p_SSL_CTX_load_verify_locations, m_ctx, m_settings.caCertFile.c_str(),
                          static_cast<const char*>(nullptr)) == 0)
                throw contextSSLError("load CA cert failed") << m_settings.caCertFile;
            m_caLoaded = true;
        }
    }
    // Servers ask for client certificates only when told to.
    call<void>(p_SSL_CTX_set_verify, m_ctx, m_settings.verifyCA >= 1 ? SSL_VERIFY_PEER_FAIL_ONCE : SSL_VERIFY_NONE,
               reinterpret_cast<void*>(&verifyCallback));
}

// A per-connection verbose of 0 or more wins; a negative one falls back to the global level, never
// below 0.
int SSLContext::xVerbose(const NetParams::SSL& settings) const {
    return settings.verbose >= 0 ? settings.verbose : std::max(m_settings.verbose, 0);
}

std::unique_ptr<SSLSession> SSLContext::newSession(bool accepting, int fd, const NetParams::SSL& settings,
                                                   const String& hostName) {
    const int verbose = xVerbose(settings);
    if (verbose >= 1) {
        printDebug(0, String("SSL : ------------------"));
        printDebug(0, String("SSL : new session : %1 ").a(++gl_sessionCounter));
    }
    // Clears errors left by earlier calls so a failing SSL_new reports its own error.
    clearSSLError();
    void* ssl = call<void*>(p_SSL_new, m_ctx);
    if (!ssl) throw contextSSLError(nullptr);
    // The session owns the SSL object from here on, so any throw below releases it through the
    // session's destructor.
    auto session = std::make_unique<SSLSession>(ssl, accepting, verbose, fd);
    if (!settings.certFile.isEmpty()) {
        void* cert = readPem(settings.certFile, false, String());
        int r = call<int>(p_SSL_use_certificate, ssl, cert);
        call<void>(p_X509_free, cert);
        if (r < 1) throw contextSSLError("load SSL certificate failed") << settings.certFile;
    }
    if (!settings.keyFile.isEmpty()) {
        // A null per-connection password means the context's chosen password; an empty but
        // non-null one is used as given.
        void* key = readPem(settings.keyFile, true, settings.keyPassword.isNull() ? m_keyPassword : settings.keyPassword);
        int r = call<int>(p_SSL_use_PrivateKey, ssl, key);
        call<void>(p_EVP_PKEY_free, key);
        if (r < 1) throw contextSSLError("load SSL private-key failed") << settings.keyFile;
    }
    // A negative per-connection verifyCA inherits the global one. Servers demand client
    // certificates only at 1 or more, while clients check unless the value is exactly 0, so -1 at
    // both levels still checks servers.
    const int verify = settings.verifyCA >= 0 ? settings.verifyCA : m_settings.verifyCA;
    if (accepting) {
        call<void>(p_SSL_set_verify, ssl, verify >= 1 ? SSL_VERIFY_PEER_FAIL_ONCE : SSL_VERIFY_NONE,
                   reinterpret_cast<void*>(&verifyCallback));
        call<void>(p_SSL_set_accept_state, ssl);
    } else {
        // A client trusts a server only when its chain and its name check
        // out; turning that off takes an explicit 0.
        const bool check = verify != 0;
        call<void>(p_SSL_set_verify, ssl, check ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                   reinterpret_cast<void*>(&verifyCallback));
        // The host name is sent as SNI whenever given, and becomes a required name match only when
        // checking.
        if (!hostName.isEmpty()) {
            call<long>(p_SSL_ctrl, ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, static_cast<long>(TLSEXT_NAMETYPE_host_name),
                       static_cast<void*>(const_cast<char*>(hostName.c_str())));
            if (check && call<int>(p_SSL_set1_host, ssl, hostName.c_str()) != 1)
                throw contextSSLError("SSL_set1_host");
        }
        call<void>(p_SSL_set_connect_state, ssl);
    }
    // Binding the descriptor last means every setting above is in place before any handshake bytes
    // can flow.
    if (call<int>(p_SSL_set_fd, ssl, fd) == 0) throw contextSSLError("SSL_set_fd");
    return session;
}

// Tests whether the first bytes received look like a client hello, so a listener can tell TLS from
// plain traffic.
bool SSLContext::discoverSSLHello(const char* data, int length) {
    // Both patterns read up to b[10], so fewer than 11 bytes never match.
    if (!data || length < 11) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    // First pattern: first byte 0x80 and second byte equal to length minus 2, so a 13-byte buffer
    // needs b[1] == 11, with small version bytes and b[10] between 16 and 32.
    if (b[0] == 0x80 && b[1] == length - 2 && b[2] == 1 && b[3] <= 9 && b[4] <= 9 && b[9] == 0 && b[10] >= 16 &&
        b[10] <= 32)
        return true;
    // Second pattern: first byte 22 and sixth byte 1, with the other bytes read signed so values
    // at or above 0x80 pass the upper bounds as negatives.
    const auto s = [&](int i) { return static_cast<signed char>(b[i]); };
    return b[0] == 22 && b[5] == 1 && s(1) <= 9 && s(2) <= 19 && s(9) <= 9 && s(10) <= 19;
}

// Nothing to release here.
void SSLContext::freeThreadData() {}

// ---------------------------------------------------------------- SSLSession

SSLSession::SSLSession(void* ssl, bool accepting, int verbose, int fd)
    : m_ssl(ssl), m_accepting(accepting), m_verbose(verbose), m_fd(fd) {}

// shutdown is skipped after a failed handshake or read, because those set m_shutdown.
SSLSession::~SSLSession() {
    shutdown();
    call<void>(p_SSL_free, m_ssl);
}

// The flag makes this run at most once; errors are drained before and after so a close
// notification failure never leaks into the next call.
void SSLSession::shutdown() {
    if (m_shutdown) return;
    m_shutdown = true;
    SSLContext::clearSSLError();
    call<int>(p_SSL_shutdown, m_ssl);
    SSLContext::clearSSLError();
}

// Maps a library error code to an Error; code 0 yields an Error with code 0, every other code
// NetSslIOError.
Error SSLSession::sessionError(int code, const char* context) {
    Error e;
    switch (code) {
        case 0: e = Error(0, "ssl : SSL_ERROR_NONE"); break;
        case 1: e = Error(Error::NetSslIOError, "ssl : code:SSL_ERROR_SSL : "); break;
        case 4: e = Error(Error::NetSslIOError, "ssl : code:SSL_ERROR_WANT_X509_LOOKUP : "); break;
        // errno is read here, so it must still hold the value the failing call left.
        case 5: e = Error(Error::NetSslIOError, String("ssl : code:SSL_ERROR_SYSCALL sys_err: %1 : ").a(errno)); break;
        case 6: e = Error(Error::NetSslIOError, "ssl : code:SSL_ERROR_ZERO_RETURN : "); break;
        default: e = Error(Error::NetSslIOError, String("ssl : unrecognized SSL error code( %1) : ").a(code));
    }
    if (context) e.appendText(String(context), 2);
    return e;
}

// Called again on each socket event until it returns Done; WantRead and WantWrite tell the caller
// which readiness to wait for.
SSLSession::Step SSLSession::handshake() {
    SSLContext::clearSSLError();
    int r = call<int>(p_SSL_do_handshake, m_ssl);
    if (r == 1) {
        if (m_verbose >= 1) printDebug(0, String("SSL : %1 Done!").a(m_accepting ? "accept()" : "connect()"));
        return Done;
    }
    int code = call<int>(p_SSL_get_error, m_ssl, r);
    // 2 and 3 are the want-read and want-write results, not failures.
    if (code == 2) return WantRead;
    if (code == 3) return WantWrite;
    Error e = sessionError(code, m_accepting ? "accept()" : "connect()");
    // Say why the peer's certificate was refused, when it was.
    long verify = call<long>(p_SSL_get_verify_result, m_ssl);
    if (verify != X509_V_OK)
        e.appendText(String("certificate verify failed: ") +
                         String(call<const char*>(p_X509_verify_cert_error_string, verify)), 2);
    else if (code == 1) {
        // Library queue text is added only when the peer's certificate passed, since the verify
        // reason already explains a refusal.
        Error lib = SSLContext::contextSSLError(nullptr);
        if (lib.code() == Error::NetSslIOError) e.appendText(lib.text(), 2);
    }
    if (m_verbose >= 1) printDebug(0, String("SSL : failed : %1").a(e.formatMsg()));
    // A broken handshake gets no close notification.
    m_shutdown = true;
    // The comma expression throws; Done is never returned.
    return (throw e, Done);
}

// Returns a byte count, or -1 when no application data is ready yet.
int SSLSession::sslRecv(char* data, int size) {
    SSLContext::clearSSLError();
    int r = call<int>(p_SSL_read, m_ssl, static_cast<void*>(data), size);
    if (r > 0) return r;
    int code = call<int>(p_SSL_get_error, m_ssl, r);
    if (code == 2) return -1;
    if (code == 3) return -1;  // renegotiation wants to write: retried on the next event
    // A clean close by the peer throws an Error with code 0, which callers can tell from failures
    // by its code.
    if (code == 6) {
        // The peer closed the session: a quiet close.
        throw Error(0);
    }
    // Codes 1 or 5 with a zero result mean the connection ended without a close notification.
    if ((code == 1 || code == 5) && r == 0) {
        m_shutdown = true;
        throw errNetSuicide();
    }
    // Any other failure also marks the session closed, then throws with the library's queue text
    // added.
    m_shutdown = true;
    Error e = sessionError(code, "SSL_read()");
    Error lib = SSLContext::contextSSLError(nullptr);
    if (lib.code() == Error::NetSslIOError) e.appendText(lib.text(), 2);
    throw e;
}

// Loops until one write succeeds, the deadline passes, or the library reports a hard error.
int SSLSession::sslSend(const char* data, int size, const Timer& deadline) {
    int tries = 0, last = 0, code = 0;
    try {
        for (;;) {
            SSLContext::clearSSLError();
            last = call<int>(p_SSL_write, m_ssl, static_cast<const void*>(data), size);
            if (last > 0) return last;
            code = call<int>(p_SSL_get_error, m_ssl, last);
            ++tries;
            // The deadline is checked only after a failed try, so a write that succeeds at once
            // never times out.
            if (deadline.isDue())
                throw Error(Error::Timeout, String("NetSocket::SocketInternal::sslSend timeout. tried %1 times. lastSslSend=%2, lastSSLErr=%3")
                                                .a(tries).a(last).a(code));
            // Waits for the readiness OpenSSL asked for, each wait lasting restTicks()/1000 + 1
            // milliseconds, capped at 100, then retries the same buffer.
            if (code == 2 || code == 3) {
                pollfd p{m_fd, static_cast<short>(code == 2 ? POLLIN : POLLOUT), 0};
                ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline.restTicks() / 1000 + 1, 100)));
                continue;
            }
            SSLContext::clearSSLError();
            throw sessionError(code, "sslSend()");
        }
    } catch (Error& e) {
        e.appendText(String("SSL_write(%1 bytes) ssl_error: %2").a(size).a(code), 2);
        throw;
    }
}

int SSLSession::pending() const { return call<int>(p_SSL_pending, m_ssl); }

// Returns the subject of the peer certificate as one line, or a null String when the peer sent
// none.
String SSLSession::sslPeerCertName() const {
    void* cert = nullptr;
    bool owned = false;
    // get1 and the older get return a reference the caller must free; get0 lends one that must not
    // be freed, hence `owned`.
    if (p_SSL_get1_peer_certificate.address()) {
        cert = call<void*>(p_SSL_get1_peer_certificate, m_ssl);
        owned = true;
    } else if (p_SSL_get_peer_certificate.address()) {
        cert = call<void*>(p_SSL_get_peer_certificate, m_ssl);
        owned = true;
    } else if (p_SSL_get0_peer_certificate.address()) {
        cert = call<void*>(p_SSL_get0_peer_certificate, m_ssl);
    } else {
        throw errObjectIsClosed("SSL Library: Symbol SSL_get_peer_certificate or SSL_get0_peer_certificate not imported");
    }
    if (!cert) return String();
    char buffer[1024] = {};
    call<char*>(p_X509_NAME_oneline, call<void*>(p_X509_get_subject_name, cert), buffer, 1024);
    if (owned) call<void>(p_X509_free, cert);
    return String(buffer);
}

// ---------------------------------------------------------------- PEM helpers

bool sslCheckPemCert(const String& source) {
    // Any failure to read or parse the certificate returns false.
    try {
        // Without a context the library entry points are unbound, so no check can run.
        if (!SSLContext::get()) return false;
        call<void>(p_X509_free, readPem(source, false, String()));
        return true;
    } catch (const Error&) {
        return false;
    }
}

bool sslCheckPemKey(const String& source) {
    try {
        if (!SSLContext::get()) return false;
        call<void>(p_EVP_PKEY_free, readPem(source, true, String()));
        return true;
    } catch (const Error&) {
        return false;
    }
}

String sslPemCertName(const String& source) {
    // Unlike the check helpers, a read or parse failure here throws to the caller.
    if (!SSLContext::get()) throw errObjectIsClosed("sslPemCertName: no TLS context");
    void* cert = readPem(source, false, String());
    char buffer[1024] = {};
    call<char*>(p_X509_NAME_oneline, call<void*>(p_X509_get_subject_name, cert), buffer, 1024);
    call<void>(p_X509_free, cert);
    return String(buffer);
}

}  // namespace Kolm
