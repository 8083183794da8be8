#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/base/CowBuffer.h"
#include "foundation/base/BusyLock.h"

namespace Kolm {

// An array of plain elements that keeps up to N elements inside the object
// and moves larger contents into shared copy-on-write storage. Copies and
// pieces of shared contents share the storage until one of them writes.
// One element behind the contents is always kept free for a terminator, so
// byte buffers can be handed to interfaces that expect zero-terminated data.
//
// Sizes and positions are 32-bit: growth past what a 32-bit size holds
// throws errMemAllocFailed instead of wrapping. Positions are clamped by
// every operation except operator[], whose index is the caller's business.
// A single Buffer is not synchronized for concurrent writers; separate
// Buffers sharing storage may be used from different threads.
//
// The field order is the one hosts see and must stay.
// GCC 12 follows the inline-storage branch of the element pointer into code
// that only runs once the contents have moved to shared storage, and warns
// about indexes past N there (a known false positive of -Warray-bounds after
// inlining). Every index below is checked against the real capacity first.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

template <class T, int N>
class Buffer {
    static_assert(N > 0, "the inline area holds at least the terminator");

public:
    Buffer() = default;
    explicit Buffer(int n) { resize(n); }
    // n < 0: up to the first zero element.
    Buffer(const T* src, int n) {
        if (!src) return;
        if (n < 0)
            for (n = 0; src[n] != T(0);) ++n;
        xAssign(src, n);
    }
    Buffer(T value, int n) { resize(n, value); }
    // A view on existing storage: shares it from `start` for `size` elements.
    Buffer(const CowBuffer<T>* storage, int start, int size) {
        if (!storage || size <= 0) return;
        CowBuffer<T>* shared = const_cast<CowBuffer<T>*>(storage);
        start = std::max(start, 0);
        if (static_cast<uint64_t>(start) + static_cast<uint64_t>(size) + 1 > shared->capacity) return;
        shared->retain();
        m_shared = shared;
        m_start = start;
        m_size = size;
    }
    Buffer(const Buffer& other) { xTake(other); }
    Buffer& operator=(const Buffer& other) {
        if (this != &other) {
            // Take first, then drop: the other may be a view on our storage.
            CowBuffer<T>* old = m_shared;
            m_shared = nullptr;
            m_start = 0;
            m_size = 0;
            xTake(other);
            CowBuffer<T>::release(old);
        }
        return *this;
    }
    ~Buffer() { CowBuffer<T>::release(m_shared); }

    // --- size ---
    int size() const { return m_size < 0 ? 0 : m_size; }
    int bytes() const { return size() * static_cast<int>(sizeof(T)); }
    bool isEmpty() const { return m_size <= 0; }
    bool operator!() const { return isEmpty(); }
    bool operator~() const { return !isEmpty(); }
    // Elements usable from the start, the terminator slot excluded.
    int capacity() const {
        return static_cast<int>(std::min<uint64_t>((m_shared ? m_shared->capacity : N) - m_start - 1, INT32_MAX));
    }
    void reserve(int n) { xPrepare(std::max(n, size())); }
    // New elements are undefined.
    void resize(int n) {
        if (n < 0) n = 0;
        xPrepare(n);
        m_size = n;
        xPtr()[n] = T(0);
    }
    void resize(int n, T fill) {
        int old = size();
        resize(n);
        if (n > old) std::fill(xPtr() + old, xPtr() + n, fill);
    }
    // Private contents at offset 0, with room for n elements when n > 0.
    void compact(int n) {
        if (m_size < 0) m_size = 0;
        xMakePrivate(false);
        if (m_shared && m_start) {
            std::memmove(m_shared->data, m_shared->data + m_start, sizeof(T) * m_size);
            m_start = 0;
        }
        if (n > 0 && capacity() < n) {
            if (m_shared) {
                m_shared->resize(static_cast<uint64_t>(n) + 1, 0);
            } else {
                CowBuffer<T>* fresh = CowBuffer<T>::create(static_cast<uint64_t>(n) + 1);
                std::memcpy(fresh->data, m_inline, sizeof(T) * m_size);
                m_shared = fresh;
            }
        }
        xPtr()[m_size] = T(0);
    }
    void clear() {
        if (m_size > 0) m_size = 0;
    }
    // The size becomes the number of elements before the first zero one.
    void fitToData() { m_size = strlen(); }
    int strlen() const {
        const T* p = xPtr();
        int n = size();
        for (int i = 0; i < n; ++i)
            if (p[i] == T(0)) return i;
        return n;
    }

    // --- access ---
    const T& operator[](int i) const { return xPtr()[i]; }
    // Writable elements with a terminator behind them; private first.
    T* data() {
        xPrepare(size());
        T* p = xPtr();
        p[size()] = T(0);
        return p;
    }
    char* charPtr() { return reinterpret_cast<char*>(data()); }
    const T* constData() const { return isEmpty() ? nullptr : xPtr(); }
    const char* constCharPtr() const { return reinterpret_cast<const char*>(constData()); }

