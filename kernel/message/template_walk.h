// The one walk over a data template that sizing, checking and byte-order
// conversion share (internal to the message model).
//
// The walk visits every item once, in order, with an explicit stack of open
// structures instead of recursion. A structure repeated count times is
// walked once; its data size is multiplied when it closes. Items inside a
// structure with count 0 are still visited (they are counted and checked)
// but describe no data ("dead").
#pragma once

#include <cstdint>
#include <cstring>

#include "dunax/dunax_types.h"
#include "kernel/foundation/status.h"
#include "kernel/message/template.h"

namespace dunax::msg::detail {

// The codes a walk pushes; sizing and conversion name the same faults
// differently.
struct WalkCodes {
    Code missing;     // no template
    Code bad_root;    // item 0 not a STRUCT with members
    Code bad_struct;  // member STRUCT without members or with a negative count,
                      // too deep, past the item limit, data above the limit
    Code bad_type;    // member type outside 1 to 7
    Code bad_count;   // scalar member with a negative count
    Code bad_ascii;   // ASCII member with length 0 or less
};

enum class WalkResult { ok, refused, stopped };

// Element sizes of the numeric types by type code (REAL 1, SHORT 2, LONG 4,
// DOUBLE 5, TIME 6); 0 for ASCII (3) and the others.
constexpr uint8_t kNumericSize[8] = {0, 4, 2, 0, 4, 8, 8, 0};

// Whether the template at tpl begins with the n items at kept. The items
// are compared in order up to the first difference; since a walk of tpl
// goes the same way as a walk of kept while the items are equal, this reads
// no item of tpl that a walk of it (within a bound of at least n items)
// would not read.
inline bool begins_with(const DUNAX_TEMPLATE_ITEM* tpl, const DUNAX_TEMPLATE_ITEM* kept, uint32_t n) noexcept {
    for (uint32_t i = 0; i < n; ++i)
        if (std::memcmp(&tpl[i], &kept[i], sizeof(DUNAX_TEMPLATE_ITEM)) != 0) return false;
    return true;
}

// A visitor that only sizes.
struct NoVisit {
    bool scalar(int32_t, uint64_t, bool) noexcept { return true; }
    bool open(bool) noexcept { return true; }
    bool close(int64_t, uint64_t, bool) noexcept { return true; }
};

// Walks the template at tpl (never reading an item at or past max_items).
// The visitor sees scalar(type, bytes, live), open(live) for each member
// STRUCT and close(count, instance bytes, live) at its end; a visitor that
// returns false stops the walk (WalkResult::stopped, nothing pushed).
// max_data must not exceed kMaxDataSize, which keeps every product below
// 2^63.
template <class V>
WalkResult walk(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t max_items, uint64_t max_data,
                const WalkCodes& c, V& v, TemplateSize* out, DUNAX_ERRBLK* blk) noexcept {
    if (!tpl) {
        push(blk, c.missing);
        return WalkResult::refused;
    }
    if (max_items == 0 || tpl[0].type != DUNAX_TYPE_STRUCT || tpl[0].length <= 0) {
        push(blk, c.bad_root);
        return WalkResult::refused;
    }
    if (max_data > kMaxDataSize) max_data = kMaxDataSize;

    struct Frame {
        int64_t left;   // members still to visit
        int64_t reps;   // the structure's count
        uint64_t data;  // bytes of one instance so far
        bool live;      // this and every enclosing structure repeat at least once
    };
    Frame st[kMaxNesting];
    uint32_t depth = 1, deepest = 1;
    st[0] = Frame{tpl[0].length, 1, 0, true};
    uint64_t pos = 1;
    uint64_t tags = 0;

    for (;;) {
        Frame& f = st[depth - 1];
        if (f.left == 0) {
            if (depth == 1) break;
            // Close the structure: one instance's size times its count goes
            // to the enclosing instance.
            const uint64_t contrib = f.live ? f.data * static_cast<uint64_t>(f.reps) : 0;
            if (!v.close(f.reps, f.data, f.live)) return WalkResult::stopped;
            --depth;
            Frame& p = st[depth - 1];
            p.data += contrib;
            if (p.data > max_data) {
                push(blk, c.bad_struct);
                return WalkResult::refused;
            }
            continue;
        }
        // Numeric scalars, the bulk of long templates (one item per tag), in
        // a tight loop; anything else, and every fault, is left to the
        // general step below, which sees the same item again.
        while (f.left > 0 && pos < max_items) {
            const DUNAX_TEMPLATE_ITEM& s = tpl[pos];
            const uint32_t t = static_cast<uint16_t>(s.type);
            const uint32_t elem = t < sizeof kNumericSize ? kNumericSize[t] : 0;
            if (elem == 0 || s.count < 0) break;
            const uint64_t bytes = static_cast<uint64_t>(s.count) * elem;
            if (depth == 1) tags += static_cast<uint64_t>(s.count);
            if (f.live) {
                f.data += bytes;
                if (f.data > max_data) {
                    push(blk, c.bad_struct);
                    return WalkResult::refused;
                }
            }
            if (!v.scalar(s.type, bytes, f.live)) return WalkResult::stopped;
            ++pos;
            --f.left;
        }
        if (f.left == 0) continue;
        if (pos >= max_items) {  // a member beyond the template area
            push(blk, c.bad_struct);
            return WalkResult::refused;
        }
        const DUNAX_TEMPLATE_ITEM& it = tpl[pos++];
        --f.left;
        uint64_t bytes = 0;
        switch (it.type) {
        case DUNAX_TYPE_REAL:
        case DUNAX_TYPE_SHORT:
        case DUNAX_TYPE_LONG:
        case DUNAX_TYPE_DOUBLE:
        case DUNAX_TYPE_TIME:
        case DUNAX_TYPE_ASCII: {
            if (it.type == DUNAX_TYPE_ASCII && it.length <= 0) {
                push(blk, c.bad_ascii);
                return WalkResult::refused;
            }
            if (it.count < 0) {
                push(blk, c.bad_count);
                return WalkResult::refused;
            }
            const uint64_t elem = it.type == DUNAX_TYPE_ASCII ? static_cast<uint64_t>(it.length)
                                                              : element_size(it.type);
            bytes = static_cast<uint64_t>(it.count) * elem;
            if (depth == 1) tags += static_cast<uint64_t>(it.count);
            if (f.live) {
                f.data += bytes;
                if (f.data > max_data) {
                    push(blk, c.bad_struct);
                    return WalkResult::refused;
                }
            }
            if (!v.scalar(it.type, bytes, f.live)) return WalkResult::stopped;
            break;
        }
        case DUNAX_TYPE_STRUCT: {
            if (it.length <= 0 || it.count < 0 || depth == kMaxNesting) {
                push(blk, c.bad_struct);
                return WalkResult::refused;
            }
            if (depth == 1) ++tags;
            const bool live = f.live && it.count > 0;
            st[depth++] = Frame{it.length, it.count, 0, live};
            if (depth > deepest) deepest = depth;
            if (!v.open(live)) return WalkResult::stopped;
            break;
        }
        default:
            push(blk, c.bad_type);
            return WalkResult::refused;
        }
    }
    if (out) {
        out->items = static_cast<uint32_t>(pos);
        out->data = st[0].data;
        out->tags = tags;
        out->depth = deepest;
    }
    return WalkResult::ok;
}

}  // namespace dunax::msg::detail
