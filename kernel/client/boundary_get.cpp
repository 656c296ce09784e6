// The exported GET of the client; it does nothing without a status block,
// and an exception (an allocation failure) pushes its out-of-memory pair.
#include "dunax/dunax_client.h"
#include "kernel/client/get.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"

namespace {

namespace bd = dunax::boundary;
namespace client = dunax::client;
namespace err = dunax::err;

}  // namespace

extern "C" {

DUNAX_API void DUNAX_CLIENT_GET(int32_t access, int32_t priority, int32_t timeout,
                                const DUNAX_ADDRESS* reply_dest, const char* device, int32_t unit,
                                int32_t frequency, int32_t list_id, uint32_t num_tags,
                                const char* tag_names, const int32_t* intids,
                                const DUNAX_TEMPLATE_ITEM* tpl, void** values,
                                DUNAX_TAG_STATUS** statuses, DUNAX_TIMESTAMP** timestamps,
                                DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kReturn, err::GET_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        client::get_tags(access, priority, timeout, reply_dest, device, unit, frequency, list_id,
                         num_tags, tag_names, intids, tpl, values, statuses, timestamps, b);
    });
}

}  // extern "C"
