// The one way into the library from outside: every exported operation runs
// its body through enter() (or enter_plain() when it has no status block).
//
// enter() applies the operation's rule for a missing status block, clears
// the block the body works on (unless the rule keeps it), and catches every
// exception: none leaves the library. An exception pushes the operation's
// own code when there is a block to push on, and the operation returns its
// fallback value. Bodies call internal functions only, never exported ones.
#pragma once

#include <type_traits>
#include <utility>

#include "dunax/dunax_types.h"
#include "kernel/foundation/status.h"

namespace dunax::boundary {

// What an operation does when the caller passes no status block.
enum class NoBlock {
    Return,    // returns the fallback at once; nothing is done
    Private,   // runs on a private block that the caller never sees
    PassNull,  // runs with the null block; pushes on it are dropped
};

struct Rule {
    NoBlock missing;
    bool clear = true;  // false: the caller's block keeps what it held
};

inline constexpr Rule kReturn{NoBlock::Return};
inline constexpr Rule kPrivate{NoBlock::Private};
inline constexpr Rule kPassNull{NoBlock::PassNull};
inline constexpr Rule kPrivateKeep{NoBlock::Private, false};
inline constexpr Rule kReturnKeep{NoBlock::Return, false};

// For operations whose bodies cannot fail by an exception: nothing is
// pushed, the fallback is returned.
inline constexpr Code kNoCode{0, 0};

// Runs body(blk) with the block the rule gives and returns its result (or
// fallback when the rule returns early or the body throws).
template <class R, class F>
R enter(DUNAX_ERRBLK* blk, Rule rule, Code on_exception, R fallback, F&& body) noexcept {
    DUNAX_ERRBLK own;
    if (!blk) {
        if (rule.missing == NoBlock::Return) return fallback;
        if (rule.missing == NoBlock::Private) {
            clear(&own);
            blk = &own;
        }
    }
    if (rule.clear && blk) clear(blk);
    try {
        return std::forward<F>(body)(blk);
    } catch (...) {
        if (on_exception.facility > 0) push(blk, on_exception);
        return fallback;
    }
}

// The same for operations that return nothing.
template <class F>
void enter(DUNAX_ERRBLK* blk, Rule rule, Code on_exception, F&& body) noexcept {
    enter(blk, rule, on_exception, 0, [&](DUNAX_ERRBLK* b) {
        std::forward<F>(body)(b);
        return 0;
    });
}

// Operations without a status block: fallback when the body throws.
template <class R, class F>
R enter_plain(R fallback, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return fallback;
    }
}

template <class F>
void enter_plain(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}

// For internal callers that stand in for an exported operation's entry: the
// caller's block, cleared, or a private one when it is null.
struct ClearedOrOwn {
    DUNAX_ERRBLK own;
    DUNAX_ERRBLK* p;
    explicit ClearedOrOwn(DUNAX_ERRBLK* b) noexcept : own(cleared_block()), p(b ? b : &own) {
        clear(p);
    }
};

}  // namespace dunax::boundary
