// Reading the current values of a list of tags from a device.
#pragma once

#include <cstdint>

#include "dunax/dunax_client.h"

namespace dunax::client {

// Sends a GET for num_tags tags of device and hands out their values,
// statuses and time stamps. blk is the caller's block, cleared, never null.
void get_tags(int32_t access, int32_t priority, int32_t timeout, const DUNAX_ADDRESS* reply_dest,
              const char* device, int32_t unit, int32_t frequency, int32_t list_id,
              uint32_t num_tags, const char* tag_names, const int32_t* intids,
              const DUNAX_TEMPLATE_ITEM* tpl, void** values, DUNAX_TAG_STATUS** statuses,
              DUNAX_TIMESTAMP** timestamps, DUNAX_ERRBLK* blk);

}  // namespace dunax::client
