// Developer traces of the client runtime.
//
// The texts go to the diagnostics subsystem as records of category
// "KERNEL_DEBUG" when it is switched on; this is the one place the client
// runtime hands them over.
#pragma once

namespace dunax::client {

// printf-style; the text is cut to 511 characters.
void trace(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));

// True while diagnostics want kernel traces; lets callers skip building
// costly arguments.
bool tracing() noexcept;

}  // namespace dunax::client
