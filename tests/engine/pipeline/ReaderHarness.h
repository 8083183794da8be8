#pragma once

// A playback tree without the movie object: a reader, its video (and
// optionally audio) decoder and a recording sink below each decoder, driven
// with remote commands the way the movie object drives it.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "engine/pipeline/AVDecoder.h"
#include "engine/pipeline/AVReader.h"
#include "engine/pipeline/Controller.h"
#include "engine/pipeline/NodeMsg.h"
#include "foundation/base/Error.h"
#include "foundation/base/Ref.h"
#include "tests/support/MovieFixtures.h"

namespace ReaderHarness {

using Pelto::AVReader;

// The index coded in a decoded picture, read from its luma plane; -1 when
// the frame is not planar YUV or the code is unreadable.
inline int frameIndex(const AVFrame* frame) {
    if (!frame || !frame->data[0] || frame->width < 12 || frame->height < 1) return -1;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_RGB) || desc->comp[0].plane != 0 || desc->comp[0].depth != 8 ||
        desc->comp[0].step != 1)
        return -1;
    std::vector<uint8_t> rgba(size_t(frame->width) * 4);
    const uint8_t* row = frame->data[0] + size_t(frame->height / 2) * size_t(frame->linesize[0]);
    for (int x = 0; x < frame->width; ++x) {
        // Studio-range luma stretched to full range, as a converter would.
        const int y = std::max(0, std::min(255, (int(row[x]) - 16) * 255 / 219));
        rgba[size_t(x) * 4] = rgba[size_t(x) * 4 + 1] = rgba[size_t(x) * 4 + 2] = uint8_t(y);
        rgba[size_t(x) * 4 + 3] = 255;
    }
    return MovieFixtures::frameIndexOf(rgba.data(), frame->width, 1, frame->width * 4);
}

struct SeenFrame {
    Pelto::NodeMsg::Action action;
    double time;
    double duration;
    int index;
};

// Records every frame and command that reaches it. While preparing it
// answers "pending" until it has seen `readyAfter` frames (0: never ready).
class FrameSink : public Pelto::AVFrameGenerator {
public:
    explicit FrameSink(Pelto::AVNode* source, int readyAfter = 1)
        : Pelto::AVFrameGenerator("sink", source), m_readyAfter(readyAfter) {}

    Type type() const override { return FrameFilter; }

    void onMessage(Pelto::NodeMsg& msg) override {
        if (msg.msgKind() == Pelto::NodeMsg::KindFrame) {
            Pelto::FrameMsg& frame = msg.castToFrameMsg();
            SeenFrame seen{frame.action, frame.frameTime, frame.frameDuration,
                           frameIndex(frame.frame ? frame.frame->frame() : nullptr)};
            int count;
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_frames.push_back(seen);
                count = int(m_frames.size());
            }
            if (onFrame) onFrame(seen);
            if (frame.wantResult && !frame.resultSet) {
                const bool ready = frame.action != Pelto::NodeMsg::Prepare || (m_readyAfter > 0 && count >= m_readyAfter);
                frame.setResult(ready ? Kolm::Error() : Kolm::Error(Kolm::errPending()));
            }
            return;
        }
        if (msg.msgKind() == Pelto::NodeMsg::KindLocalCommand) {
            std::lock_guard<std::mutex> guard(m_mutex);
            ++m_commands[msg.action];
            if (msg.action == Pelto::NodeMsg::FlushContext) m_flushTimes.push_back(msg.time);
        }
        Pelto::AVFrameGenerator::onMessage(msg);
    }

    std::vector<SeenFrame> frames() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_frames;
    }
    size_t frameCount() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_frames.size();
    }
    SeenFrame lastFrame() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_frames.empty() ? SeenFrame{Pelto::NodeMsg::Stop, NAN, NAN, -1} : m_frames.back();
    }
    int commands(Pelto::NodeMsg::Action action) const {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto it = m_commands.find(action);
        return it == m_commands.end() ? 0 : it->second;
    }
    std::vector<double> flushTimes() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_flushTimes;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_frames.clear();
        m_commands.clear();
        m_flushTimes.clear();
    }

    // Runs in the reader's thread for every frame.
    std::function<void(const SeenFrame&)> onFrame;

private:
    const int m_readyAfter;
    mutable std::mutex m_mutex;
    std::vector<SeenFrame> m_frames;
    std::map<int, int> m_commands;
    std::vector<double> m_flushTimes;
};

inline Kolm::Ref<Kolm::ObjectQueue::AbstractMsg> command(Pelto::NodeMsg::Action action, double time = 0.0,
                                                         const char* mode = "") {
    return Kolm::Ref<Kolm::ObjectQueue::AbstractMsg>(new Pelto::RemoteCommandMsg(action, time, Kolm::String(mode)));
}

struct Tree {
    Kolm::Ref<Pelto::Controller> controller{new Pelto::Controller()};
    Kolm::Ref<AVReader> reader;
    Pelto::AVDecoderVideo* video = nullptr;
    Pelto::AVDecoderAudio* audio = nullptr;
    FrameSink* sink = nullptr;
    FrameSink* audioSink = nullptr;

    explicit Tree(const std::string& path, bool withVideo = true, bool withAudio = false, int readyAfter = 1) {
        reader = Kolm::Ref<AVReader>(new AVReader(Kolm::Path(path.c_str()), controller));
        if (withVideo) {
            video = new Pelto::AVDecoderVideo(reader.get(), -1, false);
            sink = new FrameSink(video, readyAfter);
        }
        if (withAudio) {
            audio = new Pelto::AVDecoderAudio(reader.get(), -1);
            audioSink = new FrameSink(audio, readyAfter);
        }
    }

    // A prepare carries no seek unless a time is given, as from the movie
    // object.
    Kolm::Error send(Pelto::NodeMsg::Action action, double time = NAN, const char* mode = "") {
        return reader->directSendMsg(command(action, time, mode));
    }
    Kolm::Error seek(double time, const char* mode = "") { return send(Pelto::NodeMsg::Seek, time, mode); }

    // Polls the reader's state; false when it is not reached in time.
    bool waitState(int state, double seconds = 20.0) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (reader->state() != state) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

}  // namespace ReaderHarness
