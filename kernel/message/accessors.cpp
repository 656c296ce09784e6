// Finding one tag's place in a tag template, and the tag accessors on a
// caller's own template.
#include "kernel/message/accessors.h"

#include "kernel/foundation/codes.h"
#include "kernel/message/template.h"

namespace dunax::msg {

// Walks the members once, moving the item position, first tag and data offset together. All three
// must advance for each member passed, or later tags resolve to the wrong place.
bool locate_tag(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t max_items, int32_t index,
                TagPosition* out, DUNAX_ERRBLK* blk) noexcept {
    if (!tpl || max_items == 0 || index < 0 || tpl[0].type != DUNAX_TYPE_STRUCT) {
        push(blk, tpl ? err::ACC_NO_SUCH_TAG : err::ACC_NONE_GIVEN);
        return false;
    }
    // The leading STRUCT item holds the number of members in its length field.
    const int64_t members = tpl[0].length;
    uint64_t pos = 1;     // item of the current member
    int64_t tag = 0;      // first tag the current member covers
    uint64_t offset = 0;  // of the current member's data
    for (int64_t m = 0; m < members && pos < max_items; ++m) {
        const DUNAX_TEMPLATE_ITEM& it = tpl[pos];
        if (it.type == DUNAX_TYPE_STRUCT) {
            // One tag: the structure, sized once and taken count times.
            TemplateSize ts;
            // Sizing errors go to a private block, so the caller sees only the one code pushed
            // below.
            DUNAX_ERRBLK own = cleared_block();
            // Sized before the index is compared, so the wanted structure itself must be sizable
            // too.
            if (!size_template(&it, static_cast<uint32_t>(max_items - pos), kMaxDataSize, &ts, &own) ||
                it.count < 0) {
                push(blk, err::ACC_TEMPLATE_UNSIZABLE);
                return false;
            }
            if (tag == index) {
                *out = TagPosition{&it, offset};
                return true;
            }
            offset += static_cast<uint64_t>(it.count) * ts.data;
            pos += ts.items;
            tag += 1;
            continue;
        }
        if (it.count < 0) break;
        const int64_t k = it.count;
        // With a member of count 3 and length 4 at tag 2 and offset 8, index 4 gives 8 + 2 * 4 =
        // 16. A count of 0 covers no tag and adds nothing.
        if (tag + k > index) {
            *out = TagPosition{&it, offset + static_cast<uint64_t>(index - tag) *
                                                 static_cast<uint64_t>(static_cast<uint32_t>(it.length))};
            return true;
        }
        offset += static_cast<uint64_t>(k) * static_cast<uint64_t>(static_cast<uint32_t>(it.length));
        pos += 1;
        tag += k;
    }
    push(blk, err::ACC_NO_SUCH_TAG);
    return false;
}

// With no item bound, the walk relies on the member counts in the template itself.
const DUNAX_TEMPLATE_ITEM* tag_item(const DUNAX_TEMPLATE_ITEM* tpl, int32_t index, DUNAX_ERRBLK* blk) noexcept {
    TagPosition p;
    if (!locate_tag(tpl, kNoItemLimit, index, &p, blk)) return nullptr;
    return p.item;
}

// The result points into values, so it lives only as long as that buffer.
void* tag_value(void* values, int32_t index, const DUNAX_TEMPLATE_ITEM* const* tpl, DUNAX_ERRBLK* blk) noexcept {
    if (!values || !tpl || !*tpl) {
        push(blk, err::ACC_NONE_GIVEN);
        return nullptr;
    }
    TagPosition p;
    if (!locate_tag(*tpl, kNoItemLimit, index, &p, blk)) return nullptr;
    return static_cast<uint8_t*>(values) + p.offset;
}

}  // namespace dunax::msg
