#include "kernel/message/tag_body.h"

#include "kernel/message/get_body.h"
#include "kernel/message/header.h"

namespace dunax::msg {

namespace {

template <class T>
T* writable(const T* p) noexcept {
    return const_cast<T*>(p);
}

template <class T>
uint8_t* bytes(const T* p) noexcept {
    return reinterpret_cast<uint8_t*>(const_cast<T*>(p));
}

// The fixed fields lie at these offsets from the start of a GET request's
// body, and 80 bytes further on in a GET reply (behind replyStatus).
constexpr uint32_t kListIdOffset = 8;
constexpr uint32_t kFrequencyOffset = 52;

bool view_get_request(void* msg, TagBody* out, DUNAX_ERRBLK* blk) noexcept {
    GetRequestView v;
    if (!parse_get_request(msg, &v, blk)) return false;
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

bool view_get_reply(void* msg, int32_t trans_type, TagBody* out, DUNAX_ERRBLK* blk) noexcept {
    GetReplyView v;
    if (!parse_get_reply_layout(msg, trans_type, &v, blk)) return false;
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
    if (!rq && h.msgType != DUNAX_MT_REPLY) return 0;
    switch (h.transType) {
        case DUNAX_TT_GET: return rq ? kGetRequest : kGetReply;
        case DUNAX_TT_GETHIST: return rq ? kHistRequest : kHistReply;
        case DUNAX_TT_PUT: return rq ? kPutRequest : kPutReply;
        case DUNAX_TT_DECL: return rq ? kDeclRequest : kDeclReply;
        case DUNAX_TT_CANC: return rq ? kCancRequest : kCancReply;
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
        default: return false;
    }
}

// Until a body's parser fills its view, its messages are read by nobody.
bool view_put_body(void*, bool, TagBody*, DUNAX_ERRBLK*) noexcept { return false; }
bool view_decl_body(void*, bool, TagBody*, DUNAX_ERRBLK*) noexcept { return false; }
bool view_canc_body(void*, bool, TagBody*, DUNAX_ERRBLK*) noexcept { return false; }
bool view_hist_body(void*, bool, TagBody*, DUNAX_ERRBLK*) noexcept { return false; }

}  // namespace dunax::msg
