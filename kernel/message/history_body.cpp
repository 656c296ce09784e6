// History bodies: scaling, the checked parsers, the reply builder and the
// request builder.
#include "kernel/message/history_body.h"

#include <cstdlib>

#include "kernel/foundation/codes.h"
#include "kernel/message/header.h"
#include "kernel/message/limits.h"

namespace dunax::msg {

namespace {

// The first 48 bytes shared by both bodies: a request starts with them, a reply carries them right
// after its status block. The device pointer refers into the message, so a Fixed is usable only
// while that message lives.
struct Fixed {
    int32_t intidFlag, accessType;
    const char* device;
    int32_t unit, numTags;
};

// Reads at fixed offsets with no bounds check of its own, so a caller must first have had
// open_body confirm that the fixed part is present. The 32 device bytes lie between offsets 8 and
// 40.
Fixed read_fixed(const uint8_t* p) noexcept {
    return Fixed{read_i32(p), read_i32(p + 4), reinterpret_cast<const char*>(p + 8), read_i32(p + 40),
                 read_i32(p + 44)};
}

// The sum of n value counts read unaligned from p; false when one is
// negative. n is below 2^31, so the sum fits 64 bits.
bool sum_counts(const uint8_t* p, uint64_t n, uint64_t* sum) noexcept {
    // With n of 0 nothing is read and the sum is 0, so p may then be null. On a negative count
    // *sum is left as it was.
    uint64_t s = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const int32_t c = read_i32(p + 4 * i);
        if (c < 0) return false;
        s += static_cast<uint64_t>(c);
    }
    *sum = s;
    return true;
}

}  // namespace

// Turns a template that describes one value per tag into one that describes all delivered values,
// by rewriting the count of each direct member of item 0; items inside nested structures are
// copied unchanged. A plain member of count 3 whose tags delivered 2, 0 and 5 values gets count 7;
// a structure of count 2 whose tag delivered 4 values gets count 8. out needs room for every item
// of the template and may be partly rewritten when the result is false.
bool scale_tag_template(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t k, uint64_t n, const void* counts,
                        DUNAX_TEMPLATE_ITEM* out, DUNAX_ERRBLK* blk) noexcept {
    TemplateSize ts;
    if (!size_template(tpl, k, kMaxDataSize, &ts, blk)) {
        push(blk, err::MSG_DSIZE_FAILED);
        return false;
    }
    const auto* c = static_cast<const uint8_t*>(counts);
    std::memcpy(out, tpl, sizeof(DUNAX_TEMPLATE_ITEM) * ts.items);
    uint64_t pos = 1;  // item of the current member
    uint64_t t = 0;    // first tag it covers
    for (int32_t m = 0; m < tpl[0].length; ++m) {
        const DUNAX_TEMPLATE_ITEM& it = tpl[pos];
        uint64_t scaled = 0;
        uint64_t step = 1;
        uint64_t tags = 1;
        if (it.type == DUNAX_TYPE_STRUCT) {
            // One tag: the structure, repeated count x values of the tag.
            TemplateSize inner;
            DUNAX_ERRBLK own = cleared_block();
            // The test of t comes first because the count of tag t is read below. Sizing the
            // nested structure tells how many items to step over to reach the next member; its
            // errors go to a private block, so the caller sees only the history error.
            if (t >= n || !size_template(&it, static_cast<uint32_t>(ts.items - pos), kMaxDataSize, &inner, &own)) {
                push(blk, err::MSG_HIST_TAG_NOT_FOUND);
                return false;
            }
            const int32_t v = read_i32(c + 4 * t);
            if (v < 0) {
                push(blk, err::MSG_HIST_TAG_NOT_FOUND);
                return false;
            }
            scaled = static_cast<uint64_t>(it.count) * static_cast<uint64_t>(v);
            step = inner.items;
        } else {
            // count consecutive tags, all their values in tag order.
            tags = static_cast<uint64_t>(it.count);
            // t never exceeds n here, since both branches check before it advances, so n - t
            // cannot wrap. A negative count becomes a huge unsigned number and is refused by the
            // same comparison.
            if (tags > n - t || !sum_counts(c + 4 * t, tags, &scaled)) {
                push(blk, err::MSG_HIST_TAG_NOT_FOUND);
                return false;
            }
        }
        // The product or sum is formed in 64 bits and must fit the signed count field: a structure
        // of count 70000 with 40000 values would need 2800000000 and is refused.
        if (scaled > INT32_MAX) {
            push(blk, err::MSG_HIST_TAG_NOT_FOUND);
            return false;
        }
        out[pos].count = static_cast<int32_t>(scaled);
        pos += step;
        t += tags;
    }
    // Too many tags are caught inside the loop; this catches a template that covers fewer tags
    // than n, whose last counts would otherwise be ignored.
    if (t != n) {
        push(blk, err::MSG_HIST_TAG_NOT_FOUND);
        return false;
    }
    return true;
}

