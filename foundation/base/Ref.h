#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "foundation/base/Export.h"

namespace Kolm {

// Shared ownership of an object with a virtual destructor: the object pointer
// plus a separately allocated use count. Copies share both; the last release
// deletes the object. The count lives apart from the object so that one
// object can be handed out through several interface views (Ref<IMovieFile>,
// Ref<IImageFile>, ...) that all share one count.
//
// The count is atomic and is the only shared state: copies, casts and
// releases change it without any lock, so handles pass between threads at
// the cost of one atomic operation. The fields of the releasing handle are
// cleared before the object is deleted, so a destructor may itself create and
// release Refs.
template <class T>
class Ref {
public:
    using Count = std::atomic<int32_t>;

    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}  // NOLINT: a null handle reads naturally as nullptr

    // Takes ownership of a fresh object. A null pointer gives an empty Ref.
    explicit Ref(T* object) : m_object(object) {
        if (!m_object) return;
        try {
            m_count = new Count(1);
        } catch (...) {
            delete m_object;
            throw;
        }
    }

    Ref(const Ref& other) noexcept : m_object(other.m_object), m_count(other.m_count) { retain(); }
    Ref(Ref&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr)), m_count(std::exchange(other.m_count, nullptr)) {}

    // Upcast to a base or interface view: same object, same count.
    template <class U>
        requires std::convertible_to<U*, T*>
    Ref(const Ref<U>& other) noexcept : m_object(other.get()), m_count(other.countPtr()) {  // NOLINT
        retain();
    }

    ~Ref() { release(); }

    Ref& operator=(const Ref& other) noexcept {
        Ref(other).swap(*this);
        return *this;
    }
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }

    void swap(Ref& other) noexcept {
        std::swap(m_object, other.m_object);
        std::swap(m_count, other.m_count);
    }

    // Drops this handle's share; the last one deletes the object. The fields
    // are cleared before the object is deleted, so a destructor that releases
    // other Refs (or even this one's owner) never sees a half-released handle.
    void release() noexcept {
        if (!m_object && !m_count) return;
        T* object = nullptr;
        Count* count = std::exchange(m_count, nullptr);
        T* held = std::exchange(m_object, nullptr);
        if (!count) {
            object = held;  // never counted: this handle was the only owner
        } else if (count->fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete count;
            object = held;
        }
        delete object;
    }

    // Checked downcast (or cross-cast between interface views): the result
    // shares this count, or is empty when the object is not of that type.
    template <class U>
    Ref<U> cast() const noexcept {
        Ref<U> result;
        if (!m_object) return result;
        // This handle keeps the object alive while it is inspected.
        if (U* target = dynamic_cast<U*>(m_object)) {
            result.m_object = target;
            result.m_count = m_count;
            result.retain();
        }
        return result;
    }

    T* get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }
    bool operator!() const noexcept { return m_object == nullptr; }
    bool isNull() const noexcept { return m_object == nullptr; }

    // Number of handles sharing the object (0 for an empty Ref).
    int32_t useCount() const noexcept { return m_count ? m_count->load(std::memory_order_acquire) : 0; }
    Count* countPtr() const noexcept { return m_count; }

    template <class U>
    bool operator==(const Ref<U>& other) const noexcept {
        return sameObject(other);
    }
    bool operator==(std::nullptr_t) const noexcept { return m_object == nullptr; }

    // Two views of one object compare by their count, which is shared by
    // every view; the object pointers differ between interface views.
    template <class U>
    bool sameObject(const Ref<U>& other) const noexcept {
        return m_count ? m_count == other.countPtr() : other.get() == nullptr;
    }

private:
    template <class U>
    friend class Ref;

    void retain() noexcept {
        if (m_count) m_count->fetch_add(1, std::memory_order_relaxed);
    }

    T* m_object = nullptr;
    Count* m_count = nullptr;
};

// Builds the object and hands it out in one step.
template <class T, class... Args>
Ref<T> makeRef(Args&&... args) {
    return Ref<T>(new T(std::forward<Args>(args)...));
}

}  // namespace Kolm
