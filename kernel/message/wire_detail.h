// Internals of the byte-order conversion, open to tests, benchmarks and the
// fuzz targets so that the planned conversion can be compared with the
// member-by-member walk.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::msg::detail {

// Plan steps a thread's first plan has room for; longer plans grow.
constexpr uint32_t kPlanCapacity = 128;

// Same contract as to_wire (wire.h), always member by member.
int32_t convert_by_members(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t tpl_items, const uint8_t** rd,
                           const uint8_t* rd_end, uint8_t** wr, uint8_t* wr_end,
                           DUNAX_ERRBLK* blk) noexcept;

// The template items as data (the template template) in place: each item's
// two 16-bit and two 32-bit fields reversed.
void template_items_swap(DUNAX_TEMPLATE_ITEM* items, uint32_t n) noexcept;

}  // namespace dunax::msg::detail
