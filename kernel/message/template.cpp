// Template sizing, the message-size rule, data type names, and the sizing
// of callers' own templates.
#include "kernel/message/template.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/foundation/codes.h"
#include "kernel/message/header.h"
#include "kernel/message/template_walk.h"

namespace dunax::msg {

namespace {

constexpr detail::WalkCodes kSizingCodes{
    err::TPL_MISSING_OR_BAD_ASCII, err::TPL_BAD_STRUCTURE, err::TPL_BAD_STRUCTURE,
    err::TPL_BAD_MEMBER,           err::TPL_BAD_MEMBER,    err::TPL_MISSING_OR_BAD_ASCII};

// Six-character names, indexed by data type (1..7) and device data type + 1
// (-1..24).
constexpr const char* kTypeNames[] = {"REAL  ", "SHORT ", "ASCII ", "LONG  ",
                                      "DOUBLE", "TIME  ", "STRUCT"};
constexpr const char* kDeviceTypeNames[] = {
    "INVDT ", "?0?   ", "REAL  ", "SHORT ", "ASCII ", "LONG  ", "DOUBLE", "TIME  ", "STRUCT",
    "ENUM  ", "ORDINA", "DTIME ", "EXTID ", "CBAW  ", "CBST  ", "EU    ", "DESC  ", "USHORT",
    "ULONG ", "QREAL ", "QSHORT", "QLONG ", "QDOUBL", "ASC24 ", "TOLERA", "QUALIT"};
constexpr int32_t kLastDeviceType = 24;

const char* label(const char* name, int32_t value, char (&out)[kTypeLabelSize]) noexcept {
    if (name) {
        std::snprintf(out, sizeof out, "%s", name);
    } else {
        std::snprintf(out, sizeof out, "?%d?", static_cast<int>(value));
    }
    return out;
}

}  // namespace

uint32_t element_size(int32_t type) noexcept {
    switch (type) {
    case DUNAX_TYPE_SHORT: return 2;
    case DUNAX_TYPE_REAL:
    case DUNAX_TYPE_LONG: return 4;
    case DUNAX_TYPE_DOUBLE:
    case DUNAX_TYPE_TIME: return 8;
    default: return 0;
    }
}

namespace {

// The last long templates a thread sized, by their bytes: a device server
// sizes the same request shape over and over, and a client the same reply
// shape. A walk reads only items [0, items) and its outcome depends on
// nothing but their bytes and the bounds, so a template whose first `items`
// items equal an entry's has the entry's size wherever the bounds admit it
// (max_items >= items, and max_data >= data: every sum the walk compares is
// at most the data size). The comparison reads the items in order and stops
// at the first difference, so it reads no item that a walk would not.
constexpr uint32_t kCacheMinItems = 16;       // shorter ones are walked faster than compared
constexpr uint32_t kCacheMaxItems = 1u << 14;  // at most 192 KiB kept per entry
constexpr unsigned kCacheEntries = 4;

struct SizedTemplate {
    std::vector<DUNAX_TEMPLATE_ITEM> items;
    TemplateSize size;
};

struct SizeCache {
    SizedTemplate entries[kCacheEntries];
    unsigned next = 0;
};

thread_local SizeCache t_sized;

// With `readable` the caller holds max_items items at tpl (a template in a
// message, bounded by its room, or a builder's own buffer), so an entry of
// at most that many items is compared in one run.
const TemplateSize* cached_size(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t max_items, uint64_t max_data,
                                bool readable) noexcept {
    for (const SizedTemplate& e : t_sized.entries) {
        const uint32_t n = e.size.items;
        if (n == 0 || n > max_items || e.size.data > max_data) continue;
        if (readable ? std::memcmp(tpl, e.items.data(), sizeof(DUNAX_TEMPLATE_ITEM) * n) == 0
                     : detail::begins_with(tpl, e.items.data(), n))
            return &e.size;
    }
    return nullptr;
}

void remember_size(const DUNAX_TEMPLATE_ITEM* tpl, const TemplateSize& s) noexcept {
    SizedTemplate& e = t_sized.entries[t_sized.next];
    t_sized.next = (t_sized.next + 1) % kCacheEntries;
    e.size.items = 0;  // unusable until filled
    try {
        e.items.assign(tpl, tpl + s.items);
    } catch (...) {
        return;
    }
    e.size = s;
}

}  // namespace

namespace {

bool size_kept(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t max_items, uint64_t max_data, bool readable,
               TemplateSize* out, DUNAX_ERRBLK* blk) noexcept {
    const bool keep = tpl && max_items >= kCacheMinItems;
    if (keep) {
        if (const TemplateSize* hit = cached_size(tpl, max_items, max_data, readable)) {
            if (out) *out = *hit;
            return true;
        }
    }
    detail::NoVisit v;
    TemplateSize s;
    if (detail::walk(tpl, max_items, max_data, kSizingCodes, v, &s, blk) != detail::WalkResult::ok) return false;
    if (keep && s.items >= kCacheMinItems && s.items <= kCacheMaxItems) remember_size(tpl, s);
    if (out) *out = s;
    return true;
}

}  // namespace

bool size_template(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t max_items, uint64_t max_data,
                   TemplateSize* out, DUNAX_ERRBLK* blk) noexcept {
    return size_kept(tpl, max_items, max_data, false, out, blk);
}

bool size_held_template(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t held_items, uint64_t max_data,
                        TemplateSize* out, DUNAX_ERRBLK* blk) noexcept {
    return size_kept(tpl, held_items, max_data, true, out, blk);
}

bool message_size(const DUNAX_TEMPLATE_ITEM* tpl, TemplateSize* out_size, uint32_t* out_msg_size,
                  DUNAX_ERRBLK* blk, uint32_t max_items) noexcept {
    TemplateSize s;
    const bool sized = max_items == kNoItemLimit ? size_template(tpl, max_items, kMaxDataSize, &s, blk)
                                                 : size_held_template(tpl, max_items, kMaxDataSize, &s, blk);
    if (!sized) {
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        return false;
    }
    const uint64_t total = kHeaderSize + uint64_t{kItemSize} * s.items + s.data;
    if (total > UINT32_MAX) {
        push(blk, err::TPL_BAD_STRUCTURE);
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        return false;
    }
    if (out_size) *out_size = s;
    if (out_msg_size) *out_msg_size = static_cast<uint32_t>(total);
    return true;
}

const char* data_type_name(int32_t type) noexcept {
    return type >= DUNAX_TYPE_REAL && type <= DUNAX_TYPE_STRUCT ? kTypeNames[type - 1] : nullptr;
}

const char* device_data_type_name(int32_t dtype) noexcept {
    return dtype >= -1 && dtype <= kLastDeviceType ? kDeviceTypeNames[dtype + 1] : nullptr;
}

const char* data_type_label(int32_t type, char (&out)[kTypeLabelSize]) noexcept {
    return label(data_type_name(type), type, out);
}

const char* device_data_type_label(int32_t dtype, char (&out)[kTypeLabelSize]) noexcept {
    return label(device_data_type_name(dtype), dtype, out);
}

uint32_t size_own_template(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t* data_size, DUNAX_ERRBLK* blk) noexcept {
    TemplateSize s;
    // The caller's own template: bounded by its structure, not by a message.
    if (!size_template(tpl, kNoItemLimit, kMaxDataSize, &s, blk)) return kSizeFailed;
    if (data_size) *data_size = static_cast<uint32_t>(s.data);
    return s.items;
}

uint32_t own_data_size(const DUNAX_TEMPLATE_ITEM* tpl, DUNAX_ERRBLK* blk) noexcept {
    uint32_t data = 0;
    if (size_own_template(tpl, &data, blk) == kSizeFailed) {
        push(blk, err::MSG_DSIZE_FAILED);
        return 0;
    }
    return data;
}

uint32_t count_items_one_level(const DUNAX_TEMPLATE_ITEM* tpl, DUNAX_ERRBLK* blk) noexcept {
    if (!tpl || tpl[0].type != DUNAX_TYPE_STRUCT || tpl[0].length <= 0) {
        push(blk, err::MSG_TEMPLATE_COUNT_BAD);
        return 0;
    }
    // One level deep: a STRUCT member stands for itself and its direct
    // items. A negative member length would step backwards; it is refused.
    uint64_t count = 1;
    uint64_t pos = 1;
    for (int32_t m = 0; m < tpl[0].length; ++m) {
        const DUNAX_TEMPLATE_ITEM& it = tpl[pos];
        uint64_t step = 1;
        if (it.type == DUNAX_TYPE_STRUCT) {
            if (it.length < 0) {
                push(blk, err::MSG_TEMPLATE_COUNT_BAD);
                return 0;
            }
            step += static_cast<uint64_t>(it.length);
        }
        count += step;
        pos += step;
        if (count >= UINT32_MAX) {
            push(blk, err::MSG_TEMPLATE_COUNT_BAD);
            return 0;
        }
    }
    return static_cast<uint32_t>(count);
}

}  // namespace dunax::msg
