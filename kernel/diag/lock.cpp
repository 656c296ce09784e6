/*
 * Implements a lock for one writer or many readers with a mutex, a condition variable and two
 * fields. A writer first claims writer_, the gate, and then waits for readers_ to reach zero; a
 * reader waits only at the gate. The per-thread count t_shared lets a thread that already reads
 * pass a closed gate, so it cannot deadlock with a waiting writer.
 */
#include "kernel/diag/lock.h"

#include <chrono>

#include "kernel/foundation/codes.h"

namespace dunax::diag {

namespace {
thread_local int t_shared = 0;

template <class Pred>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, uint32_t timeout_ms,
              Pred pred) {
    if (timeout_ms == 0) {
        cv.wait(lk, pred);
        return true;
    }
    return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), pred);
}
}  // namespace

int DiagLock::held_shared_by_me() noexcept { return t_shared; }

LockResult DiagLock::lock_exclusive(uint32_t timeout_ms) noexcept {
    if (t_shared > 0) return LockResult::held_shared;
    std::unique_lock lk(mu_);
    const auto start = std::chrono::steady_clock::now();
    if (!wait_for(cv_, lk, timeout_ms, [&] { return !writer_; })) return LockResult::gate_timeout;
    // Closing the gate before the readers have left keeps new readers out, so a steady stream of
    // them cannot hold the writer off.
    writer_ = true;
    uint32_t left = 0;
    if (timeout_ms) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        // Both waits share one time-out: of 500 ms with 120 spent, 380 are left. A used-up
        // time-out becomes 1, because 0 would mean waiting without limit.
        left = spent >= timeout_ms ? 1 : timeout_ms - static_cast<uint32_t>(spent);
    }
    if (!wait_for(cv_, lk, left, [&] { return readers_ == 0; })) {
        // Giving up must open the gate again and wake those who queued behind it.
        writer_ = false;
        cv_.notify_all();
        return LockResult::readers_timeout;
    }
    return LockResult::ok;
}

void DiagLock::unlock_exclusive() noexcept {
    {
        std::lock_guard lk(mu_);
        writer_ = false;
    }
    cv_.notify_all();
}

void DiagLock::downgrade() noexcept {
    {
        std::lock_guard lk(mu_);
        writer_ = false;
        // Counted under the same mutex hold that opens the gate, so the next writer finds at least
        // one reader and has to wait.
        ++readers_;
    }
    ++t_shared;
    cv_.notify_all();
}

LockResult DiagLock::lock_shared(uint32_t timeout_ms) noexcept {
    std::unique_lock lk(mu_);
    if (t_shared == 0 && !wait_for(cv_, lk, timeout_ms, [&] { return !writer_; }))
        return LockResult::gate_timeout;
    ++readers_;
    ++t_shared;
    return LockResult::ok;
}

void DiagLock::unlock_shared() noexcept {
    bool last = false;
    {
        std::lock_guard lk(mu_);
        if (readers_ > 0) --readers_;
        last = readers_ == 0;
    }
    if (t_shared > 0) --t_shared;
    // Only a writer waits for the readers to leave, so only the last one needs to wake anybody.
    if (last) cv_.notify_all();
}

Code lock_failure_code(LockResult r) noexcept {
    switch (r) {
    case LockResult::gate_timeout: return err::DIAG_LOCK_GATE_TIMEOUT;
    case LockResult::readers_timeout: return err::DIAG_LOCK_READERS_TIMEOUT;
    case LockResult::held_shared: return err::DIAG_LOCK_READERS_WAIT_FAILED;
    case LockResult::ok: break;
    }
    return Code{0, 0};
}

}  // namespace dunax::diag
