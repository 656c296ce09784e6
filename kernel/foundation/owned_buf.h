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

    // Frees the held buffer and takes ownership of n (may be null).
    void reset(void* n = nullptr) noexcept {
        std::free(p_);
        p_ = n;
    }
    // Allocates a fresh buffer of size bytes in place of the old one; null
    // (and the slot empty) when out of memory.
    void* alloc(std::size_t size) noexcept {
        reset();
        p_ = std::malloc(size ? size : 1);
        return p_;
    }
    void* get() const noexcept { return p_; }
    template <class T>
    T* as() const noexcept { return static_cast<T*>(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    void* p_ = nullptr;
};

}  // namespace dunax
