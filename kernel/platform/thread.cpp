/*
 * Starts detached POSIX threads whose routine and argument travel in a heap-allocated Start.
 * thread_start owns that object until pthread_create succeeds; from then on the new thread's
 * trampoline does, which copies it, frees it and runs the routine. A routine's return value and a
 * code given to thread_exit leave the thread the same way, widened to a pointer.
 */
#include "kernel/platform/thread.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace dunax::pal {

namespace {

struct Start {
    ThreadRoutine fn;
    void* arg;
};

// Not noexcept: thread_exit() inside fn unwinds through here.
void* trampoline(void* p) {
    Start s = *static_cast<Start*>(p);
    // Freed before fn runs: a thread_exit inside fn would never return to a delete placed after
    // the call.
    delete static_cast<Start*>(p);
    uint32_t code = s.fn(s.arg);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}

}  // namespace

uintptr_t thread_start(ThreadRoutine fn, void* arg, uint32_t stack_size, int* err) noexcept {
    int dummy = 0;
    if (!err) err = &dummy;
    *err = 0;
    if (!fn) {
        *err = EINVAL;
        return 0;
    }
    auto* s = new (std::nothrow) Start{fn, arg};
    if (!s) {
        *err = ENOMEM;
        return 0;
    }
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr)) {
        delete s;
        *err = e;
        return 0;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size > 0) {
        std::size_t size = stack_size;
        if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = static_cast<std::size_t>(PTHREAD_STACK_MIN);
        long page = sysconf(_SC_PAGESIZE);
        // Rounds up to whole pages: with 4096-byte pages, 20000 gives 24095 / 4096 = 5 pages, so
        // 20480 bytes.
        if (page > 0) size = (size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) *
                             static_cast<std::size_t>(page);
        if (int e = pthread_attr_setstacksize(&attr, size)) {
            pthread_attr_destroy(&attr);
            delete s;
            *err = e;
            return 0;
        }
    }
    pthread_t t;
    int e = pthread_create(&t, &attr, trampoline, s);
    pthread_attr_destroy(&attr);
    // No thread exists after a failure, so the trampoline will not free s.
    if (e) {
        delete s;
        *err = e;
        return 0;
    }
    return static_cast<uintptr_t>(t);
}

void thread_exit(uint32_t code) {
    pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(code)));
}

uintptr_t current_thread() noexcept { return static_cast<uintptr_t>(pthread_self()); }

}  // namespace dunax::pal
