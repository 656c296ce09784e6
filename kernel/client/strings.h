// Small text helpers of the client runtime.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstring>

#include "kernel/foundation/name_field.h"

namespace dunax::client {

// Upper-cases a NUL-terminated text in place (C locale); null is ignored.
inline char* upper(char* s) noexcept {
    if (!s) return s;
    for (char* p = s; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return s;
}

// The n-byte name field dst set to src (util::copy_name).
inline void set_field(char* dst, const char* src, std::size_t n) noexcept { util::copy_name(dst, src, n); }

}  // namespace dunax::client
