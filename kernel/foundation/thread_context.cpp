// The per-thread block mechanism.
//
// Each kind of block gets an index on first use; each thread keeps one
// pointer per index in thread-local storage. A thread-exit destructor frees
// whatever the thread still holds, higher layers first.
#include "kernel/foundation/thread_context.h"

#include <algorithm>
#include <cstdlib>

#include "kernel/foundation/status.h"

namespace dunax::ctx {

namespace {

constexpr int kMaxKinds = 8;

// Kinds in the order they were first used. Entries are written once, under
// the mutex, before the count that publishes them.
std::mutex g_kinds_mu;
Kind* g_kinds[kMaxKinds] = {};
std::atomic<int> g_kind_count{0};

std::atomic<long> g_live{0};

// The calling thread's own blocks. Plain pointers: constant-initialised
// and usable at any time, also while the thread ends.
thread_local void* t_own[kMaxKinds] = {};
thread_local bool t_ending = false;  // the reaper has run
thread_local unsigned t_fail = 0;    // test hook, one bit per index

// Frees the blocks a thread still holds when it ends, top layer first.
struct Reaper {
    bool armed = false;
    ~Reaper() {
        Kind* kinds[kMaxKinds];
        const int n = g_kind_count.load(std::memory_order_acquire);
        std::copy(g_kinds, g_kinds + n, kinds);
        std::stable_sort(kinds, kinds + n,
                         [](const Kind* a, const Kind* b) { return a->rank() > b->rank(); });
        for (int i = 0; i < n; ++i) kinds[i]->exit_thread();
        t_ending = true;  // later uses in this thread fall back, nothing leaks
    }
};
thread_local Reaper t_reaper;

}  // namespace

int Kind::slot() noexcept {
    int s = slot_.load(std::memory_order_acquire);
    if (s >= 0) return s;
    std::lock_guard<std::mutex> lk(g_kinds_mu);
    s = slot_.load(std::memory_order_relaxed);
    if (s >= 0) return s;
    s = g_kind_count.load(std::memory_order_relaxed);
    // More kinds than slots is a build error of the library, not a run-time
    // state: every layer declares one kind.
    if (s >= kMaxKinds) std::abort();
    g_kinds[s] = this;
    g_kind_count.store(s + 1, std::memory_order_release);
    slot_.store(s, std::memory_order_release);
    return s;
}

void* Kind::allocate(int s) noexcept {
    if (t_ending || (t_fail & (1u << s))) return nullptr;
    void* b = ops_.make();
    if (b) {
        t_reaper.armed = true;  // registers the thread-exit destructor
        g_live.fetch_add(1, std::memory_order_relaxed);
    }
    return b;
}

Kind::Access Kind::acquire() noexcept {
    const int s = slot();
    void*& own = t_own[s];
    if (!own) own = allocate(s);
    if (own) return Access{own, std::unique_lock<std::recursive_mutex>()};
    Fallback& f = ops_.fallback();
    std::unique_lock<std::recursive_mutex> lk(f.mu);
    f.last_user = std::this_thread::get_id();
    return Access{f.block, std::move(lk)};
}

bool Kind::init_thread(DUNAX_ERRBLK* blk, Code on_failure) noexcept {
    const int s = slot();
    void*& own = t_own[s];
    if (own) {
        ops_.clear(own);
        return true;
    }
    own = allocate(s);
    if (own) return true;
    push(blk, on_failure);
    return false;
}

void Kind::exit_thread() noexcept {
    const int s = slot();
    void*& own = t_own[s];
    if (own) {
        ops_.destroy(own);
        own = nullptr;
        g_live.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    Fallback& f = ops_.fallback();
    std::lock_guard<std::recursive_mutex> lk(f.mu);
    if (f.last_user == std::this_thread::get_id()) {
        ops_.clear(f.block);
        f.last_user = std::thread::id();
    }
}

bool Kind::has_own() noexcept { return t_own[slot()] != nullptr; }

void Kind::simulate_alloc_failure(bool on) noexcept {
    const unsigned bit = 1u << slot();
    t_fail = on ? (t_fail | bit) : (t_fail & ~bit);
}

long live_blocks() noexcept { return g_live.load(std::memory_order_relaxed); }

}  // namespace dunax::ctx
