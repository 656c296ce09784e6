// Thread and mutex wrappers of the exported interface.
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
    dunax::RecursiveMutex* local = nullptr;
    dunax::pal::NamedMutex* named = nullptr;
};

namespace dunax::util {

namespace {
// Longest mutex name the system accepts.
constexpr std::size_t kMaxMutexName = 260;
}  // namespace

RecursiveMutex& parsebuf_mutex() noexcept {
    static RecursiveMutex* m = new RecursiveMutex();  // lives to process end
    return *m;
}

RecursiveMutex& asctime_mutex() noexcept {
    static RecursiveMutex* m = new RecursiveMutex();  // lives to process end
    return *m;
}

bool init_process_mutexes() noexcept {
    parsebuf_mutex();
    asctime_mutex();
    return true;
}

bool destroy_process_mutexes() noexcept { return true; }

namespace {

void create_mutex(DUNAX_MUTEX* out, const char* name, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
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
        std::size_t len = strnlen(name, kMaxMutexName + 1);
        if (len == 0 || len > kMaxMutexName) {
            e = len == 0 ? EINVAL : ENAMETOOLONG;
        } else {
            try {
                h->named = pal::named_mutex_open(std::string(name, len), &e);
            } catch (...) {
                e = ENOMEM;
            }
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

}  // namespace
}  // namespace dunax::util

extern "C" {

DUNAX_API void DUNAX_THR_INIT_ATTR(DUNAX_THREAD_ATTR* attr, DUNAX_ERRBLK* blk) {
    dunax::clear(blk);
    if (attr) std::memset(attr, 0, sizeof *attr);
}

DUNAX_API void DUNAX_THR_SET_STACKSIZE(DUNAX_THREAD_ATTR* attr, uint32_t stackSize,
                                       DUNAX_ERRBLK* blk) {
    dunax::clear(blk);
    if (attr) attr->stackSize = stackSize;
}

DUNAX_API void DUNAX_THR_CREATE_THREAD(DUNAX_THREAD* thread, const DUNAX_THREAD_ATTR* attr,
                                       DUNAX_THREAD_ROUTINE routine, void* arg,
                                       DUNAX_ERRBLK* blk) {
    dunax::clear(blk);
    int e = 0;
    uintptr_t id = dunax::pal::thread_start(routine, arg, attr ? attr->stackSize : 0, &e);
    // The handle is stored even when the start failed (null).
    if (thread) *thread = reinterpret_cast<DUNAX_THREAD>(id);
    if (id == 0) {
        if (e) dunax::push_raw(blk, 1, e);
        dunax::push(blk, dunax::err::THR_CREATE_THREAD_FAILED);
    }
}

// Not noexcept: ending the thread unwinds its stack.
DUNAX_API void DUNAX_THR_EXIT_THREAD(uint32_t exitCode) { dunax::pal::thread_exit(exitCode); }

DUNAX_API void DUNAX_THR_CREATE_MUTEX(DUNAX_MUTEX* mutex, DUNAX_ERRBLK* blk) {
    dunax::util::create_mutex(mutex, nullptr, blk);
}

DUNAX_API void DUNAX_THR_CREATE_NAMED_MUTEX(DUNAX_MUTEX* mutex, const char* name,
                                            DUNAX_ERRBLK* blk) {
    dunax::util::create_mutex(mutex, name, blk);
}

DUNAX_API void DUNAX_THR_DESTROY_MUTEX(DUNAX_MUTEX mutex, DUNAX_ERRBLK* blk) {
    dunax::clear(blk);
    if (!mutex) {
        dunax::push(blk, dunax::err::THR_DESTROY_MUTEX_FAILED);
        return;
    }
    if (mutex->named) dunax::pal::named_mutex_close(mutex->named);
    delete mutex->local;
    delete mutex;
}

DUNAX_API int32_t DUNAX_THR_GET_MUTEX(DUNAX_MUTEX mutex, int32_t waitMs, DUNAX_ERRBLK* blk) {
    dunax::clear(blk);
    if (!mutex || (!mutex->local && !mutex->named)) {
        dunax::push(blk, dunax::err::THR_GET_MUTEX_FAILED);
        return DUNAX_WAIT_FAILED;
    }
    if (mutex->local)
        return mutex->local->lock(waitMs) ? DUNAX_WAIT_ACQUIRED : DUNAX_WAIT_TIMEOUT;
    uint32_t limit = waitMs < 0 ? dunax::pal::kInfinite : static_cast<uint32_t>(waitMs);
    switch (dunax::pal::named_mutex_lock(mutex->named, limit)) {
        case dunax::pal::WaitResult::Acquired: return DUNAX_WAIT_ACQUIRED;
        case dunax::pal::WaitResult::Abandoned: return DUNAX_WAIT_ABANDONED;
        case dunax::pal::WaitResult::Timeout: return DUNAX_WAIT_TIMEOUT;
        case dunax::pal::WaitResult::Failed: break;
    }
    dunax::push(blk, dunax::err::THR_GET_MUTEX_FAILED);
    return DUNAX_WAIT_FAILED;
}

DUNAX_API void DUNAX_THR_RELEASE_MUTEX(DUNAX_MUTEX mutex, DUNAX_ERRBLK* blk) {
    dunax::clear(blk);
    bool ok = false;
    if (mutex && mutex->local) ok = mutex->local->unlock();
    if (mutex && mutex->named) ok = dunax::pal::named_mutex_unlock(mutex->named);
    if (!ok) dunax::push(blk, dunax::err::THR_RELEASE_MUTEX_FAILED);
}

DUNAX_API int32_t DUNAX_USR_GET_PARSEBUF_MUTEX(void) {
    return dunax::util::parsebuf_mutex().lock() ? 1 : 0;
}
DUNAX_API int32_t DUNAX_USR_RELEASE_PARSEBUF_MUTEX(void) {
    return dunax::util::parsebuf_mutex().unlock() ? 1 : 0;
}
DUNAX_API int32_t DUNAX_USR_GET_DIAGASCTIME_MUTEX(void) {
    return dunax::util::asctime_mutex().lock() ? 1 : 0;
}
DUNAX_API int32_t DUNAX_USR_RELEASE_DIAGASCTIME_MUTEX(void) {
    return dunax::util::asctime_mutex().unlock() ? 1 : 0;
}

}  // extern "C"
