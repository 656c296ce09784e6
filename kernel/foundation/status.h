// Status blocks inside the library.
//
// Every failure is pushed as a Code, a (facility, code) pair declared once in
// a subsystem's codes.inc; the error definition files are generated from the
// same lists, so a pushed code always has a text.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax {

struct Code {
    int32_t facility;
    int32_t code;
};

constexpr int32_t kBlockFull = 5001;  // returned by push, never pushed

void clear(DUNAX_ERRBLK* blk) noexcept;

// Pushes one entry as the newest. Returns 0, or kBlockFull (block unchanged).
int32_t push_raw(DUNAX_ERRBLK* blk, int32_t facility, int32_t code) noexcept;

inline int32_t push(DUNAX_ERRBLK* blk, Code c) noexcept {
    return push_raw(blk, c.facility, c.code);
}

// A C run-time or socket error number: (1, err) and then the library's own
// pair on top of it, which says what was being attempted.
inline void push_errno(DUNAX_ERRBLK* blk, int err, Code what) noexcept {
    push_raw(blk, 1, err);
    push(blk, what);
}

// The block reports failure when its newest code is above 0.
inline bool failed(const DUNAX_ERRBLK* blk) noexcept { return blk->code[0] > 0; }

inline bool failed(const DUNAX_ERRBLK& blk) noexcept { return blk.code[0] > 0; }

// A cleared block as a value, for private blocks.
inline DUNAX_ERRBLK cleared_block() noexcept {
    DUNAX_ERRBLK b;
    clear(&b);
    return b;
}

}  // namespace dunax
