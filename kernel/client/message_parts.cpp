/*
 * Splits a received message into its parts by transaction type and then copies the wanted parts
 * into buffers the caller owns. take_apart runs the parser for the type and records pointer and
 * byte count of each part, still pointing into the message. keep_parts turns those into separate
 * allocations, so it must run while the message buffer is still valid and unchanged. Both work all
 * or nothing: the output of a failed call is left as it was.
 */
#include "kernel/client/message_parts.h"

#include <cstdlib>
#include <cstring>

#include "kernel/foundation/codes.h"
#include "kernel/foundation/status.h"
#include "kernel/message/declare_body.h"
#include "kernel/message/get_body.h"
#include "kernel/message/header.h"
#include "kernel/message/history_body.h"
#include "kernel/message/put_body.h"

namespace dunax::client {

namespace {

using Span = Parts::Span;

// A part with a null pointer gets size 0 whatever size was computed, so the pointer alone tells
// whether a part is present.
Span span(const void* p, uint64_t n) { return p ? Span{p, n} : Span{}; }

// A negative count becomes 0. Cast directly, -1 would turn into 2^64 - 1 and give enormous sizes
// in the products below.
uint64_t tags(int32_t n) { return n > 0 ? static_cast<uint64_t>(n) : 0; }

// Works on the views of the different replies because they share these field names. The sizes are
// computed in 64 bits: 3 names of width 32 give 96 bytes.
template <class View>
void common(const View& v, Parts* out) {
    out->device = v.device;
    out->unit = v.unit;
    out->numTags = v.numTags;
    out->intids = span(v.intids, msg::kIntidSize * tags(v.numTags));
    out->names = span(v.tagNames, uint64_t{v.nameWidth} * tags(v.numTags));
}

// The parts that GET, PUT and unsolicited data have in common, with one status and one timestamp
// per tag. History has these per value and so fills them in itself.
template <class View>
void tag_parts(const View& v, Parts* out) {
    out->tpl = span(v.tagTemplate, uint64_t{msg::kItemSize} * v.tagItems);
    out->values = span(v.values, v.valuesSize);
    out->status = span(v.tagStatus, msg::kTagStatusSize * tags(v.numTags));
    out->stamps = span(v.timestamps, msg::kTimestampSize * tags(v.numTags));
}

}  // namespace

bool take_apart(const void* m, uint32_t size, Parts* out, DUNAX_ERRBLK* blk) noexcept {
    // The size test comes first because the header may be read only when the buffer holds one. The
    // parsers are given no buffer size, so a header that claims more than size bytes has to be
    // refused here.
    if (!m || size < DUNAX_HEADER_SIZE || msg::header(m)->msgSize > size)
        return push(blk, err::MSG_BAD_REPLY_BODY), false;
    // Filled locally and copied to out at the end, so a parse failure leaves the caller's Parts
    // unchanged.
    Parts p;
    switch (msg::header(m)->transType) {
    case DUNAX_TT_GET:
    case DUNAX_TT_UNS: {
        msg::GetReplyView v;
        // Both types fill the same view, but each has its own parser.
        const bool ok = msg::header(m)->transType == DUNAX_TT_GET ? msg::parse_get_reply(m, &v, blk)
                                                                   : msg::parse_uns(m, &v, blk);
        if (!ok) return false;
        common(v, &p);
        tag_parts(v, &p);
        p.listId = v.listId;
        p.frequency = v.frequency;
        break;
    }
    case DUNAX_TT_PUT: {
        msg::PutReplyView v;
        if (!msg::parse_put_reply(m, &v, blk)) return false;
        common(v, &p);
        tag_parts(v, &p);
        p.listId = v.listId;
        p.optypes = span(v.optypes, msg::kOptypeSize * tags(v.numTags));
        break;
    }
    case DUNAX_TT_DECL: {
        msg::DeclReplyView v;
        if (!msg::parse_decl_reply(m, &v, blk)) return false;
        common(v, &p);
        p.listId = v.listId;
        p.frequency = v.frequency;
        p.tpl = span(v.tagTemplate, uint64_t{msg::kItemSize} * v.tagItems);
        p.status = span(v.tagStatus, msg::kTagStatusSize * tags(v.numTags));
        p.deadbands = span(v.deadbands, msg::kDeadbandSize * tags(v.numTags));
        break;
    }
    case DUNAX_TT_CANC: {
        msg::CancReplyView v;
        if (!msg::parse_canc_reply(m, &v, blk)) return false;
        common(v, &p);
        p.listId = v.listId;
        p.status = span(v.tagStatus, msg::kTagStatusSize * tags(v.numTags));
        break;
    }
    case DUNAX_TT_GETHIST: {
        msg::HistReplyView v;
        if (!msg::parse_hist_reply(m, &v, blk)) return false;
        common(v, &p);
        // Counts, start times and end times come once per tag, status and timestamps once per
        // value. Two tags with 3 and 5 values have 2 counts of 4 bytes each, but 8 statuses and 8
        // timestamps.
        const uint64_t n = tags(v.numTags);
        p.counts = span(v.valueCounts, 4 * n);
        p.starts = span(v.startTimes, msg::kTimestampSize * n);
        p.ends = span(v.endTimes, msg::kTimestampSize * n);
        p.tpl = span(v.tagTemplate, uint64_t{msg::kItemSize} * v.tagItems);
        p.values = span(v.values, v.valuesSize);
        p.status = span(v.tagStatus, msg::kTagStatusSize * uint64_t{v.totalValues});
        p.stamps = span(v.timestamps, msg::kTimestampSize * uint64_t{v.totalValues});
        break;
    }
    default:
        return push(blk, err::MSG_NOT_THAT_REPLY), false;
    }
    *out = p;
    return true;
}

// Works in two passes: the first allocates and copies without touching a slot, the second hands
// the buffers over and cannot run out of memory. Merging them would leave old and new parts mixed
// after a failure.
bool keep_parts(const Parts& p, const PartSlots& slots) noexcept {
    struct Copy {
        OwnedBuf* slot;
        const Span* part;
        bool nul;  // one NUL byte after the copy
        // The new buffer, null for a part that is absent or not wanted. It belongs to this
        // function until reset passes it to the slot.
        void* made;
    } copies[] = {{slots.tpl, &p.tpl, false, nullptr},       {slots.values, &p.values, false, nullptr},
                  {slots.status, &p.status, false, nullptr}, {slots.stamps, &p.stamps, false, nullptr},
                  {slots.intids, &p.intids, false, nullptr}, {slots.names, &p.names, true, nullptr},
                  {slots.optypes, &p.optypes, false, nullptr}, {slots.deadbands, &p.deadbands, false, nullptr},
                  {slots.counts, &p.counts, false, nullptr}, {slots.starts, &p.starts, false, nullptr},
                  {slots.ends, &p.ends, false, nullptr}};
    bool ok = true;
    for (Copy& c : copies) {
        if (!c.slot || !c.part->p) continue;
        const uint64_t n = c.part->n + (c.nul ? 1 : 0);
        // Matters where size_t is narrower than 64 bits: the cast for malloc would cut the size
        // and the copy would run past the buffer.
        if (n > SIZE_MAX) {
            ok = false;
            break;
        }
        // A part that is present but empty still gets one byte, so its slot is not null and
        // differs from that of a missing part. A names block of 64 bytes gets 65 for the NUL.
        c.made = std::malloc(n ? static_cast<size_t>(n) : 1);
        if (!c.made) {
            ok = false;
            break;
        }
        if (c.part->n) std::memcpy(c.made, c.part->p, static_cast<size_t>(c.part->n));
        if (c.nul) static_cast<uint8_t*>(c.made)[c.part->n] = 0;
    }
    if (!ok) {
        // Buffers not yet made are null, which free accepts, so the loop needs no record of how
        // far the first pass came.
        for (Copy& c : copies) std::free(c.made);
        return false;
    }
    // A null made is passed on as well; this empties the slot of a part the message lacks, so no
    // data of an earlier message remains.
    for (Copy& c : copies)
        if (c.slot) c.slot->reset(c.made);
    if (slots.device) {
        std::memset(slots.device, 0, DUNAX_NAME_LEN);
        // The field was zeroed just before and at most DUNAX_NAME_LEN - 1 bytes are copied, so it
        // ends in a NUL even when the source fills its whole width.
        if (p.device) std::memcpy(slots.device, p.device, strnlen(p.device, DUNAX_NAME_LEN - 1));
    }
    return true;
}

}  // namespace dunax::client
