// DUNAX_CLIENT_PUT: write values to a list of tags.
#include "kernel/client/put.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernel/client/client_block.h"
#include "kernel/client/device_table.h"
#include "kernel/client/no_write.h"
#include "kernel/client/tag_request.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/message/header.h"
#include "kernel/message/put_body.h"
#include "kernel/message/template.h"

namespace dunax::client {

namespace {

// The codes are positional, in the order send, time-out, receive, missing signature.
// transaction_done picks among them, so swapping two would report the wrong cause.
constexpr TxCodes kPutTx{err::PUT_SEND_FAILED, err::PUT_TIMEOUT, err::PUT_RECEIVE_FAILED,
                         err::PUT_REPLY_NO_SIGNATURE};

// The tag statuses and timestamps of a SYNC PUT reply into the thread's PUT
// buffers. Everything is checked before the old buffers go: a reply that
// does not hold together, or carries another number of tags than the
// request, pushes (4, 4118) and leaves them as they were.
void take_put_reply(const void* reply, uint32_t reply_len, uint32_t num_tags,
                    DUNAX_TAG_STATUS** statuses, DUNAX_TIMESTAMP** timestamps, DUNAX_ERRBLK* blk) {
    // A status block that reports a device error ends the work here, before the body is parsed.
    if (!take_reply_status(reply, reply_len, err::PUT_DEVICE_REPORTED_ERROR, err::PUT_RECEIVE_FAILED, blk))
        return;
    msg::PutReplyView v;
    DUNAX_ERRBLK cause = cleared_block();
    // The sign is tested before the cast, because a numTags of -1 would otherwise turn into
    // 4294967295 and be compared as a huge count.
    if (!msg::parse_put_reply(reply, &v, &cause) || v.numTags < 0 ||
        static_cast<uint32_t>(v.numTags) != num_tags)
        return (void)push(blk, err::PUT_RECEIVE_FAILED);
    const size_t status_size = sizeof(DUNAX_TAG_STATUS) * size_t{num_tags};
    const size_t stamps_size = sizeof(DUNAX_TIMESTAMP) * size_t{num_tags};
    auto cb = client::thread_block();
    // Room for both arrays is obtained before either is kept. Running out of memory on the second
    // therefore cannot leave new statuses beside the timestamps of an older reply.
    Room s(cb->putStatus, status_size), t(cb->putTimestamps, stamps_size);
    if (!s.get() || !t.get()) return (void)push(blk, err::PUT_NO_MEMORY);
    std::memcpy(s.get(), v.tagStatus, status_size);
    std::memcpy(t.get(), v.timestamps, stamps_size);
    s.keep();
    t.keep();
    *statuses = cb->putStatus.as<DUNAX_TAG_STATUS>();
    *timestamps = cb->putTimestamps.as<DUNAX_TIMESTAMP>();
}

}  // namespace

// Checks the arguments one by one, finds and connects the device, asks once whether its node
// refuses writes, then builds the request and runs the transaction. The first failing check
// decides the code, so reordering the checks changes what a caller with several bad arguments
// sees. statuses and timestamps are written only after a SYNC reply has been accepted.
void put(int32_t access, int32_t priority, int32_t timeout, const DUNAX_ADDRESS* reply_dest,
         const char* device, int32_t unit, int32_t list_id, uint32_t num_tags, const char* tag_names,
         const int32_t* intids, const DUNAX_TEMPLATE_ITEM* tpl, const void* values,
         const int32_t* optypes, DUNAX_TAG_STATUS** statuses, DUNAX_TIMESTAMP** timestamps,
         DUNAX_ERRBLK* blk) {
    if (!device || !*device) return (void)push(blk, err::PUT_NO_DEVICE);
    if (num_tags == 0) return (void)push(blk, err::PUT_NO_TAGS);
    if (!valid_priority(priority)) return (void)push(blk, err::PUT_BAD_PRIORITY);
    if (access != DUNAX_ACCESS_SYNC && access != DUNAX_ACCESS_ASYNC && access != DUNAX_ACCESS_NOREP)
        return (void)push(blk, err::PUT_BAD_ACCESS_TYPE);

    const DUNAX_ADDRESS me = identity::application_address();
    DUNAX_ADDRESS reply_to = me;
    // reply_dest counts for ASYNC alone. SYNC and NOREP requests carry this program's own address
    // as the reply destination.
    if (access == DUNAX_ACCESS_ASYNC && !caller_address(reply_dest, me, &reply_to))
        return (void)push(blk, err::PUT_REPLY_DEST_NO_SERVICE);

    if (!tag_names) return (void)push(blk, err::PUT_NO_TAG_NAMES);
    // A SYNC request goes out without the caller's intids, and passing them is not an error.
    const int32_t* sent_intids = access != DUNAX_ACCESS_SYNC ? intids : nullptr;
    if (!tpl) return (void)push(blk, err::PUT_NO_TEMPLATE);
    if (!values) return (void)push(blk, err::PUT_NO_VALUES);
    if (!statuses) return (void)push(blk, err::PUT_NO_STATUS_OUTPUT);
    if (!timestamps) return (void)push(blk, err::PUT_NO_TIMESTAMPS_OUTPUT);
    if (!optypes) return (void)push(blk, err::PUT_NO_OPTYPES);
    if (!me.node[0]) return (void)push(blk, err::PUT_NOT_INITIALISED);

    const int index = find_device(device, true, false, blk);
    if (index == kTableFull) return (void)push(blk, err::PUT_TABLE_FULL);
    if (index == kNotInFile) return (void)push(blk, err::PUT_DEVICE_UNKNOWN);
    if (!connect_service(index, kDlgp, blk)) return (void)push(blk, err::PUT_CONNECT_FAILED);
    const DUNAX_ADDRESS dest = process_address(index, kDlgp);

    // The first write to a device asks its node whether writes are refused;
    // a question that fails leaves writes allowed and is not reported.
    if (no_write_state(index) == -1) {
        // The question gets its own block, so its failure never shows up in the caller's blk.
        DUNAX_ERRBLK asked = cleared_block();
        const int32_t option = no_write_option(me, dest.node, kNoWriteQueryTimeout, &asked);
        // Anything not above 0 is stored as 0, which also replaces the -1 that means "not asked
        // yet". An answer of 2 is kept and refuses this write and later ones; a failed question
        // (-1) becomes 0 and is not repeated while that state stands.
        set_no_write_state(index, option > 0 ? option : 0);
    }
    if (no_write_state(index) > 0) return (void)push(blk, err::PUT_NODE_REFUSES_WRITES);

    // The computed size is not used further on. The call serves to reject a bad template before a
    // transaction number is taken.
    msg::TemplateSize size;
    if (!msg::size_template(tpl, msg::kNoItemLimit, msg::kMaxDataSize, &size, blk))
        return (void)push(blk, err::PUT_TEMPLATE_SIZE_FAILED);

    msg::PutRequestSpec spec{};
    spec.head.transNum = next_transnum();
    spec.head.priority = priority;
    spec.head.reqSrc = &me;
    spec.head.replyDest = &reply_to;
    spec.head.msgSrc = &me;
    spec.head.msgDest = &dest;
    spec.accessType = access;
    spec.listId = list_id;
    spec.unit = unit;
    spec.device = device;
    spec.numTags = num_tags;
    spec.tagNames = tag_names;
    spec.intids = sent_intids;
    spec.tagTemplate = tpl;
    spec.values = values;
    spec.optypes = optypes;
    DUNAX_MESSAGE* built = nullptr;
    if (!request_built(msg::build_put_request(spec, &built, blk),
                       err::PUT_TEMPLATE_SIZE_FAILED, err::PUT_NO_MEMORY, blk))
        return;
    // From here the request is freed on every way out, early returns included.
    std::unique_ptr<DUNAX_MESSAGE, FreeDeleter> request(built);

    void* reply = nullptr;
    uint32_t reply_len = 0;
    // A time-out of 0 is passed on as -1. The -1 after access stands where declare and cancel pass
    // their frequency, which a PUT does not have.
    const int32_t r = device_transaction(index, DUNAX_TT_PUT, spec.head.transNum, timeout == 0 ? -1 : timeout,
                                         access, -1, request.get(), &reply, &reply_len, blk);
    if (!transaction_done(r, kPutTx, blk)) return;
    // ASYNC and NOREP are finished once the transaction succeeds, and the caller's output pointers
    // stay untouched.
    if (access != DUNAX_ACCESS_SYNC) return;
    take_put_reply(reply, reply_len, num_tags, statuses, timestamps, blk);
}

}  // namespace dunax::client
