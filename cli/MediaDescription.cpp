/*
 * Gathers what the engine reports about one media file into a MediaDescription and writes it as
 * JSON. of opens the file without sound and records its provider, type and format code. It lists
 * the frames of stills and turns each video and audio stream into a Stream through videoLine,
 * audioLine and their shared commonLine. json writes the fields in a fixed key order through
 * JsonText, with the add*Json helpers for the stream objects.
 */
#include "cli/MediaDescription.h"

#include "cli/JsonText.h"
#include "engine/interface/IStreamFacts.h"
#include "foundation/base/Error.h"

namespace PeltoCli {

namespace {

using Stream = MediaDescription::Stream;

Stream commonLine(const Pelto::IStreamInfo& info, const Pelto::IStreamFacts* facts) {
    Stream line;
    line.index = info.streamIndex();
    line.codecName = info.codecName().toStdString();
    // Without IStreamFacts the short codec name falls back to the engine's codec name, so both
    // fields hold the same text.
    line.codec = facts ? facts->codecShortName().toStdString() : line.codecName;
    line.bitRate = info.bitRate();
    line.startTime = info.startTime();
    line.duration = info.duration();
    line.count = (long long)info.sampleCount();
    return line;
}

Stream videoLine(const Kolm::Ref<Pelto::IVideoStreamInfo>& info) {
    // facts may be null; commonLine takes the raw pointer and checks it.
    Kolm::Ref<Pelto::IStreamFacts> facts = info.cast<Pelto::IStreamFacts>();
    Stream line = commonLine(*info, facts.get());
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

Stream audioLine(const Kolm::Ref<Pelto::IAudioStreamInfo>& info) {
    Kolm::Ref<Pelto::IStreamFacts> facts = info.cast<Pelto::IStreamFacts>();
    Stream line = commonLine(*info, facts.get());
    // The sample rate is cut to an int.
    line.sampleRate = int(info->rate());
    line.channels = info->channels();
    // Without facts, sampleFormat and channelLayout keep Stream's defaults.
    if (facts) {
        line.sampleFormat = facts->sampleFormatName().toStdString();
        line.channelLayout = facts->channelLayoutName().toStdString();
    }
    return line;
}

void addVideoJson(JsonText& out, const Stream& v) {
    // The frame rate is written as a two-element array of numerator and denominator, such as
    // [30000, 1001], its elements added with null keys.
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
        .addNumber("fps", v.fps())
        .addNumber("startTime", v.startTime)
        .addNumber("duration", v.duration)
        .add("frameCount", v.count)
        .addNumber("bitRate", v.bitRate)
        .addNumber("pixelAspect", v.pixelAspect)
        .endObject();
}

void addAudioJson(JsonText& out, const Stream& a) {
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

}  // namespace

const char* mediaTypeName(Pelto::IMediaFile::MediaType type) {
    switch (type) {
        case Pelto::IMediaFile::MediaImage: return "image";
        case Pelto::IMediaFile::MediaSound: return "sound";
        case Pelto::IMediaFile::MediaMovie: return "movie";
    }
    // Reached only for a type outside the three named ones.
    return "unknown";
}

MediaDescription MediaDescription::of(Pelto::IPelto& engine, const Kolm::Path& path, const std::string& name) {
    // The description needs no sound output: the file is opened without
    // playing its sound (the stream lists still name every stream).
    const Kolm::String options("a_stream=none");
    // The engine guesses by name alone; a name it does not know (a ".vob"
    // movie, say) still goes to FFmpeg, which looks into the file.
    bool named = true;
    try {
        // Only whether the guess throws matters; the guessed format itself is not used.
        engine.guessMediaFormat(path);
    } catch (const Kolm::Error&) {
        named = false;
    }
    // Both calls get the same no-sound options.
    Kolm::Ref<Pelto::IMediaFile> media = named ? engine.openMediaFile(path, options) : engine.openAVMedia(path, options);
    MediaDescription d;
    d.name = name;
    d.provider = media->provider();
    d.type = media->mediaType();
    if (d.type == Pelto::IMediaFile::MediaImage || d.type == Pelto::IMediaFile::MediaMovie) {
        // Images and movies alike are cast to the image-file view to read formatCode.
        Kolm::Ref<Pelto::IImageFile> image = engine.castToImageFile(media);
        d.formatCode = image->formatCode();
        // A movie's frame count is its length; only stills list their frames.
        if (d.type == Pelto::IMediaFile::MediaImage)
            for (int i = 0; i < int(media->frameCount()); ++i) {
                Kolm::Ref<Pelto::IFrameInfo> info = image->frameInfo(i);
                d.frames.push_back({info->width(), info->height(), int(info->pixelFormat()), info->channelCount()});
            }
    } else if (Kolm::Ref<Pelto::IImageFile> image = media.cast<Pelto::IImageFile>()) {
        d.formatCode = image->formatCode();
    }
    // A sound file has no frames to count.
    d.frameCount = d.type == Pelto::IMediaFile::MediaSound ? -1 : (long long)media->frameCount();
    for (const Kolm::Ref<Pelto::IVideoStreamInfo>& info : media->videoStreamInfo()) d.video.push_back(videoLine(info));
    for (const Kolm::Ref<Pelto::IAudioStreamInfo>& info : media->audioStreamInfo()) d.audio.push_back(audioLine(info));
    // The provider's name is looked up from its code.
    d.providerName = engine.providerName(d.provider).toStdString();
    return d;
}

std::string MediaDescription::json() const {
    JsonText out;
    out.beginObject()
        .add("path", name)
        .add("provider", (long long)provider)
        .add("providerName", providerName)
        .add("formatCode", (long long)formatCode)
        .add("mediaType", mediaTypeName(type))
        .add("frameCount", frameCount)
        .beginArray("frames");
    // Movies and sounds write an empty frames array.
    for (const Frame& f : frames)
        out.beginObject()
            .add("width", (long long)f.width)
            .add("height", (long long)f.height)
            .add("pixelFormat", (long long)f.pixelFormat)
            .add("channels", (long long)f.channels)
            .endObject();
    out.endArray().beginArray("video");
    for (const Stream& v : video) addVideoJson(out, v);
    out.endArray().beginArray("audio");
    for (const Stream& a : audio) addAudioJson(out, a);
    // Both arrays and the object are closed here; the text is one line with no trailing newline.
    out.endArray().endObject();
    return out.text();
}

}  // namespace PeltoCli
