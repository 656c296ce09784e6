/*
 * Builds and sends a request for the past values of a list of tags and, for a SYNC call, unpacks
 * the reply. get_history checks the arguments, finds and connects the device's history process,
 * and runs the exchange through device_transaction; take_history_reply then verifies the answer
 * before handing it out. The counts, start times and end times travel both ways: they go into the
 * request and are overwritten from the reply. Values, statuses and timestamps end up in buffers of
 * the calling thread's client block, and the caller gets pointers to them.
 */
#include "kernel/client/history.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/client/client_block.h"
#include "kernel/client/device_table.h"
#include "kernel/client/tag_request.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/message/header.h"
#include "kernel/message/history_body.h"
#include "kernel/message/template.h"

namespace dunax::client {

namespace {

// Listed in the order of the transaction results, from kTxSendFailed (-1) to kTxBadSignature (-4).
constexpr TxCodes kHistTx{err::HIST_SEND_FAILED, err::HIST_TIMEOUT, err::HIST_RECEIVE_FAILED,
                          err::HIST_REPLY_NO_SIGNATURE};

// A SYNC history reply into the caller's per-tag arrays and the thread's
// history buffers. The reply is checked whole first, its value block must
// be what the caller's template scaled to the returned counts describes,
// and every new buffer is had before anything the caller sees changes.
void take_history_reply(const void* reply, uint32_t reply_len, uint32_t num_tags, const DUNAX_TEMPLATE_ITEM* tpl,
                        uint32_t tpl_items, int32_t* counts, DUNAX_TIMESTAMP* start, DUNAX_TIMESTAMP* end,
                        void** values, DUNAX_TAG_STATUS** statuses, DUNAX_TIMESTAMP** timestamps,
                        DUNAX_ERRBLK* blk) {
    // The reply's status is dealt with before its body, so a failure the device reports ends the
    // call without the body being parsed.
    if (!take_reply_status(reply, reply_len, err::HIST_DEVICE_REPORTED_ERROR, err::HIST_RECEIVE_FAILED, blk))
        return;
    msg::HistReplyView v;
    // Collects the detailed codes of the parsing steps and is then dropped; the caller's block
    // gets just the one history code pushed here.
    DUNAX_ERRBLK cause = cleared_block();
    // The sign is tested before the cast, since -1 would turn into 4294967295. The count must
    // equal the request's because the caller's arrays were sized for that many tags.
    if (!msg::parse_hist_reply(reply, &v, &cause) || v.numTags < 0 || static_cast<uint32_t>(v.numTags) != num_tags)
        return (void)push(blk, err::HIST_RECEIVE_FAILED);

    // Scaling writes to a copy with the same number of items, so the caller's template is left
    // unchanged.
    std::vector<DUNAX_TEMPLATE_ITEM> scaled(tpl_items);
    if (!msg::scale_tag_template(tpl, tpl_items, num_tags, v.valueCounts, scaled.data(), &cause))
        return (void)push(blk, err::HIST_TEMPLATE_EXPANSION_FAILED);
    msg::TemplateSize size;
    if (!msg::size_template(scaled.data(), tpl_items, msg::kMaxDataSize, &size, &cause))
        return (void)push(blk, err::HIST_TEMPLATE_SIZE_FAILED);
    // An exact match is required, not just enough room: if the scaled template describes 40 bytes
    // and the reply carries 48, the caller would read values at wrong offsets.
    if (size.data != v.valuesSize) return (void)push(blk, err::HIST_RECEIVE_FAILED);

    // Statuses and timestamps come one per value, not one per tag: 2 tags with 5 values in total
    // give 5 of each.
    const uint64_t total = v.totalValues;
    const size_t status_size = sizeof(DUNAX_TAG_STATUS) * size_t{total};
    const size_t stamps_size = sizeof(DUNAX_TIMESTAMP) * size_t{total};
    const size_t values_size = static_cast<size_t>(size.data);
    // malloc(0) may return null, which the check below would take for lack of memory, so an empty
    // reply still asks for one byte.
    std::unique_ptr<void, FreeDeleter> val(std::malloc(values_size ? values_size : 1));
    std::unique_ptr<void, FreeDeleter> st(std::malloc(status_size ? status_size : 1));
    std::unique_ptr<void, FreeDeleter> ts(std::malloc(stamps_size ? stamps_size : 1));
    if (!val || !st || !ts) return (void)push(blk, err::HIST_NO_MEMORY);
    if (values_size) std::memcpy(val.get(), v.values, values_size);
    if (status_size) std::memcpy(st.get(), v.tagStatus, status_size);
    if (stamps_size) std::memcpy(ts.get(), v.timestamps, stamps_size);

    // Nothing from here on can refuse the reply. The copies must stay below the checks and
    // allocations, or a failed call would leave the caller's request arrays half overwritten.
    std::memcpy(counts, v.valueCounts, sizeof(int32_t) * size_t{num_tags});
    std::memcpy(start, v.startTimes, sizeof(DUNAX_TIMESTAMP) * size_t{num_tags});
    std::memcpy(end, v.endTimes, sizeof(DUNAX_TIMESTAMP) * size_t{num_tags});
    auto cb = client::thread_block();
    // The thread's block takes over the three buffers, so the caller must not free them, and the
    // next history reply taken in this thread replaces them.
    cb->histValues.reset(val.release());
    cb->histStatus.reset(st.release());
    cb->histTimestamps.reset(ts.release());
    *values = cb->histValues.get();
    *statuses = cb->histStatus.as<DUNAX_TAG_STATUS>();
    *timestamps = cb->histTimestamps.as<DUNAX_TIMESTAMP>();
}

}  // namespace

// Arguments are checked one after another and the first failure pushes its code and returns before
// the device table is touched. An ASYNC call ends once the request is sent; only a SYNC call goes
// on to take_history_reply.
void get_history(int32_t access, int32_t priority, int32_t timeout, const DUNAX_ADDRESS* reply_dest,
                 const char* device, int32_t unit, uint32_t num_tags, const char* tag_names, const int32_t* intids,
                 const DUNAX_TEMPLATE_ITEM* tpl, int32_t* counts, DUNAX_TIMESTAMP* start, DUNAX_TIMESTAMP* end,
                 void** values, DUNAX_TAG_STATUS** statuses, DUNAX_TIMESTAMP** timestamps, DUNAX_ERRBLK* blk) {
    if (!device || !*device) return (void)push(blk, err::HIST_NO_DEVICE);
    if (!valid_priority(priority)) return (void)push(blk, err::HIST_BAD_PRIORITY);
    if (access != DUNAX_ACCESS_SYNC && access != DUNAX_ACCESS_ASYNC) return (void)push(blk, err::HIST_BAD_ACCESS_TYPE);
    const DUNAX_ADDRESS me = identity::application_address();
    DUNAX_ADDRESS reply_to = me;
    // For SYNC the test stops at the access type, so reply_dest is not looked at and the reply
    // comes to this process.
    if (access == DUNAX_ACCESS_ASYNC && !caller_address(reply_dest, me, &reply_to))
        return (void)push(blk, err::HIST_REPLY_DEST_NO_SERVICE);
    // Names are mandatory here; there are no placeholder names as in GET.
    if (!tag_names) return (void)push(blk, err::HIST_NO_TAG_NAMES);
    if (!tpl) return (void)push(blk, err::HIST_NO_TEMPLATE);
    // The three arrays are both input and output, so they are required even for an ASYNC call,
    // which only reads them.
    if (!counts) return (void)push(blk, err::HIST_NO_COUNTS);
    if (!start) return (void)push(blk, err::HIST_NO_START_TIMES);
    if (!end) return (void)push(blk, err::HIST_NO_END_TIMES);
    if (!values) return (void)push(blk, err::HIST_NO_VALUES_OUTPUT);
    if (!statuses) return (void)push(blk, err::HIST_NO_STATUS_OUTPUT);
    if (!timestamps) return (void)push(blk, err::HIST_NO_TIMESTAMPS_OUTPUT);
    if (!initialised()) return (void)push(blk, err::HIST_NOT_INITIALISED);
    if (timeout == 0) timeout = -1;

    const int index = find_device(device, true, false, blk);
    if (index == kTableFull) return (void)push(blk, err::HIST_TABLE_FULL);
    if (index == kNotInFile) return (void)push(blk, err::HIST_DEVICE_UNKNOWN);
    // One copy taken under the entry's lock serves the service check and the destination address.
    // The spec points into it, so it has to outlive the build.
    DUNAX_DEVICE_ENTRY entry = entry_copy(index);
    // A device without a history service is refused before a connection is tried, with the same
    // code as a failed connection.
    if (!entry.process[kHistory].service[0] || !connect_service(index, kHistory, blk))
        return (void)push(blk, err::HIST_CONNECT_FAILED);

    // size.items is kept for the reply, where it tells how many template items to scale.
    msg::TemplateSize size;
    if (!msg::size_template(tpl, msg::kNoItemLimit, msg::kMaxDataSize, &size, blk))
        return (void)push(blk, err::HIST_TEMPLATE_SIZE_FAILED);
    msg::HistRequestSpec spec{};
    spec.head.transNum = next_transnum();
    spec.head.priority = priority;
    spec.head.reqSrc = &me;
    spec.head.replyDest = &reply_to;
    spec.head.msgSrc = &me;
    spec.head.msgDest = &entry.process[kHistory];
    spec.accessType = access;
    spec.unit = unit;
    spec.device = device;
    spec.numTags = num_tags;
    spec.valueCounts = counts;
    spec.startTimes = start;
    spec.endTimes = end;
    spec.tagNames = tag_names;
    spec.intids = intids;
    spec.tagTemplate = tpl;
    DUNAX_MESSAGE* built = nullptr;
    if (!request_built(msg::build_hist_request(spec, &built, blk),
                       err::HIST_TEMPLATE_SIZE_FAILED, err::HIST_NO_MEMORY, blk))
        return;
    std::unique_ptr<DUNAX_MESSAGE, FreeDeleter> request(built);
    void* reply = nullptr;
    uint32_t reply_len = 0;
    // History requests have no frequency of their own, so -1 is passed in its place.
    const int32_t r = device_transaction(index, DUNAX_TT_GETHIST, spec.head.transNum, timeout, access, -1,
                                         request.get(), &reply, &reply_len, blk);
    // transaction_done comes first so that a failed ASYNC send is still reported; after that only
    // SYNC has a reply to read.
    if (!transaction_done(r, kHistTx, blk) || access != DUNAX_ACCESS_SYNC) return;
    take_history_reply(reply, reply_len, num_tags, tpl, size.items, counts, start, end, values, statuses,
                       timestamps, blk);
}

}  // namespace dunax::client
