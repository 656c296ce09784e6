// Facts about this machine that only the system can tell.
#pragma once

#include <string>

namespace dunax::pal {

// This machine's host name as the system reports it. Returns the system
// call's result (0 on success, -1 on failure with *err set to the errno
// value); *out is empty on failure.
int host_name(std::string* out, int* err) noexcept;

// The C library's description of the error number err, or null when the
// library knows no such number (it would only say "Unknown error").
const char* errno_description(int err) noexcept;

}  // namespace dunax::pal
