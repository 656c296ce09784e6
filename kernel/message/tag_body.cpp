/*
 * Gives every tag transaction's body one shape, so that code working on tags need not know the
 * transaction. view_tag_body sorts the message by its header and hands it to the view for that
 * kind; the view runs the body's checked parser and then fills a local TagBody, which reaches *out
 * only after the parser has succeeded. What a body does not carry stays null from TagBody's
 * defaults. The listId and frequency pointers are worked out from another field's position. The
 * pointers lead into the message, so they last only as long as its buffer, and writes through them
 * change it.
 */
#include "kernel/message/tag_body.h"

#include "kernel/message/declare_body.h"
#include "kernel/message/get_body.h"
#include "kernel/message/history_body.h"
#include "kernel/message/put_body.h"
#include "kernel/message/header.h"

namespace dunax::msg {

namespace {

// The parsers take a const message and return const pointers, but each view received the message
// as non-const, so removing the const here gives back access the caller already had. Null stays
// null.
template <class T>
T* writable(const T* p) noexcept {
    return const_cast<T*>(p);
}

// Like writable, but typed arrays become plain bytes, since their place in the message need not be
// aligned for their type. An absent array stays null, which is how TagBody marks it.
template <class T>
uint8_t* bytes(const T* p) noexcept {
    return reinterpret_cast<uint8_t*>(const_cast<T*>(p));
}

// The fixed fields lie at these offsets from the start of a GET request's
// body, and 80 bytes further on in a GET reply (behind replyStatus).
constexpr uint32_t kListIdOffset = 8;
// Behind intidFlag, accessType and listId (12 bytes), device (32), unit and numTags (4 each): 12 +
// 32 + 8 = 52.
constexpr uint32_t kFrequencyOffset = 52;

bool view_get_request(void* msg, TagBody* out, DUNAX_ERRBLK* blk) noexcept {
    GetRequestView v;
    if (!parse_get_request(msg, &v, blk)) return false;
    // The tag template follows the fixed fields directly, so stepping back over their size reaches
    // the start of the body. This relies on a successful parse having set tagTemplate.
    uint8_t* body = bytes(v.tagTemplate) - kGetRequestFixedSize;
    TagBody b;
    b.numTags = v.numTags;
    b.device = writable(v.device);
    b.listId = reinterpret_cast<int32_t*>(body + kListIdOffset);
    b.frequency = reinterpret_cast<int32_t*>(body + kFrequencyOffset);
    b.tagTemplate = v.tagTemplate;
    b.tagItems = v.tagItems;
    b.tagNames = writable(v.tagNames);
    b.nameWidth = v.nameWidth;
    b.intids = bytes(v.intids);
    *out = b;
    return true;
}

// GET replies and unsolicited messages share this layout; trans_type tells the parser which of the
// two to accept.
bool view_get_reply(void* msg, int32_t trans_type, TagBody* out, DUNAX_ERRBLK* blk) noexcept {
    GetReplyView v;
    if (!parse_get_reply_layout(msg, trans_type, &v, blk)) return false;
    // Skipping the 80-byte replyStatus lands on intidFlag, so the request's offsets apply again:
    // listId is at 80 + 8 = 88 of the body, frequency at 80 + 52 = 132.
    uint8_t* fixed = bytes(v.replyStatus) + sizeof(DUNAX_ERRBLK);
    TagBody b;
    b.numTags = v.numTags;
    b.device = writable(v.device);
    b.listId = reinterpret_cast<int32_t*>(fixed + kListIdOffset);
    b.frequency = reinterpret_cast<int32_t*>(fixed + kFrequencyOffset);
    b.tagTemplate = v.tagTemplate;
    b.tagItems = v.tagItems;
    b.values = bytes(v.values);
    b.tagNames = writable(v.tagNames);
    b.nameWidth = v.nameWidth;
    b.intids = bytes(v.intids);
    b.tagStatus = bytes(v.tagStatus);
    b.timestamps = bytes(v.timestamps);
    *out = b;
    return true;
}

}  // namespace

uint32_t body_kind(const void* msg) noexcept {
    if (!msg) return 0;
    const DUNAX_MSG_HEADER& h = *header(msg);
    const bool rq = h.msgType == DUNAX_MT_REQUEST;
    // From here on, a message that is not a request is a reply, which the choices below depend on.
    if (!rq && h.msgType != DUNAX_MT_REPLY) return 0;
    switch (h.transType) {
        case DUNAX_TT_GET: return rq ? kGetRequest : kGetReply;
        case DUNAX_TT_GETHIST: return rq ? kHistRequest : kHistReply;
        case DUNAX_TT_PUT: return rq ? kPutRequest : kPutReply;
        case DUNAX_TT_DECL: return rq ? kDeclRequest : kDeclReply;
        case DUNAX_TT_CANC: return rq ? kCancRequest : kCancReply;
        // Unsolicited messages have a kind only in reply form; as a request this type yields 0.
        case DUNAX_TT_UNS: return rq ? 0u : static_cast<uint32_t>(kUnsolicited);
        default: return 0;
    }
}

bool view_tag_body(void* msg, TagBody* out, DUNAX_ERRBLK* blk) noexcept {
    switch (body_kind(msg)) {
        case kGetRequest: return view_get_request(msg, out, blk);
        case kGetReply: return view_get_reply(msg, DUNAX_TT_GET, out, blk);
        case kUnsolicited: return view_get_reply(msg, DUNAX_TT_UNS, out, blk);
        case kPutRequest: return view_put_body(msg, true, out, blk);
        case kPutReply: return view_put_body(msg, false, out, blk);
        case kDeclRequest: return view_decl_body(msg, true, out, blk);
        case kDeclReply: return view_decl_body(msg, false, out, blk);
        case kCancRequest: return view_canc_body(msg, true, out, blk);
        case kCancReply: return view_canc_body(msg, false, out, blk);
        case kHistRequest: return view_hist_body(msg, true, out, blk);
        case kHistReply: return view_hist_body(msg, false, out, blk);
        // No parser has run here, so blk receives no code and *out is untouched.
        default: return false;
    }
}

namespace {

// The fixed fields intidFlag .. numTags (.. frequency) lie in the same order
// in every PUT, DECLARE and CANCEL body, at the start of a request and
// behind replyStatus in a reply: listId right before device, frequency
// (DECLARE only) behind device, unit and numTags.
constexpr uint32_t kListIdBeforeDevice = 4;
constexpr uint32_t kFrequencyBehindDevice = kNameField + 8;
// The 12 bytes are the three fields before device, the 4 are frequency itself, so this proves that
// frequency ends the fixed part of a DECLARE request.
static_assert(12 + kFrequencyBehindDevice + 4 == kDeclRequestFixedSize);
// These three keep the helpers below valid for requests and replies alike: a reply's fixed part is
// the request's moved back by replyStatus, for PUT 80 + 52 = 132, so distances from device do not
// change.
static_assert(kDeclReplyFixedSize == sizeof(DUNAX_ERRBLK) + kDeclRequestFixedSize);
static_assert(kPutReplyFixedSize == sizeof(DUNAX_ERRBLK) + kPutRequestFixedSize);
static_assert(kCancReplyFixedSize == sizeof(DUNAX_ERRBLK) + kCancRequestFixedSize);

// Working from device avoids knowing which form the body has: device is at 12 in a request and 92
// in a reply, giving listId at 8 and 88.
int32_t* list_id_of(const char* device) noexcept {
    return reinterpret_cast<int32_t*>(const_cast<char*>(device) - kListIdBeforeDevice);
}
// For DECLARE bodies only. In a PUT request the same distance from device leads to offset 52,
// where the tag template begins.
int32_t* frequency_of(const char* device) noexcept {
    return reinterpret_cast<int32_t*>(const_cast<char*>(device) + kFrequencyBehindDevice);
}

}  // namespace

// Every view below fills its TagBody from the body's own checked parser;
// the pointers it takes point into the message (the parsers copy nothing).

bool view_put_body(void* msg, bool request, TagBody* out, DUNAX_ERRBLK* blk) noexcept {
    TagBody b;
    if (request) {
        PutRequestView v;
        // The parser checks the message's kind itself, so a request flag that does not match the
        // message makes the view fail rather than misread the body.
        if (!parse_put_request(msg, &v, blk)) return false;
        b.numTags = v.numTags;
        b.device = writable(v.device);
        b.tagTemplate = v.tagTemplate;
        b.tagItems = v.tagItems;
        b.values = bytes(v.values);
        b.optypes = bytes(v.optypes);
        b.intids = bytes(v.intids);
        b.tagNames = writable(v.tagNames);
        b.nameWidth = v.nameWidth;
    } else {
        PutReplyView v;
        if (!parse_put_reply(msg, &v, blk)) return false;
        b.numTags = v.numTags;
        b.device = writable(v.device);
        // Template, values, names and optypes are null here unless the reply is ASYNC, and intids
        // also need intidFlag; tagStatus and timestamps come with every PUT reply.
        b.tagTemplate = v.tagTemplate;
        b.tagItems = v.tagItems;
        b.values = bytes(v.values);
        b.tagStatus = bytes(v.tagStatus);
        b.timestamps = bytes(v.timestamps);
        b.intids = bytes(v.intids);
        b.tagNames = writable(v.tagNames);
        b.nameWidth = v.nameWidth;
        b.optypes = bytes(v.optypes);
    }
    b.listId = list_id_of(b.device);
    *out = b;
    return true;
}

bool view_decl_body(void* msg, bool request, TagBody* out, DUNAX_ERRBLK* blk) noexcept {
    TagBody b;
    if (request) {
        DeclRequestView v;
        if (!parse_decl_request(msg, &v, blk)) return false;
        b.numTags = v.numTags;
        b.device = writable(v.device);
        b.tagTemplate = v.tagTemplate;
        b.tagItems = v.tagItems;
        b.deadbands = bytes(v.deadbands);
        // Only the request branch sets receiver; for a reply it stays null.
        b.receiver = writable(v.receiver);
        b.intids = bytes(v.intids);
        b.tagNames = writable(v.tagNames);
        b.nameWidth = v.nameWidth;
    } else {
        DeclReplyView v;
        if (!parse_decl_reply(msg, &v, blk)) return false;
        b.numTags = v.numTags;
        b.device = writable(v.device);
        b.tagTemplate = v.tagTemplate;
        b.tagItems = v.tagItems;
        b.tagStatus = bytes(v.tagStatus);
        b.intids = bytes(v.intids);
        b.tagNames = writable(v.tagNames);
        b.nameWidth = v.nameWidth;
        b.deadbands = bytes(v.deadbands);
    }
    b.listId = list_id_of(b.device);
    b.frequency = frequency_of(b.device);
    *out = b;
    return true;
}

// CANCEL bodies yield no template, values or frequency, so tags are reached through intids and
// names alone.
bool view_canc_body(void* msg, bool request, TagBody* out, DUNAX_ERRBLK* blk) noexcept {
    TagBody b;
    if (request) {
        CancRequestView v;
        if (!parse_canc_request(msg, &v, blk)) return false;
        b.numTags = v.numTags;
        b.device = writable(v.device);
        b.intids = bytes(v.intids);
        b.tagNames = writable(v.tagNames);
        b.nameWidth = v.nameWidth;
    } else {
        CancReplyView v;
        if (!parse_canc_reply(msg, &v, blk)) return false;
        b.numTags = v.numTags;
        b.device = writable(v.device);
        b.tagStatus = bytes(v.tagStatus);
        b.intids = bytes(v.intids);
        b.tagNames = writable(v.tagNames);
        b.nameWidth = v.nameWidth;
    }
    b.listId = list_id_of(b.device);
    *out = b;
    return true;
}

// History bodies have no listId and no frequency. A reply's tag statuses,
// timestamps and (scaled) template count delivered values, not tags, so
// they are not handed out per tag.
bool view_hist_body(void* msg, bool request, TagBody* out, DUNAX_ERRBLK* blk) noexcept {
    TagBody b;
    if (request) {
        HistRequestView v;
        if (!parse_hist_request(msg, &v, blk)) return false;
        b.numTags = v.numTags;
        b.device = writable(v.device);
        b.tagTemplate = v.tagTemplate;
        b.tagItems = v.tagItems;
        b.intids = bytes(v.intids);
        b.tagNames = writable(v.tagNames);
        b.nameWidth = v.nameWidth;
    } else {
        HistReplyView v;
        if (!parse_hist_reply(msg, &v, blk)) return false;
        b.numTags = v.numTags;
        b.device = writable(v.device);
        // Identifiers and names still run per tag in a history reply, so these can be handed out
        // alongside numTags.
        b.intids = bytes(v.intids);
        b.tagNames = writable(v.tagNames);
        b.nameWidth = v.nameWidth;
    }
    *out = b;
    return true;
}

}  // namespace dunax::msg
