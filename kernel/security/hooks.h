// The socket security table that this subsystem gives the transport
// (kernel/transport/security.h); the runtime installs it at start-up.
#pragma once

#include "kernel/transport/security.h"

namespace dunax::security {

const transport::security::Table* table() noexcept;

}  // namespace dunax::security
