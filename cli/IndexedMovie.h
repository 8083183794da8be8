#pragma once

#include <cstdint>
#include <string>

#include "engine/interface/IFrameIndex.h"
#include "engine/interface/IMediaFile.h"
#include "engine/interface/IPelto.h"
#include "foundation/base/Ref.h"

namespace PeltoCli {

// A movie opened frame-exact: the engine numbers its frames when it opens
// the file ("v_index=1"), so a frame is fetched by its number and a time
// maps to the one frame that holds it. The sound is not played.
class IndexedMovie {
public:
    // `options` are added to the open options (e.g. "v_yuv=1").
    IndexedMovie(const Kolm::Ref<Pelto::IPelto>& engine, const std::string& file, const std::string& options = "");
    // A movie the caller opened (with "v_index=1" among its options).
    IndexedMovie(const Kolm::Ref<Pelto::IMediaFile>& media, const Kolm::Ref<Pelto::IPelto>& engine,
                 const std::string& file);

    Pelto::IMovieFile& movie() { return *m_movie; }
    const Kolm::Ref<Pelto::IMovieFile>& handle() const { return m_movie; }
    const std::string& name() const { return m_name; }

    int64_t frameCount() const { return m_count; }
    double frameTime(int64_t n) { return m_index->indexedFrameTime(n); }
    // The frame that holds stream time t; an out-of-range error naming the
    // first frame's time or the end when none does.
    int64_t frameAt(double t);
    // An out-of-range error unless 0 <= n < frameCount().
    void checkFrame(int64_t n) const;
    // The video stream the movie plays (its first).
    Kolm::Ref<Pelto::IVideoStreamInfo> videoStream();

private:
    void xAdopt(const Kolm::Ref<Pelto::IMediaFile>& media, const Kolm::Ref<Pelto::IPelto>& engine);

    std::string m_name;
    Kolm::Ref<Pelto::IMovieFile> m_movie;
    Kolm::Ref<Pelto::IFrameIndex> m_index;
    int64_t m_count = 0;
};

// A stream time as a time code, "hh:mm:ss.mmm" (a '-' before it when
// negative).
std::string timeCode(double seconds);

}  // namespace PeltoCli
