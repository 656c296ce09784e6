// Threads of the operating system.
//
// Contract:
//  - thread_start runs fn(arg) in a new, detached thread with the given stack
//    size (0: the system default; smaller sizes are raised to the system's
//    minimum and rounded up to whole pages). It returns a non-zero thread id
//    or 0 with *err set to an errno value.
//  - thread_exit ends the calling thread at once; thread-local destructors
//    run. It unwinds the caller's stack, so it must not be called from a
//    noexcept function or inside a catch-all.
//  - current_thread is the calling thread's id in the same numbering.
#pragma once

#include <cstdint>

namespace dunax::pal {

using ThreadRoutine = uint32_t (*)(void* arg);

uintptr_t thread_start(ThreadRoutine fn, void* arg, uint32_t stack_size, int* err) noexcept;
[[noreturn]] void thread_exit(uint32_t code);
uintptr_t current_thread() noexcept;

}  // namespace dunax::pal
