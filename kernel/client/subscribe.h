// Subscriptions and what ends them: DECLARE, CANCEL in its three forms, and
// the STOPGET and STOPPUT notifications.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::client {

// The bodies of the exported operations after their blocks are cleared.
// Throw only std::bad_alloc.
void declare(int32_t access, int32_t priority, int32_t timeout, const DUNAX_ADDRESS* reply_dest,
             const DUNAX_ADDRESS* receiver, const char* device, int32_t unit, int32_t frequency, int32_t list_id,
             uint32_t num_tags, const char* tag_names, const int32_t* intids, const DUNAX_TEMPLATE_ITEM* tpl,
             const void* deadbands, DUNAX_TAG_STATUS** statuses, DUNAX_ERRBLK* blk);

// requesting_service: null for CANCEL and CANCEL1; CANCEL2's task, whose
// name (at most 31 characters) replaces the service of the request source.
void cancel(int32_t access, int32_t priority, int32_t timeout, int32_t frequency, const DUNAX_ADDRESS* reply_dest,
            const char* requesting_service, const char* device, int32_t unit, int32_t list_id, uint32_t num_tags,
            const char* tag_names, const int32_t* intids, DUNAX_TAG_STATUS** statuses, DUNAX_ERRBLK* blk);

// trans_type DUNAX_TT_STOPGET or DUNAX_TT_STOPPUT; requesting_service as
// for cancel (the _AS_TSK forms).
void stop_list(int32_t trans_type, int32_t priority, int32_t timeout, const char* requesting_service,
               const char* device, int32_t unit, int32_t list_id, DUNAX_ERRBLK* blk);

}  // namespace dunax::client
