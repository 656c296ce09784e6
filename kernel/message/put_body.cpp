// PUT bodies: the checked parsers, the reply builder and the request builder.
#include "kernel/message/put_body.h"

#include <cstdio>
#include <cstdlib>

#include "kernel/foundation/codes.h"
#include "kernel/message/header.h"
#include "kernel/message/limits.h"

namespace dunax::msg {

namespace {

// Fixed fields intidFlag .. numTags, at the start of a request body and at
// offset 80 of a reply body.
struct Fixed {
    int32_t intidFlag, accessType, listId;
    // Points into the message and is not copied; the 32 bytes may lack a NUL.
    const char* device;
    int32_t unit, numTags;
};

// Three LONGs fill 0 to 11, the device 12 to 43, then unit and numTags end the block at 52. The
// caller has already made sure that many bytes are there.
Fixed read_fixed(const uint8_t* p) noexcept {
    return Fixed{read_i32(p), read_i32(p + 4), read_i32(p + 8), reinterpret_cast<const char*>(p + 12),
                 read_i32(p + 44), read_i32(p + 48)};
}

}  // namespace

// The table is indexed by the type itself, so its order must follow the constants from kOptGood to
// kOptBad. Any other value is shown as a number, 9 as "?9?", cut if it does not fit. The result is
// the caller's own buffer.
const char* optype_label(int32_t optype, char (&out)[kTypeLabelSize]) noexcept {
    static const char* const names[] = {"GOOD   ", "NAN    ", "NO OUT ", "SUSPECT",
                                        "POSINF ", "NEGINF ", "BAD    "};
    if (optype >= kOptGood && optype <= kOptBad) {
        std::snprintf(out, sizeof out, "%s", names[optype]);
    } else {
        std::snprintf(out, sizeof out, "?%d?", static_cast<int>(optype));
    }
    return out;
}

// The parts are taken in the order they lie in the body, each take starting where the last one
// ended, so the chain below is the layout. The view's pointers lead into msg and live as long as
// it does.
bool parse_put_request(const void* msg, PutRequestView* out, DUNAX_ERRBLK* blk) noexcept {
    const uint8_t* body;
    uint64_t len;
    if (!open_body(msg, DUNAX_TT_PUT, DUNAX_MT_REQUEST, kPutRequestFixedSize, &body, &len, blk)) return false;
    const Fixed f = read_fixed(body);
    PutRequestView v{};
    TemplateSize ts;
    BodyReader r(body, len, kPutRequestFixedSize);
    // A negative numTags must be turned away before the cast below, where -1 would become a huge
    // count. ts is filled by tag_template and read only while ok holds.
    bool ok = f.numTags >= 0 && r.tag_template(f.numTags, &v.tagTemplate, &ts, blk);
    const uint64_t n = ok ? static_cast<uint64_t>(f.numTags) : 0;
    // The identifiers are present only when intidFlag says so. The names end the body, hence the 0
    // passed to names for what follows them.
    ok = ok && r.take(ts.data, &v.values) && r.take(kOptypeSize * n, &v.optypes) &&
         (f.intidFlag == 0 || r.take(kIntidSize * n, &v.intids)) &&
         r.names(n, 0, &v.tagNames, &v.nameWidth);
    if (!ok) {
        push(blk, err::MSG_BAD_REQUEST_BODY);
        return false;
    }
    copy_head(&v, f);
    v.tagItems = ts.items;
    v.valuesSize = static_cast<uint32_t>(ts.data);
    *out = v;
    return true;
}

// A reply that is not ASYNC holds just the status block, the fixed fields, tag statuses and
// timestamps. An ASYNC one also repeats the request's template, values, identifiers, names and
// optypes, so those view members stay null or 0 otherwise.
bool parse_put_reply(const void* msg, PutReplyView* out, DUNAX_ERRBLK* blk) noexcept {
    const uint8_t* body;
    uint64_t len;
    if (!open_body(msg, DUNAX_TT_PUT, DUNAX_MT_REPLY, kPutReplyFixedSize, &body, &len, blk)) return false;
    const Fixed f = read_fixed(body + sizeof(DUNAX_ERRBLK));
    const bool async = f.accessType == kAccessAsync;
    PutReplyView v{};
    BodyReader r(body, len, kPutReplyFixedSize);
    bool ok = f.numTags >= 0;
    const uint64_t n = ok ? static_cast<uint64_t>(f.numTags) : 0;
    if (ok && async) {
        TemplateSize ts;
        ok = r.tag_template(f.numTags, &v.tagTemplate, &ts, blk) && r.take(ts.data, &v.values);
        // ts may be unset when the template was refused, so its sizes are read only on success.
        v.tagItems = ok ? ts.items : 0;
        v.valuesSize = ok ? static_cast<uint32_t>(ts.data) : 0;
    }
    ok = ok && r.take(kTagStatusSize * n, &v.tagStatus) && r.take(kTimestampSize * n, &v.timestamps);
    // Here the optypes come after the names, unlike in the request, so names is told how many
    // bytes to leave for them: 12 for 3 tags.
    if (ok && async) {
        ok = (f.intidFlag == 0 || r.take(kIntidSize * n, &v.intids)) &&
             r.names(n, kOptypeSize * n, &v.tagNames, &v.nameWidth) && r.take(kOptypeSize * n, &v.optypes);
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

// Parsing the request first gives checked pointers and sizes, from which the template is laid out,
// sized and then followed by the body. Items and body must be written in the same order, the one
// parse_put_reply reads.
ReplyBuild build_put_reply(const void* request, const DUNAX_ERRBLK* replyStatus,
                           const DUNAX_TAG_STATUS* tagStatus, const DUNAX_TIMESTAMP* timestamps,
                           uint8_t** out, DUNAX_ERRBLK* blk) noexcept {
    PutRequestView rq;
    if (!parse_put_request(request, &rq, blk)) return ReplyBuild::refused;
    const uint64_t n = static_cast<uint64_t>(rq.numTags);
    // The arrays may be null when the request has no tags, because nothing is then copied from
    // them.
    if (!replyStatus || (n > 0 && (!tagStatus || !timestamps))) return ReplyBuild::refused;
    const bool async = rq.accessType == kAccessAsync;
    // intidFlag is echoed in a reply of either kind, but identifiers follow it only in an ASYNC
    // one; parse_put_reply applies the same rule.
    const bool ids = async && rq.intidFlag != 0;
    const int32_t ni = rq.numTags;

    // The reply template: 9 members (13 ASYNC, 14 with identifiers).
    const uint32_t nitems = 1 + kStatusBlockItems + 6 + kTagStatusItems + kPairItems +
                            (async ? kEmbeddedTemplateItems + rq.tagItems + 2 : 0) + (ids ? kPairItems : 0);
    // The template is assembled apart because the message size comes from walking it. Each way out
    // from here on has to free it.
    auto* tpl = static_cast<DUNAX_TEMPLATE_ITEM*>(std::malloc(sizeof(DUNAX_TEMPLATE_ITEM) * nitems));
    if (!tpl) {
        push(blk, err::MSG_COPY_NO_MEMORY);
        return ReplyBuild::refused;
    }
    TemplateWriter t(tpl);
    // The nine members are the status block, six fixed fields, tag statuses and timestamps. ASYNC
    // adds the embedded template, the values, names and optypes, and the identifiers make the
    // fourteenth.
    t.add(DUNAX_TYPE_STRUCT, async ? (ids ? 14 : 13) : 9, 1);
    t.status_block();
    t.longs(3);  // intidFlag, accessType, listId
    t.device();
    t.longs(2);  // unit, numTags
    if (async) {
        // The tag template is described twice over: embedded_template covers its items carried as
        // data, tag_items the values they describe. The body below accordingly holds the items
        // first, then the values.
        t.embedded_template(rq.tagItems);
        t.tag_items(rq.tagTemplate, rq.tagItems);
    }
    t.tag_status(ni);
    t.pairs(ni);  // timestamps
    if (ids) t.pairs(ni);
    if (async) {
        t.names(uint64_t{rq.nameWidth} * n);
        t.add(DUNAX_TYPE_LONG, 4, ni);  // optypes
    }
    TemplateSize ts;
    uint32_t size = 0;
    const bool sized = message_size(tpl, &ts, &size, blk);
    if (!sized) {
        std::free(tpl);
        return ReplyBuild::refused;
    }
    uint8_t* m = alloc_message(size);
    if (!m) {
        std::free(tpl);
        return ReplyBuild::no_memory;
    }
    address_reply(*header(request), size, static_cast<int32_t>(nitems), header(m));
    std::memcpy(items(m), tpl, sizeof(DUNAX_TEMPLATE_ITEM) * nitems);
    std::free(tpl);

    // The view has no pointer to the start of the request body, but the tag template lies directly
    // behind the fixed fields, so stepping back from it by their size reaches intidFlag.
    BodyWriter b(m + kHeaderSize + kItemSize * nitems);
    b.bytes(replyStatus, sizeof(DUNAX_ERRBLK));
    // intidFlag .. numTags lie in the same order at the start of the request body.
    b.bytes(reinterpret_cast<const uint8_t*>(rq.tagTemplate) - kPutRequestFixedSize, kPutRequestFixedSize);
    if (async) {
        b.bytes(rq.tagTemplate, uint64_t{kItemSize} * rq.tagItems);
        b.bytes(rq.values, rq.valuesSize);
    }
    if (n) {
        b.bytes(tagStatus, kTagStatusSize * n);
        b.bytes(timestamps, kTimestampSize * n);
    }
    if (ids) b.bytes(rq.intids, kIntidSize * n);
    if (async) {
        b.bytes(rq.tagNames, uint64_t{rq.nameWidth} * n);
        b.bytes(rq.optypes, kOptypeSize * n);
    }
    *out = m;
    return ReplyBuild::built;
}

// All sizes are worked out and checked before the allocation; after that the header, template and
// body are written straight into the one buffer.
BuildResult build_put_request(const PutRequestSpec& spec, DUNAX_MESSAGE** out,
                              DUNAX_ERRBLK* blk) noexcept {
    // numTags must fit an int32_t, since it becomes a template count and a signed field of the
    // body.
    if (!out || !spec.head.complete() || !spec.device || !spec.tagNames || !spec.optypes ||
        spec.numTags == 0 || spec.numTags > INT32_MAX) {
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        return BuildResult::bad_template;
    }
    TemplateSize ts;
    if (!size_request_template(spec.tagTemplate, spec.numTags, &ts, blk)) return BuildResult::bad_template;
    if (ts.data > 0 && !spec.values) {
        push(blk, err::MSG_TAG_TEMPLATE_UNSIZABLE);
        return BuildResult::bad_template;
    }
    const uint64_t n = spec.numTags;
    // The first name sets the width for all of them, its NUL included: "TANK1" and 3 tags make 18
    // bytes. The caller's array must hold that many.
    const uint64_t names = n * (std::strlen(spec.tagNames) + 1);
    const bool with_ids = spec.intids != nullptr;
    // Fourteen items surround the tag template's own, and the identifiers need three more. Two
    // tags with a one-item template, 8 value bytes, no identifiers and names 6 wide give 15 items
    // and a body of 52 + 12 + 8 + 8 + 12 = 92, so 292 + 180 + 92 = 564 bytes in total.
    const uint64_t nitems = uint64_t{ts.items} + (with_ids ? 17 : 14);
    const uint64_t body = kPutRequestFixedSize + uint64_t{kItemSize} * ts.items + ts.data + kOptypeSize * n +
                          (with_ids ? kIntidSize * n : 0) + names;
    const uint64_t total = kHeaderSize + kItemSize * nitems + body;
    // names has a limit of its own because it becomes a signed count in the template. The casts to
    // 32 bits below rely on this check.
    if (names > INT32_MAX || total > kMaxMessageSize) {
        push(blk, err::TPL_BAD_STRUCTURE);
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        return BuildResult::bad_template;
    }
    uint8_t* m = new_request(total, blk);
    if (!m) return BuildResult::no_memory;
    fill_request_header(m, spec.head, DUNAX_TT_PUT, static_cast<uint32_t>(total), static_cast<uint32_t>(nitems));

    // The request's template: ten (eleven with identifiers) members.
    const int32_t ni = static_cast<int32_t>(n);
    // The members must stand in the order the body is written below. The optypes come before the
    // identifiers and names here, whereas the reply puts them last.
    TemplateWriter t(items(m));
    t.add(DUNAX_TYPE_STRUCT, with_ids ? 11 : 10, 1);
    t.longs(3);  // intidFlag, accessType, listId
    t.device();
    t.longs(2);  // unit, numTags
    t.embedded_template(ts.items);
    t.tag_items(spec.tagTemplate, ts.items);
    t.add(DUNAX_TYPE_LONG, 4, ni);  // optypes
    if (with_ids) t.pairs(ni);
    t.names(names);

    BodyWriter b(m + kHeaderSize + kItemSize * nitems);
    // The flag comes from whether the caller gave identifiers; parse_put_request decides by it
    // whether to take 8 bytes a tag for them.
    b.i32(with_ids ? 1 : 0);
    b.i32(spec.accessType);
    b.i32(spec.listId);
    b.name(spec.device);
    b.i32(spec.unit);
    b.i32(ni);
    b.bytes(spec.tagTemplate, uint64_t{kItemSize} * ts.items);
    b.bytes(spec.values, ts.data);
    b.bytes(spec.optypes, kOptypeSize * n);
    if (with_ids) b.bytes(spec.intids, kIntidSize * n);
    // Names are taken at the width of the first one, cut or run together.
    b.bytes(spec.tagNames, names);
    *out = reinterpret_cast<DUNAX_MESSAGE*>(m);
    return BuildResult::ok;
}

}  // namespace dunax::msg
