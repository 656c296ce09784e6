// Asking the management service of another node for the port of a service.
//
// Service resolution calls this before it falls back on the local services
// file, when the node is not this one and the service is not the management
// service itself. The conversation with the management service arrives with
// the management component; until then there is nobody to ask.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::transport {

// The port (host order, in the low 16 bits) that the management service on
// node reports for service; 0 when the request failed (the cause in blk);
// -1 when no request can be made from this library (nothing is recorded).
int32_t ask_remote_port(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::transport
