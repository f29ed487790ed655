// Shared ownership of one object, for the compiled schema that a compiler
// and its parsers hold together.
//
// The count is a plain integer, not an atomic: every holder is a Python
// object, and every copy, release and read happens with the interpreter lock
// held. It is also why std::shared_ptr is not used here: libstdc++'s count
// asks glibc (2.32 and newer) whether the process is single-threaded, which
// would tie the built modules to that glibc and lift the wheel's manylinux
// baseline from glibc 2.17 to 2.34, for a check this module never needs.
#ifndef QUARN_TL_SHARED_H
#define QUARN_TL_SHARED_H

#include <cstddef>
#include <type_traits>
#include <utility>

namespace tl {

// The object and its count in one allocation; Shared<T> and Shared<const T>
// share the one box type.
template <class V> struct SharedBox {
    size_t refs = 1;
    V value;
};

template <class T> class Shared {
    using Box = SharedBox<std::remove_const_t<T>>;
    template <class U> friend class Shared;

public:
    Shared() = default;
    Shared(std::nullptr_t) {}
    // A new default-constructed object with one owner. Throws std::bad_alloc
    // (and nothing else) when memory runs out; callers turn that into
    // MemoryError.
    static Shared make() {
        Shared s;
        s.box_ = new Box();
        return s;
    }
    Shared(const Shared &other) : box_(other.box_) {
        if (box_ != nullptr)
            ++box_->refs;
    }
    Shared(Shared &&other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
    // A mutable owner hands its object on as read-only.
    template <class U, class = std::enable_if_t<std::is_same_v<const U, T>>>
    Shared(Shared<U> &&other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
    Shared &operator=(Shared other) noexcept {
        std::swap(box_, other.box_);
        return *this;
    }
    ~Shared() { reset(); }

    // Drops this owner; the last one destroys the object (which may drop
    // Python references, hence the interpreter lock).
    void reset() {
        Box *box = std::exchange(box_, nullptr);
        if (box != nullptr && --box->refs == 0)
            delete box;
    }
    T *get() const { return box_ != nullptr ? &box_->value : nullptr; }
    T *operator->() const { return &box_->value; }
    T &operator*() const { return box_->value; }
    explicit operator bool() const { return box_ != nullptr; }
    bool operator==(std::nullptr_t) const { return box_ == nullptr; }

private:
    Box *box_ = nullptr;
};

} // namespace tl

#endif // QUARN_TL_SHARED_H
