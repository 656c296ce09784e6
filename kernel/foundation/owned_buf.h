// A malloc-owned buffer held in a per-thread block. The library hands the raw
// pointer to callers, who never free it; replacing or resetting frees it.
#pragma once

#include <cstdlib>

namespace dunax {

class OwnedBuf {
public:
    OwnedBuf() = default;
    OwnedBuf(const OwnedBuf&) = delete;
    OwnedBuf& operator=(const OwnedBuf&) = delete;
    ~OwnedBuf() { std::free(p_); }

    // Frees the held buffer and takes ownership of n (may be null), which
    // holds `capacity` bytes (0: not known).
    void reset(void* n = nullptr, std::size_t capacity = 0) noexcept {
        std::free(p_);
        p_ = n;
        cap_ = n ? capacity : 0;
    }
    // Allocates a fresh buffer of size bytes in place of the old one; null
    // (and the slot empty) when out of memory.
    void* alloc(std::size_t size) noexcept {
        reset();
        p_ = std::malloc(size ? size : 1);
        cap_ = p_ ? size : 0;
        return p_;
    }
    // Hands the held buffer over to the caller, who frees it (or gives it
    // back with reset); the slot is left empty.
    void* release() noexcept {
        void* p = p_;
        p_ = nullptr;
        cap_ = 0;
        return p;
    }
    // Bytes the held buffer is known to hold (0 when not known), so that a
    // later operation of the same kind can reuse it.
    std::size_t capacity() const noexcept { return cap_; }
    void* get() const noexcept { return p_; }
    template <class T>
    T* as() const noexcept { return static_cast<T*>(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    void* p_ = nullptr;
    std::size_t cap_ = 0;
};

}  // namespace dunax
