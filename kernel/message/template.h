// Template sizing: items, data bytes and tags of a data template.
//
// A template is a flat array of 12-byte items forming a tree: item 0 is a
// STRUCT whose length is its number of members; a scalar member (types 1 to
// 6) is one item; a STRUCT member is its own item followed by its members.
// The data a template describes is its members' data packed in order: a
// scalar member count x element size (ASCII: count x length), a STRUCT
// member count x the size of one instance.
//
// Sizes are computed in 64 bits, a repeated structure is sized once and
// multiplied, and the walk is iterative with a nesting limit, so a crafted
// template costs one pass over its items whatever its counts say.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::msg {

// Deepest nesting of structures accepted (item 0 is level 1); real
// templates nest a handful of levels.
constexpr uint32_t kMaxNesting = 64;
// No bound on the number of items read: for templates that the caller owns.
constexpr uint32_t kNoItemLimit = UINT32_MAX;
// Largest data block a template may describe: msgSize is 32 bits.
constexpr uint64_t kMaxDataSize = UINT32_MAX;

// Element size of a scalar data type; 0 for ASCII, STRUCT and unknown types.
uint32_t element_size(int32_t type) noexcept;

struct TemplateSize {
    uint32_t items = 0;  // items from item 0 to the end of its last member
    uint64_t data = 0;   // bytes of data described
    uint64_t tags = 0;   // scalar members' counts plus STRUCT members (direct members only)
    uint32_t depth = 0;  // most structures open at once, item 0's included
};

// Sizes the template at tpl, reading no item at or beyond max_items and
// refusing data above max_data (at most kMaxDataSize). Returns false with
// the cause pushed onto blk (not cleared): (7, 7180) template missing or an
// ASCII member of length 0 or less; (7, 7181) item 0 or a member STRUCT
// without members or with a negative count, a structure that runs past
// max_items or nests beyond kMaxNesting, data above max_data; (7, 7182) a
// member type outside 1 to 7 or a scalar with a negative count. A nested
// STRUCT with count 0 describes no data but its items are counted. On
// failure *out is not written. The calling thread keeps the sizes of the
// last few long templates it sized: the same items again are compared, not
// walked.
bool size_template(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t max_items, uint64_t max_data,
                   TemplateSize* out, DUNAX_ERRBLK* blk) noexcept;

// size_template for a template of which the caller holds held_items items
// in memory (a template inside a message, bounded by the message's room, or
// a builder's own buffer): the same result, with a kept size found by one
// comparison of the held items.
bool size_held_template(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t held_items, uint64_t max_data,
                        TemplateSize* out, DUNAX_ERRBLK* blk) noexcept;

// Message size rule: a message built on template t is 292 + 12 x items +
// data bytes. Fails ((7, ...) then (8, 8005)) when t cannot be sized or the
// message would exceed 32 bits. A builder that knows how many items its
// template holds passes that as max_items (which it holds in memory).
bool message_size(const DUNAX_TEMPLATE_ITEM* tpl, TemplateSize* out_size, uint32_t* out_msg_size,
                  DUNAX_ERRBLK* blk, uint32_t max_items = kNoItemLimit) noexcept;

// What size_own_template returns on failure.
constexpr uint32_t kSizeFailed = 0xFFFFFFFFu;

// Sizes a caller's own template (no bound on its items): the number of
// items it occupies, its data size in *data_size (when given), or
// kSizeFailed with the cause pushed.
uint32_t size_own_template(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t* data_size, DUNAX_ERRBLK* blk) noexcept;

// The data size of a caller's own template; 0 with the cause and (8, 8021)
// pushed when it cannot be sized.
uint32_t own_data_size(const DUNAX_TEMPLATE_ITEM* tpl, DUNAX_ERRBLK* blk) noexcept;

// Counts the items of a template one nesting level deep: 1 for item 0, and
// for each member 1, or 1 + its length for a STRUCT member (itself and its
// direct items), stepping over as many. Deeper templates count fewer items
// than they occupy. 0 with (8, 8075) pushed when item 0 is not a STRUCT with
// members, a member STRUCT has a negative length, or the count reaches 2^32 - 1.
uint32_t count_items_one_level(const DUNAX_TEMPLATE_ITEM* tpl, DUNAX_ERRBLK* blk) noexcept;

// The six-character names that diagnostics print for data types (1 to 7,
// "REAL  " ... "STRUCT") and device data types (-1 to 24, "INVDT " ...
// "QUALIT"); nullptr for any other value.
const char* data_type_name(int32_t type) noexcept;
const char* device_data_type_name(int32_t dtype) noexcept;

// The same names for printing: the six-character name, or "?%d?" for a
// value without one, written into out (kTypeLabelSize bytes) and returned.
constexpr uint32_t kTypeLabelSize = 16;
const char* data_type_label(int32_t type, char (&out)[kTypeLabelSize]) noexcept;
const char* device_data_type_label(int32_t dtype, char (&out)[kTypeLabelSize]) noexcept;

}  // namespace dunax::msg
