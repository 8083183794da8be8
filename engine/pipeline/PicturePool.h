#pragma once

extern "C" {
#include <libavutil/buffer.h>
}

#include <cstddef>
#include <mutex>

#include "foundation/base/Export.h"

namespace Pelto {

// Buffers of one size for pictures, handed out again once every frame that
// used one has let it go.
//
// A 1080p picture is thousands of memory pages, and the first write to
// each one of them is a page fault, which costs more than converting the
// pixels on it. Reusing buffers pays that once per buffer instead of once
// per frame; backing the big ones by transparent huge pages, where the
// system allows it, makes even that a handful of faults per buffer and
// spares the page-table walks of a picture spread over 2000 small pages.
//
// `get` may be called from several threads at once (a frame-threaded
// decoder asks from each of its threads). Buffers still held by frames
// outlive the pool: each frees itself when its last holder lets go.
class PELTO_API PicturePool {
public:
    PicturePool() = default;
    ~PicturePool();
    PicturePool(const PicturePool&) = delete;
    PicturePool& operator=(const PicturePool&) = delete;

    // A buffer of exactly `size` bytes (its memory may reach further). A
    // size other than the last one starts a new set of buffers; the old
    // ones go away as their frames are released. Null when there is no
    // memory.
    AVBufferRef* get(size_t size);

    // One buffer of `size` bytes, not pooled: on huge pages from 2 MB on,
    // else from FFmpeg's allocator. It reads as zeros at first, as FFmpeg's
    // decoder buffers do: a damaged stream that leaves parts of a picture
    // unwritten shows no stale memory.
    static AVBufferRef* allocate(size_t size);

private:
    std::mutex m_mutex;
    AVBufferPool* m_pool = nullptr;
    size_t m_size = 0;
};

}  // namespace Pelto
