// Start-up of diagnostics and the transport's event sinks (internal).
#pragma once

#include "dunax/dunax_types.h"

namespace dunax::diag {

// Reads the configuration (DUNAX_DIAG_INIT) and installs the sinks through
// which the transport reports socket events, connection events and every
// message it sends or receives.
void start(DUNAX_ERRBLK* blk) noexcept;
void install_sinks() noexcept;

}  // namespace dunax::diag
