// The exported GET body operations: request parse, reply build, reply parse.
#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/message/get_body.h"
#include "kernel/message/message_block.h"

using namespace dunax;

extern "C" {

// Unpacks GET requests and replies into the caller's output pointers and builds GET replies, with
// every body run inside boundary::enter. A parser fills a local view first and writes outputs only
// once parsing has succeeded, so a refused message leaves the caller's variables as they were. The
// request parser passes the view's pointers straight on, while the reply parser first copies three
// of the arrays into slots of the per-thread block. The built reply has its slot in the same
// block, so a later call on the same thread can replace what an earlier one returned.
DUNAX_API void DUNAX_SERVER_PARSE_GETREQ(const DUNAX_MESSAGE* msg, int32_t* intidFlag, int32_t* accessType,
                                         int32_t* listId, const char** device, int32_t* unit, int32_t* numTags,
                                         int32_t* frequency, const DUNAX_TEMPLATE_ITEM** tagTemplate,
                                         const int32_t** intids, const char** tagNames, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        msg::GetRequestView v;
        if (!msg::parse_get_request(msg, &v, b)) return;
        msg::give_head(v, intidFlag, accessType, listId, device, unit, numTags);
        if (frequency) *frequency = v.frequency;
        if (tagTemplate) *tagTemplate = v.tagTemplate;
        if (intids) *intids = v.intids;
        if (tagNames) *tagNames = v.tagNames;
    });
}

DUNAX_API void DUNAX_SERVER_BLD_GETREPLY(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* replyStatus,
                                         const void* values, const DUNAX_TAG_STATUS* tagStatus,
                                         const DUNAX_TIMESTAMP* timestamps, DUNAX_MESSAGE** reply,
                                         DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_REPLY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        auto sb = msg::thread_block();
        uint8_t* m = nullptr;
        // The thread's current reply buffer and its layout go in beside the new data. The outcome
        // and the block m then go to finish_reply together with the slot, so that one place
        // settles the slot, the caller's pointer and the status block.
        const msg::ReplyBuild r = msg::build_get_reply(request, replyStatus, values, tagStatus, timestamps, &m, b,
                                                       sb->getReply.get(), &sb->getReplyLayout);
        msg::finish_reply(sb->getReply, r, m, reply, b);
    });
}

DUNAX_API void DUNAX_SERVER_PARSE_GETREP(const DUNAX_MESSAGE* msg, const DUNAX_ERRBLK** replyStatus,
                                         int32_t* intidFlag, int32_t* accessType, int32_t* listId,
                                         const char** device, int32_t* unit, int32_t* numTags, int32_t* frequency,
                                         const DUNAX_TEMPLATE_ITEM** tagTemplate, const int32_t** intids,
                                         const char** tagNames, const void** values,
                                         const DUNAX_TAG_STATUS** tagStatus, const DUNAX_TIMESTAMP** timestamps,
                                         DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        msg::GetReplyView v;
        if (!msg::parse_get_reply(msg, &v, b)) return;
        // Widened to 64 bits before the multiplications, so the byte counts below are not computed
        // in 32 bits.
        const uint64_t n = static_cast<uint64_t>(v.numTags);
        // New copies first; the thread's previous ones stay until all are made.
        auto sb = msg::thread_block();
        msg::SlotCopies c;
        c.add(&sb->getRepStatus, v.tagStatus, msg::kTagStatusSize * n);
        c.add(&sb->getRepTimestamps, v.timestamps, msg::kTimestampSize * n);
        c.add(&sb->getRepIntids, v.intids, msg::kIntidSize * n);
        // Leaving here skips both the commit and the outputs, so the caller does not get a mix of
        // old and new arrays.
        if (!c.make(b)) return;
        c.commit();
        if (replyStatus) *replyStatus = v.replyStatus;
        msg::give_head(v, intidFlag, accessType, listId, device, unit, numTags);
        if (frequency) *frequency = v.frequency;
        if (tagTemplate) *tagTemplate = v.tagTemplate;
        // Intids, statuses and timestamps must come from the slots, not from the view. Template,
        // names and values are handed on as the view gave them, so the two groups can differ in
        // how long they stay valid.
        if (intids) *intids = sb->getRepIntids.as<const int32_t>();
        if (tagNames) *tagNames = v.tagNames;
        if (values) *values = v.values;
        if (tagStatus) *tagStatus = sb->getRepStatus.as<const DUNAX_TAG_STATUS>();
        if (timestamps) *timestamps = sb->getRepTimestamps.as<const DUNAX_TIMESTAMP>();
    });
}

}  // extern "C"