// Takes the parts in the order they lie in the body, so the order of the take calls is the layout
// itself. The && chain stops at the first part that does not fit, and *out is written only after
// all of them have passed.
bool parse_hist_request(const void* msg, HistRequestView* out, DUNAX_ERRBLK* blk) noexcept {
    const uint8_t* body;
    uint64_t len;
    if (!open_body(msg, DUNAX_TT_GETHIST, DUNAX_MT_REQUEST, kHistRequestFixedSize, &body, &len, blk)) return false;
    const Fixed f = read_fixed(body);
    HistRequestView v{};
    TemplateSize ts;
    BodyReader r(body, len, kHistRequestFixedSize);
    bool ok = f.numTags >= 0;
    // A negative numTags gives n = 0, so it is never widened into a huge unsigned size; ok is
    // already false and nothing is taken.
    const uint64_t n = ok ? static_cast<uint64_t>(f.numTags) : 0;
    ok = ok && r.take(4 * n, &v.valueCounts) && r.take(kTimestampSize * n, &v.startTimes) &&
         r.take(kTimestampSize * n, &v.endTimes) && r.tag_template(f.numTags, &v.tagTemplate, &ts, blk) &&
         (f.intidFlag == 0 || r.take(kIntidSize * n, &v.intids)) && r.names(n, 0, &v.tagNames, &v.nameWidth);
    if (!ok) {
        push(blk, err::MSG_BAD_REQUEST_BODY);
        return false;
    }
    v.intidFlag = f.intidFlag;
    v.accessType = f.accessType;
    v.device = f.device;
    v.unit = f.unit;
    v.numTags = f.numTags;
    v.tagItems = ts.items;
    *out = v;
    return true;
}

// Both reply forms share the leading arrays and the per-value arrays. They differ in how the size
// of the values is found: an ASYNC reply carries a template that gives it, a SYNC reply leaves it
// to be worked out from the remaining length.
bool parse_hist_reply(const void* msg, HistReplyView* out, DUNAX_ERRBLK* blk) noexcept {
    const uint8_t* body;
    uint64_t len;
    if (!open_body(msg, DUNAX_TT_GETHIST, DUNAX_MT_REPLY, kHistReplyFixedSize, &body, &len, blk)) return false;
    const Fixed f = read_fixed(body + sizeof(DUNAX_ERRBLK));
    const bool async = f.accessType == kAccessAsync;
    HistReplyView v{};
    BodyReader r(body, len, kHistReplyFixedSize);
    bool ok = f.numTags >= 0;
    const uint64_t n = ok ? static_cast<uint64_t>(f.numTags) : 0;
    uint64_t total = 0;
    const uint64_t per_value = kTagStatusSize + kTimestampSize;
    // The counts decide nothing until they are inside the body, none is
    // negative and their records fit in what is left.
    ok = ok && r.take(4 * n, &v.valueCounts) && r.take(kTimestampSize * n, &v.startTimes) &&
         r.take(kTimestampSize * n, &v.endTimes) && sum_counts(v.valueCounts, n, &total) &&
         total <= r.left() / per_value;
    if (ok && async) {
        TemplateSize ts;
        // The embedded template holds scaled counts, which add up to values and not to tags, so -1
        // is passed where the request parser passes numTags.
        ok = r.tag_template(-1, &v.tagTemplate, &ts, blk) && r.take(ts.data, &v.values);
        v.tagItems = ok ? ts.items : 0;
        v.valuesSize = ok ? static_cast<uint32_t>(ts.data) : 0;
    } else if (ok) {
        // No template: the values are what the per-value arrays leave.
        const uint64_t d = r.left() - per_value * total;
        ok = r.take(d, &v.values);
        v.valuesSize = static_cast<uint32_t>(d);
    }
    ok = ok && r.take(kTagStatusSize * total, &v.tagStatus) && r.take(kTimestampSize * total, &v.timestamps);
    if (ok && async) {
        ok = (f.intidFlag == 0 || r.take(kIntidSize * n, &v.intids)) && r.names(n, 0, &v.tagNames, &v.nameWidth);
    }
    if (!ok) {
        push(blk, err::MSG_BAD_REPLY_BODY);
        return false;
    }
    v.replyStatus = reinterpret_cast<const DUNAX_ERRBLK*>(body);
    v.intidFlag = f.intidFlag;
    v.accessType = f.accessType;
    v.device = f.device;
    v.unit = f.unit;
    v.numTags = f.numTags;
    v.totalValues = static_cast<uint32_t>(total);
    *out = v;
    return true;
}

