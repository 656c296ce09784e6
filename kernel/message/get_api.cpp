// The exported GET body operations: request parse, reply build, reply parse.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dunax/dunax_server.h"
#include "kernel/foundation/codes.h"
#include "kernel/message/message_block.h"
#include "kernel/message/get_body.h"
#include "kernel/message/header.h"
#include "kernel/message/limits.h"
#include "kernel/message/template.h"

namespace dunax::msg {
namespace {

// Items of the reply template around the tag template: the outer STRUCT,
// the status block (3), seven fixed fields, tagStatus (4), timestamps (3).
constexpr uint32_t kReplyFixedItems = 1 + 3 + 7 + 4 + 3;
constexpr uint32_t kEmbeddedTemplateItems = 5;
constexpr uint32_t kIntidItems = 3;

bool is_async(const GetRequestView& rq) noexcept { return rq.accessType == kAccessAsync; }

// Fills the reply template for the parsed request rq into tpl (room for
// reply_items(rq) items); returns the item count.
uint32_t reply_items(const GetRequestView& rq) noexcept {
    const bool async = is_async(rq);
    return kReplyFixedItems + rq.tagItems + (async ? kEmbeddedTemplateItems + 1 : 0) +
           (async && rq.intidFlag != 0 ? kIntidItems : 0);
}

void fill_reply_template(const GetRequestView& rq, DUNAX_TEMPLATE_ITEM* tpl) noexcept {
    const bool async = is_async(rq);
    const bool ids = async && rq.intidFlag != 0;
    const int32_t n = rq.numTags;
    uint32_t t = 0;
    tpl[t++] = {DUNAX_TYPE_STRUCT, 0, async ? (ids ? 14 : 13) : 11, 1};
    tpl[t++] = {DUNAX_TYPE_STRUCT, 0, 2, 1};  // replyStatus
    tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, DUNAX_ERRBLK_ENTRIES};
    tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, DUNAX_ERRBLK_ENTRIES};
    for (int i = 0; i < 3; ++i) tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};
    tpl[t++] = {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(kDeviceNameSize), 1};
    for (int i = 0; i < 3; ++i) tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};
    if (async) {
        tpl[t++] = {DUNAX_TYPE_STRUCT, 0, 4, static_cast<int32_t>(rq.tagItems)};
        tpl[t++] = {DUNAX_TYPE_SHORT, 0, 2, 1};
        tpl[t++] = {DUNAX_TYPE_SHORT, 0, 2, 1};
        tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};
        tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};
    }
    // The tag template describes the values. Its item 0 becomes a member
    // here, and a member's count is a repetition: it is set to 1, whatever
    // the request carried there, so that the template describes d bytes.
    std::memcpy(&tpl[t], rq.tagTemplate, sizeof(DUNAX_TEMPLATE_ITEM) * rq.tagItems);
    tpl[t].count = 1;
    t += rq.tagItems;
    tpl[t++] = {DUNAX_TYPE_STRUCT, 0, 3, n};  // tagStatus
    for (int i = 0; i < 3; ++i) tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};
    tpl[t++] = {DUNAX_TYPE_STRUCT, 0, 2, n};  // timestamps
    tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};
    tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};
    if (ids) {
        tpl[t++] = {DUNAX_TYPE_STRUCT, 0, 2, n};
        tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};
        tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};
    }
    if (async) {
        const uint64_t names = uint64_t{rq.nameWidth} * static_cast<uint64_t>(n);
        tpl[t++] = {DUNAX_TYPE_ASCII, 0, names > INT32_MAX ? -1 : static_cast<int32_t>(names), 1};
    }
}

// The reply template is made in a buffer the thread keeps, so that a
// server answering the same request shape allocates nothing for it; one
// grown beyond kKeptTemplateItems is given back after use.
thread_local std::vector<DUNAX_TEMPLATE_ITEM> t_reply_template;
constexpr size_t kKeptTemplateItems = size_t{1} << 14;

// Everything of a reply that can fail before its buffer is allocated.
struct ReplyPlan {
    GetRequestView rq;
    DUNAX_TEMPLATE_ITEM* tpl = nullptr;  // t_reply_template's items
    uint32_t items = 0;
    uint32_t size = 0;
    ~ReplyPlan() {
        if (t_reply_template.capacity() > kKeptTemplateItems) std::vector<DUNAX_TEMPLATE_ITEM>().swap(t_reply_template);
    }
};

