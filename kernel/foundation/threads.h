// The process-wide mutexes of the utilities.
#pragma once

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
