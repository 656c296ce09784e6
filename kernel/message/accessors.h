// Finding one tag's place in a tag template.
//
// A scalar member with count k covers k consecutive tags; a STRUCT member
// covers one tag whose value is the structure, repeated count times. The
// data offset of a tag is the sum of the data of the members before it
// (scalars stepping by their item's length, as the tag accessors always
// have) plus, inside a scalar member, its position times the length.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::msg {

struct TagPosition {
    const DUNAX_TEMPLATE_ITEM* item = nullptr;  // the member that covers the tag
    uint64_t offset = 0;                        // of the tag's value in the data
};

// Walks the tag template tpl (reading no item at or past max_items) to the
// member that covers tag `index` (from 0). Returns false, with (8, 8022)
// pushed when a STRUCT member cannot be sized and (8, 8023) when the index
// is negative or beyond the template's tags; *out is then not written.
bool locate_tag(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t max_items, int32_t index,
                TagPosition* out, DUNAX_ERRBLK* blk) noexcept;

// The member of the caller's tag template tpl that covers tag `index`
// (locate_tag without an item bound); null with the cause pushed.
const DUNAX_TEMPLATE_ITEM* tag_item(const DUNAX_TEMPLATE_ITEM* tpl, int32_t index, DUNAX_ERRBLK* blk) noexcept;

// Where tag `index`'s value lies in values, the data the caller's tag
// template *tpl describes; null with (8, 8028) pushed when values, tpl or
// *tpl is missing, and as tag_item otherwise.
void* tag_value(void* values, int32_t index, const DUNAX_TEMPLATE_ITEM* const* tpl, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::msg
