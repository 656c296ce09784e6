// Shared pieces of the message fuzz targets: a message buffer of exactly
// the input's length, with msgSize saying so (the transport always hands
// out such buffers), and a hard stop on a broken invariant.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dunax/dunax_types.h"

namespace dunax::fuzz {

constexpr size_t kMaxInput = 1 << 20;

class Buffer {
public:
    Buffer(const uint8_t* data, size_t size) : size_(static_cast<uint32_t>(size)) {
        p_ = static_cast<uint8_t*>(std::malloc(size ? size : 1));
        if (size) std::memcpy(p_, data, size);
        if (size >= DUNAX_HEADER_SIZE) header()->msgSize = size_;
    }
    ~Buffer() { std::free(p_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    uint8_t* data() const { return p_; }
    uint32_t size() const { return size_; }
    DUNAX_MSG_HEADER* header() const { return reinterpret_cast<DUNAX_MSG_HEADER*>(p_); }
    DUNAX_MESSAGE* msg() const { return reinterpret_cast<DUNAX_MESSAGE*>(p_); }

private:
    uint32_t size_;
    uint8_t* p_;
};

[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline bool inside(const void* p, const Buffer& b, size_t len = 0) {
    const auto* q = static_cast<const uint8_t*>(p);
    return q >= b.data() && q + len <= b.data() + b.size();
}

}  // namespace dunax::fuzz
