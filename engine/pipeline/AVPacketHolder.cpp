#include "engine/pipeline/AVPacketHolder.h"

#include <utility>

#include "foundation/base/Error.h"

namespace Pelto {

namespace {

AVPacket* allocatePacket() {
    AVPacket* packet = av_packet_alloc();
    if (!packet) throw Kolm::errMemAllocFailed("av_packet_alloc failed");
    return packet;
}

}  // namespace

AVPacketHolder::AVPacketHolder() : m_packet(allocatePacket()) {}

AVPacketHolder::AVPacketHolder(const AVPacket* source) : m_packet(allocatePacket()) {
    // av_packet_ref copies unreferenced data into a new buffer by itself; a
    // source with no data at all still gets an (empty) buffer so that every
    // packet handed on owns one.
    int result = 0;
    if (!source) {
        result = av_new_packet(m_packet, 0);
    } else {
        result = av_packet_ref(m_packet, source);
        if (result >= 0 && !m_packet->buf) result = av_new_packet(m_packet, 0);
    }
    if (result < 0) {
        av_packet_free(&m_packet);
        throw Kolm::Error(Kolm::Error::MemAllocFailed, "av_copy_packet failed");
    }
}

AVPacketHolder::~AVPacketHolder() { av_packet_free(&m_packet); }

AVPacketHolder::AVPacketHolder(AVPacketHolder&& other) noexcept : m_packet(std::exchange(other.m_packet, nullptr)) {}

AVPacketHolder& AVPacketHolder::operator=(AVPacketHolder&& other) noexcept {
    if (this != &other) {
        av_packet_free(&m_packet);
        m_packet = std::exchange(other.m_packet, nullptr);
    }
    return *this;
}

void AVPacketHolder::unref() {
    if (m_packet) av_packet_unref(m_packet);
}

}  // namespace Pelto
