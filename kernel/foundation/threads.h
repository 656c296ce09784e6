// The process-wide mutexes of the utilities.
#pragma once

#include <cstdint>

#include "dunax/dunax_utils.h"
#include "kernel/foundation/recursive_mutex.h"

namespace dunax::util {

// Guards the tokenizer's process-wide token array.
RecursiveMutex& parsebuf_mutex() noexcept;
// Guards uses of the C library's shared local-time buffer.
RecursiveMutex& asctime_mutex() noexcept;

}  // namespace dunax::util

namespace dunax::util {

// The process-level INIT and EXIT steps for the two mutexes above. They
// exist for the whole life of the process (so that calls made before INIT
// or after EXIT are still safe); both steps succeed and change nothing.
bool init_process_mutexes() noexcept;
bool destroy_process_mutexes() noexcept;

}  // namespace dunax::util

namespace dunax::util {

// The thread and mutex operations. The block is the caller's, already
// cleared (null: pushes are dropped); a failure pushes the operation's code
// of facility 14, after (1, errno) where the system gave one.

// A mutex of this process (name null) or a node-wide named one (1 to 260
// characters). *out is null after a failure; out absent: (14, code) alone.
void create_mutex(DUNAX_MUTEX* out, const char* name, DUNAX_ERRBLK* blk) noexcept;
// Closes and frees the handle; an absent handle is refused.
void destroy_mutex(DUNAX_MUTEX mutex, DUNAX_ERRBLK* blk) noexcept;
// Waits at most wait_ms (negative: no limit). DUNAX_WAIT_ACQUIRED,
// _ABANDONED (named mutexes whose holder died), _TIMEOUT with the block left
// clear, or _FAILED with the code pushed.
int32_t get_mutex(DUNAX_MUTEX mutex, int32_t wait_ms, DUNAX_ERRBLK* blk) noexcept;
// Refused when the calling thread does not hold the mutex.
void release_mutex(DUNAX_MUTEX mutex, DUNAX_ERRBLK* blk) noexcept;

// Thread attributes: all zero (the system's stack size), or the stack size.
void init_attr(DUNAX_THREAD_ATTR* attr) noexcept;
void set_stack_size(DUNAX_THREAD_ATTR* attr, uint32_t stack_size) noexcept;
// Starts routine(arg) on a detached thread; *thread gets the handle (null
// when the start failed).
void create_thread(DUNAX_THREAD* thread, const DUNAX_THREAD_ATTR* attr,
                   DUNAX_THREAD_ROUTINE routine, void* arg, DUNAX_ERRBLK* blk) noexcept;
// Ends the calling thread. Not noexcept: ending the thread unwinds its
// stack, and nothing on the way may catch that unwinding.
[[noreturn]] void exit_thread(uint32_t exit_code);

// The two process mutexes taken and released by the calling thread.
bool lock_parsebuf() noexcept;
bool unlock_parsebuf() noexcept;
bool lock_asctime() noexcept;
bool unlock_asctime() noexcept;

}  // namespace dunax::util
