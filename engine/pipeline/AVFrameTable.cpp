#include "engine/pipeline/AVFrameTable.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "engine/pipeline/AVMediaContext.h"
#include "engine/pipeline/AVPacketHolder.h"
#include "foundation/base/Error.h"

namespace Pelto {

namespace {

constexpr int64_t noTime = AV_NOPTS_VALUE;

// What the scan keeps of one packet of the stream, in decoding order.
struct PacketFacts {
    int64_t pts = noTime;
    int64_t dts = noTime;
    int64_t duration = 0;
    bool discard = false;  // the container asks for the picture to be hidden (edit lists)
    bool key = false;
};

// One picture as the decoder hands it out: the stamps a decoded frame
// carries (its own packet's pts, the dts of the packet that was being
// decoded when it came out) and its packet's duration.
struct Output {
    int64_t pts = noTime;
    int64_t dts = noTime;
    int64_t duration = 0;
    bool discard = false;
    bool key = false;  // its packet was a key frame: decoding can start there
    int segment = 0;   // see below: pieces joined with stamps that step back
};

// libavcodec's best-effort time stamp: the frame's pts unless the pts have
// gone backwards more often than the dts, then the dts. The counters live
// for the whole decode, so the rule is replayed over the frames in output
// order.
class BestEffort {
public:
    int64_t guess(int64_t pts, int64_t dts) {
        if (dts != noTime) {
            m_faultyDts += dts <= m_lastDts;
            m_lastDts = dts;
        } else if (pts != noTime) {
            m_lastDts = pts;
        }
        if (pts != noTime) {
            m_faultyPts += pts <= m_lastPts;
            m_lastPts = pts;
        } else if (dts != noTime) {
            m_lastPts = dts;
        }
        if ((m_faultyPts <= m_faultyDts || dts == noTime) && pts != noTime) return pts;
        return dts;
    }

private:
    int64_t m_faultyPts = 0;
    int64_t m_faultyDts = 0;
    int64_t m_lastPts = std::numeric_limits<int64_t>::min();
    int64_t m_lastDts = std::numeric_limits<int64_t>::min();
};

// Start codes 00 00 01 xx in a buffer: calls `onCode(code, payload, size)`
// for each, with the bytes up to the end of the buffer, until it returns
// false. memchr finds the 01 bytes far faster than a loop over every byte.
template <class F>
void forEachStartCode(const uint8_t* data, size_t size, F&& onCode) {
    if (!data || size < 4) return;
    size_t i = 2;
    while (i + 1 < size) {
        const void* one = std::memchr(data + i, 1, size - 1 - i);
        if (!one) return;
        i = size_t(static_cast<const uint8_t*>(one) - data);
        if (data[i - 1] == 0 && data[i - 2] == 0) {
            const size_t payload = i + 2;
            if (!onCode(data[i + 1], data + payload, size - std::min(size, payload))) return;
            i += 3;
        } else {
            ++i;
        }
    }
}

// A big-endian bit reader that reads zeros past the end.
class Bits {
public:
    Bits(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    unsigned read(int count) {
        unsigned value = 0;
        for (int i = 0; i < count; ++i) {
            const size_t byte = m_pos >> 3;
            const unsigned bit = byte < m_size ? (m_data[byte] >> (7 - (m_pos & 7))) & 1u : 0u;
            value = (value << 1) | bit;
            ++m_pos;
        }
        return value;
    }
    bool exhausted() const { return (m_pos >> 3) >= m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

enum PictureType { NoPicture = 0, PictureI = 1, PictureP = 2, PictureB = 3, PictureS = 4 };

// The decoders of MPEG-1/2 and MPEG-4 part 2 give frames out with one
// reference picture of delay and leave the pts of a packet that had none
// empty: the frame then gets the dts of the packet that pushed it out. The
// container's stamps alone do not tell which pictures come out, in what
// order, and with which of those stamps, so the headers are read and the
// decoder's output rule is replayed.
class ReorderModel {
public:
    // `standInReference`: a P-picture without any reference gets a blank
    // stand-in as its past picture (MPEG-4), instead of being skipped until
    // the first I-picture (MPEG-1/2).
    ReorderModel(bool lowDelay, bool standInReference) : m_lowDelay(lowDelay), m_standIn(standInReference) {}

    const std::vector<Output>& outputs() const { return m_outputs; }

    void setLowDelay(bool lowDelay) { m_lowDelay = lowDelay; }

    // One decodable picture from `packet`.
    void picture(PictureType type, const PacketFacts& packet, bool closedGop) {
        // An I-picture is where decoding can start; the packet's key flag
        // may belong to another picture packed into the same packet.
        const Output own{packet.pts, packet.dts, packet.duration, packet.discard, type == PictureI};
        if (type == PictureB) {
            // Without a past reference the B-pictures of an open group
            // point at pictures the decoder never saw: it skips them.
            if (m_references < 2 && !closedGop) return;
            m_outputs.push_back(own);
            return;
        }
        if (type == PictureI) m_sync = true;
        if (type != PictureI && m_references == 0) {
            if (!m_standIn && !m_sync) return;
            if (m_standIn) {
                // The blank stand-in takes this packet's stamps and, as the
                // past reference, is what comes out now.
                ++m_references;
                if (!m_lowDelay) m_outputs.push_back(own);
            }
        }
        ++m_references;
        if (m_lowDelay) {
            m_outputs.push_back(own);
            return;
        }
        if (m_held) {
            Output out = *m_held;
            out.dts = packet.dts;
            m_outputs.push_back(out);
        }
        m_held = own;
    }

    // The end of the stream drains the held reference, with no dts.
    void finish() {
        if (m_held) {
            Output out = *m_held;
            out.dts = noTime;
            m_outputs.push_back(out);
            m_held.reset();
        }
    }

private:
    bool m_lowDelay;
    bool m_standIn;
    bool m_sync = false;
    int64_t m_references = 0;
    std::optional<Output> m_held;
    std::vector<Output> m_outputs;
};

// MPEG-1/2 video: sequence header (B3), sequence extension (B5, id 1)
// with the low-delay bit, group header (B8) with the closed-group bit,
// picture header (00) with the coding type. A frame made of two field
// pictures arrives in one packet; only its first picture header counts.
class MpegVideoScan {
public:
    MpegVideoScan() : m_model(false, false) {}

    void headers(const uint8_t* data, size_t size) { xParse(data, size, nullptr); }

    void packet(const uint8_t* data, size_t size, const PacketFacts& facts) { xParse(data, size, &facts); }

    std::vector<Output> finish() {
        m_model.finish();
        return m_model.outputs();
    }

private:
    void xParse(const uint8_t* data, size_t size, const PacketFacts* facts) {
        bool pictureSeen = false;
        forEachStartCode(data, size, [&](uint8_t code, const uint8_t* p, size_t n) {
            // Slices follow the headers: nothing after the first one matters.
            if (code >= 0x01 && code <= 0xAF) return false;
            if (code == 0xB3) {
                m_sequence = true;
            } else if (code == 0xB5 && n >= 6 && (p[0] >> 4) == 1) {
                m_model.setLowDelay((p[5] & 0x80) != 0);
            } else if (code == 0xB8 && n >= 4) {
                m_closedGop = (p[3] & 0x40) != 0;
            } else if (code == 0x00 && n >= 2 && facts && !pictureSeen) {
                pictureSeen = true;
                const int type = (p[1] >> 3) & 7;
                if (m_sequence && type >= 1 && type <= 3) m_model.picture(PictureType(type), *facts, m_closedGop);
            }
            return true;
        });
    }

    ReorderModel m_model;
    bool m_sequence = false;
    bool m_closedGop = false;
};

// MPEG-4 part 2: the object layer (20..2F) says whether the stream has
// B-pictures (low delay) and how many bits a VOP's time increment takes,
// which is needed to find the "not coded" bit of a VOP (B6). Xvid and DivX
// in AVI pack a reference VOP and the B-VOP after it into one packet and
// hold the place with a not-coded VOP later: the decoder shows each B-VOP
// one packet late, with that later packet's stamps.
class Mpeg4Scan {
public:
    explicit Mpeg4Scan(bool delayed) : m_model(!delayed, true) {}

    void headers(const uint8_t* data, size_t size) { xParse(data, size, nullptr); }

    void packet(const uint8_t* data, size_t size, const PacketFacts& facts) { xParse(data, size, &facts); }

    std::vector<Output> finish() {
        m_model.finish();
        return m_model.outputs();
    }

private:
    struct Vop {
        PictureType type;
        bool coded;
    };

    void xParse(const uint8_t* data, size_t size, const PacketFacts* facts) {
        std::vector<Vop> vops;
        forEachStartCode(data, size, [&](uint8_t code, const uint8_t* p, size_t n) {
            if (code >= 0x20 && code <= 0x2F) {
                xObjectLayer(p, n);
            } else if (code == 0xB6 && n >= 1) {
                vops.push_back(xVop(p, n));
            }
            // Only the first two VOPs of a packet are ever decoded.
            return vops.size() < 2;
        });
        if (!facts) return;
        // The decoder works on one VOP per packet. A VOP waiting from an
        // earlier packet goes first, with this packet's stamps, and the
        // packet's own first VOP waits in its place; otherwise the
        // packet's first VOP is decoded and a second I- or B-VOP behind
        // it waits.
        size_t next = 0;
        std::optional<Vop> unit;
        if (m_waiting) {
            unit = m_waiting;
            m_waiting.reset();
        } else if (!vops.empty()) {
            unit = vops[0];
            next = 1;
        }
        if (unit && unit->coded) m_model.picture(unit->type, *facts, false);
        if (next < vops.size() && vops[next].coded && (vops[next].type == PictureI || vops[next].type == PictureB))
            m_waiting = vops[next];
    }

    void xObjectLayer(const uint8_t* p, size_t n) {
        Bits bits(p, n);
        bits.read(1);                                    // random_accessible_vol
        const unsigned objectType = bits.read(8);        // video_object_type_indication
        unsigned verid = 1;
        if (bits.read(1)) {                              // is_object_layer_identifier
            verid = bits.read(4);
            bits.read(3);
        }
        if (bits.read(4) == 15) bits.read(16);           // aspect ratio, extended PAR
        if (bits.read(1)) {                              // vol_control_parameters
            bits.read(2);
            m_model.setLowDelay(bits.read(1) != 0);
            m_lowDelayKnown = true;
            if (bits.read(1)) {                          // vbv_parameters
                bits.read(15); bits.read(1); bits.read(15); bits.read(1);
                bits.read(15); bits.read(1); bits.read(3); bits.read(11);
                bits.read(1); bits.read(15); bits.read(1);
            }
        } else if (!m_lowDelayKnown) {
            // Simple and advanced simple profiles announce no delay.
            const bool simple = objectType == 1 || objectType == 17;
            m_model.setLowDelay(simple && !m_delayedSeen);
        }
        const unsigned shape = bits.read(2);
        if (shape == 3 && verid != 1) bits.read(4);
        bits.read(1);                                    // marker
        const unsigned resolution = bits.read(16);
        m_incrementBits = 1;
        while (m_incrementBits < 16 && (1u << m_incrementBits) < resolution) ++m_incrementBits;
        if (bits.exhausted()) m_incrementBits = 0;
    }

    Vop xVop(const uint8_t* p, size_t n) {
        Bits bits(p, n);
        const unsigned type = bits.read(2);
        Vop vop{type == 0 ? PictureI : type == 1 ? PictureP : type == 2 ? PictureB : PictureS, true};
        if (vop.type == PictureB && !m_lowDelayKnown && !m_delayedSeen) {
            // The decoder drops its low-delay guess at the first B-VOP.
            m_delayedSeen = true;
            m_model.setLowDelay(false);
        }
        if (m_incrementBits == 0) return vop;
        int guard = 0;
        while (bits.read(1) && ++guard < 64) {}          // modulo_time_base
        bits.read(1);                                    // marker
        bits.read(int(m_incrementBits));
        bits.read(1);                                    // marker
        vop.coded = bits.read(1) != 0;
        return vop;
    }

    ReorderModel m_model;
    unsigned m_incrementBits = 0;
    bool m_lowDelayKnown = false;
    bool m_delayedSeen = false;
    std::optional<Vop> m_waiting;
};

// The stream's typical frame step in its own time base, from the stamps.
double medianStep(const std::vector<int64_t>& sorted) {
    std::vector<int64_t> steps;
    for (size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i] > sorted[i - 1]) steps.push_back(sorted[i] - sorted[i - 1]);
    if (steps.empty()) return 0.0;
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return double(steps[steps.size() / 2]);
}

}  // namespace

AVFrameTable::AVFrameTable(const Kolm::Path& path, int streamIndex) { xScan(path, streamIndex, false); }

AVFrameTable::AVFrameTable(const Kolm::Path& path, Pick) { xScan(path, -1, true); }

void AVFrameTable::xScan(const Kolm::Path& path, int streamIndex, bool defaultVideo) {
    const auto started = std::chrono::steady_clock::now();

    // The reader's own opening rules (local files only, the same stream
    // analysis) give the same stream numbers and the same packet stamps the
    // playing reader will see.
    AVMediaContextReader context(path);
    AVFormatContext* format = context.formatContext();
    if (defaultVideo) {
        const AVCodec* decoder = nullptr;
        streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    }
    m_streamIndex = streamIndex;
    if (streamIndex < 0 || streamIndex >= int(format->nb_streams) ||
        format->streams[streamIndex]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
        throw Kolm::Error(Kolm::Error::NotSupported,
                          Kolm::String("AVFrameTable: no video stream %1 in ").a(streamIndex) + path);
    AVStream* stream = format->streams[streamIndex];
    for (unsigned i = 0; i < format->nb_streams; ++i)
        format->streams[i]->discard = int(i) == streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;

    const AVCodecParameters* parameters = stream->codecpar;
    const AVCodecID codec = parameters->codec_id;
    const bool mpegVideo = codec == AV_CODEC_ID_MPEG1VIDEO || codec == AV_CODEC_ID_MPEG2VIDEO;
    const bool mpeg4 = codec == AV_CODEC_ID_MPEG4;
    MpegVideoScan mpegScan;
    Mpeg4Scan mpeg4Scan(parameters->video_delay > 0);
    if (mpegVideo) mpegScan.headers(parameters->extradata, size_t(std::max(0, parameters->extradata_size)));
    if (mpeg4) mpeg4Scan.headers(parameters->extradata, size_t(std::max(0, parameters->extradata_size)));

    std::vector<PacketFacts> packets;
    AVPacketHolder packet;
    for (;;) {
        int read = av_read_frame(format, packet.get());
        // A packet cut short by a damaged size field ends in a false "end
        // of file" with more packets after it (as the reader sees it).
        for (int again = 0; read == AVERROR_EOF && again < 2; ++again) read = av_read_frame(format, packet.get());
        // The end, a cut-off file and a damaged one all end the scan: the
        // table holds what could be read.
        if (read < 0) break;
        if (packet->stream_index == streamIndex) {
            PacketFacts facts;
            facts.pts = packet->pts;
            facts.dts = packet->dts;
            facts.duration = packet->duration;
            facts.discard = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
            facts.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            if (mpegVideo) mpegScan.packet(packet->data, size_t(packet->size), facts);
            else if (mpeg4) mpeg4Scan.packet(packet->data, size_t(packet->size), facts);
            else packets.push_back(facts);
        }
        packet.unref();
    }

    std::vector<Output> outputs;
    if (mpegVideo) {
        outputs = mpegScan.finish();
    } else if (mpeg4) {
        outputs = mpeg4Scan.finish();
    } else {
        // Every other codec: one picture per packet. Where every packet has
        // its pts the decoder shows exactly those, sorted; without them the
        // replayed best-effort rule takes the dts.
        // (Replayed in decoding order, where the pts of a stream with
        // B-pictures go back and forth, the rule would wrongly prefer the
        // dts: the decoder sees those pts in presentation order.)
        // A stream that starts inside a group (a cut transport stream)
        // gives nothing before its first key frame: the decoder has no
        // parameter sets or references yet and drops those packets.
        const auto firstKey = std::find_if(packets.begin(), packets.end(), [](const PacketFacts& p) { return p.key; });
        if (firstKey != packets.end()) packets.erase(packets.begin(), firstKey);
        const bool allStamped = std::all_of(packets.begin(), packets.end(),
                                            [](const PacketFacts& p) { return p.pts != noTime; });
        // Pieces of recordings joined as they are (cat of two streams) may
        // start the next piece at stamps before the end of the last one.
        // The decoder shows the pieces one after the other; sorting all
        // stamps together would interleave their pictures. A key frame
        // stamped before a picture already seen starts such a piece (within
        // one stream a key frame's pictures all come later than the ones
        // before it).
        int segment = 0;
        int64_t latest = std::numeric_limits<int64_t>::min();
        for (const PacketFacts& p : packets) {
            if (p.key && p.pts != noTime && p.pts < latest) ++segment;
            if (p.pts != noTime) latest = std::max(latest, p.pts);
            outputs.push_back(Output{p.pts, allStamped ? noTime : p.dts, p.duration, p.discard, p.key, segment});
        }
        if (allStamped)
            std::stable_sort(outputs.begin(), outputs.end(), [](const Output& a, const Output& b) {
                return a.segment != b.segment ? a.segment < b.segment : a.pts < b.pts;
            });
    }

    struct Frame {
        int64_t time;
        int64_t duration;
        bool key;
        int segment;
    };
    std::vector<Frame> frames;
    frames.reserve(outputs.size());
    // A stream whose packets carry no stamps at all (a bare H.264 or HEVC
    // stream) has its frames numbered by the rate from its start, as the
    // decoder numbers them (and ffmpeg). Which packets hold key frames says
    // nothing about where those frames are shown (reordering), so none are
    // listed: the reader then goes back to the start for a jump.
    const bool unstamped = std::none_of(outputs.begin(), outputs.end(),
                                        [](const Output& out) { return out.pts != noTime || out.dts != noTime; });
    const AVRational nominal = stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0 ? stream->avg_frame_rate
                                                                                                   : stream->r_frame_rate;
    if (unstamped && nominal.num > 0 && nominal.den > 0) {
        const int64_t start = stream->start_time != noTime ? stream->start_time : 0;
        for (const Output& out : outputs) {
            if (out.discard) continue;
            const int64_t n = int64_t(frames.size());
            frames.push_back(Frame{start + av_rescale_q(n, av_inv_q(nominal), stream->time_base), out.duration, false});
        }
        outputs.clear();
    }
    BestEffort bestEffort;
    int segment = 0;
    int64_t latest = std::numeric_limits<int64_t>::min();
    for (const Output& out : outputs) {
        int64_t time = bestEffort.guess(out.pts, out.dts);
        if (out.discard) continue;
        if (time == noTime) {
            // The last frame drained out of a decoder with no stamp of its
            // own follows the frame before it.
            if (frames.empty()) continue;
            time = frames.back().time + std::max<int64_t>(frames.back().duration, 0);
        }
        // The pieces found above, and for the codecs whose output order is
        // replayed from their headers the same rule on that order.
        if (out.key && time < latest) segment = std::max(segment + 1, out.segment);
        segment = std::max(segment, out.segment);
        latest = std::max(latest, time);
        frames.push_back(Frame{time, out.duration, out.key, segment});
    }
    std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) {
        return a.segment != b.segment ? a.segment < b.segment : a.time < b.time;
    });
    // Two pictures on one time stamp land on the same place of a
    // time-keyed cache: the player shows one of them.
    frames.erase(std::unique(frames.begin(), frames.end(),
                             [](const Frame& a, const Frame& b) { return a.time == b.time && a.segment == b.segment; }),
                 frames.end());