bool plan_reply(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* replyStatus, const void* values,
                const DUNAX_TAG_STATUS* tagStatus, const DUNAX_TIMESTAMP* timestamps, ReplyPlan* p,
                DUNAX_ERRBLK* blk) noexcept {
    if (!parse_get_request(request, &p->rq, blk)) return false;
    const GetRequestView& rq = p->rq;
    const bool have_tags = rq.numTags > 0;
    if (!replyStatus || (rq.valuesSize > 0 && !values) || (have_tags && (!tagStatus || !timestamps))) {
        return false;  // nothing to copy from: only (8, 8019) is pushed
    }
    p->items = reply_items(rq);
    try {
        if (t_reply_template.size() < p->items) t_reply_template.resize(p->items);
    } catch (...) {
        push(blk, err::MSG_COPY_NO_MEMORY);
        return false;
    }
    p->tpl = t_reply_template.data();
    fill_reply_template(rq, p->tpl);
    TemplateSize ts;
    uint32_t size = 0;
    if (!message_size(p->tpl, &ts, &size, blk, p->items)) return false;
    if (size > kMaxMessageSize) {
        // Far beyond any real reply: refuse it before trying to allocate it.
        push(blk, err::MSG_REPLY_NO_MEMORY);
        return false;
    }
    p->size = size;
    return true;
}

void fill_reply(const ReplyPlan& p, const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* replyStatus,
                const void* values, const DUNAX_TAG_STATUS* tagStatus,
                const DUNAX_TIMESTAMP* timestamps, uint8_t* m) noexcept {
    const GetRequestView& rq = p.rq;
    const bool async = is_async(rq);
    const uint64_t n = static_cast<uint64_t>(rq.numTags);
    std::memset(m, 0, kHeaderSize);
    address_reply(*header(request), p.size, static_cast<int32_t>(p.items), header(m));
    std::memcpy(items(m), p.tpl, sizeof(DUNAX_TEMPLATE_ITEM) * p.items);
    uint8_t* b = m + kHeaderSize + kItemSize * p.items;
    std::memcpy(b, replyStatus, sizeof(DUNAX_ERRBLK));
    b += sizeof(DUNAX_ERRBLK);
    // intidFlag .. frequency lie in the same order at the start of the request body.
    const uint8_t* rq_body = reinterpret_cast<const uint8_t*>(rq.tagTemplate) - kGetRequestFixedSize;
    std::memcpy(b, rq_body, kGetRequestFixedSize);
    b += kGetRequestFixedSize;
    if (async) {
        std::memcpy(b, rq.tagTemplate, kItemSize * rq.tagItems);
        b += kItemSize * rq.tagItems;
    }
    if (rq.valuesSize) std::memcpy(b, values, rq.valuesSize);
    b += rq.valuesSize;
    if (n) {
        std::memcpy(b, tagStatus, sizeof(DUNAX_TAG_STATUS) * n);
        b += sizeof(DUNAX_TAG_STATUS) * n;
        std::memcpy(b, timestamps, sizeof(DUNAX_TIMESTAMP) * n);
        b += sizeof(DUNAX_TIMESTAMP) * n;
    }
    if (async && rq.intidFlag != 0) {
        std::memcpy(b, rq.intids, 8 * n);
        b += 8 * n;
    }
    if (async) std::memcpy(b, rq.tagNames, uint64_t{rq.nameWidth} * n);
}

}  // namespace
}  // namespace dunax::msg

using namespace dunax;