// Works in two temporary buffers, the scaled tag template and the whole reply template, because
// the message size is known only once the latter has been sized. Each exit after an allocation
// must free what is held by then. On success the new message passes to the caller through *out.
ReplyBuild build_hist_reply(const void* request, const DUNAX_ERRBLK* replyStatus, const void* values,
                            const DUNAX_TAG_STATUS* tagStatus, const DUNAX_TIMESTAMP* timestamps,
                            const int32_t* valueCounts, const DUNAX_TIMESTAMP* startTimes,
                            const DUNAX_TIMESTAMP* endTimes, uint8_t** out, DUNAX_ERRBLK* blk) noexcept {
    HistRequestView rq;
    if (!parse_hist_request(request, &rq, blk)) return ReplyBuild::refused;
    const uint64_t n = static_cast<uint64_t>(rq.numTags);
    // A missing argument is refused without pushing an error. The per-tag arrays may be null when
    // the request names no tags.
    if (!replyStatus || (n > 0 && (!valueCounts || !startTimes || !endTimes))) return ReplyBuild::refused;
    const bool async = rq.accessType == kAccessAsync;
    const bool ids = async && rq.intidFlag != 0;
    const int32_t ni = rq.numTags;
    const uint32_t k = rq.tagItems;

    // The tag template scaled to the delivered counts, and what it describes.
    auto* scaled = static_cast<DUNAX_TEMPLATE_ITEM*>(std::malloc(sizeof(DUNAX_TEMPLATE_ITEM) * k));
    if (!scaled) {
        push(blk, err::MSG_COPY_NO_MEMORY);
        return ReplyBuild::refused;
    }
    uint64_t total = 0;
    TemplateSize ss;
    // The scaled template is sized again because its data size, ss.data, is the number of bytes
    // later copied from values; the caller's array must hold that many. The total is limited to
    // INT32_MAX because it becomes an item count.
    if (!scale_tag_template(rq.tagTemplate, k, n, valueCounts, scaled, blk) ||
        !sum_counts(reinterpret_cast<const uint8_t*>(valueCounts), n, &total) || total > INT32_MAX ||
        !size_template(scaled, k, kMaxDataSize, &ss, blk)) {
        push(blk, err::MSG_HIST_SCALE_FAILED);
        std::free(scaled);
        return ReplyBuild::refused;
    }
    if ((ss.data > 0 && !values) || (total > 0 && (!tagStatus || !timestamps))) {
        std::free(scaled);
        return ReplyBuild::refused;
    }
    const int32_t nt = static_cast<int32_t>(total);

    // 23 + k items; 29 + k ASYNC, 32 + k with identifiers.
    const uint32_t nitems = 23 + k + (async ? kEmbeddedTemplateItems + 1 : 0) + (ids ? kPairItems : 0);
    auto* tpl = static_cast<DUNAX_TEMPLATE_ITEM*>(std::malloc(sizeof(DUNAX_TEMPLATE_ITEM) * nitems));
    if (!tpl) {
        std::free(scaled);
        push(blk, err::MSG_COPY_NO_MEMORY);
        return ReplyBuild::refused;
    }
    TemplateWriter t(tpl);
    // The member count must match the add calls below: 12 for SYNC, two more for the embedded
    // template and the names of an ASYNC reply, and one more for the identifiers.
    t.add(DUNAX_TYPE_STRUCT, async ? (ids ? 15 : 14) : 12, 1);
    t.status_block();
    t.longs(2);  // intidFlag, accessType
    t.device();
    t.longs(2);  // unit, numTags
    t.add(DUNAX_TYPE_LONG, 4, ni);  // valueCounts
    t.pairs(ni);  // startTimes
    t.pairs(ni);  // endTimes
    if (async) t.embedded_template(k);
    t.tag_items(scaled, k);
    t.tag_status(nt);
    t.pairs(nt);  // timestamps
    if (ids) t.pairs(ni);
    if (async) t.names(uint64_t{rq.nameWidth} * n);
    TemplateSize ts;
    uint32_t size = 0;
    if (!message_size(tpl, &ts, &size, blk)) {
        std::free(tpl);
        std::free(scaled);
        return ReplyBuild::refused;
    }
    uint8_t* m = alloc_message(size);
    if (!m) {
        std::free(tpl);
        std::free(scaled);
        return ReplyBuild::no_memory;
    }
    address_reply(*header(request), size, static_cast<int32_t>(nitems), header(m));
    std::memcpy(items(m), tpl, sizeof(DUNAX_TEMPLATE_ITEM) * nitems);
    std::free(tpl);

    // The body starts right after the template: a SYNC reply with k = 2 has 25 items, so it begins
    // at 292 + 300 = 592. The writes must follow the order of the template members above, which is
    // also the order parse_hist_reply reads.
    BodyWriter b(m + kHeaderSize + kItemSize * nitems);
    b.bytes(replyStatus, sizeof(DUNAX_ERRBLK));
    // intidFlag .. numTags lie in the same order at the start of the request body.
    b.bytes(reinterpret_cast<const uint8_t*>(rq.device) - 8, kHistRequestFixedSize);
    b.bytes(valueCounts, 4 * n);
    b.bytes(startTimes, kTimestampSize * n);
    b.bytes(endTimes, kTimestampSize * n);
    if (async) b.bytes(scaled, uint64_t{kItemSize} * k);
    b.bytes(values, ss.data);
    b.bytes(tagStatus, kTagStatusSize * total);
    b.bytes(timestamps, kTimestampSize * total);
    if (ids) b.bytes(rq.intids, kIntidSize * n);
    if (async) b.bytes(rq.tagNames, uint64_t{rq.nameWidth} * n);
    std::free(scaled);
    *out = m;
    return ReplyBuild::built;
}

