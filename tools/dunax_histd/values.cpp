/*
 * Converts between samples and the raw bytes of message value blocks. flatten() turns a tag
 * template into one slot per tag with its byte offset, and decode() and encode() then move a
 * single value out of or into such a place. element_size() gives the width by which flatten()
 * advances and encode() clears, so it has to agree with the byte counts in both type switches. No
 * state is kept between calls.
 */
#include "values.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace histd {

size_t element_size(const DUNAX_TEMPLATE_ITEM& it) {
    switch (it.type) {
        case DUNAX_TYPE_ASCII: return static_cast<size_t>(std::max(it.length, 0));
        case DUNAX_TYPE_SHORT: return 2;
        case DUNAX_TYPE_DOUBLE:
        case DUNAX_TYPE_TIME: return 8;
        default: return 4;
    }
}

// The members start at tpl[1], and tpl[0].length says how many there are. Values lie without
// padding: a LONG of count 2 and then a DOUBLE give offsets 0, 4 and 8, so n must be 3. On false,
// out may hold part of the slots.
bool flatten(const DUNAX_TEMPLATE_ITEM* tpl, int32_t n, std::vector<TagSlot>* out, size_t* data_size) {
    DUNAX_ERRBLK blk;
    out->clear();
    if (!tpl || n < 0) return false;
    uint32_t data = 0;
    const uint32_t items = DUNAX_DCONV_SIZE(tpl, &data, &blk);
    if (items == 0xFFFFFFFFu || blk.code[0] > 0) return false;
    size_t offset = 0;
    uint32_t idx = 1;
    for (int32_t m = 0; m < tpl[0].length && idx < items; ++m) {
        const DUNAX_TEMPLATE_ITEM& it = tpl[idx];
        // A structure is one tag whatever its count. The offset passes over all its instances, and
        // idx skips the k items that describe it.
        if (it.type == DUNAX_TYPE_STRUCT) {
            uint32_t inst = 0;
            const uint32_t k = DUNAX_DCONV_SIZE(&it, &inst, &blk);
            if (k == 0xFFFFFFFFu || k == 0) return false;
            out->push_back(TagSlot{it, false, offset});
            offset += static_cast<size_t>(std::max(it.count, 0)) * inst;
            idx += k;
            continue;
        }
        const size_t elem = element_size(it);
        // At most one slot beyond n is added, so a huge count cannot fill memory; the size check
        // at the end then refuses the template.
        for (int32_t k = 0; k < it.count && out->size() <= static_cast<size_t>(n); ++k, offset += elem)
            out->push_back(TagSlot{DUNAX_TEMPLATE_ITEM{it.type, 0, it.length, 1}, true, offset});
        ++idx;
    }
    if (offset > data || out->size() != static_cast<size_t>(n)) return false;
    if (data_size) *data_size = data;
    return true;
}

// p needs no alignment, since numbers are copied with memcpy, but element_size(item) bytes must be
// readable there. Only is_text and num or txt are set.
void decode(const DUNAX_TEMPLATE_ITEM& item, const uint8_t* p, Sample* s) {
    s->is_text = false;
    switch (item.type) {
        case DUNAX_TYPE_REAL: {
            float v;
            std::memcpy(&v, p, 4);
            s->num = v;
            break;
        }
        case DUNAX_TYPE_DOUBLE: std::memcpy(&s->num, p, 8); break;
        case DUNAX_TYPE_LONG: {
            int32_t v;
            std::memcpy(&v, p, 4);
            s->num = v;
            break;
        }
        case DUNAX_TYPE_SHORT: {
            int16_t v;
            std::memcpy(&v, p, 2);
            s->num = v;
            break;
        }
        case DUNAX_TYPE_TIME: {
            DUNAX_TIMESTAMP v;
            std::memcpy(&v, p, 8);
            s->num = static_cast<double>(ms_of(v));
            break;
        }
        case DUNAX_TYPE_ASCII: {
            const size_t n = static_cast<size_t>(std::max(item.length, 0));
            s->is_text = true;
            // The text ends at the first NUL or at the full length, as a field that is filled
            // completely has no terminator.
            s->txt.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
            break;
        }
        default: s->num = 0;
    }
}

namespace {
// Rounds to the nearest integer, halves away from zero, within T's range: for int16_t, 2.5 gives 3
// and 40000 gives 32767. NaN gives 0. T's limits must be exact as doubles, which holds for 16 and
// 32 bits but not for 64.
template <class T>
T clamp_to(double v) {
    if (!(v == v)) return 0;
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    return static_cast<T>(std::llround(std::clamp(v, lo, hi)));
}
}  // namespace

bool encode(const Sample& s, const DUNAX_TEMPLATE_ITEM& item, uint8_t* p) {
    const size_t size = element_size(item);
    // Clearing first pads a short text with NULs; it also means p is zeroed even when false is
    // returned.
    std::memset(p, 0, size);
    if (item.type == DUNAX_TYPE_ASCII) {
        std::string text = s.txt;
        if (!s.is_text) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.15g", s.num);
            text = buf;
        }
        std::memcpy(p, text.data(), std::min(text.size(), size));
        return true;
    }
    double v = s.num;
    if (s.is_text) {
        char* end = nullptr;
        v = std::strtod(s.txt.c_str(), &end);
        // The whole text must be a number: "12" passes, while "12 V" and an empty text do not.
        if (s.txt.empty() || !end || *end) return false;
    }
    switch (item.type) {
        case DUNAX_TYPE_REAL: {
            const float f = static_cast<float>(v);
            std::memcpy(p, &f, 4);
            return true;
        }
        case DUNAX_TYPE_DOUBLE: std::memcpy(p, &v, 8); return true;
        case DUNAX_TYPE_LONG: {
            const int32_t l = clamp_to<int32_t>(v);
            std::memcpy(p, &l, 4);
            return true;
        }
        case DUNAX_TYPE_SHORT: {
            const int16_t h = clamp_to<int16_t>(v);
            std::memcpy(p, &h, 2);
            return true;
        }
        case DUNAX_TYPE_TIME: {
            // The clamp comes before the cast because converting a double outside int64_t's range
            // is undefined. 4.3e12 lies just above the largest stamp, 4294967295999 ms, to which
            // stamp_of() then limits the value.
            const DUNAX_TIMESTAMP t = stamp_of(v == v ? static_cast<int64_t>(std::clamp(v, 0.0, 4.3e12)) : 0);
            std::memcpy(p, &t, 8);
            return true;
        }
        default: return false;
    }
}

}  // namespace histd
