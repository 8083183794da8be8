#include "engine/pipeline/PicturePool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace Pelto {

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

size_t pageSize() {
    static const size_t size = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? size_t(page) : size_t(4096);
    }();
    return size;
}

size_t roundUp(size_t value, size_t step) { return (value + step - 1) / step * step; }

// The buffer's opaque value carries its mapped length for munmap.
void unmapBuffer(void* opaque, uint8_t* data) { munmap(data, reinterpret_cast<uintptr_t>(opaque)); }

AVBufferRef* allocatePooled(void*, size_t size) { return PicturePool::allocate(size); }

}  // namespace

PicturePool::~PicturePool() { av_buffer_pool_uninit(&m_pool); }

AVBufferRef* PicturePool::get(size_t size) {
    // The pool's own get is thread-safe; the lock guards only against a
    // size change replacing the pool under another thread's get.
    std::lock_guard lock(m_mutex);
    if (!m_pool || size != m_size) {
        av_buffer_pool_uninit(&m_pool);
        m_size = 0;
        m_pool = av_buffer_pool_init2(size, nullptr, allocatePooled, nullptr);
        if (!m_pool) return nullptr;
        m_size = size;
    }
    return av_buffer_pool_get(m_pool);
}

AVBufferRef* PicturePool::allocate(size_t size) {
    if (size < kHugePage) return av_buffer_allocz(size);
    const size_t length = roundUp(size, pageSize());
    // Huge pages back only whole, aligned 2 MB stretches: map enough to
    // place the buffer on such a boundary and give back what lies around it.
    void* mapped = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return av_buffer_allocz(size);
    const uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t start = roundUp(base, kHugePage);
    if (start > base) munmap(mapped, start - base);
    const uintptr_t end = base + length + kHugePage;
    if (end > start + length) munmap(reinterpret_cast<void*>(start + length), end - (start + length));
    auto* data = reinterpret_cast<uint8_t*>(start);
    // Only advice: where huge pages are off or none is free, small pages
    // serve as before.
    madvise(data, length, MADV_HUGEPAGE);
    AVBufferRef* buffer = av_buffer_create(data, size, unmapBuffer, reinterpret_cast<void*>(uintptr_t(length)), 0);
    if (!buffer) munmap(data, length);
    return buffer;
}

}  // namespace Pelto
