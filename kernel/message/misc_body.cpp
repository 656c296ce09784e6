// Template messages, stop notifications and the server-status bodies.
#include "kernel/message/misc_body.h"

#include <cstdlib>

#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/message/header.h"
#include "kernel/message/limits.h"

namespace dunax::msg {

// The sizes are spelled out in the header and checked here: 292 + 4 * 12 + 40 = 380 for a stop,
// and 292 + 48 + 2 * 32 + 4 = 408 for the device status. A changed field or template item has to
// change both.
static_assert(kHeaderSize + 4 * kItemSize + kStopBodySize == kStopMessageSize);
static_assert(kHeaderSize + 4 * kItemSize + 2 * kNameField + 4 == kDeviceStatusMessageSize);
static_assert(kTemplateMessageTemplateOffset == 304);

// The kind is checked before the body is touched, so a wrong message and a short one give
// different codes. The device in the view points into msg, so the view lasts no longer than the
// message.
bool parse_stop(const void* msg, int32_t trans_type, StopView* out, DUNAX_ERRBLK* blk) noexcept {
    if (!msg || header(msg)->transType != trans_type || header(msg)->msgType != DUNAX_MT_NOTIFICATION) {
        push(blk, err::MSG_NOT_THAT_REQUEST);
        return false;
    }
    const uint8_t* body;
    uint64_t len;
    // A longer body passes; the bytes after the first 40 are not looked at.
    if (!data_block(msg, &body, &len) || len < kStopBodySize) {
        push(blk, err::MSG_BAD_REQUEST_BODY);
        return false;
    }
    *out = StopView{read_i32(body), reinterpret_cast<const char*>(body + 4), read_i32(body + 36)};
    return true;
}

// Every part has a fixed size, so the template need not be walked to size the message: 380 bytes
// and four items, the STRUCT and its three members.
BuildResult build_stop(const StopSpec& s, int32_t trans_type, DUNAX_MESSAGE** out, DUNAX_ERRBLK* blk) noexcept {
    if (!out || !s.reqSrc || !s.replyDest || !s.msgSrc || !s.msgDest || !s.device ||
        (trans_type != DUNAX_TT_STOPGET && trans_type != DUNAX_TT_STOPPUT)) {
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        return BuildResult::bad_template;
    }
    auto* m = static_cast<uint8_t*>(std::malloc(kStopMessageSize));
    if (!m) {
        push(blk, err::MSG_COPY_NO_MEMORY);
        return BuildResult::no_memory;
    }
    fill_request_header(m, RequestHead{s.transNum, s.priority, s.reqSrc, s.replyDest, s.msgSrc, s.msgDest}, trans_type,
                        kStopMessageSize, 4);
    // Set after the shared request header fill, so that the stop goes out as a notification, the
    // type parse_stop insists on.
    header(m)->msgType = DUNAX_MT_NOTIFICATION;
    TemplateWriter t(items(m));
    t.add(DUNAX_TYPE_STRUCT, 3, 1);
    t.longs(1);
    t.device();
    t.longs(1);
    // The writes follow the offsets parse_stop reads: listId at 0, the device at 4 and the unit at
    // 4 + 32 = 36, ending at 40.
    BodyWriter b(m + kHeaderSize + 4 * kItemSize);
    b.i32(s.listId);
    b.name(s.device);
    b.i32(s.unit);
    *out = reinterpret_cast<DUNAX_MESSAGE*>(m);
    return BuildResult::ok;
}

ReplyBuild build_template_message(int32_t priority, const DUNAX_ADDRESS* dest, const DUNAX_TEMPLATE_ITEM* tpl,
                                  const void* data, uint8_t** out, DUNAX_ERRBLK* blk) noexcept {
    TemplateSize ts;
    // The caller's template comes without an item count, so the walk finds it: ts.items is how
    // many items to copy, ts.data how many bytes to read from data.
    if (!size_template(tpl, kNoItemLimit, kMaxDataSize, &ts, blk)) {
        push(blk, err::MSG_TAG_TEMPLATE_UNSIZABLE);
        return ReplyBuild::refused;
    }
    // A null data is accepted only when the template describes no bytes.
    if (!dest || (ts.data > 0 && !data)) {
        push(blk, err::MSG_GENERIC_BAD_ARGUMENT);
        return ReplyBuild::refused;
    }
    // The extra item is the wrapping STRUCT. A sender's template of 3 items and 20 data bytes
    // gives 4 items and 292 + 48 + 20 = 360 bytes. The sum is kept in 64 bits until the limits are
    // checked, because tplsize and msgSize are 32-bit fields.
    const uint64_t nitems = uint64_t{ts.items} + 1;
    const uint64_t size = kHeaderSize + kItemSize * nitems + ts.data;
    if (nitems > INT32_MAX || size > kMaxMessageSize) {
        push(blk, err::TPL_BAD_STRUCTURE);
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        push(blk, err::MSG_REPLY_BUILD_FAILED);
        return ReplyBuild::refused;
    }
    uint8_t* m = alloc_message(size);
    if (!m) return ReplyBuild::no_memory;
    DUNAX_MSG_HEADER* h = header(m);
    // This server is both the requester and the sender, and replyDest is not set.
    const DUNAX_ADDRESS self = identity::server_address();
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = static_cast<uint32_t>(size);
    h->transNum = new_transnum();
    h->priority = priority;
    h->reqSrc = self;
    h->msgSrc = self;
    h->msgDest = bounded_address(*dest);
    h->transType = DUNAX_TT_MSG;
    h->msgType = DUNAX_MT_NOTIFICATION;
    h->tplsize = static_cast<int32_t>(nitems);
    TemplateWriter t(items(m));
    t.add(DUNAX_TYPE_STRUCT, 1, 1);
    // The sender's item 0 becomes the one member: repeated once, so that
    // the template describes exactly the data copied.
    t.tag_items(tpl, ts.items);
    std::memcpy(m + kHeaderSize + kItemSize * nitems, data, ts.data);
    *out = m;
    return ReplyBuild::built;
}

// The notification answers no request, so it takes a fresh transNum, and own stands as both
// requester and sender.
bool build_device_status(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest, const DUNAX_UADEVICE_STATUS& rec,
                         uint8_t** out) noexcept {
    uint8_t* m = alloc_message(kDeviceStatusMessageSize);
    if (!m) return false;
    DUNAX_MSG_HEADER* h = header(m);
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = kDeviceStatusMessageSize;
    h->transNum = new_transnum();
    h->priority = 1;
    h->reqSrc = bounded_address(own);
    h->msgSrc = bounded_address(own);
    h->msgDest = bounded_address(dest);
    h->transType = DUNAX_TT_NOTIFY_SERVER_STATUS;
    h->msgType = DUNAX_MT_NOTIFICATION;
    h->tplsize = 4;
    TemplateWriter t(items(m));
    t.add(DUNAX_TYPE_STRUCT, 3, 1);
    t.device();
    t.device();
    t.longs(1);
    // The names are fields of 32 bytes, a NUL or not.
    BodyWriter b(m + kHeaderSize + 4 * kItemSize);
    b.bytes(rec.firstName, kNameField);
    b.bytes(rec.secondName, kNameField);
    b.i32(rec.status);
    *out = m;
    return true;
}

// A failed status travels alone, without the device's status. That makes 4 items and 292 + 48 + 80
// = 420 bytes; otherwise a nested STRUCT with one LONG brings it to 6 items and 448 bytes. rec is
// read only on success and may be null with a failed status.
bool build_device_status_reply(const void* request, const DUNAX_ERRBLK& status, const DUNAX_UADEVICE_STATUS* rec,
                               uint8_t** out) noexcept {
    const bool failure = failed(status);
    const uint32_t nitems = failure ? 4 : 6;
    const uint32_t size = kHeaderSize + kItemSize * nitems + sizeof(DUNAX_ERRBLK) + (failure ? 0 : 4);
    uint8_t* m = alloc_message(size);
    if (!m) return false;
    const DUNAX_MSG_HEADER& rq = *header(request);
    DUNAX_MSG_HEADER* h = header(m);
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = size;
    // The request's transNum and reqSrc are kept so that the reply can be matched to it. The reply
    // goes to the request's replyDest, which need not be its sender, and comes from the address
    // the request was sent to.
    h->transNum = rq.transNum;
    h->priority = 1;
    h->reqSrc = rq.reqSrc;
    h->replyDest = rq.replyDest;
    h->transType = rq.transType;
    h->msgSrc = rq.msgDest;
    h->msgDest = rq.replyDest;
    h->msgType = DUNAX_MT_REPLY;
    h->tplsize = static_cast<int32_t>(nitems);
    TemplateWriter t(items(m));
    t.add(DUNAX_TYPE_STRUCT, failure ? 1 : 2, 1);
    t.status_block();
    if (!failure) {
        t.add(DUNAX_TYPE_STRUCT, 1, 1);
        t.longs(1);
    }
    BodyWriter b(m + kHeaderSize + kItemSize * nitems);
    b.bytes(&status, sizeof status);
    if (!failure) b.i32(rec->status);
    *out = m;
    return true;
}

}  // namespace dunax::msg
