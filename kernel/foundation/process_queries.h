// Registry view decisions of the process, for the library's own use.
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

}  // namespace dunax::procq
