// The diagnostics lock: one writer or many readers, where the writer can
// turn its hold into a reader's without letting another writer in between.
//
// A log request takes the lock exclusively to reread the configuration and
// to settle the program-level filter lookups, then downgrades to shared to
// decide and write its record, so that records of several threads are
// written at the same time but never while the configuration changes.
//
// Waits are bounded by the time-out given in milliseconds; 0 waits without
// limit. A thread that already holds the lock shared (a caller between
// DUNAX_DIAG_GETLOGFILES and DUNAX_DIAG_FREELOGFILES, or one that records a
// message from inside its own writing) cannot wait for a writer that waits
// for it: its exclusive requests are refused at once (kHeldShared) and its
// shared requests are granted at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kernel/foundation/status.h"

namespace dunax::diag {

enum class LockResult { ok, gate_timeout, readers_timeout, held_shared };

class DiagLock {
public:
    LockResult lock_exclusive(uint32_t timeout_ms) noexcept;
    void unlock_exclusive() noexcept;
    // Exclusive to shared without a new wait.
    void downgrade() noexcept;
    LockResult lock_shared(uint32_t timeout_ms) noexcept;
    void unlock_shared() noexcept;

    // Shared holds of the calling thread.
    static int held_shared_by_me() noexcept;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool writer_ = false;
    int64_t readers_ = 0;
};

// The code a failed acquisition pushes.
Code lock_failure_code(LockResult r) noexcept;

}  // namespace dunax::diag
