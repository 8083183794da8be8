#include "cli/InfoCommand.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/Engine.h"
#include "cli/JsonText.h"
#include "cli/Report.h"
#include "engine/interface/IPelto.h"
#include "engine/interface/IStreamFacts.h"
#include "foundation/base/Error.h"

namespace PeltoCli {

namespace {

const char* mediaTypeName(Pelto::IMediaFile::MediaType type) {
    switch (type) {
        case Pelto::IMediaFile::MediaImage: return "image";
        case Pelto::IMediaFile::MediaSound: return "sound";
        case Pelto::IMediaFile::MediaMovie: return "movie";
    }
    return "unknown";
}

struct FrameLine {
    int width, height, pixelFormat, channels;
};

// One stream as the host shows it: the main description plus the exact
// facts of its second view.
struct StreamLine {
    int index = -1;
    std::string codec, codecName;
    double bitRate = 0, startTime = 0, duration = -1;
    long long count = -1;
    // video
    int width = 0, height = 0;
    std::string pixelFormat;
    int rateNum = 0, rateDen = 1;
    double pixelAspect = 1.0;
    // audio
    int sampleRate = 0, channels = 0;
    std::string sampleFormat, channelLayout;
};

StreamLine commonLine(const Pelto::IStreamInfo& info, const Pelto::IStreamFacts* facts) {
    StreamLine line;
    line.index = info.streamIndex();
    line.codecName = info.codecName().toStdString();
    line.codec = facts ? facts->codecShortName().toStdString() : line.codecName;
    line.bitRate = info.bitRate();
    line.startTime = info.startTime();
    line.duration = info.duration();
    line.count = (long long)info.sampleCount();
    return line;
}

StreamLine videoLine(const Kolm::Ref<Pelto::IVideoStreamInfo>& info) {
    Kolm::Ref<Pelto::IStreamFacts> facts = info.cast<Pelto::IStreamFacts>();
    StreamLine line = commonLine(*info, facts.get());
    line.width = info->pictureWidth();
    line.height = info->pictureHeight();
    line.pixelAspect = info->aspect();
    if (facts) {
        line.pixelFormat = facts->pixelFormatName().toStdString();
        line.rateNum = facts->frameRateNum();
        line.rateDen = facts->frameRateDen();
    }
    // Only a rate that is a number is shown as one.
    if (!facts || line.rateDen <= 0) {
        line.rateNum = 0;
        line.rateDen = 1;
    }
    return line;
}

StreamLine audioLine(const Kolm::Ref<Pelto::IAudioStreamInfo>& info) {
    Kolm::Ref<Pelto::IStreamFacts> facts = info.cast<Pelto::IStreamFacts>();
    StreamLine line = commonLine(*info, facts.get());
    line.sampleRate = int(info->rate());
    line.channels = info->channels();
    if (facts) {
        line.sampleFormat = facts->sampleFormatName().toStdString();
        line.channelLayout = facts->channelLayoutName().toStdString();
    }
    return line;
}

// printf onto the end of a text.
__attribute__((format(printf, 2, 3))) void appendf(std::string& text, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length > 0) {
        const size_t at = text.size();
        text.resize(at + size_t(length) + 1);
        std::vsnprintf(text.data() + at, size_t(length) + 1, format, again);
        text.resize(at + size_t(length));
    }
    va_end(again);
}

double fpsOf(const StreamLine& line) { return line.rateNum > 0 ? double(line.rateNum) / line.rateDen : 0.0; }

void addVideoJson(JsonText& out, const StreamLine& v) {
    out.beginObject()
        .add("index", (long long)v.index)
        .add("codec", v.codec)
        .add("codecName", v.codecName)
        .add("width", (long long)v.width)
        .add("height", (long long)v.height)
        .add("pixelFormat", v.pixelFormat)
        .beginArray("frameRate")
        .add(nullptr, (long long)v.rateNum)
        .add(nullptr, (long long)v.rateDen)
        .endArray()
        .addNumber("fps", fpsOf(v))
        .addNumber("startTime", v.startTime)
        .addNumber("duration", v.duration)
        .add("frameCount", v.count)
        .addNumber("bitRate", v.bitRate)
        .addNumber("pixelAspect", v.pixelAspect)
        .endObject();
}

void addAudioJson(JsonText& out, const StreamLine& a) {
    out.beginObject()
        .add("index", (long long)a.index)
        .add("codec", a.codec)
        .add("codecName", a.codecName)
        .add("sampleRate", (long long)a.sampleRate)
        .add("channels", (long long)a.channels)
        .add("channelLayout", a.channelLayout)
        .add("sampleFormat", a.sampleFormat)
        .addNumber("startTime", a.startTime)
        .addNumber("duration", a.duration)
        .add("sampleCount", a.count)
        .addNumber("bitRate", a.bitRate)
        .endObject();
}

// The description of one file, as the lines to print.
std::string describe(Pelto::IPelto& engine, const std::string& name, bool json) {
    // The description needs no sound output: the file is opened without
    // playing its sound (the stream lists still name every stream).
    const Kolm::Path path = CommandLine::toPath(name);
    const Kolm::String options("a_stream=none");
    // The engine guesses by name alone; a name it does not know (a ".vob"
    // movie, say) still goes to FFmpeg, which looks into the file.
    bool named = true;
    try {
        engine.guessMediaFormat(path);
    } catch (const Kolm::Error&) {
        named = false;
    }
    Kolm::Ref<Pelto::IMediaFile> media = named ? engine.openMediaFile(path, options) : engine.openAVMedia(path, options);
    const Pelto::IMediaFile::Provider provider = media->provider();
    const Pelto::IMediaFile::MediaType type = media->mediaType();
    int formatCode = 0;
    std::vector<FrameLine> frames;
    if (type == Pelto::IMediaFile::MediaImage || type == Pelto::IMediaFile::MediaMovie) {
        Kolm::Ref<Pelto::IImageFile> image = engine.castToImageFile(media);
        formatCode = image->formatCode();
        // A movie's frame count is its length; only stills list their frames.
        if (type == Pelto::IMediaFile::MediaImage)
            for (int i = 0; i < int(media->frameCount()); ++i) {
                Kolm::Ref<Pelto::IFrameInfo> info = image->frameInfo(i);
                frames.push_back({info->width(), info->height(), int(info->pixelFormat()), info->channelCount()});
            }
    } else if (Kolm::Ref<Pelto::IImageFile> image = media.cast<Pelto::IImageFile>()) {
        formatCode = image->formatCode();
    }
    // A sound file has no frames to count.
    const long long frameCount = type == Pelto::IMediaFile::MediaSound ? -1 : (long long)media->frameCount();
    std::vector<StreamLine> video, audio;
    for (const Kolm::Ref<Pelto::IVideoStreamInfo>& info : media->videoStreamInfo()) video.push_back(videoLine(info));
    for (const Kolm::Ref<Pelto::IAudioStreamInfo>& info : media->audioStreamInfo()) audio.push_back(audioLine(info));

    const std::string providerName = engine.providerName(provider).toStdString();
    if (json) {
        JsonText out;
        out.beginObject()
            .add("path", name)
            .add("provider", (long long)provider)
            .add("providerName", providerName)
            .add("formatCode", (long long)formatCode)
            .add("mediaType", mediaTypeName(type))
            .add("frameCount", frameCount)
            .beginArray("frames");
        for (const FrameLine& f : frames)
            out.beginObject()
                .add("width", (long long)f.width)
                .add("height", (long long)f.height)
                .add("pixelFormat", (long long)f.pixelFormat)
                .add("channels", (long long)f.channels)
                .endObject();
        out.endArray().beginArray("video");
        for (const StreamLine& v : video) addVideoJson(out, v);
        out.endArray().beginArray("audio");
        for (const StreamLine& a : audio) addAudioJson(out, a);
        out.endArray().endObject();
        return out.text() + "\n";
    }
    std::string text = name + "\n";
    appendf(text, "  provider:    %d (%s)\n", int(provider), providerName.c_str());
    appendf(text, "  format code: %d\n", formatCode);
    appendf(text, "  media type:  %s\n", mediaTypeName(type));
    appendf(text, "  frames:      %lld\n", frameCount);
    for (size_t i = 0; i < frames.size(); ++i)
        appendf(text, "  frame %zu:     %d x %d, pixel format %d, %d channels\n", i, frames[i].width,
                frames[i].height, frames[i].pixelFormat, frames[i].channels);
    for (const StreamLine& v : video)
        appendf(text,
                "  stream %d:    video %s (%s), %d x %d %s, %d/%d = %.6g fps, pixel aspect %.6g, start %.6g s, "
                "duration %.6g s, %lld frames, %.0f bit/s\n",
                v.index, v.codec.c_str(), v.codecName.c_str(), v.width, v.height, v.pixelFormat.c_str(), v.rateNum,
                v.rateDen, fpsOf(v), v.pixelAspect, v.startTime, v.duration, v.count, v.bitRate);
    for (const StreamLine& a : audio)
        appendf(text,
                "  stream %d:    audio %s (%s), %d Hz, %d channels (%s) %s, start %.6g s, duration %.6g s, "
                "%lld samples, %.0f bit/s\n",
                a.index, a.codec.c_str(), a.codecName.c_str(), a.sampleRate, a.channels, a.channelLayout.c_str(),
                a.sampleFormat.c_str(), a.startTime, a.duration, a.count, a.bitRate);
    return text;
}

}  // namespace

int InfoCommand::run(CommandLine& args) {
    const bool json = args.takeFlag("--json");
    const std::vector<std::string> files = args.operands();
    if (files.empty()) throw UsageError("info needs at least one file");
    Kolm::Ref<Pelto::IPelto> engine = Engine::open();
    int status = 0;
    for (const std::string& file : files) {
        std::string text;
        try {
            text = describe(*engine, file, json);
        } catch (const Kolm::Error& error) {
            Report::failure(error);
            status = 1;
            continue;
        }
        // A file that cannot be described does not stop the others, but
        // output that cannot be written stops everything: nothing more
        // would reach the reader.
        std::fputs(text.c_str(), stdout);
        Report::flushOutput();
    }
    return status;
}

}  // namespace PeltoCli
