// Queries about the process: last error, administrator rights and the
// registry view decisions.
#pragma once

#include <cstdint>

namespace dunax::procq {

// The view flag every registry access of the library adds, decided on the
// first call: 0 when "SOFTWARE\Corvane\DUNAX" exists, else 0x200. The flag
// has no effect on the registry file; it is kept for callers that log it.
uint32_t dunax_view_flag() noexcept;
// Lets the next dunax_view_flag() decide afresh (tests).
void forget_view_flags() noexcept;
// True when the historian's version value is in the registry.
bool historian_is_64bit() noexcept;

// The calling thread's last error (errno: here the C run-time error and the
// system's last error are one number).
uint32_t last_error() noexcept;
// The same three ways: as the C run-time number, as the system's code, and
// 1 when it means "file not found" (else 0). Absent outs are skipped.
void last_error_ex(int32_t* crt_errno, uint32_t* last, int32_t* file_not_found) noexcept;
// Whether the process runs with administrator rights (effective uid 0).
bool is_administrator() noexcept;

}  // namespace dunax::procq
