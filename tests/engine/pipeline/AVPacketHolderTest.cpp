/*
 * Tests an owning wrapper for an FFmpeg AVPacket. A default holder starts as an empty packet.
 * Building one from a packet pointer makes a reference: reference-counted data is shared,
 * uncounted data gets a new buffer of its own, and a null or empty source still gets a buffer.
 * Moves hand over the one packet pointer. The helper counted uses av_new_packet so the tests can
 * check buffer reference counts.
 */
#include "engine/pipeline/AVPacketHolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/buffer.h>
}

namespace {

using namespace Pelto;

// A packet with reference-counted data, as av_read_frame delivers them.
AVPacketHolder counted(const char* text) {
    AVPacketHolder packet;
    const int size = int(std::strlen(text));
    // av_new_packet gives the packet a reference-counted buffer of size bytes, with a count of 1.
    EXPECT_EQ(av_new_packet(packet.get(), size), 0);
    std::memcpy(packet->data, text, size_t(size));
    packet->pts = 1200;
    packet->dts = 1100;
    packet->stream_index = 2;
    packet->flags = AV_PKT_FLAG_KEY;
    return packet;
}

TEST(AVPacketHolder, NewHoldersAreEmptyPackets) {
    AVPacketHolder packet;
    ASSERT_NE(packet.get(), nullptr);
    EXPECT_EQ(packet->size, 0);
    EXPECT_EQ(packet->buf, nullptr);
    EXPECT_EQ(packet->pts, AV_NOPTS_VALUE);
}

TEST(AVPacketHolder, ReferenceSharesCountedDataAndOutlivesTheSource) {
    AVPacketHolder source = counted("frame bytes");
    AVPacketHolder copy(source.get());
    EXPECT_EQ(copy->data, source->data);  // the same buffer, not a copy
    // The source and the copy now hold the one buffer. Unreferencing the source drops the count
    // back to 1, and the copy's bytes stay readable.
    EXPECT_EQ(av_buffer_get_ref_count(copy->buf), 2);
    EXPECT_EQ(copy->pts, 1200);
    EXPECT_EQ(copy->dts, 1100);
    EXPECT_EQ(copy->stream_index, 2);
    EXPECT_EQ(copy->flags, AV_PKT_FLAG_KEY);

    source.unref();
    EXPECT_EQ(source->data, nullptr);
    EXPECT_EQ(av_buffer_get_ref_count(copy->buf), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy->data), size_t(copy->size)), "frame bytes");
}

TEST(AVPacketHolder, UncountedOrMissingDataGetsABufferOfItsOwn) {
    char bytes[] = "borrowed";
    AVPacketHolder bare;
    bare->data = reinterpret_cast<uint8_t*>(bytes);
    bare->size = int(sizeof bytes);
    bare->pts = 7;
    AVPacketHolder copy(bare.get());
    bare->data = nullptr;  // the borrowed memory is not the holder's to free
    bare->size = 0;
    ASSERT_NE(copy->buf, nullptr);
    EXPECT_NE(copy->data, reinterpret_cast<uint8_t*>(bytes));
    // Changing the borrowed bytes after the copy shows that the copy reads its own memory.
    bytes[0] = 'X';
    EXPECT_EQ(std::memcmp(copy->data, "borrowed", sizeof bytes), 0);
    EXPECT_EQ(copy->pts, 7);

    const AVPacketHolder nothing;
    // Checks both a null source and an empty packet: each still gets a buffer, of size zero.
    for (const AVPacket* source : {static_cast<const AVPacket*>(nullptr), static_cast<const AVPacket*>(nothing.get())}) {
        AVPacketHolder empty(source);
        EXPECT_NE(empty->buf, nullptr);
        EXPECT_EQ(empty->size, 0);
    }
}

TEST(AVPacketHolder, MovesHandOverTheOnePacket) {
    AVPacketHolder first = counted("one");
    AVPacket* const raw = first.get();
    AVPacketHolder second(std::move(first));
    EXPECT_EQ(first.get(), nullptr);
    EXPECT_EQ(second.get(), raw);
    first.unref();  // harmless on a moved-from holder

    AVPacketHolder third = counted("three");
    third = std::move(second);  // the packet "three" is freed here
    // Assignment takes over the pointer itself, so the address seen before the first move is kept.
    EXPECT_EQ(third.get(), raw);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(third->data), 3), "one");
}

}  // namespace
