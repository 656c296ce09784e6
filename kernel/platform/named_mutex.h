// Mutexes shared by every process of the node, opened by name.
//
// Contract:
//  - Any process that opens the same name and finds the same lock directory
//    gets the same mutex. The lock files live in $DUNAX_LOCK_DIR, one per
//    name; by default in the account's own /tmp/dunax-locks-<uid> (mode
//    0700, files 0600), so every process of one account shares them and no
//    other account can plant, take or remove them. A default directory that
//    is not the account's own directory, or that others may write, is
//    refused; so is a directory named by the setting that every user may
//    write. Its files are made 0660, for a directory shared by a group.
//    Lock files that are links are never followed.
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
// /tmp/dunax-locks-<effective uid>.
std::string named_mutex_dir();
// Why that directory was refused when a mutex was last opened in it
// (empty when it was not): one line for the message log.
std::string named_mutex_dir_problem();
// For tests: the default directory is stem + uid in place of
// /tmp/dunax-locks-<uid>; an empty stem puts the real one back.
void testing_set_default_lock_stem(const std::string& stem);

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
