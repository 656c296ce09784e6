// Asking the management service of another node for the port of a service.
//
// Service resolution calls ask_remote_port before it falls back on the
// local services file, when the node is not this one and the service is not
// the management service itself, and the node's management service is
// newer than 12.3 or not known well enough. The conversation with the
// management service belongs to the management component, which installs
// the request here; until one is installed there is nobody to ask.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::transport {

// The port (host order, in the low 16 bits) that the management service on
// node reports for service, or 0 when the request failed (the cause in blk).
using RemotePortRequest = int32_t (*)(const char* node, const char* service, DUNAX_ERRBLK* blk);

// Installs the request (null: none). Called while no connection is being made.
void set_remote_port_request(RemotePortRequest f) noexcept;

// The installed request's answer, or -1 when none is installed (nothing is
// asked and nothing recorded).
int32_t ask_remote_port(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::transport
