/*
 * Provides mutex handles, thread starts and two process-wide mutexes. A handle wraps either a
 * RecursiveMutex of this process or a named mutex of the platform layer; create_mutex chooses by
 * whether a name is given, and the other operations act on whichever pointer is set. Failures go
 * to the caller's status block, the operation's own code on top of the system's error number where
 * there is one.
 */
#include "kernel/foundation/threads.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "dunax/dunax_utils.h"
#include "kernel/foundation/codes.h"
#include "kernel/platform/named_mutex.h"
#include "kernel/platform/thread.h"

// A mutex handle: one of a mutex of this process or a named one.
struct DUNAX_MUTEX_S {
    // In a handle handed out by create_mutex exactly one of the two pointers is set.
    dunax::RecursiveMutex* local = nullptr;
    dunax::pal::NamedMutex* named = nullptr;
};

namespace dunax::util {

namespace {
// Longest mutex name the system accepts.
constexpr std::size_t kMaxMutexName = 260;
}  // namespace

RecursiveMutex& parsebuf_mutex() noexcept {
    // The static is initialised once even when several threads make the first call together, so
    // all of them get the same mutex.
    static RecursiveMutex* m = new RecursiveMutex();  // lives to process end
    return *m;
}

RecursiveMutex& asctime_mutex() noexcept {
    static RecursiveMutex* m = new RecursiveMutex();  // lives to process end
    return *m;
}

bool init_process_mutexes() noexcept {
    // Calling the accessors is enough to build both mutexes ahead of their first use.
    parsebuf_mutex();
    asctime_mutex();
    return true;
}

bool destroy_process_mutexes() noexcept { return true; }

void create_mutex(DUNAX_MUTEX* out, const char* name, DUNAX_ERRBLK* blk) noexcept {
    if (!out) {
        push(blk, err::THR_CREATE_MUTEX_FAILED);
        return;
    }
    *out = nullptr;
    auto* h = new (std::nothrow) DUNAX_MUTEX_S();
    if (!h) {
        push_errno(blk, ENOMEM, err::THR_CREATE_MUTEX_FAILED);
        return;
    }
    if (!name) {
        h->local = new (std::nothrow) RecursiveMutex();
        if (!h->local) {
            delete h;
            push_errno(blk, ENOMEM, err::THR_CREATE_MUTEX_FAILED);
            return;
        }
    } else {
        int e = 0;
        // Looks at no more than 261 characters: a length of 260 passes, and 261 already proves the
        // name too long without reading the rest.
        std::size_t len = strnlen(name, kMaxMutexName + 1);
        if (len == 0 || len > kMaxMutexName) {
            e = len == 0 ? EINVAL : ENAMETOOLONG;
        } else {
            // Building the string may throw, and an exception leaving this noexcept function would
            // end the process.
            try {
                h->named = pal::named_mutex_open(std::string(name, len), &e);
            } catch (...) {
                e = ENOMEM;
            }
            // An open that fails without an error number still needs one, or a handle with neither
            // pointer set would be returned as a success.
            if (!h->named && !e) e = EIO;
        }
        if (e) {
            delete h;
            push_errno(blk, e, err::THR_CREATE_MUTEX_FAILED);
            return;
        }
    }
    *out = h;
}

void destroy_mutex(DUNAX_MUTEX mutex, DUNAX_ERRBLK* blk) noexcept {
    if (!mutex) {
        push(blk, err::THR_DESTROY_MUTEX_FAILED);
        return;
    }
    // Deleting a null local pointer does nothing, so a named handle needs no separate path.
    if (mutex->named) pal::named_mutex_close(mutex->named);
    delete mutex->local;
    delete mutex;
}

int32_t get_mutex(DUNAX_MUTEX mutex, int32_t wait_ms, DUNAX_ERRBLK* blk) noexcept {
    if (!mutex || (!mutex->local && !mutex->named)) {
        push(blk, err::THR_GET_MUTEX_FAILED);
        return DUNAX_WAIT_FAILED;
    }
    if (mutex->local)
        return mutex->local->lock(wait_ms) ? DUNAX_WAIT_ACQUIRED : DUNAX_WAIT_TIMEOUT;
    // Negative waits are mapped before the cast, which would otherwise turn them into large finite
    // numbers.
    uint32_t limit = wait_ms < 0 ? pal::kInfinite : static_cast<uint32_t>(wait_ms);
    switch (pal::named_mutex_lock(mutex->named, limit)) {
        case pal::WaitResult::Acquired: return DUNAX_WAIT_ACQUIRED;
        case pal::WaitResult::Abandoned: return DUNAX_WAIT_ABANDONED;
        case pal::WaitResult::Timeout: return DUNAX_WAIT_TIMEOUT;
        // Leaves the switch for the shared failure push below.
        case pal::WaitResult::Failed: break;
    }
    push(blk, err::THR_GET_MUTEX_FAILED);
    return DUNAX_WAIT_FAILED;
}

void release_mutex(DUNAX_MUTEX mutex, DUNAX_ERRBLK* blk) noexcept {
    // Stays false for an absent handle as well as for a refused unlock, so one push covers both.
    bool ok = false;
    if (mutex && mutex->local) ok = mutex->local->unlock();
    if (mutex && mutex->named) ok = pal::named_mutex_unlock(mutex->named);
    if (!ok) push(blk, err::THR_RELEASE_MUTEX_FAILED);
}

void init_attr(DUNAX_THREAD_ATTR* attr) noexcept {
    if (attr) std::memset(attr, 0, sizeof *attr);
}

void set_stack_size(DUNAX_THREAD_ATTR* attr, uint32_t stack_size) noexcept {
    if (attr) attr->stackSize = stack_size;
}

void create_thread(DUNAX_THREAD* thread, const DUNAX_THREAD_ATTR* attr,
                   DUNAX_THREAD_ROUTINE routine, void* arg, DUNAX_ERRBLK* blk) noexcept {
    int e = 0;
    uintptr_t id = pal::thread_start(routine, arg, attr ? attr->stackSize : 0, &e);
    // The handle is stored even when the start failed (null).
    if (thread) *thread = reinterpret_cast<DUNAX_THREAD>(id);
    if (id == 0) {
        // The system's number goes in first, so that the operation's code ends up newest, where
        // failed() looks.
        if (e) push_raw(blk, 1, e);
        push(blk, err::THR_CREATE_THREAD_FAILED);
    }
}

void exit_thread(uint32_t exit_code) { pal::thread_exit(exit_code); }

bool lock_parsebuf() noexcept { return parsebuf_mutex().lock(); }
bool unlock_parsebuf() noexcept { return parsebuf_mutex().unlock(); }
bool lock_asctime() noexcept { return asctime_mutex().lock(); }
bool unlock_asctime() noexcept { return asctime_mutex().unlock(); }

}  // namespace dunax::util
