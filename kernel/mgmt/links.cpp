#include "kernel/mgmt/links.h"

namespace dunax::mgmt::links {

// Diagnostics state DISABLE until the diagnostics subsystem reports its own.
constexpr int32_t kDiagnosticsDisabled = 1;

int32_t diagnostics_state() noexcept { return kDiagnosticsDisabled; }

void diagnostics_record(int32_t, const char*, const char*) noexcept {}

}  // namespace dunax::mgmt::links
