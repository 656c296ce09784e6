// The exported PUT body operations: request parse, reply build, reply parse.
#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/message/message_block.h"
#include "kernel/message/put_body.h"

using namespace dunax;

extern "C" {

// Unpacks PUT requests and replies and builds PUT replies, keeping arrays in slots of the
// per-thread block. Both parsers take the same path: fill a view, copy the integer and per-tag
// arrays, commit the copies together, then write the outputs. Unlike the GET request, the PUT
// request has arrays copied too, so its optypes and intids last only until the slots are replaced
// by a later parse on the same thread.
DUNAX_API void DUNAX_SERVER_PARSE_PUTREQ(const DUNAX_MESSAGE* msg, int32_t* intidFlag, int32_t* accessType,
                                         int32_t* listId, const char** device, int32_t* unit, int32_t* numTags,
                                         const DUNAX_TEMPLATE_ITEM** tagTemplate, const void** values,
                                         const int32_t** optypes, const int32_t** intids,
                                         const char** tagNames, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        msg::PutRequestView v;
        if (!msg::parse_put_request(msg, &v, b)) return;
        // The 64-bit count makes the size products below 64-bit as well.
        const uint64_t n = static_cast<uint64_t>(v.numTags);
        auto sb = msg::thread_block();
        msg::SlotCopies c;
        // One entry per tag: 5 tags take 5 * kOptypeSize bytes here and 5 * kIntidSize bytes for
        // the intids.
        c.add(&sb->putReqOptypes, v.optypes, msg::kOptypeSize * n);
        c.add(&sb->putReqIntids, v.intids, msg::kIntidSize * n);
        // If either copy fails, neither slot changes and no output is written.
        if (!c.make(b)) return;
        c.commit();
        msg::give_head(v, intidFlag, accessType, listId, device, unit, numTags);
        if (tagTemplate) *tagTemplate = v.tagTemplate;
        // Values go out as the view's pointer without a copy, so they depend on the view's source
        // and not on the thread's slots.
        if (values) *values = v.values;
        if (optypes) *optypes = sb->putReqOptypes.as<const int32_t>();
        if (intids) *intids = sb->putReqIntids.as<const int32_t>();
        if (tagNames) *tagNames = v.tagNames;
    });
}

DUNAX_API void DUNAX_SERVER_BLD_PUTREPLY(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* replyStatus,
                                         const DUNAX_TAG_STATUS* tagStatus, const DUNAX_TIMESTAMP* timestamps,
                                         DUNAX_MESSAGE** reply, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_REPLY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        auto sb = msg::thread_block();
        uint8_t* m = nullptr;
        // A PUT reply takes statuses and timestamps but no values, and the builder is not given
        // the thread's earlier reply to work from.
        const msg::ReplyBuild r = msg::build_put_reply(request, replyStatus, tagStatus, timestamps, &m, b);
        msg::finish_reply(sb->putReply, r, m, reply, b);
    });
}

DUNAX_API void DUNAX_SERVER_PARSE_PUTREP(const DUNAX_MESSAGE* msg, const DUNAX_ERRBLK** replyStatus,
                                         int32_t* intidFlag, int32_t* listId, int32_t* accessType,
                                         const char** device, int32_t* unit, int32_t* numTags,
                                         const DUNAX_TEMPLATE_ITEM** tagTemplate, const int32_t** intids,
                                         const char** tagNames, const void** values,
                                         const DUNAX_TAG_STATUS** tagStatus, const DUNAX_TIMESTAMP** timestamps,
                                         const int32_t** optypes, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        msg::PutReplyView v;
        if (!msg::parse_put_reply(msg, &v, b)) return;
        const uint64_t n = static_cast<uint64_t>(v.numTags);
        auto sb = msg::thread_block();
        msg::SlotCopies c;
        // The reply has slots of its own, separate from those of the request, so parsing a reply
        // leaves the arrays of a parsed request in place.
        c.add(&sb->putRepStatus, v.tagStatus, msg::kTagStatusSize * n);
        c.add(&sb->putRepTimestamps, v.timestamps, msg::kTimestampSize * n);
        c.add(&sb->putRepIntids, v.intids, msg::kIntidSize * n);
        c.add(&sb->putRepOptypes, v.optypes, msg::kOptypeSize * n);
        if (!c.make(b)) return;
        c.commit();
        if (replyStatus) *replyStatus = v.replyStatus;
        // This function declares listId before accessType, while give_head takes accessType first.
        // Both are int32_t pointers, so the compiler would not notice if the two were swapped.
        msg::give_head(v, intidFlag, accessType, listId, device, unit, numTags);
        if (tagTemplate) *tagTemplate = v.tagTemplate;
        if (intids) *intids = sb->putRepIntids.as<const int32_t>();
        if (tagNames) *tagNames = v.tagNames;
        if (values) *values = v.values;
        if (tagStatus) *tagStatus = sb->putRepStatus.as<const DUNAX_TAG_STATUS>();
        if (timestamps) *timestamps = sb->putRepTimestamps.as<const DUNAX_TIMESTAMP>();
        // Read from the slot after the commit, like the other three copied arrays.
        if (optypes) *optypes = sb->putRepOptypes.as<const int32_t>();
    });
}

}  // extern "C"
