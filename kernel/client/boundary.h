// The exported client operations run their bodies through guarded(): no
// exception leaves the library; an allocation failure becomes the
// operation's own out-of-memory pair.
#pragma once

#include <new>
#include <utility>

#include "kernel/foundation/status.h"

namespace dunax::client {

template <class F>
void guarded(DUNAX_ERRBLK* blk, Code out_of_memory, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
        push(blk, out_of_memory);
    }
}

// For operations without a status block: returns fallback when the body
// throws.
template <class R, class F>
R guarded_value(R fallback, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return fallback;
    }
}

// Pushes the entries of from, oldest first, on top of blk, so that blk
// reads from's entries newest first above what it held.
inline void append_block(DUNAX_ERRBLK* blk, const DUNAX_ERRBLK& from) noexcept {
    int n = 0;
    while (n < DUNAX_ERRBLK_ENTRIES && from.facility[n] != -1) ++n;
    for (int i = n - 1; i >= 0; --i) push_raw(blk, from.facility[i], from.code[i]);
}

}  // namespace dunax::client
