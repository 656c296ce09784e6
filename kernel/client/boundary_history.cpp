// Exported client history request.
#include "dunax/dunax_client.h"
#include "kernel/client/history.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"

using namespace dunax;

extern "C" {

// After a SYNC request the values, statuses and timestamps are kept in the calling thread's
// ClientBlock. The caller reads them and must not free them, and the thread's next SYNC GETHIST
// replaces them.
DUNAX_API void DUNAX_CLIENT_GETHIST(int32_t access, int32_t priority, int32_t timeout,
                                    const DUNAX_ADDRESS* reply_dest, const char* device, int32_t unit,
                                    uint32_t num_tags, const char* tag_names, const int32_t* intids,
                                    const DUNAX_TEMPLATE_ITEM* tpl, int32_t* counts, DUNAX_TIMESTAMP* start,
                                    DUNAX_TIMESTAMP* end, void** values, DUNAX_TAG_STATUS** statuses,
                                    DUNAX_TIMESTAMP** timestamps, DUNAX_ERRBLK* blk) noexcept {
    // A null blk returns before get_history runs. An exception from the body is reported as
    // HIST_NO_MEMORY.
    boundary::enter(blk, boundary::kReturn, err::HIST_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        client::get_history(access, priority, timeout, reply_dest, device, unit, num_tags, tag_names, intids, tpl,
                            counts, start, end, values, statuses, timestamps, b);
    });
}

}  // extern "C"
