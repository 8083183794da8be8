#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/text/CowBuffer.h"
#include "foundation/threads/BusyLock.h"

namespace Kolm {

// An array of plain elements that keeps up to N elements inside the object
// and moves larger contents into shared copy-on-write storage. One element
// behind the contents is always kept free for a terminator, so byte buffers
// can be handed to interfaces that expect zero-terminated data.
//
// Only what the string conversions need is here yet; the field order is the
// one hosts see and must stay.
template <class T, int N>
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(int n) { resize(n); }
    Buffer(const T* src, int n) {
        if (!src) return;
        if (n < 0) for (n = 0; src[n] != T(0);) ++n;
        resize(n);
        if (n) std::memcpy(data(), src, sizeof(T) * n);
    }
    Buffer(const Buffer& other) { xTake(other); }
    Buffer& operator=(const Buffer& other) {
        if (this != &other) {
            xDrop();
            xTake(other);
        }
        return *this;
    }
    ~Buffer() { xDrop(); }

    int size() const { return m_size < 0 ? 0 : m_size; }
    int bytes() const { return size() * static_cast<int>(sizeof(T)); }
    bool isEmpty() const { return m_size <= 0; }
    // Elements usable from the start, the terminator slot excluded.
    int capacity() const { return static_cast<int>((m_shared ? m_shared->capacity : N) - m_start - 1); }
    bool isDynamic() const { return m_shared != nullptr; }
    bool isShared() const { return m_shared && m_shared->refs.load() > 1; }

    const T& operator[](int i) const { return xPtr()[i]; }
    const T* constData() const { return isEmpty() ? nullptr : xPtr(); }

    // Writable elements with a terminator behind them; private first.
    T* data() {
        xReserve(size());
        T* p = xPtr();
        p[size()] = T(0);
        return p;
    }

    void reserve(int n) { xReserve(std::max(n, size())); }

    // New elements are undefined.
    void resize(int n) {
        if (n < 0) n = 0;
        xReserve(n);
        m_size = n;
        xPtr()[n] = T(0);
    }

    void clear() {
        if (m_size > 0) m_size = 0;
    }

private:
    T* xPtr() const { return m_shared ? m_shared->data + m_start : const_cast<T*>(m_inline); }

    void xTake(const Buffer& other) {
        if (other.m_shared) {
            other.m_shared->retain();
            m_shared = other.m_shared;
            m_start = other.m_start;
            m_size = other.m_size;
        } else if (other.m_size > 0) {
            std::memcpy(m_inline, other.m_inline, sizeof(T) * other.m_size);
            m_size = other.m_size;
        }
    }

    void xDrop() {
        CowBuffer<T>::release(m_shared);
        m_shared = nullptr;
        m_start = 0;
        m_size = 0;
    }

    // Contents private and room for n elements plus the terminator.
    void xReserve(int n) {
        int keep = size();
        if (m_shared && m_shared->refs.fetch_add(1, std::memory_order_acq_rel) != 1) {
            CowBuffer<T>* old = m_shared;
            CowBuffer<T>* fresh = nullptr;
            {
                BusyLock lock(old->waiters, old->busy, BusyLock::bufferEvent());
                old->refs.fetch_sub(1, std::memory_order_acq_rel);
                if (keep + 1 > N) {
                    fresh = CowBuffer<T>::create(std::max(n, keep) + 1);
                    std::memcpy(fresh->data, old->data + m_start, sizeof(T) * keep);
                } else {
                    std::memcpy(m_inline, old->data + m_start, sizeof(T) * keep);
                }
            }
            CowBuffer<T>::release(old);
            m_shared = fresh;
            m_start = 0;
        } else if (m_shared) {
            m_shared->refs.fetch_sub(1, std::memory_order_acq_rel);
        }
        if (m_shared) {
            if (static_cast<uint64_t>(m_start) + n + 1 > m_shared->capacity) {
                if (m_start) std::memmove(m_shared->data, m_shared->data + m_start, sizeof(T) * keep);
                m_start = 0;
                if (static_cast<uint64_t>(n) + 1 > m_shared->capacity) m_shared->resize(n + 1, 1);
            }
        } else if (n + 1 > N) {
            CowBuffer<T>* fresh = CowBuffer<T>::create(n + 1);
            if (keep) std::memcpy(fresh->data, m_inline, sizeof(T) * keep);
            m_shared = fresh;
            m_start = 0;
        }
    }

    CowBuffer<T>* m_shared = nullptr;
    int32_t m_start = 0;
    int32_t m_size = 0;
    T m_inline[N];
};

}  // namespace Kolm
