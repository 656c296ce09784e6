// The exported DECLARE, unsolicited data and CANCEL body operations.
#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/message/message_block.h"
#include "kernel/message/declare_body.h"

using namespace dunax;

extern "C" {

DUNAX_API void DUNAX_SERVER_PARSE_DECLREQ(const DUNAX_MESSAGE* msg, int32_t* intidFlag, int32_t* accessType,
                                          int32_t* listId, const char** device, int32_t* unit, int32_t* numTags,
                                          int32_t* frequency, const DUNAX_TEMPLATE_ITEM** tagTemplate,
                                          const DUNAX_DEADBAND** deadbands, const DUNAX_ADDRESS** receiver,
                                          const int32_t** intids, const char** tagNames, DUNAX_ERRBLK* blk) noexcept {
    // The code given to enter is the one SlotCopies::make() pushes when memory runs out, and the
    // parsers here share it; the builders give the reply code that finish_reply() uses instead.
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        msg::DeclRequestView v;
        // Leaving here means that no output has been written yet, so after a failure the caller's
        // variables still hold their old values and must not be taken for results.
        if (!msg::parse_decl_request(msg, &v, b)) return;
        msg::give_head(v, intidFlag, accessType, listId, device, unit, numTags);
        if (frequency) *frequency = v.frequency;
        if (tagTemplate) *tagTemplate = v.tagTemplate;
        // The cast only changes the type. Nothing is copied in this function, so the pointers are
        // passed on just as the view holds them, and no thread slot changes.
        if (deadbands) *deadbands = reinterpret_cast<const DUNAX_DEADBAND*>(v.deadbands);
        if (receiver) *receiver = v.receiver;
        if (intids) *intids = reinterpret_cast<const int32_t*>(v.intids);
        if (tagNames) *tagNames = v.tagNames;
    });
}

DUNAX_API void DUNAX_SERVER_BLD_DECLREPLY(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* replyStatus,
                                          const DUNAX_TAG_STATUS* tagStatus, DUNAX_MESSAGE** reply,
                                          DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_REPLY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        auto sb = msg::thread_block();
        uint8_t* m = nullptr;
        // The result is not tested here: finish_reply() must run for all outcomes, as it pushes
        // the code, updates the slot and sets *reply. m stays null unless the builder stores a
        // message in it.
        const msg::ReplyBuild r = msg::build_decl_reply(request, replyStatus, tagStatus, &m, b);
        // The slot keeps ownership of the reply, so the caller must not free it. The pointer is
        // good until a later DECLARE reply built on this thread replaces it, or running out of
        // memory empties the slot.
        msg::finish_reply(sb->declReply, r, m, reply, b);
    });
}

DUNAX_API void DUNAX_SERVER_PARSE_DECLREP(const DUNAX_MESSAGE* msg, const DUNAX_ERRBLK** replyStatus,
                                          int32_t* intidFlag, int32_t* accessType, int32_t* listId,
                                          const char** device, int32_t* unit, int32_t* numTags, int32_t* frequency,
                                          const DUNAX_TEMPLATE_ITEM** tagTemplate, const int32_t** intids,
                                          const char** tagNames, const DUNAX_TAG_STATUS** tagStatus,
                                          const DUNAX_DEADBAND** deadbands, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        msg::DeclReplyView v;
        // A message that does not parse returns before the slot is touched, so deadbands from an
        // earlier call stay valid.
        if (!msg::parse_decl_reply(msg, &v, b)) return;
        auto sb = msg::thread_block();
        msg::SlotCopies c;
        // The count is widened before the multiplication, so the product is formed in 64 bits: 3
        // tags give 24 bytes. Without deadbands in the message the source is null and the commit
        // empties the slot.
        c.add(&sb->declRepDeadbands, v.deadbands, msg::kDeadbandSize * static_cast<uint64_t>(v.numTags));
        if (!c.make(b)) return;
        // The commit has to come before the outputs, because *deadbands is read from the slot and
        // would otherwise point at the buffer about to be replaced.
        c.commit();
        if (replyStatus) *replyStatus = v.replyStatus;
        msg::give_head(v, intidFlag, accessType, listId, device, unit, numTags);
        if (frequency) *frequency = v.frequency;
        if (tagTemplate) *tagTemplate = v.tagTemplate;
        if (intids) *intids = reinterpret_cast<const int32_t*>(v.intids);
        if (tagNames) *tagNames = v.tagNames;
        if (tagStatus) *tagStatus = reinterpret_cast<const DUNAX_TAG_STATUS*>(v.tagStatus);
        // This is the one array taken from the slot and not from the view. It lasts until the next
        // DECLARE reply parsed on this thread replaces it.
        if (deadbands) *deadbands = sb->declRepDeadbands.as<const DUNAX_DEADBAND>();
    });
}

DUNAX_API void DUNAX_SERVER_BLD_UNSREPLY(const DUNAX_ADDRESS* msgSrc, const DUNAX_ADDRESS* msgDest,
                                         const DUNAX_ADDRESS* reqSrc, const DUNAX_ADDRESS* replyDest,
                                         const char* device, int32_t unit, int32_t listId, int32_t frequency,
                                         int32_t numTags, const char* tagNames, const int32_t* intids,
                                         const DUNAX_TEMPLATE_ITEM* tagTemplate, const void* values,
                                         const DUNAX_TAG_STATUS* tagStatus, const DUNAX_TIMESTAMP* timestamps,
                                         DUNAX_MESSAGE** message, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_REPLY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        // The members are filled by position, so this list must keep the order of UnsSpec. The
        // four addresses share one type, and swapping two of them would still compile.
        msg::UnsSpec s{msgSrc, msgDest,  reqSrc, replyDest,   device, unit,      listId,    frequency,
                       numTags, tagNames, intids, tagTemplate, values, tagStatus, timestamps};
        auto sb = msg::thread_block();
        uint8_t* m = nullptr;
        const msg::ReplyBuild r = msg::build_uns(s, &m, b);
        // Unsolicited messages have a slot of their own, so building one leaves the last DECLARE
        // or CANCEL reply of this thread in place.
        msg::finish_reply(sb->unsMessage, r, m, message, b);
    });
}

