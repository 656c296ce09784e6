// dunax_histd: values in and out of message value blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dunax/dunax.h"
#include "store.h"

namespace histd {

// One tag of a tag template's flat layout: the item that holds its value
// (count 1) and where that value lies; not scalar for a tag whose value is a
// structure.
struct TagSlot {
    DUNAX_TEMPLATE_ITEM item;
    bool scalar;
    size_t offset;
};

// The bytes one value of a scalar item takes.
size_t element_size(const DUNAX_TEMPLATE_ITEM& it);

// The tags a tag template of n tags lays out, in order; false when it does
// not hold together or its values need more than data_size bytes.
bool flatten(const DUNAX_TEMPLATE_ITEM* tpl, int32_t n, std::vector<TagSlot>* out, size_t* data_size);

// A value of item's type at p into s (num or txt).
void decode(const DUNAX_TEMPLATE_ITEM& item, const uint8_t* p, Sample* s);

// A stored value as item's type into p (element_size(item) bytes); false
// when it cannot be given so (a text that is not a number asked for as one).
bool encode(const Sample& s, const DUNAX_TEMPLATE_ITEM& item, uint8_t* p);

inline int64_t ms_of(const DUNAX_TIMESTAMP& t) {
    return static_cast<int64_t>(t.seconds) * 1000 + static_cast<int64_t>(t.milliseconds);
}
inline DUNAX_TIMESTAMP stamp_of(int64_t ms) {
    if (ms < 0) ms = 0;
    if (ms > int64_t{UINT32_MAX} * 1000 + 999) ms = int64_t{UINT32_MAX} * 1000 + 999;
    return DUNAX_TIMESTAMP{static_cast<uint32_t>(ms % 1000), static_cast<uint32_t>(ms / 1000)};
}

}  // namespace histd