// The size is computed by arithmetic before anything is allocated, so the template can be written
// straight into the message, without the temporary buffers of the reply builder.
BuildResult build_hist_request(const HistRequestSpec& spec, DUNAX_MESSAGE** out, DUNAX_ERRBLK* blk) noexcept {
    if (!out || !spec.head.complete() || !spec.device || !spec.tagNames || !spec.valueCounts || !spec.startTimes ||
        !spec.endTimes || spec.numTags == 0 || spec.numTags > INT32_MAX) {
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        return BuildResult::bad_template;
    }
    TemplateSize ts;
    if (!size_request_template(spec.tagTemplate, spec.numTags, &ts, blk)) return BuildResult::bad_template;
    const uint64_t n = spec.numTags;
    // Every name takes the width of the first one plus its terminator: three tags whose first name
    // has 5 characters give 3 x 6 = 18 bytes, and tagNames must hold them all.
    const uint64_t names = n * (std::strlen(spec.tagNames) + 1);
    const bool with_ids = spec.intids != nullptr;
    const uint32_t nitems = with_ids ? 22 : 19;
    // The 20 bytes per tag are a 4-byte value count and two 8-byte times. Three tags, a 2-item tag
    // template, 18 bytes of names and no identifiers give 292 + 228 + 48 + 60 + 24 + 18 = 670.
    const uint64_t total = kHeaderSize + uint64_t{kItemSize} * nitems + kHistRequestFixedSize + 20 * n +
                           uint64_t{kItemSize} * ts.items + (with_ids ? kIntidSize * n : 0) + names;
    if (names > INT32_MAX || total > kMaxMessageSize) {
        push(blk, err::TPL_BAD_STRUCTURE);
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        return BuildResult::bad_template;
    }
    uint8_t* m = new_request(total, blk);
    if (!m) return BuildResult::no_memory;
    fill_request_header(m, spec.head, DUNAX_TT_GETHIST, static_cast<uint32_t>(total), nitems);
    const int32_t ni = static_cast<int32_t>(n);
    TemplateWriter t(items(m));
    t.add(DUNAX_TYPE_STRUCT, with_ids ? 11 : 10, 1);
    t.longs(2);
    t.device();
    t.longs(2);
    t.add(DUNAX_TYPE_LONG, 4, ni);  // valueCounts
    t.pairs(ni);                    // startTimes
    t.pairs(ni);                    // endTimes
    t.embedded_template(ts.items);
    if (with_ids) t.pairs(ni);
    t.names(names);

    BodyWriter b(m + kHeaderSize + kItemSize * nitems);
    // The flag follows from whether identifiers were supplied, which keeps it in step with the
    // extra template member and the array written below.
    b.i32(with_ids ? 1 : 0);
    b.i32(spec.accessType);
    b.name(spec.device);
    b.i32(spec.unit);
    b.i32(ni);
    b.bytes(spec.valueCounts, 4 * n);
    b.bytes(spec.startTimes, kTimestampSize * n);
    b.bytes(spec.endTimes, kTimestampSize * n);
    b.bytes(spec.tagTemplate, uint64_t{kItemSize} * ts.items);
    if (with_ids) b.bytes(spec.intids, kIntidSize * n);
    b.bytes(spec.tagNames, names);
    *out = reinterpret_cast<DUNAX_MESSAGE*>(m);
    return BuildResult::ok;
}

}  // namespace dunax::msg
