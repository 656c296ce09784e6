// Small helpers for node and service names and status blocks.
#pragma once

#include <cstring>

#include "dunax/dunax_types.h"
#include "kernel/foundation/name_field.h"
#include "kernel/foundation/status.h"
#include "kernel/transport/limits.h"

namespace dunax::transport {

inline bool given(const char* s) noexcept { return s && *s; }

// Names are copied into their 32-byte fields with util::copy_name, also
// from a field of a message, which need not end in NUL.
using util::copy_name;

// Pushes the entries of from onto to, oldest first, so that they keep their
// order below what to pushes next.
inline void append_block(DUNAX_ERRBLK* to, const DUNAX_ERRBLK& from) noexcept {
    for (int i = DUNAX_ERRBLK_ENTRIES - 1; i >= 0; --i)
        if (from.facility[i] != -1) push_raw(to, from.facility[i], from.code[i]);
}

}  // namespace dunax::transport
