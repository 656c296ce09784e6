// Process-wide identity: who this program is on the wire.
//
// The application identity (node and upper-cased name given to the INIT
// calls) is set by the shared initialisation; the server identity, kind and
// service name by server initialisation. Until then every field is empty or
// 0. Thread-safe; values are copied out.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::identity {

DUNAX_ADDRESS application_address() noexcept;
void set_application_address(const DUNAX_ADDRESS& a) noexcept;

// The server's own address (node + service name); all zero when not a server.
DUNAX_ADDRESS server_address() noexcept;
void set_server_address(const DUNAX_ADDRESS& a) noexcept;
// True when a server name has been set.
bool has_server_name() noexcept;

// Server kind given to DUNAX_SERVER_INIT (1 = DLGP, ...); 0 until then.
int32_t server_kind() noexcept;
void set_server_kind(int32_t kind) noexcept;

// Clears everything (process-level exit).
void reset() noexcept;

}  // namespace dunax::identity
