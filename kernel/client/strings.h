// Small text helpers of the client runtime.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstring>

namespace dunax::client {

// Upper-cases a NUL-terminated text in place (C locale); null is ignored.
inline char* upper(char* s) noexcept {
    if (!s) return s;
    for (char* p = s; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return s;
}

// Copies at most n - 1 characters of src into the n-byte field dst and pads
// the rest with NULs; null src gives an empty field.
inline void set_field(char* dst, const char* src, std::size_t n) noexcept {
    std::memset(dst, 0, n);
    if (src) std::memcpy(dst, src, strnlen(src, n - 1));
}

}  // namespace dunax::client