    // --- storage ---
    // Forces the contents into private shared storage.
    void castToDynamic() { xBufallo(size() + 1, true); }
    bool isShared() const { return m_shared && m_shared->refs.load(std::memory_order_acquire) > 1; }
    bool isDynamic() const { return m_shared != nullptr; }
    void fill(T value) {
        T* p = data();
        std::fill(p, p + size(), value);
    }

    // --- pieces ---
    // Shared contents give a view (no copy) unless `copy` asks for private
    // elements; inline contents are always copied.
    Buffer part(int pos, int n, bool copy = false) const {
        Buffer result;
        int have = size();
        if (pos >= have) return result;
        if (pos < 0) pos = 0;
        if (n < 0 || n > have - pos) n = have - pos;
        if (n == 0) return result;
        if (m_shared && !copy) return Buffer(m_shared, m_start + pos, n);
        result.xAssign(xPtr() + pos, n);
        return result;
    }
    Buffer left(int n) const { return part(0, n); }
    Buffer right(int n) const { return n <= 0 ? Buffer() : part(std::max(size() - n, 0), n); }
    Buffer mid(int pos, int n) const { return part(pos, n); }

    // --- editing ---
    // The gap primitive. `at` is clamped to the contents and a shrink to the
    // elements before `at`; both are written back as used. A positive delta
    // opens a gap of delta elements at `at` (zeroed when zeroGap is set); a
    // negative one closes the |delta| elements before `at`.
    void move(int& delta, int& at, bool zeroGap = false) {
        int have = size();
        at = std::clamp(at, 0, have);
        if (delta < -at) delta = -at;
        if (delta == 0) return;
        int64_t grown = static_cast<int64_t>(have) + delta;
        if (grown > MaxSize) CowBase::throwTooLarge();
        xPrepare(static_cast<int>(std::max<int64_t>(grown, have)));
        T* p = xPtr();
        std::memmove(p + at + delta, p + at, sizeof(T) * (have - at));
        if (delta > 0 && zeroGap) std::fill(p + at, p + at + delta, T(0));
        m_size = static_cast<int>(grown);
        p[m_size] = T(0);
    }
    void insert(int pos, T value) { insert(pos, &value, 1); }
    void insert(int pos, const T* src, int n) {
        if (!src || n <= 0) return;
        // The source may lie inside our own storage, which the gap moves or
        // reallocates: take a copy of it first.
        const T* own = xPtr();
        if (src + n > own && src < own + std::max(capacity(), 0) + 1) {
            Buffer copy;
            copy.xAssign(src, n);
            insert(pos, copy.xPtr(), n);
            return;
        }
        int delta = n;
        move(delta, pos);
        std::memcpy(xPtr() + pos, src, sizeof(T) * n);
    }
    void insert(int pos, const Buffer& other) {
        if (&other == this) {
            Buffer copy(other);
            insert(pos, copy);
            return;
        }
        insert(pos, other.constData(), other.size());
    }
    // Removes up to n elements from pos; positions outside the contents
    // remove nothing.
    void erase(int pos, int n) {
        int have = size();
        if (pos < 0) {
            n += pos;
            pos = 0;
        }
        if (n <= 0 || pos >= have) return;
        n = std::min(n, have - pos);
        int delta = -n;
        int at = pos + n;
        move(delta, at);
    }
    void push_back(T value) { insert(size(), &value, 1); }
    void push_back(const T* src, int n) { insert(size(), src, n); }
    void push_back(const Buffer& other) { insert(size(), other); }
    void push_front(T value) { insert(0, &value, 1); }
    void push_front(const T* src, int n) { insert(0, src, n); }
    void push_front(Buffer& other) { insert(0, other); }

    // --- search and compare ---
    // A negative `from` counts from the end.
    int indexOf(T value, int from = 0) const {
        int have = size();
        if (from < 0) from = std::max(from + have, 0);
        const T* p = xPtr();
        for (int i = from; i < have; ++i)
            if (p[i] == value) return i;
        return -1;
    }
    int indexOf(const T* seq, int n, int from = 0) const {
        if (!seq || n < 0) return -1;
        int have = size();
        if (from < 0) from = std::max(from + have, 0);
        if (n == 0) return from < have ? from : -1;
        const T* p = xPtr();
        for (int i = from; i + n <= have; ++i)
            if (p[i] == seq[0] && std::equal(seq, seq + n, p + i)) return i;
        return -1;
    }
    // n >= 0: the first n elements (a shorter side compares over its own
    // length, then by size); n < 0: the whole contents, ties broken by size.
    // An empty side is less than a non-empty one.
    int compare(const Buffer& other, int n = -1) const {
        int mine = size(), theirs = other.size();
        if (n == 0 || (mine == 0 && theirs == 0)) return 0;
        if (mine == 0) return -1;
        if (theirs == 0) return 1;
        if (mine == theirs && xPtr() == other.xPtr()) return 0;
        if (n > 0) {
            mine = std::min(mine, n);
            theirs = std::min(theirs, n);
        }
        int c = xCompare(xPtr(), other.xPtr(), std::min(mine, theirs));
        if (c != 0) return c;
        return mine < theirs ? -1 : (mine > theirs ? 1 : 0);
    }
    bool operator==(const Buffer& other) const { return compare(other) == 0; }
    bool operator!=(const Buffer& other) const { return compare(other) != 0; }
    bool operator<(const Buffer& other) const { return compare(other) < 0; }
    bool operator>(const Buffer& other) const { return compare(other) > 0; }
    bool operator<=(const Buffer& other) const { return compare(other) <= 0; }
    bool operator>=(const Buffer& other) const { return compare(other) >= 0; }

private:
    // The largest size: the terminator must still fit behind it.
    static constexpr int64_t MaxSize = INT32_MAX - 1;

