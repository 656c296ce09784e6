// DECLARE, UNS and CANCEL bodies: the checked parsers and the builders.
#include "kernel/message/declare_body.h"

#include <cstdlib>

#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/message/header.h"
#include "kernel/message/limits.h"

namespace dunax::msg {

namespace {

// Server kinds whose messages go to the reply destination.
constexpr int32_t kKindDlgp = 1;
constexpr int32_t kKindReplyToReplyDest = 4;

// Fixed fields intidFlag .. numTags (.. frequency for DECLARE), at the start
// of a request body and after the status block of a reply.
struct Fixed {
    int32_t intidFlag, accessType, listId;
    // Points at the 32 device bytes inside the message, so it is valid no longer than the message
    // itself.
    const char* device;
    int32_t unit, numTags, frequency;
};

// Device starts at 12 and takes 32 bytes, which puts unit at 44 and numTags at 48. Without
// with_frequency the word at 52 stays unread, because in a CANCEL body that offset already belongs
// to the identifiers or names. Nothing is bounds-checked here: open_body must have accepted the
// fixed part first.
Fixed read_fixed(const uint8_t* p, bool with_frequency) noexcept {
    return Fixed{read_i32(p),      read_i32(p + 4),  read_i32(p + 8), reinterpret_cast<const char*>(p + 12),
                 read_i32(p + 44), read_i32(p + 48), with_frequency ? read_i32(p + 52) : 0};
}

// Allocates the template of a reply of nitems items; (8, 8006) when out of
// memory.
DUNAX_TEMPLATE_ITEM* new_template(uint32_t nitems, DUNAX_ERRBLK* blk) noexcept {
    // The block is uninitialised, so the caller's writer has to fill exactly nitems items before
    // the template is sized or copied.
    auto* t = static_cast<DUNAX_TEMPLATE_ITEM*>(std::malloc(sizeof(DUNAX_TEMPLATE_ITEM) * nitems));
    if (!t) push(blk, err::MSG_COPY_NO_MEMORY);
    return t;
}

// Sizes the finished template tpl and allocates the message with it
// copied in; frees tpl. The header is left zeroed.
ReplyBuild alloc_with_template(DUNAX_TEMPLATE_ITEM* tpl, uint32_t nitems, uint8_t** m, uint32_t* size,
                               DUNAX_ERRBLK* blk) noexcept {
    // Takes over tpl on every path: all three exits free it, so a caller must not touch it
    // afterwards. On success the message in *m belongs to the caller.
    TemplateSize ts;
    if (!message_size(tpl, &ts, size, blk)) {
        std::free(tpl);
        return ReplyBuild::refused;
    }
    *m = alloc_message(*size);
    if (!*m) {
        std::free(tpl);
        return ReplyBuild::no_memory;
    }
    std::memcpy(items(*m), tpl, sizeof(DUNAX_TEMPLATE_ITEM) * nitems);
    std::free(tpl);
    return ReplyBuild::built;
}

}  // namespace

// Opens the body, then walks its variable parts with one reader that starts behind the fixed
// fields. The view is assembled in a local and assigned last, so a failure halfway leaves *out as
// it was.
bool parse_decl_request(const void* msg, DeclRequestView* out, DUNAX_ERRBLK* blk) noexcept {
    const uint8_t* body;
    uint64_t len;
    if (!open_body(msg, DUNAX_TT_DECL, DUNAX_MT_REQUEST, kDeclRequestFixedSize, &body, &len, blk)) return false;
    const Fixed f = read_fixed(body, true);
    DeclRequestView v{};
    TemplateSize ts;
    BodyReader r(body, len, kDeclRequestFixedSize);
    const uint8_t* receiver = nullptr;
    // The sign test has to come before the cast below: as an unsigned factor, a count of -1 would
    // ask for an enormous array.
    bool ok = f.numTags >= 0 && r.tag_template(f.numTags, &v.tagTemplate, &ts, blk);
    const uint64_t n = ok ? static_cast<uint64_t>(f.numTags) : 0;
    // The takes follow the layout order, because each part begins where the one before it ended.
    // The 0 given to names is the number of bytes that come after them.
    ok = ok && r.take(kDeadbandSize * n, &v.deadbands) && r.take(sizeof(DUNAX_ADDRESS), &receiver) &&
         (f.intidFlag == 0 || r.take(kIntidSize * n, &v.intids)) && r.names(n, 0, &v.tagNames, &v.nameWidth);
    if (!ok) {
        push(blk, err::MSG_BAD_REQUEST_BODY);
        return false;
    }
    copy_head(&v, f);
    v.frequency = f.frequency;
    v.tagItems = ts.items;
    v.receiver = reinterpret_cast<const DUNAX_ADDRESS*>(receiver);
    DUNAX_ADDRESS raw;
    // The receiver may sit at any address inside the message, so its bytes are copied to an
    // aligned local before its fields are used.
    std::memcpy(&raw, receiver, sizeof raw);
    v.receiverCopy = bounded_address(raw);
    *out = v;
    return true;
}

// The fixed fields sit behind the 80-byte status block, and the accessType found there decides
// which parts are expected. Without ASYNC only the tag statuses are taken; the template,
// identifiers, names and deadbands stay null from the view's initialisation, and callers have to
// allow for that.
bool parse_decl_reply(const void* msg, DeclReplyView* out, DUNAX_ERRBLK* blk) noexcept {
    const uint8_t* body;
    uint64_t len;
    if (!open_body(msg, DUNAX_TT_DECL, DUNAX_MT_REPLY, kDeclReplyFixedSize, &body, &len, blk)) return false;
    const Fixed f = read_fixed(body + sizeof(DUNAX_ERRBLK), true);
    const bool async = f.accessType == kAccessAsync;
    DeclReplyView v{};
    BodyReader r(body, len, kDeclReplyFixedSize);
    bool ok = f.numTags >= 0;
    const uint64_t n = ok ? static_cast<uint64_t>(f.numTags) : 0;
    if (ok && async) {
        TemplateSize ts;
        ok = r.tag_template(f.numTags, &v.tagTemplate, &ts, blk);
        // ts is filled by a successful template check only, so it is not read after a failed one.
        v.tagItems = ok ? ts.items : 0;
    }
    ok = ok && r.take(kTagStatusSize * n, &v.tagStatus);
    // Unlike in the request, the deadbands come last here. The names therefore have to leave 8
    // bytes per tag unclaimed, for example 24 bytes for 3 tags, which the final take then
    // collects.
    if (ok && async) {
        ok = (f.intidFlag == 0 || r.take(kIntidSize * n, &v.intids)) &&
             r.names(n, kDeadbandSize * n, &v.tagNames, &v.nameWidth) && r.take(kDeadbandSize * n, &v.deadbands);
    }
    if (!ok) {
        push(blk, err::MSG_BAD_REPLY_BODY);
        return false;
    }
    v.replyStatus = reinterpret_cast<const DUNAX_ERRBLK*>(body);
    copy_head(&v, f);
    v.frequency = f.frequency;
    *out = v;
    return true;
}

// A CANCEL carries no tag template, so numTags is tested against the room for identifiers and
// names alone.
bool parse_canc_request(const void* msg, CancRequestView* out, DUNAX_ERRBLK* blk) noexcept {
    const uint8_t* body;
    uint64_t len;
    if (!open_body(msg, DUNAX_TT_CANC, DUNAX_MT_REQUEST, kCancRequestFixedSize, &body, &len, blk)) return false;
    const Fixed f = read_fixed(body, false);
    CancRequestView v{};
    BodyReader r(body, len, kCancRequestFixedSize);
    bool ok = f.numTags >= 0;
    const uint64_t n = ok ? static_cast<uint64_t>(f.numTags) : 0;
    ok = ok && (f.intidFlag == 0 || r.take(kIntidSize * n, &v.intids)) && r.names(n, 0, &v.tagNames, &v.nameWidth);
    if (!ok) {
        push(blk, err::MSG_BAD_REQUEST_BODY);
        return false;
    }
    copy_head(&v, f);
    *out = v;
    return true;
}

// Tag statuses are expected in both forms of the reply; identifiers and names only with ASYNC. The
// identifier flag by itself proves nothing, since a reply without ASYNC repeats the request's flag
// but has no identifier array.
bool parse_canc_reply(const void* msg, CancReplyView* out, DUNAX_ERRBLK* blk) noexcept {
    const uint8_t* body;
    uint64_t len;
    if (!open_body(msg, DUNAX_TT_CANC, DUNAX_MT_REPLY, kCancReplyFixedSize, &body, &len, blk)) return false;
    const Fixed f = read_fixed(body + sizeof(DUNAX_ERRBLK), false);
    const bool async = f.accessType == kAccessAsync;
    CancReplyView v{};
    BodyReader r(body, len, kCancReplyFixedSize);
    bool ok = f.numTags >= 0;
    const uint64_t n = ok ? static_cast<uint64_t>(f.numTags) : 0;
    ok = ok && r.take(kTagStatusSize * n, &v.tagStatus);
    if (ok && async) {
        ok = (f.intidFlag == 0 || r.take(kIntidSize * n, &v.intids)) && r.names(n, 0, &v.tagNames, &v.nameWidth);
    }
    if (!ok) {
        push(blk, err::MSG_BAD_REPLY_BODY);
        return false;
    }
    v.replyStatus = reinterpret_cast<const DUNAX_ERRBLK*>(body);
    copy_head(&v, f);
    *out = v;
    return true;
}

bool parse_uns(const void* msg, GetReplyView* out, DUNAX_ERRBLK* blk) noexcept {
    const uint8_t* body;
    uint64_t len;
    if (!open_body(msg, DUNAX_TT_UNS, DUNAX_MT_REPLY, kGetReplyFixedSize, &body, &len, blk)) return false;
    const Fixed f = read_fixed(body + sizeof(DUNAX_ERRBLK), true);
    GetReplyView v{};
    BodyReader r(body, len, kGetReplyFixedSize);
    TemplateSize ts;
    // The tag count decides nothing before the template agrees with it and
    // every per-tag array has been found inside the body.
    bool ok = f.numTags >= 0 && r.tag_template(f.numTags, &v.tagTemplate, &ts, blk);
    const uint64_t n = ok ? static_cast<uint64_t>(f.numTags) : 0;
    // The length of the values comes from the tag template, not from a field of the message, which
    // is why the template has to be checked first. All later parts are found relative to the end
    // of the values.
    ok = ok && r.take(ts.data, &v.values) && r.take(kTagStatusSize * n, &v.tagStatus) &&
         r.take(kTimestampSize * n, &v.timestamps) && (f.intidFlag == 0 || r.take(kIntidSize * n, &v.intids)) &&
         r.names(n, 0, &v.tagNames, &v.nameWidth);
    if (!ok) {
        push(blk, err::MSG_BAD_REPLY_BODY);
        return false;
    }
    v.replyStatus = reinterpret_cast<const DUNAX_ERRBLK*>(body);
    copy_head(&v, f);
    v.frequency = f.frequency;
    v.tagItems = ts.items;
    v.valuesSize = static_cast<uint32_t>(ts.data);
    *out = v;
    return true;
}

// Parses the request first and takes counts, access type and arrays from that view, so the request
// must stay unchanged until the reply is filled. The template is written and sized before the
// message is allocated; the body is then written in the same order as the template describes it.
ReplyBuild build_decl_reply(const void* request, const DUNAX_ERRBLK* replyStatus,
                            const DUNAX_TAG_STATUS* tagStatus, uint8_t** out, DUNAX_ERRBLK* blk) noexcept {
    DeclRequestView rq;
    if (!parse_decl_request(request, &rq, blk)) return ReplyBuild::refused;
    const uint64_t n = static_cast<uint64_t>(rq.numTags);
    if (!replyStatus || (n > 0 && !tagStatus)) return ReplyBuild::refused;
    const bool async = rq.accessType == kAccessAsync;
    // Identifiers travel back with ASYNC only, even when the request carried them.
    const bool ids = async && rq.intidFlag != 0;
    const int32_t ni = rq.numTags;
    // 15 items; 24 ASYNC, 27 with identifiers. The reply has no values, so
    // the tag template is carried as data only.
    const uint32_t nitems = 15 + (async ? kEmbeddedTemplateItems + 1 + kPairItems : 0) + (ids ? kPairItems : 0);
    DUNAX_TEMPLATE_ITEM* tpl = new_template(nitems, blk);
    if (!tpl) return ReplyBuild::refused;
    TemplateWriter t(tpl);
    // This number counts direct members, while nitems also counts the items nested in them. The
    // status block, 3 longs, device, 3 longs and tag statuses make 9; ASYNC adds the embedded
    // template, names and deadbands for 12, and identifiers make 13.
    t.add(DUNAX_TYPE_STRUCT, async ? (ids ? 13 : 12) : 9, 1);
    t.status_block();
    t.longs(3);
    t.device();
    t.longs(3);
    if (async) t.embedded_template(rq.tagItems);
    t.tag_status(ni);
    if (ids) t.pairs(ni);
    if (async) {
        t.names(uint64_t{rq.nameWidth} * n);
        t.pairs(ni);  // deadbands
    }
    uint8_t* m = nullptr;
    uint32_t size = 0;
    const ReplyBuild r = alloc_with_template(tpl, nitems, &m, &size, blk);
    // Nothing needs freeing here, as the template is already gone and no message was handed over.
    if (r != ReplyBuild::built) return r;
    address_reply(*header(request), size, static_cast<int32_t>(nitems), header(m));
    BodyWriter b(m + kHeaderSize + kItemSize * nitems);
    b.bytes(replyStatus, sizeof(DUNAX_ERRBLK));
    // The tag template starts at body offset 56, so stepping back 56 bytes reaches intidFlag and
    // the fixed fields can be copied in one piece. The flag is copied unchanged, also when no
    // identifiers follow.
    b.bytes(reinterpret_cast<const uint8_t*>(rq.tagTemplate) - kDeclRequestFixedSize, kDeclRequestFixedSize);
    if (async) b.bytes(rq.tagTemplate, uint64_t{kItemSize} * rq.tagItems);
    if (n) b.bytes(tagStatus, kTagStatusSize * n);
    if (ids) b.bytes(rq.intids, kIntidSize * n);
    if (async) {
        b.bytes(rq.tagNames, uint64_t{rq.nameWidth} * n);
        b.bytes(rq.deadbands, kDeadbandSize * n);
    }
    *out = m;
    return ReplyBuild::built;
}

// Works like build_decl_reply, but has neither a tag template nor deadbands to carry, so ASYNC
// adds just the names and, if flagged, the identifiers.
ReplyBuild build_canc_reply(const void* request, const DUNAX_ERRBLK* replyStatus,
                            const DUNAX_TAG_STATUS* tagStatus, uint8_t** out, DUNAX_ERRBLK* blk) noexcept {
    CancRequestView rq;
    if (!parse_canc_request(request, &rq, blk)) return ReplyBuild::refused;
    const uint64_t n = static_cast<uint64_t>(rq.numTags);
    if (!replyStatus || (n > 0 && !tagStatus)) return ReplyBuild::refused;
    const bool async = rq.accessType == kAccessAsync;
    const bool ids = async && rq.intidFlag != 0;
    const int32_t ni = rq.numTags;
    const uint32_t nitems = 14 + (async ? 1 : 0) + (ids ? kPairItems : 0);  // 14, 15 or 18
    DUNAX_TEMPLATE_ITEM* tpl = new_template(nitems, blk);
    if (!tpl) return ReplyBuild::refused;
    TemplateWriter t(tpl);
    // Direct members: status block, 3 longs, device, 2 longs and tag statuses make 8; the names
    // make 9 and the identifiers 10.
    t.add(DUNAX_TYPE_STRUCT, async ? (ids ? 10 : 9) : 8, 1);
    t.status_block();
    t.longs(3);
    t.device();
    t.longs(2);
    t.tag_status(ni);
    if (ids) t.pairs(ni);
    if (async) t.names(uint64_t{rq.nameWidth} * n);
    uint8_t* m = nullptr;
    uint32_t size = 0;
    const ReplyBuild r = alloc_with_template(tpl, nitems, &m, &size, blk);
    if (r != ReplyBuild::built) return r;
    address_reply(*header(request), size, static_cast<int32_t>(nitems), header(m));
    BodyWriter b(m + kHeaderSize + kItemSize * nitems);
    b.bytes(replyStatus, sizeof(DUNAX_ERRBLK));
    // The device is at body offset 12, so 12 bytes back is the start of the request's 52 fixed
    // bytes.
    b.bytes(reinterpret_cast<const uint8_t*>(rq.device) - 12, kCancRequestFixedSize);
    if (n) b.bytes(tagStatus, kTagStatusSize * n);
    if (ids) b.bytes(rq.intids, kIntidSize * n);
    if (async) b.bytes(rq.tagNames, uint64_t{rq.nameWidth} * n);
    *out = m;
    return ReplyBuild::built;
}

ReplyBuild build_uns(const UnsSpec& s, uint8_t** out, DUNAX_ERRBLK* blk) noexcept {
    if (!s.msgSrc || !s.msgDest || !s.reqSrc || !s.replyDest || !s.device || !s.tagNames || s.numTags < 0 ||
        (s.numTags > 0 && (!s.tagStatus || !s.timestamps))) {
        return ReplyBuild::refused;
    }
    TemplateSize ts;
    // The template has to agree with numTags because it alone determines how many value bytes are
    // read from the caller. Values may be null only if the template describes no data.
    if (!size_template(s.tagTemplate, kNoItemLimit, kMaxDataSize, &ts, blk) ||
        ts.tags != static_cast<uint64_t>(s.numTags) || ts.items > INT32_MAX || (ts.data > 0 && !s.values)) {
        push(blk, err::MSG_TAG_TEMPLATE_UNSIZABLE);
        return ReplyBuild::refused;
    }
    const uint64_t n = static_cast<uint64_t>(s.numTags);
    const int32_t ni = s.numTags;
    const bool ids = s.intids != nullptr;
    // The first name sets the stride for all of them: with "FIC101" the width is 7, and 3 tags
    // must supply 21 readable bytes.
    const uint64_t width = std::strlen(s.tagNames) + 1;
    // The ASYNC GET reply template: 24 + k items, 27 + k with identifiers.
    const uint64_t nitems64 = uint64_t{24} + ts.items + (ids ? kPairItems : 0);
    // The count ends up in the signed 32-bit tplsize, so it is summed in 64 bits and tested before
    // narrowing.
    if (nitems64 > INT32_MAX) {
        push(blk, err::TPL_BAD_STRUCTURE);
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        return ReplyBuild::refused;
    }
    const uint32_t nitems = static_cast<uint32_t>(nitems64);
    DUNAX_TEMPLATE_ITEM* tpl = new_template(nitems, blk);
    if (!tpl) return ReplyBuild::refused;
    TemplateWriter t(tpl);
    t.add(DUNAX_TYPE_STRUCT, ids ? 14 : 13, 1);
    t.status_block();
    t.longs(3);
    t.device();
    t.longs(3);
    // The tag template is used twice: here it is announced as data, an array of items in the body,
    // and on the next line its own items are spliced in to describe the values. That splice is the
    // k in 24 + k.
    t.embedded_template(ts.items);
    t.tag_items(s.tagTemplate, ts.items);
    t.tag_status(ni);
    t.pairs(ni);  // timestamps
    if (ids) t.pairs(ni);
    t.names(n * width);
    uint8_t* m = nullptr;
    uint32_t size = 0;
    const ReplyBuild r = alloc_with_template(tpl, nitems, &m, &size, blk);
    if (r != ReplyBuild::built) return r;

    DUNAX_MSG_HEADER* h = header(m);
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = size;
    h->transNum = new_transnum();  // not a reply to anything
    h->priority = 1;
    h->reqSrc = bounded_address(*s.reqSrc);
    h->replyDest = bounded_address(*s.replyDest);
    h->transType = DUNAX_TT_UNS;
    h->msgSrc = bounded_address(*s.msgSrc);
    // Server kinds 1 and 4 replace the caller's msgDest with replyDest; the replyDest field itself
    // is filled the same way for every kind.
    const int32_t kind = identity::server_kind();
    h->msgDest = bounded_address(kind == kKindDlgp || kind == kKindReplyToReplyDest ? *s.replyDest : *s.msgDest);
    h->msgType = DUNAX_MT_REPLY;
    h->tplsize = static_cast<int32_t>(nitems);

    // These writes have to mirror the order of the template calls above, or the template would
    // describe the wrong bytes.
    BodyWriter b(m + kHeaderSize + kItemSize * nitems);
    const DUNAX_ERRBLK clear_status = cleared_block();
    b.bytes(&clear_status, sizeof clear_status);
    b.i32(ids ? 1 : 0);
    b.i32(kAccessAsync);
    b.i32(s.listId);
    b.name(s.device);
    b.i32(s.unit);
    b.i32(ni);
    b.i32(s.frequency);
    b.bytes(s.tagTemplate, uint64_t{kItemSize} * ts.items);
    b.bytes(s.values, ts.data);
    b.bytes(s.tagStatus, kTagStatusSize * n);
    b.bytes(s.timestamps, kTimestampSize * n);
    if (ids) b.bytes(s.intids, kIntidSize * n);
    b.bytes(s.tagNames, n * width);
    *out = m;
    return ReplyBuild::built;
}

namespace {

// The common ending of the request builders: refusal codes for a missing
// argument or a message beyond the limit.
BuildResult refuse_request(DUNAX_ERRBLK* blk, bool too_big) noexcept {
    // The cause goes in first, so that the general code lies over it.
    if (too_big) push(blk, err::TPL_BAD_STRUCTURE);
    push(blk, err::MSG_TEMPLATE_UNSIZABLE);
    return BuildResult::bad_template;
}

}  // namespace

// The item count is known in advance, so the size is added up by hand and the template is written
// straight into the message, without the temporary one the reply builders need. Every refusal
// comes before the allocation, and *out is set only once the message is complete.
BuildResult build_decl_request(const DeclRequestSpec& spec, DUNAX_MESSAGE** out, DUNAX_ERRBLK* blk) noexcept {
    if (!out || !spec.head.complete() || !spec.device || !spec.tagNames || !spec.deadbands || !spec.receiver ||
        spec.numTags == 0 || spec.numTags > INT32_MAX) {
        return refuse_request(blk, false);
    }
    TemplateSize ts;
    if (!size_request_template(spec.tagTemplate, spec.numTags, &ts, blk)) return BuildResult::bad_template;
    const uint64_t n = spec.numTags;
    const uint64_t names = n * (std::strlen(spec.tagNames) + 1);
    const bool with_ids = spec.intids != nullptr;
    // The 20 items are the STRUCT, 3 longs, device, 3 longs, 5 for the embedded template, 3 for
    // deadbands, 3 for the receiver and 1 for names. Identifiers add another 3.
    const uint32_t nitems = with_ids ? 23 : 20;
    // For 2 tags named with width 3, a template of 3 items and no identifiers, this is the header
    // plus 240 + 56 + 36 + 16 + 64 + 6 = 418 bytes. It must match what the writer below puts in.
    const uint64_t total = kHeaderSize + uint64_t{kItemSize} * nitems + kDeclRequestFixedSize +
                           uint64_t{kItemSize} * ts.items + kDeadbandSize * n + sizeof(DUNAX_ADDRESS) +
                           (with_ids ? kIntidSize * n : 0) + names;
    if (names > INT32_MAX || total > kMaxMessageSize) return refuse_request(blk, true);
    uint8_t* m = new_request(total, blk);
    if (!m) return BuildResult::no_memory;
    fill_request_header(m, spec.head, DUNAX_TT_DECL, static_cast<uint32_t>(total), nitems);
    const int32_t ni = static_cast<int32_t>(n);
    TemplateWriter t(items(m));
    t.add(DUNAX_TYPE_STRUCT, with_ids ? 12 : 11, 1);
    t.longs(3);
    t.device();
    t.longs(3);
    t.embedded_template(ts.items);
    t.pairs(ni, DUNAX_TYPE_REAL);  // deadbands
    t.add(DUNAX_TYPE_STRUCT, 2, 1);  // receiver
    t.device();
    t.device();
    if (with_ids) t.pairs(ni);
    t.names(names);

    BodyWriter b(m + kHeaderSize + kItemSize * nitems);
    b.i32(with_ids ? 1 : 0);
    b.i32(spec.accessType);
    b.i32(spec.listId);
    b.name(spec.device);
    b.i32(spec.unit);
    b.i32(ni);
    b.i32(spec.frequency);
    b.bytes(spec.tagTemplate, uint64_t{kItemSize} * ts.items);
    b.bytes(spec.deadbands, kDeadbandSize * n);
    // The request gets a bounded copy rather than the caller's raw address bytes.
    const DUNAX_ADDRESS receiver = bounded_address(*spec.receiver);
    b.bytes(&receiver, sizeof receiver);
    if (with_ids) b.bytes(spec.intids, kIntidSize * n);
    b.bytes(spec.tagNames, names);
    *out = reinterpret_cast<DUNAX_MESSAGE*>(m);
    return BuildResult::ok;
}

// Follows the same steps as build_decl_request, without template, deadbands, receiver or
// frequency.
BuildResult build_canc_request(const CancRequestSpec& spec, DUNAX_MESSAGE** out, DUNAX_ERRBLK* blk) noexcept {
    if (!out || !spec.head.complete() || !spec.device || !spec.tagNames || spec.numTags == 0 ||
        spec.numTags > INT32_MAX) {
        return refuse_request(blk, false);
    }
    const uint64_t n = spec.numTags;
    const uint64_t names = n * (std::strlen(spec.tagNames) + 1);
    const bool with_ids = spec.intids != nullptr;
    const uint32_t nitems = with_ids ? 11 : 8;
    // For 3 tags of width 3 with identifiers: the header plus 11 x 12 + 52 + 24 + 9 = 217 bytes.
    const uint64_t total = kHeaderSize + uint64_t{kItemSize} * nitems + kCancRequestFixedSize +
                           (with_ids ? kIntidSize * n : 0) + names;
    if (names > INT32_MAX || total > kMaxMessageSize) return refuse_request(blk, true);
    uint8_t* m = new_request(total, blk);
    if (!m) return BuildResult::no_memory;
    fill_request_header(m, spec.head, DUNAX_TT_CANC, static_cast<uint32_t>(total), nitems);
    const int32_t ni = static_cast<int32_t>(n);
    TemplateWriter t(items(m));
    t.add(DUNAX_TYPE_STRUCT, with_ids ? 8 : 7, 1);
    t.longs(3);
    t.device();
    t.longs(2);
    if (with_ids) t.pairs(ni);
    t.names(names);

    BodyWriter b(m + kHeaderSize + kItemSize * nitems);
    b.i32(with_ids ? 1 : 0);
    b.i32(spec.accessType);
    b.i32(spec.listId);
    b.name(spec.device);
    b.i32(spec.unit);
    b.i32(ni);
    if (with_ids) b.bytes(spec.intids, kIntidSize * n);
    b.bytes(spec.tagNames, names);
    *out = reinterpret_cast<DUNAX_MESSAGE*>(m);
    return BuildResult::ok;
}

}  // namespace dunax::msg
