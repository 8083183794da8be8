// The receive path on arbitrary bytes from a peer: the packet framing stage
// (cut into reads of arbitrary sizes) and the SOCKS5 client reading a
// proxy's replies. Both either deliver well-formed data or refuse it with an
// error; neither may read out of bounds, grow memory past the payload limit
// or wait once the peer has nothing more to say.
// fuzz-layer: net
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/base/Buffer.h"
#include "foundation/base/Error.h"
#include "foundation/base/String.h"
#include "foundation/net/NetSocket.h"
#include "foundation/net/SSLContext.h"
#include "foundation/time/Timer.h"

namespace {

using Internal = Kolm::NetSocket::SocketInternal;
constexpr int MaxPayload = 4096;

void fuzzFraming(const uint8_t* data, size_t size) {
    // The first bytes choose the read sizes, the rest is the stream.
    if (size < 2) return;
    const unsigned seed = data[0] | unsigned(data[1]) << 8;
    data += 2;
    size -= 2;
    Kolm::Buffer<char, 1024> buffer;
    int32_t state = -8;
    size_t pos = 0, delivered = 0;
    unsigned cut = seed;
    try {
        while (pos < size) {
            cut = cut * 1103515245u + 12345u;
            size_t n = 1 + (cut >> 8) % 64;
            if (n > size - pos) n = size - pos;
            buffer.insert(buffer.size(), reinterpret_cast<const char*>(data + pos), static_cast<int>(n));
            pos += n;
            Internal::processFramed(buffer, state, MaxPayload, [&](Kolm::Buffer<char, 1024>& payload) {
                if (payload.size() > MaxPayload) abort();
                delivered += static_cast<size_t>(payload.size()) + 8;
            });
            // What stays buffered is never more than one packet's worth.
            if (buffer.size() > MaxPayload + 8 + 64) abort();
        }
    } catch (const Kolm::Error& e) {
        if (e.code() != Kolm::Error::NetProtocolViolated) abort();
    }
    if (delivered > size) abort();
    Kolm::SSLContext::discoverSSLHello(reinterpret_cast<const char*>(data), static_cast<int>(size));
}

void fuzzSocks(const uint8_t* data, size_t size) {
    if (size > 2048) size = 2048;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    // The whole answer is queued before the client reads, and the proxy's
    // side is shut: the client must finish without waiting.
    size_t done = 0;
    while (done < size) {
        ssize_t r = ::send(sv[1], data + done, size - done, MSG_NOSIGNAL);
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    ::shutdown(sv[1], SHUT_WR);
    const bool withPassword = size > 0 && (data[0] & 1);
    try {
        Internal::setSocketToNonBlock(sv[0], true);
        Internal::doProxyReq(0, sv[0], Kolm::String("example.org:8080"), Kolm::String(withPassword ? "user" : ""),
                             Kolm::String(withPassword ? "pass" : ""), Kolm::Timer(5.0));
    } catch (const Kolm::Error& e) {
        if (e.code() == Kolm::Error::Timeout) abort();  // it had everything it could get
    }
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 0x80)
        fuzzSocks(data + 1, size - 1);
    else
        fuzzFraming(data + 1, size - 1);
    return 0;
}
