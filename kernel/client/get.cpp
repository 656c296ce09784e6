// GET: read the current values of a list of tags.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "dunax/dunax_client.h"
#include "kernel/client/boundary.h"
#include "kernel/client/client_block.h"
#include "kernel/client/get.h"
#include "kernel/client/device_table.h"
#include "kernel/client/get_reply.h"
#include "kernel/client/strings.h"
#include "kernel/client/tag_request.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/thread_context.h"
#include "kernel/message/get_body.h"
#include "kernel/message/header.h"
#include "kernel/message/template.h"

namespace dunax::client {

namespace {

// Both bounds are inclusive, so get refuses 0 and 10 before it looks at the device table.
constexpr int32_t kMinPriority = 1, kMaxPriority = 9;

// Placeholder names ("-" and a NUL per tag) for requests without names,
// kept for the process and grown to the largest tag count seen. The lock
// is held while a request copies them.
std::mutex g_dummy_mu;
// Holds two bytes for each of g_dummy_tags tags; the two change together and only under
// g_dummy_mu.
char* g_dummy = nullptr;
uint32_t g_dummy_tags = 0;

// Makes sure the placeholder names cover n tags; the caller holds g_dummy_mu.
bool dummy_names(uint32_t n) {
    if (n <= g_dummy_tags) return true;
    // The count is widened before it is doubled, so the product is not formed in 32 bits. When
    // realloc fails it leaves the old block alone, and g_dummy still matches g_dummy_tags.
    char* grown = static_cast<char*>(std::realloc(g_dummy, static_cast<size_t>(n) * 2));
    if (!grown) return false;
    // The whole buffer is written again, not just the new tail: n = 3 gives '-', NUL, '-', NUL,
    // '-', NUL, six bytes.
    for (uint32_t i = 0; i < n; ++i) {
        grown[2 * i] = '-';
        grown[2 * i + 1] = '\0';
    }
    g_dummy = grown;
    g_dummy_tags = n;
    return true;
}

// Makes unique_ptr give memory back with std::free instead of delete; it serves the untyped spare
// buffer as well as the built message.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// Checks run in a fixed order and the first that fails pushes its code and returns, so one call
// reports one bad argument. After them come the look-up, the connection, the build and the
// exchange; the outputs are written only by take_get_reply at the end.
void get(int32_t access, int32_t priority, int32_t timeout, const DUNAX_ADDRESS* reply_dest,
         const char* device, int32_t unit, int32_t frequency, int32_t list_id, uint32_t num_tags,
         const char* tag_names, const int32_t* intids, const DUNAX_TEMPLATE_ITEM* tpl, void** values,
         DUNAX_TAG_STATUS** statuses, DUNAX_TIMESTAMP** timestamps, DUNAX_ERRBLK* blk) {
    if (!device || !*device) return (void)push(blk, err::GET_NO_DEVICE);
    if (num_tags == 0) return (void)push(blk, err::GET_NO_TAGS);
    if (priority < kMinPriority || priority > kMaxPriority) return (void)push(blk, err::GET_BAD_PRIORITY);
    if (access != DUNAX_ACCESS_SYNC && access != DUNAX_ACCESS_ASYNC)
        return (void)push(blk, err::GET_BAD_ACCESS_TYPE);

    const DUNAX_ADDRESS me = identity::application_address();
    // Replies come back to this process unless an ASYNC caller names another destination. That
    // needs a service; an empty node keeps this process's own node. For a SYNC request reply_dest
    // is ignored.
    DUNAX_ADDRESS reply_to = me;
    if (access == DUNAX_ACCESS_ASYNC && reply_dest) {
        if (!reply_dest->service[0]) return (void)push(blk, err::GET_REPLY_DEST_NO_SERVICE);
        set_field(reply_to.service, reply_dest->service, DUNAX_NAME_LEN);
        if (reply_dest->node[0]) set_field(reply_to.node, reply_dest->node, DUNAX_NAME_LEN);
        upper(reply_to.node);
        upper(reply_to.service);
    }

    // Locked only when the caller gave no names. It must then stay locked until the request is
    // built, because tag_names points into g_dummy and another thread's realloc could move that
    // memory. An early return unlocks it through the destructor.
    std::unique_lock<std::mutex> dummy_lock(g_dummy_mu, std::defer_lock);
    if (!tag_names) {
        dummy_lock.lock();
        if (!dummy_names(num_tags)) return (void)push(blk, err::GET_DUMMY_NAMES_NO_MEMORY);
        tag_names = g_dummy;
    }

    // Internal ids go out only with an ASYNC request; for SYNC they are dropped without an error.
    const int32_t* sent_intids = access == DUNAX_ACCESS_ASYNC ? intids : nullptr;
    if (!tpl) return (void)push(blk, err::GET_NO_TEMPLATE);
    if (!values) return (void)push(blk, err::GET_NO_VALUES_OUTPUT);
    if (!statuses) return (void)push(blk, err::GET_NO_STATUS_OUTPUT);
    if (!timestamps) return (void)push(blk, err::GET_NO_TIMESTAMPS_OUTPUT);
    if (!me.node[0]) return (void)push(blk, err::GET_NOT_INITIALISED);
    if (timeout == 0) timeout = -1;

    // With add set, a device used for the first time gets its table entry here, marked as not
    // scanner-enabled.
    const int index = find_device(device, true, false, blk);
    if (index == kTableFull) return (void)push(blk, err::GET_TABLE_FULL);
    if (index == kNotInFile) return (void)push(blk, err::GET_DEVICE_UNKNOWN);

    if (!connect_service(index, kDlgp, blk)) return (void)push(blk, err::GET_CONNECT_FAILED);
    // All three conditions are needed: an ASYNC request with frequency 10 to a scanner-enabled
    // device goes to the scanner, while the same request with frequency 0, or as SYNC, goes to the
    // DLGP process. The DLGP connection is opened in both cases.
    const bool to_scanner = frequency > 0 && scanner_enabled(index) && access == DUNAX_ACCESS_ASYNC;
    if (to_scanner && !connect_service(index, kScanner, blk))
        return (void)push(blk, err::GET_CONNECT_FAILED);
    const DUNAX_ADDRESS dest = process_address(index, to_scanner ? kScanner : kDlgp);

    // size.data is needed again after the exchange, to tell where the values in the reply end and
    // the tag statuses begin.
    msg::TemplateSize size;
    if (!msg::size_template(tpl, msg::kNoItemLimit, msg::kMaxDataSize, &size, blk))
        return (void)push(blk, err::GET_TEMPLATE_SIZE_FAILED);

    msg::GetRequestSpec spec{};
    // device_transaction gets this same number below and matches the reply by it, so it is drawn
    // once per request.
    spec.transNum = next_transnum();
    spec.priority = priority;
    spec.accessType = access;
    spec.reqSrc = &me;
    spec.replyDest = &reply_to;
    spec.msgSrc = &me;
    spec.msgDest = &dest;
    spec.device = device;
    spec.unit = unit;
    spec.frequency = frequency;
    spec.listId = list_id;
    spec.numTags = num_tags;
    spec.tagNames = tag_names;
    spec.intids = sent_intids;
    spec.tagTemplate = tpl;
    spec.tagSize = &size;
    // The request goes into the buffer of the thread's last one when it is
    // large enough; the buffer is taken out of the block for the exchange,
    // so no lock of the block is held meanwhile, and put back after it.
    void* room = nullptr;
    size_t room_size = 0;
    {
        auto cb = client::thread_block();
        room_size = cb->getRequest.capacity();
        room = cb->getRequest.release();
    }
    // Owns the buffer taken from the thread's block, so it is freed when the build fails or when
    // the message ended up in a different buffer.
    std::unique_ptr<void, FreeDeleter> old_room(room);
    DUNAX_MESSAGE* built = nullptr;
    if (!request_built(msg::build_get_request(spec, &built, blk, room, room_size),
                       err::GET_TEMPLATE_SIZE_FAILED, err::GET_NO_MEMORY, blk))
        return;
    // When the message was built in the old buffer, old_room must let go or the memory would be
    // freed twice, and room_size stays the full capacity. For a new buffer the message's own size
    // is recorded as its capacity.
    if (built == room) {
        (void)old_room.release();
    } else {
        room_size = msg::header(built)->msgSize;
    }
    std::unique_ptr<DUNAX_MESSAGE, FreeDeleter> request(built);
    // The placeholder names are in the request by now. Unlocking before the exchange keeps other
    // threads' GETs without names from waiting for this reply.
    if (dummy_lock.owns_lock()) dummy_lock.unlock();
    // Puts the request's buffer back for the thread's next GET, on every
    // way out.
    struct KeepRequest {
        // A reference, so keep has to be declared after request: it is destroyed first and empties
        // request, which then has nothing left to free.
        std::unique_ptr<DUNAX_MESSAGE, FreeDeleter>& request;
        size_t size;
        ~KeepRequest() {
            auto cb = client::thread_block();
            cb->getRequest.reset(request.release(), size);
        }
    } keep{request, room_size};

    void* reply = nullptr;
    uint32_t reply_len = 0;
    // The reply lies in the calling thread's receive buffer, so it is not freed here.
    const int32_t r = device_transaction(index, DUNAX_TT_GET, spec.transNum, timeout, access,
                                         frequency, request.get(), &reply, &reply_len, blk);
    switch (r) {
    case kTxDone:
        break;
    case kTxSendFailed:
        return (void)push(blk, err::GET_SEND_FAILED);
    case kTxTimeout:
        return (void)push(blk, err::GET_TIMEOUT);
    case kTxReceiveFailed:
        return (void)push(blk, err::GET_RECEIVE_FAILED);
    // Of the named results only kTxBadSignature is left for this branch.
    default:
        return (void)push(blk, err::GET_REPLY_NO_SIGNATURE);
    }
    // An ASYNC request has no reply to take here, so values, statuses and timestamps keep what the
    // caller had in them.
    if (access == DUNAX_ACCESS_ASYNC) return;
    // The reply is measured against the request: 3 tags with 12 bytes of values need 12 + 3 * 20 =
    // 72 bytes after the fixed fields, or it is refused.
    take_get_reply(reply, reply_len, num_tags, size.data, values, statuses, timestamps, blk);
}

}  // namespace

}  // namespace dunax::client

namespace dunax::client {

void get_tags(int32_t access, int32_t priority, int32_t timeout, const DUNAX_ADDRESS* reply_dest,
              const char* device, int32_t unit, int32_t frequency, int32_t list_id,
              uint32_t num_tags, const char* tag_names, const int32_t* intids,
              const DUNAX_TEMPLATE_ITEM* tpl, void** values, DUNAX_TAG_STATUS** statuses,
              DUNAX_TIMESTAMP** timestamps, DUNAX_ERRBLK* blk) {
    get(access, priority, timeout, reply_dest, device, unit, frequency, list_id, num_tags,
        tag_names, intids, tpl, values, statuses, timestamps, blk);
}

}  // namespace dunax::client
