// What the management subsystem uses of its neighbours that are not built
// yet or not its own, in one place.
#pragma once

#include <cstdint>

namespace dunax::mgmt::links {

// The diagnostics log state: 0 when diagnostics records are written, else
// the nonzero state (without a diagnostics configuration: not active).
int32_t diagnostics_state() noexcept;

// Writes one diagnostics record of a category under a task name; nothing
// while diagnostics are not active.
void diagnostics_record(int32_t category, const char* name, const char* text) noexcept;

}  // namespace dunax::mgmt::links