    std::vector<int64_t> stamps;
    stamps.reserve(frames.size());
    for (const Frame& f : frames) stamps.push_back(f.time);
    double step = medianStep(stamps) * av_q2d(stream->time_base);
    if (!(step > 0.0)) {
        const AVRational rate = av_guess_frame_rate(format, stream, nullptr);
        step = rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : 0.0;
    }

    const double timeBase = av_q2d(stream->time_base);
    m_times.reserve(frames.size());
    m_durations.reserve(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        m_times.push_back(double(frames[i].time) * timeBase);
        // To the next frame; the last one, and the last one of a piece whose
        // successor steps back: its packet's duration, else the typical step.
        if (i + 1 < frames.size() && frames[i + 1].time > frames[i].time)
            m_durations.push_back(double(frames[i + 1].time - frames[i].time) * timeBase);
        else
            m_durations.push_back(frames[i].duration > 0 ? double(frames[i].duration) * timeBase : step);
        if (frames[i].key) {
            m_keyTimes.push_back(m_times.back());
            m_keyIndices.push_back(int64_t(i));
        }
    }
    m_ascending = std::is_sorted(m_times.begin(), m_times.end());
    std::sort(m_keyTimes.begin(), m_keyTimes.end());

    m_scanSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

int64_t AVFrameTable::frameCount() const { return int64_t(m_times.size()); }

double AVFrameTable::frameTime(int64_t n) const {
    if (n < 0 || n >= frameCount()) return std::numeric_limits<double>::quiet_NaN();
    return m_times[size_t(n)];
}

double AVFrameTable::frameDuration(int64_t n) const {
    if (n < 0 || n >= frameCount()) return std::numeric_limits<double>::quiet_NaN();
    return m_durations[size_t(n)];
}

double AVFrameTable::targetTime(int64_t n) const { return frameTime(n) + frameDuration(n) / 2.0; }

int64_t AVFrameTable::frameAt(double t) const {
    if (std::isnan(t) || m_times.empty()) return -1;
    // Stamps converted to seconds can land a hair off the time a caller
    // computed from the same stamp; a nanosecond is far below any frame.
    constexpr double slack = 1e-9;
    if (!m_ascending) {
        // Spliced pieces overlap in time: the first frame holding t.
        for (size_t n = 0; n < m_times.size(); ++n)
            if (t + slack >= m_times[n] && t < m_times[n] + m_durations[n] - slack) return int64_t(n);
        return -1;
    }
    const auto after = std::upper_bound(m_times.begin(), m_times.end(), t + slack);
    if (after == m_times.begin()) return -1;
    const int64_t n = int64_t(after - m_times.begin()) - 1;
    if (t >= m_times[size_t(n)] + m_durations[size_t(n)] - slack) return -1;
    return n;
}

const std::vector<double>& AVFrameTable::keyFrameTimes() const { return m_keyTimes; }

int64_t AVFrameTable::keyFrameBefore(int64_t n) const {
    const auto after = std::upper_bound(m_keyIndices.begin(), m_keyIndices.end(), n);
    return after == m_keyIndices.begin() ? -1 : *(after - 1);
}

double AVFrameTable::scanSeconds() const { return m_scanSeconds; }

}  // namespace Pelto
