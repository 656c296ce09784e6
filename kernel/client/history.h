// The client's history request to a device's history device server.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::client {

// The body of DUNAX_CLIENT_GETHIST after its block is cleared. Throws only
// std::bad_alloc.
void get_history(int32_t access, int32_t priority, int32_t timeout, const DUNAX_ADDRESS* reply_dest,
                 const char* device, int32_t unit, uint32_t num_tags, const char* tag_names, const int32_t* intids,
                 const DUNAX_TEMPLATE_ITEM* tpl, int32_t* counts, DUNAX_TIMESTAMP* start, DUNAX_TIMESTAMP* end,
                 void** values, DUNAX_TAG_STATUS** statuses, DUNAX_TIMESTAMP** timestamps, DUNAX_ERRBLK* blk);

}  // namespace dunax::client
