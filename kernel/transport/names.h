// Small helpers for node and service names and status blocks.
#pragma once

#include <cstring>

#include "dunax/dunax_types.h"
#include "kernel/foundation/status.h"
#include "kernel/transport/limits.h"

namespace dunax::transport {

inline bool given(const char* s) noexcept { return s && *s; }

// Copies at most 31 characters of src (may be null) into a NUL-padded name.
inline void copy_name(char (&dst)[DUNAX_NAME_LEN], const char* src) noexcept {
    std::memset(dst, 0, sizeof dst);
    if (src) std::memcpy(dst, src, strnlen(src, kMaxNameChars));
}

// The same from a 32-byte field of a message, which need not end in NUL.
inline void copy_field(char (&dst)[DUNAX_NAME_LEN], const char (&src)[DUNAX_NAME_LEN]) noexcept {
    std::memset(dst, 0, sizeof dst);
    std::memcpy(dst, src, strnlen(src, kMaxNameChars));
}

// Pushes the entries of from onto to, oldest first, so that they keep their
// order below what to pushes next.
inline void append_block(DUNAX_ERRBLK* to, const DUNAX_ERRBLK& from) noexcept {
    for (int i = DUNAX_ERRBLK_ENTRIES - 1; i >= 0; --i)
        if (from.facility[i] != -1) push_raw(to, from.facility[i], from.code[i]);
}

}  // namespace dunax::transport
