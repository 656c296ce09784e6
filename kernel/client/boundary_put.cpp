// Exported client PUT.
#include "dunax/dunax_client.h"
#include "kernel/client/put.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"

using namespace dunax;

extern "C" {

// Statuses and timestamps of a SYNC PUT live in the calling thread's ClientBlock: they stay
// readable until the thread's next SYNC PUT or its exit, and the caller must not free them.
DUNAX_API void DUNAX_CLIENT_PUT(int32_t access, int32_t priority, int32_t timeout,
                                const DUNAX_ADDRESS* reply_dest, const char* device, int32_t unit,
                                int32_t list_id, uint32_t num_tags, const char* tag_names,
                                const int32_t* intids, const DUNAX_TEMPLATE_ITEM* tpl, const void* values,
                                const int32_t* optypes, DUNAX_TAG_STATUS** statuses,
                                DUNAX_TIMESTAMP** timestamps, DUNAX_ERRBLK* blk) noexcept {
    // Nothing is sent when blk is null. An exception from the body is reported as PUT_NO_MEMORY.
    boundary::enter(blk, boundary::kReturn, err::PUT_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        client::put(access, priority, timeout, reply_dest, device, unit, list_id, num_tags, tag_names,
                    intids, tpl, values, optypes, statuses, timestamps, b);
    });
}

}  // extern "C"
