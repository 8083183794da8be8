#pragma once

extern "C" {
#include <libavcodec/packet.h>
}

#include "foundation/base/Export.h"

namespace Pelto {

// Sole owner of one FFmpeg packet. The packet itself comes from
// av_packet_alloc (FFmpeg may grow the structure between versions, so it is
// never held by value) and is freed with its data reference in the
// destructor. Movable, not copyable: a second reference to the same data is
// made explicitly with the referencing constructor.
class PELTO_API AVPacketHolder {
public:
    // An empty packet; errMemAllocFailed when FFmpeg has no memory.
    AVPacketHolder();
    // A packet holding its own reference to the data of `source`. A source
    // without a data buffer (a bare pointer, or none at all) is copied into
    // a buffer first, so the holder never points into memory it does not
    // keep alive. Error 6003 "av_copy_packet failed" when that fails.
    explicit AVPacketHolder(const AVPacket* source);
    ~AVPacketHolder();

    AVPacketHolder(AVPacketHolder&& other) noexcept;
    AVPacketHolder& operator=(AVPacketHolder&& other) noexcept;
    AVPacketHolder(const AVPacketHolder&) = delete;
    AVPacketHolder& operator=(const AVPacketHolder&) = delete;

    // Null only in a holder that was moved from.
    AVPacket* get() const { return m_packet; }
    AVPacket* operator->() const { return m_packet; }
    AVPacket& operator*() const { return *m_packet; }

    // Drops the data reference and resets the fields; the packet stays
    // allocated for the next av_read_frame.
    void unref();

private:
    AVPacket* m_packet = nullptr;
};

}  // namespace Pelto
