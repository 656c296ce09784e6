// The per-thread block mechanism every layer uses for its own block.
//
// A buffer the library hands out lives in the calling thread's block of its
// layer and stays valid until the same kind of call is made again in that
// thread. Each layer declares its block type (a struct with free_all()) and
// one BlockKind<B> object for it; this file only holds the mechanism:
//  - one thread-local pointer per kind of block;
//  - a thread that never called INIT_THREAD gets its own block on first use,
//    freed by a thread-exit destructor;
//  - only when that allocation fails does the thread fall back on the
//    kind's one shared block in static storage, and then every access is
//    made under that block's (recursive) lock, which BlockRef holds.
// Which blocks INIT_THREAD makes, and in which order, is the runtime's
// (kernel/runtime/); a thread that ends frees its blocks top layer first.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "dunax/dunax_types.h"
#include "kernel/foundation/codes.h"

namespace dunax::ctx {

// Access to one layer's block for the calling thread. Holds the shared
// block's lock when the thread runs on the fallback.
template <class B>
class BlockRef {
public:
    BlockRef(B* b, std::unique_lock<std::recursive_mutex> lk) noexcept
        : b_(b), lk_(std::move(lk)) {}
    B* operator->() const noexcept { return b_; }
    B& operator*() const noexcept { return *b_; }
    B* get() const noexcept { return b_; }
    bool shared() const noexcept { return lk_.owns_lock(); }

private:
    B* b_;
    std::unique_lock<std::recursive_mutex> lk_;
};

// A kind's shared fallback block, built in static storage and never
// destroyed (threads may still reach it while the process ends).
struct Fallback {
    std::recursive_mutex mu;
    void* block = nullptr;
    std::thread::id last_user;  // the thread whose buffers it holds
};

// How a kind's blocks are made, emptied and freed.
struct KindOps {
    void* (*make)() noexcept;           // null when out of memory
    void (*clear)(void* b) noexcept;    // frees the buffers, keeps the block
    void (*destroy)(void* b) noexcept;  // frees the buffers and the block
    Fallback& (*fallback)() noexcept;
};

// One kind of block, untyped. Objects are constant-initialised, so a layer
// may use its kind at any time, also from other static objects.
class Kind {
public:
    // rank: the owning layer's place in the layer order; a thread that ends
    // frees its blocks of higher ranks first.
    constexpr Kind(KindOps ops, int rank) noexcept : ops_(ops), rank_(rank) {}
    Kind(const Kind&) = delete;
    Kind& operator=(const Kind&) = delete;

    struct Access {
        void* block;
        std::unique_lock<std::recursive_mutex> lk;  // owns the lock on the fallback only
    };
    // The calling thread's block, made on first use.
    Access acquire() noexcept;
    // INIT_THREAD step: keep and empty the thread's block, or make one.
    // False (with on_failure pushed) when it cannot be made.
    bool init_thread(DUNAX_ERRBLK* blk, Code on_failure) noexcept;
    // EXIT_THREAD step: frees the thread's block. A thread without one
    // empties the shared block only when the buffers in it are its own.
    void exit_thread() noexcept;

    int rank() const noexcept { return rank_; }

    // Tests: whether the calling thread holds a block of its own; making
    // blocks of this kind fails in the calling thread while on.
    bool has_own() noexcept;
    void simulate_alloc_failure(bool on) noexcept;

private:
    int slot() noexcept;  // this kind's index in the thread-local table
    void* allocate(int slot) noexcept;

    KindOps ops_;
    int rank_;
    std::atomic<int> slot_{-1};
};

// The number of blocks of every kind that exist now, in all threads (the
// shared fallbacks not counted). Tests read it to see blocks freed.
long live_blocks() noexcept;

// A layer's kind of block B (B has free_all() and a noexcept default
// constructor).
template <class B>
class BlockKind {
public:
    explicit constexpr BlockKind(int rank) noexcept
        : kind_(KindOps{&make, &clear, &destroy, &fallback}, rank) {}

    BlockRef<B> get() noexcept {
        Kind::Access a = kind_.acquire();
        return BlockRef<B>(static_cast<B*>(a.block), std::move(a.lk));
    }
    Kind& kind() noexcept { return kind_; }

private:
    static void* make() noexcept { return new (std::nothrow) B(); }
    static void clear(void* b) noexcept { static_cast<B*>(b)->free_all(); }
    static void destroy(void* b) noexcept {
        B* p = static_cast<B*>(b);
        p->free_all();
        delete p;
    }
    static Fallback& fallback() noexcept {
        static Fallback* f = [] {
            alignas(Fallback) static unsigned char fs[sizeof(Fallback)];
            alignas(B) static unsigned char bs[sizeof(B)];
            auto* p = new (fs) Fallback();
            p->block = new (bs) B();
            return p;
        }();
        return *f;
    }

    Kind kind_;
};

// Layer ranks of the blocks (the layer order of the library).
inline constexpr int kRankFoundation = 1;
inline constexpr int kRankMessage = 2;
inline constexpr int kRankTransport = 3;
inline constexpr int kRankClient = 4;
inline constexpr int kRankHistorian = 6;

}  // namespace dunax::ctx
