// GET bodies: the checked parsers, the reply builder and the request
// builder.
#include "kernel/message/get_body.h"

#include <cstdlib>
#include <cstring>

#include "kernel/foundation/codes.h"
#include "kernel/foundation/name_field.h"
#include "kernel/message/header.h"
#include "kernel/message/limits.h"
#include "kernel/message/message_block.h"
#include "kernel/message/template.h"

namespace dunax::msg {

namespace {

// Fixed fields intidFlag .. frequency, as laid out at the start of a request
// body and at offset 80 of a reply body.
struct Fixed {
    // The fields take 56 bytes: three LONGs at 0, 4 and 8, a 32-byte device name at 12, then LONGs
    // at 44, 48 and 52.
    int32_t intidFlag, accessType, listId;
    // Points into the message itself, so it is valid for as long as that buffer is.
    const char* device;
    int32_t unit, numTags, frequency;
};

// Does no bounds check of its own: the caller must have made sure that 56 bytes can be read at p.
// Both parsers do so by passing their fixed size to open_body first.
Fixed read_fixed(const uint8_t* p) noexcept {
    Fixed f;
    f.intidFlag = read_i32(p);
    f.accessType = read_i32(p + 4);
    f.listId = read_i32(p + 8);
    f.device = reinterpret_cast<const char*>(p + 12);
    f.unit = read_i32(p + 44);
    f.numTags = read_i32(p + 48);
    f.frequency = read_i32(p + 52);
    return f;
}

}  // namespace

// Walks the body in its order: fixed fields, tag template, optional identifiers, names. The view
// that results holds pointers into msg and copies no arrays, so msg must outlive it.
bool parse_get_request(const void* msg, GetRequestView* out, DUNAX_ERRBLK* blk) noexcept {
    const uint8_t* body;
    uint64_t len;
    if (!open_body(msg, DUNAX_TT_GET, DUNAX_MT_REQUEST, kGetRequestFixedSize, &body, &len, blk)) return false;
    const Fixed f = read_fixed(body);
    TemplateSize ts;
    // A negative count has to be refused here, before it is widened to uint64_t below, where -1
    // would become a huge number of tags.
    if (f.numTags < 0 || !tag_template(body, len, kGetRequestFixedSize, f.numTags, &ts, blk)) {
        push(blk, err::MSG_BAD_REQUEST_BODY);
        return false;
    }
    const uint64_t n = static_cast<uint64_t>(f.numTags);
    // From here off marks the end of what has been accounted for. With 12-byte items, a template
    // of 3 items puts it at 56 + 36 = 92.
    uint64_t off = kGetRequestFixedSize + uint64_t{kItemSize} * ts.items;
    const uint8_t* ids = nullptr;
    if (f.intidFlag != 0) {
        // An identifier is a pair of LONGs, 8 bytes per tag. The test compares with what is left
        // rather than adding to off, and n is below 2^31, so the product cannot wrap in 64 bits.
        if (8 * n > len - off) {
            push(blk, err::MSG_BAD_REQUEST_BODY);
            return false;
        }
        ids = body + off;
        off += 8 * n;
    }
    uint32_t width = 0;
    // The names come last, so off must already have passed the identifiers when there are some;
    // otherwise identifier bytes would be taken for names.
    if (!names_block(body, len, off, n, 0, &width)) {
        push(blk, err::MSG_BAD_REQUEST_BODY);
        return false;
    }
    // The view is written only after the last check, so a refused request leaves *out as it was.
    out->intidFlag = f.intidFlag;
    out->accessType = f.accessType;
    out->listId = f.listId;
    out->device = f.device;
    out->unit = f.unit;
    out->numTags = f.numTags;
    out->frequency = f.frequency;
    out->tagTemplate = reinterpret_cast<const DUNAX_TEMPLATE_ITEM*>(body + kGetRequestFixedSize);
    out->tagItems = ts.items;
    out->tagDepth = ts.depth;
    // A request carries no values. This is the number of value bytes that its tag template
    // describes, which build_get_reply later expects to find behind its values argument.
    out->valuesSize = static_cast<uint32_t>(ts.data);
    out->intids = reinterpret_cast<const int32_t*>(ids);
    out->tagNames = reinterpret_cast<const char*>(body + off);
    out->nameWidth = width;
    return true;
}

bool parse_get_reply(const void* msg, GetReplyView* out, DUNAX_ERRBLK* blk) noexcept {
    return parse_get_reply_layout(msg, DUNAX_TT_GET, out, blk);
}

// The transaction type is a parameter so that a reply of another type with the same layout can use
// this parser. The result is gathered in a local view and stored at the end, so *out is untouched
// on failure.
bool parse_get_reply_layout(const void* msg, int32_t trans_type, GetReplyView* out, DUNAX_ERRBLK* blk) noexcept {
    const uint8_t* body;
    uint64_t len;
    if (!open_body(msg, trans_type, DUNAX_MT_REPLY, kGetReplyFixedSize, &body, &len, blk)) return false;
    const Fixed f = read_fixed(body + sizeof(DUNAX_ERRBLK));
    if (f.numTags < 0) {
        push(blk, err::MSG_BAD_REPLY_BODY);
        return false;
    }
    const uint64_t n = static_cast<uint64_t>(f.numTags);
    const uint64_t per_tag = sizeof(DUNAX_TAG_STATUS) + sizeof(DUNAX_TIMESTAMP);
    GetReplyView v{};
    v.tagItems = 0;
    uint64_t off = kGetReplyFixedSize;
    uint64_t values = 0;
    // An ASYNC reply describes itself with a tag template and names. Other replies carry neither,
    // and their reader must already know the shape of the values.
    const bool async = f.accessType == kAccessAsync;
    if (async) {
        TemplateSize ts;
        if (!tag_template(body, len, off, f.numTags, &ts, blk)) {
            push(blk, err::MSG_BAD_REPLY_BODY);
            return false;
        }
        v.tagTemplate = reinterpret_cast<const DUNAX_TEMPLATE_ITEM*>(body + off);
        v.tagItems = ts.items;
        off += uint64_t{kItemSize} * ts.items;
        values = ts.data;
        if (values > len - off) {
            push(blk, err::MSG_BAD_REPLY_BODY);
            return false;
        }
    } else {
        // No template: the values are what the per-tag arrays leave.
        if (per_tag * n > len - off) {
            push(blk, err::MSG_BAD_REPLY_BODY);
            return false;
        }
        // Example: for 2 tags the status and timestamp arrays take 2 * (12 + 8) = 40 bytes, so 60
        // bytes after the fixed part leave 20 bytes of values.
        values = len - off - per_tag * n;
    }
    v.values = body + off;
    v.valuesSize = static_cast<uint32_t>(values);
    off += values;
    // Needed for the ASYNC case, where the values size came from the template. In the other case
    // the subtraction above has already left exactly this much room.
    if (per_tag * n > len - off) {
        push(blk, err::MSG_BAD_REPLY_BODY);
        return false;
    }
    // Values can have an odd length, so the arrays behind them may not lie on a 4-byte boundary.
    // They are kept as plain addresses, and DUNAX_SERVER_PARSE_GETREP copies them out before
    // handing them on as typed arrays.
    v.tagStatus = body + off;
    off += sizeof(DUNAX_TAG_STATUS) * n;
    v.timestamps = body + off;
    off += sizeof(DUNAX_TIMESTAMP) * n;
    if (async) {
        // The flag counts only within ASYNC. The builders echo the request's flag unchanged, so
        // another kind of reply can have it set and still hold no identifiers.
        if (f.intidFlag != 0) {
            if (8 * n > len - off) {
                push(blk, err::MSG_BAD_REPLY_BODY);
                return false;
            }
            v.intids = body + off;
            off += 8 * n;
        }
        if (!names_block(body, len, off, n, 0, &v.nameWidth)) {
            push(blk, err::MSG_BAD_REPLY_BODY);
            return false;
        }
        v.tagNames = reinterpret_cast<const char*>(body + off);
    }
    v.replyStatus = reinterpret_cast<const DUNAX_ERRBLK*>(body);
    copy_head(&v, f);
    v.frequency = f.frequency;
    *out = v;
    return true;
}

namespace {

// Copies n bytes unless dst holds them already (a reply made again in place
// mostly does): a comparison reads what a copy would write.
void copy_unless_same(uint8_t* dst, const void* src, uint64_t n) noexcept {
    // The test of n keeps a null src with length 0 away from both calls. memcpy must not be given
    // ranges that partly overlap; the in-place path rules that out by checking the request against
    // the held reply.
    if (n && std::memcmp(dst, src, n) != 0) std::memcpy(dst, src, n);
}

// Whether [p, p + n) and [base, base + size) share a byte.
bool overlaps(const void* p, uint64_t n, const uint8_t* base, uint64_t size) noexcept {
    const auto* b = static_cast<const uint8_t*>(p);
    // The ranges are half open: [0, 8) and [8, 16) share nothing, and an empty range overlaps
    // nothing.
    return n && size && b < base + size && base < b + n;
}

}  // namespace

// Sizes the whole reply first, then picks a buffer, then writes, so a refusal or lack of memory
// leaves *out, *layout and the held reply unchanged. On success *out is either held itself or a
// new block. In the second case held is not freed here and remains the caller's to release, which
// also lets the caller's arrays point into it while they are copied.
ReplyBuild build_get_reply(const void* request, const DUNAX_ERRBLK* replyStatus, const void* values,
                           const DUNAX_TAG_STATUS* tagStatus, const DUNAX_TIMESTAMP* timestamps, uint8_t** out,
                           DUNAX_ERRBLK* blk, void* held, GetReplyLayout* layout) noexcept {
    GetRequestView rq;
    if (!parse_get_request(request, &rq, blk)) return ReplyBuild::refused;
    const uint64_t n = static_cast<uint64_t>(rq.numTags);
    // A null array is accepted where no bytes would be read from it, such as tagStatus when there
    // are no tags.
    if (!replyStatus || (rq.valuesSize > 0 && !values) || (n > 0 && (!tagStatus || !timestamps))) {
        return ReplyBuild::refused;  // nothing to copy from: only (8, 8019) is pushed
    }
    const bool async = rq.accessType == kAccessAsync;
    const bool ids = async && rq.intidFlag != 0;
    const int32_t ni = rq.numTags;

    // The reply template: 11 members (13 ASYNC, 14 with identifiers), the
    // tag template's items among them as one STRUCT member of count 1. Its
    // size follows from the request's: the parts around the tag template
    // are fixed, and the tag template's items were sized with the request,
    // one nesting level higher.
    const uint32_t nitems = 1 + kStatusBlockItems + 7 + rq.tagItems + kTagStatusItems + kPairItems +
                            (async ? kEmbeddedTemplateItems + 1 : 0) + (ids ? kPairItems : 0);
    const uint64_t names = async ? uint64_t{rq.nameWidth} * n : 0;
    // These offsets count from the start of the body and must follow the order that
    // parse_get_reply_layout reads. Example, not ASYNC, 2 tags, 8 value bytes: values at 80 + 56 =
    // 136, status at 144, timestamps at 144 + 24 = 168, end at 168 + 16 = 184.
    const uint64_t values_at = kGetReplyFixedSize + (async ? uint64_t{kItemSize} * rq.tagItems : 0);
    const uint64_t status_at = values_at + rq.valuesSize;
    const uint64_t stamps_at = status_at + kTagStatusSize * n;
    const uint64_t data = stamps_at + kTimestampSize * n + (ids ? kIntidSize * n : 0) + names;
    // The tag template sits one level deeper in the reply, so one already at the nesting limit
    // cannot be wrapped. The total must also fit the 32-bit size in the header.
    if (rq.tagDepth >= kMaxNesting || data - names > kMaxDataSize ||
        kHeaderSize + uint64_t{kItemSize} * nitems + data > UINT32_MAX) {
        push(blk, err::TPL_BAD_STRUCTURE);
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        return ReplyBuild::refused;
    }
    // Reached with no tags, for instance. A reply that is not ASYNC has no names member and goes
    // on with zero tags.
    if (async && names == 0) {  // an ASCII member of length 0
        push(blk, err::TPL_MISSING_OR_BAD_ASCII);
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        return ReplyBuild::refused;
    }
    const uint64_t size = kHeaderSize + uint64_t{kItemSize} * nitems + data;
    if (size > kMaxMessageSize) {
        // Far beyond any real reply: refused before trying to allocate it.
        push(blk, err::MSG_REPLY_NO_MEMORY);
        return ReplyBuild::refused;
    }
    const uint64_t body_at = kHeaderSize + uint64_t{kItemSize} * nitems;

    // The reply the caller holds, made again in place: the same layout, the
    // caller's arrays at their places in it, and the request not in it.
    uint8_t* m = nullptr;
    bool again = false;
    // The layout describes one particular block, so it counts only if it was recorded for the very
    // address in held.
    if (held && layout && layout->of == held) {
        auto* h = static_cast<uint8_t*>(held);
        const GetReplyLayout& l = *layout;
        // Equal total size is not enough. One tag with 28 value bytes and two tags with 4 each
        // both need 48 bytes of values, status and timestamps, but their arrays start at different
        // places. The request must lie outside the block because it is still being read while the
        // block is written.
        again = l.size == size && l.items == nitems && l.tagItems == rq.tagItems && l.valuesSize == rq.valuesSize &&
                l.numTags == ni && l.async == async && l.ids == ids && l.nameWidth == (async ? rq.nameWidth : 0) &&
                (rq.valuesSize == 0 || values == h + body_at + values_at) &&
                (n == 0 || (tagStatus == reinterpret_cast<const void*>(h + body_at + status_at) &&
                            timestamps == reinterpret_cast<const void*>(h + body_at + stamps_at))) &&
                !overlaps(request, header(request)->msgSize, h, size);
        if (again) m = h;
    }
    if (!m) {
        m = alloc_message(size);
        if (!m) return ReplyBuild::no_memory;
    }
    // The status block may lie anywhere, in the held reply too.
    DUNAX_ERRBLK status;
    // Taken before the first write to m: when building in place, the header and template writes
    // could otherwise change a status block lying there before it is read.
    std::memcpy(&status, replyStatus, sizeof status);

    address_reply(*header(request), static_cast<uint32_t>(size), static_cast<int32_t>(nitems), header(m));
    TemplateWriter t(items(m));
    // The 11 members are the status block, three LONGs, the device, three LONGs, the values,
    // tagStatus and timestamps. ASYNC adds the embedded template and the names, and identifiers
    // make 14. The writer calls below must keep this order and add up to nitems.
    t.add(DUNAX_TYPE_STRUCT, async ? (ids ? 14 : 13) : 11, 1);
    t.status_block();
    t.longs(3);  // intidFlag, accessType, listId
    t.device();
    t.longs(3);  // unit, numTags, frequency
    if (async) t.embedded_template(rq.tagItems);
    // The tag template's own items; its item 0 is a member here, and a
    // member's count repeats it, so the count is 1.
    DUNAX_TEMPLATE_ITEM* tag_items = items(m) + t.count();
    if (again) {
        // Item 0 is left out of the comparison because its count here is 1 and may differ in the
        // request. This needs tagItems to be at least 1.
        copy_unless_same(reinterpret_cast<uint8_t*>(tag_items + 1), rq.tagTemplate + 1,
                         uint64_t{kItemSize} * (rq.tagItems - 1));
        tag_items[0] = rq.tagTemplate[0];
        tag_items[0].count = 1;
        // The writer has to move past the items written by hand, or tag_status would land on top
        // of them.
        t.skip(rq.tagItems);
    } else {
        t.tag_items(rq.tagTemplate, rq.tagItems);
    }
    t.tag_status(ni);
    t.pairs(ni);  // timestamps
    if (ids) t.pairs(ni);
    if (async) t.names(names);

    // What the reply echoes of the request; made again, mostly there already.
    auto echo = [again](uint8_t* dst, const void* src, uint64_t len) {
        if (again) copy_unless_same(dst, src, len);
        else if (len) std::memcpy(dst, src, len);
    };
    uint8_t* b = m + body_at;
    std::memcpy(b, &status, sizeof status);
    // intidFlag .. frequency lie in the same order at the start of the request body.
    std::memcpy(b + sizeof status, reinterpret_cast<const uint8_t*>(rq.tagTemplate) - kGetRequestFixedSize,
                kGetRequestFixedSize);
    // This copy is data for the receiver and keeps the request's own count in item 0, unlike the
    // copy in the reply's template, where it was set to 1.
    if (async) echo(b + kGetReplyFixedSize, rq.tagTemplate, uint64_t{kItemSize} * rq.tagItems);
    if (!again) {  // made again, the caller's arrays are in place
        if (rq.valuesSize) std::memcpy(b + values_at, values, rq.valuesSize);
        if (n) {
            std::memcpy(b + status_at, tagStatus, kTagStatusSize * n);
            std::memcpy(b + stamps_at, timestamps, kTimestampSize * n);
        }
    }
    // Identifiers, when present, push the names back by 8 bytes per tag.
    uint64_t at = stamps_at + kTimestampSize * n;
    if (ids) {
        echo(b + at, rq.intids, kIntidSize * n);
        at += kIntidSize * n;
    }
    if (async) echo(b + at, rq.tagNames, names);

    // Recorded for the next call. The last three offsets count from the start of the message, not
    // of the body, so a caller can write its arrays straight to those places and have the reply
    // made again in place. The address alone ties layout to block, so a layout must be dropped
    // once its block is freed.
    if (layout) {
        GetReplyLayout& l = *layout;
        l.of = m;
        l.size = size;
        l.items = nitems;
        l.tagItems = rq.tagItems;
        l.valuesSize = rq.valuesSize;
        l.nameWidth = async ? rq.nameWidth : 0;
        l.numTags = ni;
        l.async = async;
        l.ids = ids;
        l.values = body_at + values_at;
        l.status = body_at + status_at;
        l.stamps = body_at + stamps_at;
    }
    *out = m;
    return ReplyBuild::built;
}

// Builds in room when that is large enough and otherwise in a malloc block, so the caller must
// compare *out with room to know whether there is something to free. *out is set only on success.
BuildResult build_get_request(const GetRequestSpec& spec, DUNAX_MESSAGE** out, DUNAX_ERRBLK* blk, void* room,
                              size_t room_size) noexcept {
    if (!out || !spec.device || !spec.tagNames || !spec.reqSrc || !spec.replyDest || !spec.msgSrc ||
        !spec.msgDest || spec.numTags == 0 || spec.numTags > INT32_MAX) {
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        return BuildResult::bad_template;
    }
    TemplateSize ts;
    // A caller that has sized the template already can pass the result and skip the walk. It must
    // belong to this same template, since its item count decides how many items are copied below.
    if (spec.tagSize && spec.tagTemplate) {
        ts = *spec.tagSize;
    } else if (!size_template(spec.tagTemplate, kNoItemLimit, kMaxDataSize, &ts, blk)) {
        push(blk, err::MSG_TAG_TEMPLATE_UNSIZABLE);
        return BuildResult::bad_template;
    }
    // The item count is also written as a signed 32-bit repetition count in the message's
    // template, hence the upper limit.
    if (ts.tags != spec.numTags || ts.items > INT32_MAX) {
        push(blk, err::MSG_TAG_TEMPLATE_UNSIZABLE);
        return BuildResult::bad_template;
    }
    const uint64_t n = spec.numTags;
    // The names must lie at equal spacing, the first one's length plus its terminator. A first
    // name of 7 characters gives a width of 8, and with 3 tags 24 bytes are read from tagNames.
    const uint64_t width = std::strlen(spec.tagNames) + 1;
    const uint64_t names = n * width;
    const bool with_ids = spec.intids != nullptr;
    // The steps below write 14 items, or 17 with identifiers. These constants must agree with
    // them, as they decide both how many items are copied and where the body starts.
    const uint32_t nitems = with_ids ? kGetRequestItemsIntids : kGetRequestItems;
    const uint64_t body = kGetRequestFixedSize + uint64_t{kItemSize} * ts.items + (with_ids ? 8 * n : 0) + names;
    const uint64_t total = kHeaderSize + uint64_t{kItemSize} * nitems + body;
    // The names' length goes into a signed 32-bit template field and the total into the unsigned
    // 32-bit msgSize, so the two have different limits.
    if (names > INT32_MAX || total > UINT32_MAX) {
        push(blk, err::TPL_BAD_STRUCTURE);
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        return BuildResult::bad_template;
    }

    // The request's template: nine (ten with identifiers) members.
    const int32_t k = static_cast<int32_t>(ts.items);
    const int32_t ni = static_cast<int32_t>(n);
    DUNAX_TEMPLATE_ITEM tpl[kGetRequestItemsIntids];
    uint32_t t = 0;
    tpl[t++] = {DUNAX_TYPE_STRUCT, 0, with_ids ? 10 : 9, 1};
    for (int i = 0; i < 3; ++i) tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};  // intidFlag, accessType, listId
    tpl[t++] = {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(kDeviceNameSize), 1};
    for (int i = 0; i < 3; ++i) tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};  // unit, numTags, frequency
    tpl[t++] = {DUNAX_TYPE_STRUCT, 0, 4, k};  // the tag template as data
    tpl[t++] = {DUNAX_TYPE_SHORT, 0, 2, 1};
    tpl[t++] = {DUNAX_TYPE_SHORT, 0, 2, 1};
    tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};
    tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};
    if (with_ids) {
        tpl[t++] = {DUNAX_TYPE_STRUCT, 0, 2, ni};
        tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};
        tpl[t++] = {DUNAX_TYPE_LONG, 0, 4, 1};
    }
    tpl[t++] = {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(names), 1};

    auto* m = room && room_size >= total ? static_cast<uint8_t*>(room)
                                         : static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
    if (!m) {
        push(blk, err::MSG_COPY_NO_MEMORY);
        return BuildResult::no_memory;
    }
    // Room may hold bytes of an earlier message, so header fields that are not set below must be
    // cleared.
    std::memset(m, 0, kHeaderSize);
    DUNAX_MSG_HEADER* h = header(m);
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = static_cast<uint32_t>(total);
    h->transNum = spec.transNum;
    h->priority = spec.priority;
    h->reqSrc = *spec.reqSrc;
    h->replyDest = *spec.replyDest;
    h->transType = DUNAX_TT_GET;
    h->msgSrc = *spec.msgSrc;
    h->msgDest = *spec.msgDest;
    h->msgType = DUNAX_MT_REQUEST;
    h->tplsize = static_cast<int32_t>(nitems);
    std::memcpy(items(m), tpl, sizeof(DUNAX_TEMPLATE_ITEM) * nitems);

    uint8_t* b = m + kHeaderSize + kItemSize * nitems;
    // The flag follows from whether identifiers were given, so it agrees with the body;
    // parse_get_request relies on it to tell whether the bytes after the template are identifiers
    // or names.
    write_i32(b, with_ids ? 1 : 0);
    write_i32(b + 4, spec.accessType);
    write_i32(b + 8, spec.listId);
    util::copy_name(reinterpret_cast<char*>(b + 12), spec.device, kDeviceNameSize);
    write_i32(b + 44, spec.unit);
    write_i32(b + 48, ni);
    write_i32(b + 52, spec.frequency);
    // Template, identifiers, names: the order in which parse_get_request steps through the body.
    uint8_t* p = b + kGetRequestFixedSize;
    std::memcpy(p, spec.tagTemplate, kItemSize * ts.items);
    p += kItemSize * ts.items;
    if (with_ids) {
        std::memcpy(p, spec.intids, 8 * n);
        p += 8 * n;
    }
    // Names are taken at the width of the first one, cut or run together.
    std::memcpy(p, spec.tagNames, names);
    *out = reinterpret_cast<DUNAX_MESSAGE*>(m);
    return BuildResult::ok;
}

}  // namespace dunax::msg
