// The servers and DLGP services known to a node's management service.
#pragma once

#include <cstdint>

#include "dunax/dunax_mgmt.h"

namespace dunax::historian {

// The records of node's "EnumerateServers" reply, kept for the calling
// thread until its next call; null (and blk set) on failure.
const DUNAX_SERVER_CONFIG* enumerate_servers(const char* node, int32_t timeout, int32_t* count,
                                             DUNAX_ERRBLK* blk) noexcept;
// The "EnumerateDLGPServices" reply in a new NUL-terminated block
// (std::malloc); null on failure.
char* enumerate_dlgp_services(const char* node, int32_t timeout, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::historian
