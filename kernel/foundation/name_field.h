// Fixed-width name fields: the 32-byte node, service and device names of
// addresses, message headers and tables, and fields of the same kind.
//
// A field of n bytes holds a text of at most n - 1 characters and NULs from
// there to its end, so it always ends in NUL and equal names give equal
// bytes. A field taken from a message need not end in NUL: both helpers
// read at most the width they are given.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace dunax::util {

// Writes the text src (null: empty) into the n-byte field dst: at most its
// first n - 1 characters, NULs after them. src may be a field of at least
// n - 1 bytes without a NUL.
inline void copy_name(char* dst, const char* src, std::size_t n) noexcept {
    if (n == 0) return;
    std::memset(dst, 0, n);
    if (src) std::memcpy(dst, src, strnlen(src, n - 1));
}

template <std::size_t N>
inline void copy_name(char (&dst)[N], const char* src) noexcept {
    copy_name(dst, src, N);
}

// The text of a field: up to its first NUL, at most n characters.
inline std::string name_text(const char* field, std::size_t n) {
    return field ? std::string(field, strnlen(field, n)) : std::string();
}

template <std::size_t N>
inline std::string name_text(const char (&field)[N]) {
    return name_text(field, N);
}

}  // namespace dunax::util
