// The exported history body operations: request parse, reply build, reply parse.
#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/message/message_block.h"
#include "kernel/message/history_body.h"

using namespace dunax;

extern "C" {

// Unpacks history requests and replies and builds history replies, where one tag may have several
// values. The request parser fills a view and hands its pointers to the caller without copying.
// The reply parser copies six arrays into slots of the per-thread block, and only when all copies
// exist does it commit them and write the outputs. Its arrays come in two lengths, one entry per
// tag or one entry per value, and the reader needs the value counts to match them up.
DUNAX_API void DUNAX_SERVER_PARSE_GETHISTREQ(const DUNAX_MESSAGE* msg, int32_t* intidFlag, int32_t* accessType,
                                             const char** device, int32_t* unit, int32_t* numTags,
                                             const DUNAX_TEMPLATE_ITEM** tagTemplate, const int32_t** intids,
                                             const char** tagNames, const int32_t** valueCounts,
                                             const DUNAX_TIMESTAMP** startTimes, const DUNAX_TIMESTAMP** endTimes,
                                             DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        msg::HistRequestView v;
        // No output has been touched yet, so a refused request leaves all of them unchanged.
        if (!msg::parse_hist_request(msg, &v, b)) return;
        if (intidFlag) *intidFlag = v.intidFlag;
        if (accessType) *accessType = v.accessType;
        if (device) *device = v.device;
        if (unit) *unit = v.unit;
        if (numTags) *numTags = v.numTags;
        if (tagTemplate) *tagTemplate = v.tagTemplate;
        // The view holds the intids, counts and times under other pointer types, hence the casts.
        // They only change the type: the arrays stay where the view found them and live no longer
        // than that storage.
        if (intids) *intids = reinterpret_cast<const int32_t*>(v.intids);
        if (tagNames) *tagNames = v.tagNames;
        if (valueCounts) *valueCounts = reinterpret_cast<const int32_t*>(v.valueCounts);
        if (startTimes) *startTimes = reinterpret_cast<const DUNAX_TIMESTAMP*>(v.startTimes);
        if (endTimes) *endTimes = reinterpret_cast<const DUNAX_TIMESTAMP*>(v.endTimes);
    });
}

DUNAX_API void DUNAX_SERVER_BLD_GETHISTREPLY(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* replyStatus,
                                             const void* values, const DUNAX_TAG_STATUS* tagStatus,
                                             const DUNAX_TIMESTAMP* timestamps, const int32_t* valueCounts,
                                             const DUNAX_TIMESTAMP* startTimes, const DUNAX_TIMESTAMP* endTimes,
                                             DUNAX_MESSAGE** reply, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_REPLY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        auto sb = msg::thread_block();
        uint8_t* m = nullptr;
        // Unlike the GET reply builder, this one is not given the thread's earlier reply, so the
        // slot comes into play only in finish_reply.
        const msg::ReplyBuild r = msg::build_hist_reply(request, replyStatus, values, tagStatus, timestamps,
                                                        valueCounts, startTimes, endTimes, &m, b);
        msg::finish_reply(sb->histReply, r, m, reply, b);
    });
}

DUNAX_API void DUNAX_SERVER_PARSE_GETHISTREP(const DUNAX_MESSAGE* msg, const DUNAX_ERRBLK** replyStatus,
                                             int32_t* intidFlag, int32_t* accessType, const char** device,
                                             int32_t* unit, int32_t* numTags,
                                             const DUNAX_TEMPLATE_ITEM** tagTemplate, const int32_t** intids,
                                             const char** tagNames, const int32_t** valueCounts,
                                             const DUNAX_TIMESTAMP** startTimes, const DUNAX_TIMESTAMP** endTimes,
                                             const void** values, const DUNAX_TAG_STATUS** tagStatus,
                                             const DUNAX_TIMESTAMP** timestamps, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        msg::HistReplyView v;
        if (!msg::parse_hist_reply(msg, &v, b)) return;
        const uint64_t n = static_cast<uint64_t>(v.numTags);
        // The sum over all tags, taken from the view. Statuses and timestamps belong to single
        // values, so numTags would be too small a count for them as soon as a tag has more than
        // one value.
        const uint64_t total = v.totalValues;
        auto sb = msg::thread_block();
        msg::SlotCopies c;
        // Counts are 4-byte integers. With 3 tags and 10 values in total, this copy takes 12 bytes
        // and the start times 3 * kTimestampSize, but the statuses take 10 * kTagStatusSize.
        c.add(&sb->histRepCounts, v.valueCounts, 4 * n);
        c.add(&sb->histRepStartTimes, v.startTimes, msg::kTimestampSize * n);
        c.add(&sb->histRepEndTimes, v.endTimes, msg::kTimestampSize * n);
        c.add(&sb->histRepStatus, v.tagStatus, msg::kTagStatusSize * total);
        c.add(&sb->histRepTimestamps, v.timestamps, msg::kTimestampSize * total);
        c.add(&sb->histRepIntids, v.intids, msg::kIntidSize * n);
        // All six copies are made before any is committed. If one fails, the outputs stay
        // unwritten and the arrays from the thread's previous parse are still in their slots.
        if (!c.make(b)) return;
        c.commit();
        if (replyStatus) *replyStatus = v.replyStatus;
        if (intidFlag) *intidFlag = v.intidFlag;
        if (accessType) *accessType = v.accessType;
        if (device) *device = v.device;
        if (unit) *unit = v.unit;
        if (numTags) *numTags = v.numTags;
        if (tagTemplate) *tagTemplate = v.tagTemplate;
        // The copied arrays must be read from the slots after the commit, since the slots own the
        // new blocks only from then on. Passing on v.intids here would hand out the source of the
        // copy instead.
        if (intids) *intids = sb->histRepIntids.as<const int32_t>();
        if (tagNames) *tagNames = v.tagNames;
        if (valueCounts) *valueCounts = sb->histRepCounts.as<const int32_t>();
        if (startTimes) *startTimes = sb->histRepStartTimes.as<const DUNAX_TIMESTAMP>();
        if (endTimes) *endTimes = sb->histRepEndTimes.as<const DUNAX_TIMESTAMP>();
        // Values are not copied, so this pointer follows the lifetime of the view's source, while
        // the status and timestamp pointers follow the thread's slots.
        if (values) *values = v.values;
        if (tagStatus) *tagStatus = sb->histRepStatus.as<const DUNAX_TAG_STATUS>();
        if (timestamps) *timestamps = sb->histRepTimestamps.as<const DUNAX_TIMESTAMP>();
    });
}

}  // extern "C"