    T* xPtr() const { return m_shared ? m_shared->data + m_start : const_cast<T*>(m_inline); }

    // Bytes compare unsigned, like memcmp; wider elements by value, so that
    // UTF-16 units order by code unit whatever the byte order.
    static int xCompare(const T* a, const T* b, int n) {
        if constexpr (sizeof(T) == 1) {
            int c = std::memcmp(a, b, static_cast<size_t>(n));
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        } else {
            for (int i = 0; i < n; ++i)
                if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
            return 0;
        }
    }

    // Replaces the contents with n elements from src (not our own storage).
    void xAssign(const T* src, int n) {
        resize(n);
        if (n) std::memcpy(xPtr(), src, sizeof(T) * n);
    }

    void xTake(const Buffer& other) {
        if (other.m_shared) {
            other.m_shared->retain();
            m_shared = other.m_shared;
            m_start = other.m_start;
            m_size = other.m_size;
        } else if (other.m_size > 0) {
            std::memcpy(m_inline, other.m_inline, sizeof(T) * (other.m_size + 1));
            m_size = other.m_size;
        }
    }

    // Before a write the contents must be ours alone. The temporary extra
    // reference tells whether anybody else holds the storage; if so the
    // contents are copied under the storage's busy lock (into the inline area
    // when they fit and heapOnly is not set) and our reference dropped
    // afterwards, outside the lock, because that may free the storage.
    void xMakePrivate(bool heapOnly) {
        CowBuffer<T>* old = m_shared;
        if (!old) return;
        // Only an owner can add owners, so a count of 1 seen by the only
        // owner stays 1.
        if (old->refs.load(std::memory_order_acquire) == 1) return;
        if (old->refs.fetch_add(1, std::memory_order_acq_rel) == 1) {
            old->refs.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
        int n = size();
        CowBuffer<T>* fresh = nullptr;
        {
            BusyLock lock(old->waiters, old->busy);
            if (old->refs.fetch_sub(1, std::memory_order_acq_rel) == 2) return;  // the others left meanwhile
            const T* src = old->data + m_start;
            if (!heapOnly && n + 1 <= N) {
                std::memcpy(m_inline, src, sizeof(T) * n);
                m_inline[n] = T(0);
            } else {
                fresh = CowBuffer<T>::create(static_cast<uint64_t>(n) + 1);
                std::memcpy(fresh->data, src, sizeof(T) * n);
                fresh->data[n] = T(0);
            }
        }
        m_shared = fresh;
        m_start = 0;
        CowBuffer<T>::release(old);
    }

    // Storage for n elements, terminator included. Above N (or forced) the
    // contents go to private shared storage at offset 0, grown by doubling
    // when held storage is too small; otherwise held storage is given up for
    // the inline area.
    void xBufallo(uint64_t n, bool force) {
        int have = size();
        if (n > static_cast<uint64_t>(N) || force) {
            if (m_shared) {
                xMakePrivate(true);
                uint64_t need = static_cast<uint64_t>(m_start) + n;
                if (need > m_shared->capacity) m_shared->resize(need, 1);
                if (m_start) {
                    std::memmove(m_shared->data, m_shared->data + m_start, sizeof(T) * have);
                    m_start = 0;
                }
            } else {
                CowBuffer<T>* fresh = CowBuffer<T>::create(n);
                std::memcpy(fresh->data, m_inline, sizeof(T) * std::min<uint64_t>(have, n - 1));
                m_shared = fresh;
                m_start = 0;
            }
        } else if (m_shared) {
            xMakePrivate(false);
            if (m_shared) {
                std::memcpy(m_inline, m_shared->data + m_start, sizeof(T) * have);
                CowBuffer<T>::release(m_shared);
                m_shared = nullptr;
                m_start = 0;
            }
        }
    }

    // Private contents with room for n elements plus the terminator.
    void xPrepare(int n) {
        if (n < 0) n = 0;
        if (n > MaxSize) CowBase::throwTooLarge();
        uint64_t want = static_cast<uint64_t>(n) + 1;
        xMakePrivate(false);
        uint64_t room = m_shared ? m_shared->capacity - m_start : static_cast<uint64_t>(N);
        if (want > room) xBufallo(want, false);
    }

    CowBuffer<T>* m_shared = nullptr;
    int32_t m_start = 0;
    int32_t m_size = 0;
    T m_inline[N];
};

#pragma GCC diagnostic pop

}  // namespace Kolm
