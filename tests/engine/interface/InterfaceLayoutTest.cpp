// The order of virtual operations is the binary interface hosts are built
// against. These tests read each operation's vtable slot from the compiler's
// own pointer-to-member representation (Itanium C++ ABI: 1 + byte offset in
// the vtable) and compare it with the published order; slots 0 and 1 belong
// to the destructors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "engine/interface/IController.h"
#include "engine/interface/IFrameIndex.h"
#include "engine/interface/IMediaWriterFinish.h"
#include "engine/interface/IPelto.h"
#include "engine/interface/IStreamFacts.h"
#include "engine/interface/IStreamInfo.h"

namespace {

// Copies the member pointer's two words into a struct. For a virtual operation the first word is 1
// plus the byte offset of its vtable entry, so it is odd. Subtracting 1 and dividing by the
// pointer size gives the slot: with 8-byte pointers, slot 2 is stored as 17, and (17 - 1) / 8 = 2.
// A zero adjustment means no this-pointer shift, so the offset is into the class's own primary
// vtable.
template <class PMF>
long slotOf(PMF member) {
    struct Representation {
        uintptr_t pointer;
        ptrdiff_t adjustment;
    } rep;
    // The memcpy reads exactly two words. If the ABI ever made member pointers a different size,
    // compilation stops here instead of misreading them.
    static_assert(sizeof(member) == sizeof(rep));
    std::memcpy(&rep, &member, sizeof rep);
    // These are EXPECTs, not ASSERTs, so a bad pointer is reported and a slot number is still
    // returned for the row's own comparison.
    EXPECT_EQ(rep.pointer & 1u, 1u) << "not a virtual operation";
    EXPECT_EQ(rep.adjustment, 0);
    return static_cast<long>((rep.pointer - 1) / sizeof(void*));
}

using Pelto::IController;
using Pelto::IFrameIndex;
using Pelto::IMediaWriterFinish;
using Pelto::IPelto;
using Pelto::IStreamFacts;
using Pelto::IStreamInfo;

// Expects the 19 operations in one unbroken run from slot 2 to slot 20, in this order. An
// operation inserted anywhere before fillAudioFrame moves every later row and fails them all.
TEST(InterfaceLayout, IPeltoSlots) {
    struct Row {
        long slot;
        long expected;
        const char* name;
    } rows[] = {
        {slotOf(&IPelto::openMediaFile), 2, "openMediaFile"},
        {slotOf(&IPelto::openSoundFile), 3, "openSoundFile"},
        {slotOf(&IPelto::openMovieFile), 4, "openMovieFile"},
        {slotOf(&IPelto::openMagickImage), 5, "openMagickImage"},
        {slotOf(&IPelto::openAVMedia), 6, "openAVMedia"},
        {slotOf(&IPelto::castToImageFile), 7, "castToImageFile"},
        {slotOf(&IPelto::castToSoundFile), 8, "castToSoundFile"},
        {slotOf(&IPelto::castToMovieFile), 9, "castToMovieFile"},
        {slotOf(&IPelto::createJpegWriter), 10, "createJpegWriter"},
        {slotOf(&IPelto::createPngWriter), 11, "createPngWriter"},
        {slotOf(&IPelto::createWebpWriter), 12, "createWebpWriter"},
        {slotOf(&IPelto::guessMediaFormat), 13, "guessMediaFormat"},
        {slotOf(&IPelto::providerList), 14, "providerList"},
        {slotOf(&IPelto::providerName), 15, "providerName"},
        {slotOf(&IPelto::formatExtensions), 16, "formatExtensions"},
        {slotOf(&IPelto::createSynchronizer), 17, "createSynchronizer"},
        {slotOf(&IPelto::openAVMediaWriter), 18, "openAVMediaWriter"},
        {slotOf(&IPelto::fillVideoFrame), 19, "fillVideoFrame"},
        {slotOf(&IPelto::fillAudioFrame), 20, "fillAudioFrame"},
    };
    // Checks every row rather than stopping at the first, so one run names all the operations that
    // moved.
    for (const Row& row : rows) EXPECT_EQ(row.slot, row.expected) << row.name;
}

TEST(InterfaceLayout, IControllerSlots) {
    using SeekTime = void (IController::*)(double);
    using SeekMode = void (IController::*)(double, const Kolm::String&);
    struct Row {
        long slot;
        long expected;
        const char* name;
    } rows[] = {
        {slotOf(&IController::startPrepare), 2, "startPrepare"},
        {slotOf(&IController::waitForReady), 3, "waitForReady"},
        {slotOf(&IController::play), 4, "play"},
        {slotOf(&IController::stop), 5, "stop"},
        {slotOf(static_cast<SeekTime>(&IController::seek)), 6, "seek(time)"},
        {slotOf(&IController::state), 7, "state"},
        {slotOf(&IController::now), 8, "now"},
        {slotOf(&IController::isPlaying), 9, "isPlaying"},
        {slotOf(&IController::setTraceBits), 10, "setTraceBits"},
        {slotOf(static_cast<SeekMode>(&IController::seek)), 11, "seek(time, mode)"},
        {slotOf(&IController::setPlaybackRate), 12, "setPlaybackRate"},
        {slotOf(&IController::playbackRate), 13, "playbackRate"},
        {slotOf(&IController::audioContextLock), 14, "audioContextLock"},
    };
    // Same row-by-row comparison as above, naming each seek overload separately.
    for (const Row& row : rows) EXPECT_EQ(row.slot, row.expected) << row.name;
}

// Hosts built against the frame index reach it by a cast of a movie handle.
TEST(InterfaceLayout, IFrameIndexSlots) {
    struct Row {
        long slot;
        long expected;
        const char* name;
    } rows[] = {
        {slotOf(&IFrameIndex::indexedFrameCount), 2, "indexedFrameCount"},
        {slotOf(&IFrameIndex::indexedFrameTime), 3, "indexedFrameTime"},
        {slotOf(&IFrameIndex::indexedFrameDuration), 4, "indexedFrameDuration"},
        {slotOf(&IFrameIndex::indexedFrameAt), 5, "indexedFrameAt"},
    };
    // All four indexed-frame operations must hold slots 2 to 5 for hosts that cast a movie handle
    // to this view.
    for (const Row& row : rows) EXPECT_EQ(row.slot, row.expected) << row.name;
}

// Hosts reach the end of a movie write by a cast of a writer handle.
TEST(InterfaceLayout, IMediaWriterFinishSlots) {
    // finishWriting and hasFailed take the first two slots after the destructors.
    EXPECT_EQ(slotOf(&IMediaWriterFinish::finishWriting), 2);
    EXPECT_EQ(slotOf(&IMediaWriterFinish::hasFailed), 3);
}

// The stream descriptions gained a second view; the first keeps its slots.
TEST(InterfaceLayout, IStreamInfoAndIStreamFactsSlots) {
    struct Row {
        long slot;
        long expected;
        const char* name;
    } rows[] = {
        {slotOf(&IStreamInfo::streamType), 2, "streamType"},
        {slotOf(&IStreamInfo::codecName), 3, "codecName"},
        {slotOf(&IStreamInfo::bitRate), 4, "bitRate"},
        {slotOf(&IStreamInfo::rate), 5, "rate"},
        {slotOf(&IStreamInfo::startTime), 6, "startTime"},
        {slotOf(&IStreamInfo::duration), 7, "duration"},
        {slotOf(&IStreamInfo::sampleCount), 8, "sampleCount"},
        {slotOf(&IStreamInfo::streamIndex), 9, "streamIndex"},
        {slotOf(&IStreamFacts::frameRateNum), 2, "frameRateNum"},
        {slotOf(&IStreamFacts::frameRateDen), 3, "frameRateDen"},
        {slotOf(&IStreamFacts::codecShortName), 4, "codecShortName"},
        {slotOf(&IStreamFacts::pixelFormatName), 5, "pixelFormatName"},
        {slotOf(&IStreamFacts::sampleFormatName), 6, "sampleFormatName"},
        {slotOf(&IStreamFacts::channelLayoutName), 7, "channelLayoutName"},
        {slotOf(&IStreamFacts::sampleAspectNum), 8, "sampleAspectNum"},
        {slotOf(&IStreamFacts::sampleAspectDen), 9, "sampleAspectDen"},
        {slotOf(&IStreamFacts::durationEstimated), 10, "durationEstimated"},
    };
    // A single loop covers both interfaces; the row name tells which operation moved.
    for (const Row& row : rows) EXPECT_EQ(row.slot, row.expected) << row.name;
}

}  // namespace
