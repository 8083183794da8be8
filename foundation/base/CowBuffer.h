#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/base/Export.h"

namespace Kolm {

// Raw storage and the sizing rule shared by every copy-on-write buffer.
class KOLM_API CowBase {
public:
    // realloc of count * elementSize bytes; throws errMemAllocFailed when the
    // allocator fails (the old block is then left untouched).
    static void* memRealloc(void* old, unsigned long count, unsigned long elementSize);
    static void memFree(void* block);
    // Throws errMemAllocFailed for contents past what a 32-bit size holds.
    // Out of line, so that headers of templates need not see the errors.
    [[noreturn]] static void throwTooLarge();

    // The capacity actually reserved for a request of n elements. Small
    // requests are rounded up to steps of 256 so that appending a few bytes
    // at a time does not reallocate each time; from 512 elements on, a buffer
    // that has to grow doubles (growShift 1), so appending n elements one by
    // one reallocates only O(log n) times, while a fresh buffer gets exactly
    // what was asked for (growShift 0).
    static uint64_t roundCapacity(uint64_t n, int growShift);
};

// Heap storage shared by several owners (strings, buffers, their views).
// The field order is part of the binary layout hosts see.
template <class T>
class CowBuffer : public CowBase {
public:
    std::atomic<int32_t> refs{1};   // owners; whoever drops it from 1 to 0 frees
    T* data = nullptr;              // null while the capacity is 0
    std::atomic<int32_t> waiters{0};  // busy lock: threads that want it
    std::atomic<int32_t> busy{0};     // busy lock: 0 when free
    uint64_t capacity = 0;          // in elements

    // A fresh buffer with room for n elements (after the capacity rule).
    static CowBuffer* create(uint64_t n) {
        CowBuffer* buffer = new CowBuffer;
        try {
            buffer->resize(n, 0);
        } catch (...) {
            delete buffer;
            throw;
        }
        return buffer;
    }

    // Changes the capacity to the rounded request, keeping the contents that
    // fit. A request of 0 frees the storage. On failure nothing changes.
    void resize(uint64_t n, int growShift) {
        uint64_t want = roundCapacity(n, growShift);
        if (want == capacity && data) return;
        if (want == 0) {
            memFree(data);
            data = nullptr;
            capacity = 0;
            return;
        }
        data = static_cast<T*>(memRealloc(data, want, sizeof(T)));
        capacity = want;
    }

    // Adds an owner.
    void retain() { refs.fetch_add(1, std::memory_order_relaxed); }

    // Drops an owner; the last one frees the storage and the buffer itself.
    static void release(CowBuffer* buffer) {
        if (buffer && buffer->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            memFree(buffer->data);
            delete buffer;
        }
    }

private:
    CowBuffer() = default;
    ~CowBuffer() = default;
};

}  // namespace Kolm
