// Mutexes shared by every process of the node, opened by name.
//
// Contract:
//  - Any process that opens the same name gets the same mutex. The lock
//    files live in $DUNAX_LOCK_DIR (default /tmp/dunax-locks, created with
//    mode 1777 so that every user can use it), one per name.
//  - The operating system releases the mutex when its holder dies; the next
//    waiter then takes it and is told it was abandoned.
//  - Recursive: the thread that holds it may take it again and must release
//    it as often. Other threads of the same process are kept out as well as
//    other processes.
//  - Waits have a limit in milliseconds; kInfinite waits without limit.
#pragma once

#include <cstdint>
#include <string>

namespace dunax::pal {

class NamedMutex;

enum class WaitResult { Acquired, Abandoned, Timeout, Failed };

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// The directory of the lock files in effect: $DUNAX_LOCK_DIR, or
// /tmp/dunax-locks.
std::string named_mutex_dir();

// Opens (creating if needed) the mutex of this name; null with *err set to an
// errno value on failure.
NamedMutex* named_mutex_open(const std::string& name, int* err) noexcept;
WaitResult named_mutex_lock(NamedMutex* m, uint32_t timeout_ms) noexcept;
// Returns false when the calling thread does not hold it.
bool named_mutex_unlock(NamedMutex* m) noexcept;
void named_mutex_close(NamedMutex* m) noexcept;

// Scoped holder; owns() tells whether the lock was obtained.
class NamedLock {
public:
    NamedLock(NamedMutex* m, uint32_t timeout_ms) noexcept
        : m_(m), r_(m ? named_mutex_lock(m, timeout_ms) : WaitResult::Failed) {}
    ~NamedLock() {
        if (owns()) named_mutex_unlock(m_);
    }
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    bool owns() const noexcept { return r_ == WaitResult::Acquired || r_ == WaitResult::Abandoned; }
    WaitResult result() const noexcept { return r_; }

private:
    NamedMutex* m_;
    WaitResult r_;
};

}  // namespace dunax::pal
