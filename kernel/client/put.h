// The client's write to the tags of a logical device.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::client {

// The body of DUNAX_CLIENT_PUT after its block is cleared. Throws only
// std::bad_alloc.
void put(int32_t access, int32_t priority, int32_t timeout, const DUNAX_ADDRESS* reply_dest,
         const char* device, int32_t unit, int32_t list_id, uint32_t num_tags, const char* tag_names,
         const int32_t* intids, const DUNAX_TEMPLATE_ITEM* tpl, const void* values,
         const int32_t* optypes, DUNAX_TAG_STATUS** statuses, DUNAX_TIMESTAMP** timestamps,
         DUNAX_ERRBLK* blk);

}  // namespace dunax::client