extern "C" {

DUNAX_API void DUNAX_SERVER_PARSE_GETREQ(const DUNAX_MESSAGE* msg, int32_t* intidFlag,
                                         int32_t* accessType, int32_t* listId,
                                         const char** device, int32_t* unit, int32_t* numTags,
                                         int32_t* frequency,
                                         const DUNAX_TEMPLATE_ITEM** tagTemplate,
                                         const int32_t** intids, const char** tagNames,
                                         DUNAX_ERRBLK* blk) {
    if (!blk) return;
    clear(blk);
    msg::GetRequestView v;
    if (!msg::parse_get_request(msg, &v, blk)) return;
    if (intidFlag) *intidFlag = v.intidFlag;
    if (accessType) *accessType = v.accessType;
    if (listId) *listId = v.listId;
    if (device) *device = v.device;
    if (unit) *unit = v.unit;
    if (numTags) *numTags = v.numTags;
    if (frequency) *frequency = v.frequency;
    if (tagTemplate) *tagTemplate = v.tagTemplate;
    if (intids) *intids = v.intids;
    if (tagNames) *tagNames = v.tagNames;
}

DUNAX_API void DUNAX_SERVER_BLD_GETREPLY(const DUNAX_MESSAGE* request,
                                         const DUNAX_ERRBLK* replyStatus, const void* values,
                                         const DUNAX_TAG_STATUS* tagStatus,
                                         const DUNAX_TIMESTAMP* timestamps, DUNAX_MESSAGE** reply,
                                         DUNAX_ERRBLK* blk) {
    if (!blk) return;
    clear(blk);
    auto sb = ctx::message();
    OwnedBuf& slot = sb->getReply;
    msg::ReplyPlan plan;
    if (!msg::plan_reply(request, replyStatus, values, tagStatus, timestamps, &plan, blk)) {
        push(blk, err::MSG_REPLY_BUILD_FAILED);
        if (reply) *reply = slot.as<DUNAX_MESSAGE>();
        return;
    }
    // The previous reply is freed only once the new one is filled: the
    // caller's arrays may well point into it.
    auto* m = static_cast<uint8_t*>(std::malloc(plan.size));
    if (!m) {
        slot.reset();
        push(blk, err::MSG_REPLY_NO_MEMORY);
        if (reply) *reply = nullptr;
        return;
    }
    msg::fill_reply(plan, request, replyStatus, values, tagStatus, timestamps, m);
    slot.reset(m);
    if (reply) *reply = reinterpret_cast<DUNAX_MESSAGE*>(m);
}

DUNAX_API void DUNAX_SERVER_PARSE_GETREP(const DUNAX_MESSAGE* msg, const DUNAX_ERRBLK** replyStatus,
                                         int32_t* intidFlag, int32_t* accessType, int32_t* listId,
                                         const char** device, int32_t* unit, int32_t* numTags,
                                         int32_t* frequency,
                                         const DUNAX_TEMPLATE_ITEM** tagTemplate,
                                         const int32_t** intids, const char** tagNames,
                                         const void** values, const DUNAX_TAG_STATUS** tagStatus,
                                         const DUNAX_TIMESTAMP** timestamps, DUNAX_ERRBLK* blk) {
    if (!blk) return;
    clear(blk);
    msg::GetReplyView v;
    if (!msg::parse_get_reply(msg, &v, blk)) return;
    const size_t n = static_cast<size_t>(v.numTags);
    const size_t st_bytes = sizeof(DUNAX_TAG_STATUS) * n;
    const size_t ts_bytes = sizeof(DUNAX_TIMESTAMP) * n;
    // New copies first; the thread's previous ones stay until all are made.
    void* st = std::malloc(st_bytes ? st_bytes : 1);
    void* ts = std::malloc(ts_bytes ? ts_bytes : 1);
    void* ids = v.intids ? std::malloc(ts_bytes ? ts_bytes : 1) : nullptr;
    if (!st || !ts || (v.intids && !ids)) {
        std::free(st);
        std::free(ts);
        std::free(ids);
        push(blk, err::MSG_COPY_NO_MEMORY);
        return;
    }
    std::memcpy(st, v.tagStatus, st_bytes);
    std::memcpy(ts, v.timestamps, ts_bytes);
    if (ids) std::memcpy(ids, v.intids, ts_bytes);
    auto sb = ctx::message();
    sb->getRepStatus.reset(st);
    sb->getRepTimestamps.reset(ts);
    sb->getRepIntids.reset(ids);
    if (replyStatus) *replyStatus = v.replyStatus;
    if (intidFlag) *intidFlag = v.intidFlag;
    if (accessType) *accessType = v.accessType;
    if (listId) *listId = v.listId;
    if (device) *device = v.device;
    if (unit) *unit = v.unit;
    if (numTags) *numTags = v.numTags;
    if (frequency) *frequency = v.frequency;
    if (tagTemplate) *tagTemplate = v.tagTemplate;
    if (intids) *intids = static_cast<const int32_t*>(ids);
    if (tagNames) *tagNames = v.tagNames;
    if (values) *values = v.values;
    if (tagStatus) *tagStatus = static_cast<const DUNAX_TAG_STATUS*>(st);
    if (timestamps) *timestamps = static_cast<const DUNAX_TIMESTAMP*>(ts);
}

}  // extern "C"