DUNAX_API void DUNAX_SERVER_PARSE_UNSREP(const DUNAX_MESSAGE* msg, const DUNAX_ERRBLK** replyStatus,
                                         int32_t* intidFlag, int32_t* accessType, int32_t* listId,
                                         const char** device, int32_t* unit, int32_t* numTags, int32_t* frequency,
                                         const DUNAX_TEMPLATE_ITEM** tagTemplate, const int32_t** intids,
                                         const char** tagNames, const void** values,
                                         const DUNAX_TAG_STATUS** tagStatus, const DUNAX_TIMESTAMP** timestamps,
                                         DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        // Unsolicited data is parsed into the view type named for GET replies, so a change to that
        // type also affects this function.
        msg::GetReplyView v;
        if (!msg::parse_uns(msg, &v, b)) return;
        const uint64_t n = static_cast<uint64_t>(v.numTags);
        auto sb = msg::thread_block();
        msg::SlotCopies c;
        // The three arrays are registered together so that they are replaced together. For 3 tags
        // the copies take 36, 24 and 24 bytes.
        c.add(&sb->unsStatus, v.tagStatus, msg::kTagStatusSize * n);
        c.add(&sb->unsTimestamps, v.timestamps, msg::kTimestampSize * n);
        c.add(&sb->unsIntids, v.intids, msg::kIntidSize * n);
        // If one allocation fails, the copies already made are freed and all three slots keep the
        // arrays of the previous call; none of the outputs is written.
        if (!c.make(b)) return;
        c.commit();
        if (replyStatus) *replyStatus = v.replyStatus;
        msg::give_head(v, intidFlag, accessType, listId, device, unit, numTags);
        if (frequency) *frequency = v.frequency;
        if (tagTemplate) *tagTemplate = v.tagTemplate;
        // The interrupt-style arrays intids, tagStatus and timestamps come from the slots, whereas
        // names, values and template come straight from the view. The slot arrays therefore change
        // with the next call on this thread, the others do not.
        if (intids) *intids = sb->unsIntids.as<const int32_t>();
        if (tagNames) *tagNames = v.tagNames;
        if (values) *values = v.values;
        if (tagStatus) *tagStatus = sb->unsStatus.as<const DUNAX_TAG_STATUS>();
        if (timestamps) *timestamps = sb->unsTimestamps.as<const DUNAX_TIMESTAMP>();
    });
}

DUNAX_API void DUNAX_SERVER_PARSE_CANCREQ(const DUNAX_MESSAGE* msg, int32_t* intidFlag, int32_t* accessType,
                                          int32_t* listId, const char** device, int32_t* unit, int32_t* numTags,
                                          const int32_t** intids, const char** tagNames, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        msg::CancRequestView v;
        // Here too a failed parse leaves the outputs as they were. No slot is involved, so earlier
        // results on this thread stay valid.
        if (!msg::parse_canc_request(msg, &v, b)) return;
        msg::give_head(v, intidFlag, accessType, listId, device, unit, numTags);
        if (intids) *intids = reinterpret_cast<const int32_t*>(v.intids);
        if (tagNames) *tagNames = v.tagNames;
    });
}

DUNAX_API void DUNAX_SERVER_BLD_CANCREPLY(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* replyStatus,
                                          const DUNAX_TAG_STATUS* tagStatus, DUNAX_MESSAGE** reply,
                                          DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_REPLY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        auto sb = msg::thread_block();
        uint8_t* m = nullptr;
        const msg::ReplyBuild r = msg::build_canc_reply(request, replyStatus, tagStatus, &m, b);
        // The reply goes into cancReply, so a DECLARE reply built earlier on this thread can still
        // be in use. Where the build was refused, *reply gets the CANCEL reply that was there
        // before.
        msg::finish_reply(sb->cancReply, r, m, reply, b);
    });
}

DUNAX_API void DUNAX_SERVER_PARSE_CANCREP(const DUNAX_MESSAGE* msg, const DUNAX_ERRBLK** replyStatus,
                                          int32_t* intidFlag, int32_t* accessType, int32_t* listId,
                                          const char** device, int32_t* unit, int32_t* numTags,
                                          const int32_t** intids, const char** tagNames,
                                          const DUNAX_TAG_STATUS** tagStatus, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        msg::CancReplyView v;
        // Unlike the DECLARE reply parser, this one makes no copies after parsing, so no step
        // below can run out of memory and leave the outputs unwritten.
        if (!msg::parse_canc_reply(msg, &v, b)) return;
        if (replyStatus) *replyStatus = v.replyStatus;
        msg::give_head(v, intidFlag, accessType, listId, device, unit, numTags);
        if (intids) *intids = reinterpret_cast<const int32_t*>(v.intids);
        if (tagNames) *tagNames = v.tagNames;
        // The statuses are handed over from the view itself and not from a slot, so parsing
        // another CANCEL reply does not replace them.
        if (tagStatus) *tagStatus = reinterpret_cast<const DUNAX_TAG_STATUS*>(v.tagStatus);
    });
}

}  // extern "C"
