/*
 * Finds single fields and per-tag elements inside messages, and answers questions about the data
 * types in tag templates. Functions that take a message or a bare array go through one selection
 * step, which clears the error block, checks the message kind and index and yields a view of the
 * body; the result is then a pointer into the message or the caller's array, not a copy. Functions
 * that take only a message use a simpler check, and the data-type functions share one walk over
 * the template's top-level members. A null result with a clear error block means that the message
 * does not carry the field.
 */
#include "kernel/message/field_accessors.h"

#include <cstring>

#include "kernel/foundation/codes.h"
#include "kernel/message/accessors.h"
#include "kernel/message/tag_body.h"
#include "kernel/message/template.h"

namespace dunax::msg::acc {

namespace {

// Kinds each accessor accepts.
constexpr uint32_t kTagKinds = kGetRequest | kHistRequest | kPutRequest | kDeclRequest | kCancRequest |
                               kGetReply | kPutReply | kDeclReply | kCancReply | kUnsolicited;
// Unsolicited messages are left out here although their names can be reached through kTagKinds.
constexpr uint32_t kIntidKinds = kGetRequest | kHistRequest | kPutRequest | kDeclRequest | kCancRequest |
                                 kGetReply | kPutReply | kDeclReply | kCancReply;
constexpr uint32_t kDeadbandKinds = kDeclRequest | kDeclReply;
constexpr uint32_t kTemplateKinds = kGetRequest | kHistRequest | kPutRequest | kDeclRequest | kGetReply |
                                    kPutReply | kDeclReply;
constexpr uint32_t kValueKinds = kPutRequest | kGetReply | kPutReply;
constexpr uint32_t kOptypeKinds = kPutRequest | kPutReply;
constexpr uint32_t kStatusKinds = kGetReply | kPutReply | kDeclReply | kCancReply;
constexpr uint32_t kTimestampKinds = kGetReply | kPutReply;
constexpr uint32_t kDeviceKinds = kGetRequest | kHistRequest | kPutRequest | kDeclRequest | kCancRequest |
                                  kGetReply | kHistReply | kPutReply | kDeclReply | kCancReply;
constexpr uint32_t kReceiverKinds = kDeclRequest;
constexpr uint32_t kFrequencyKinds = kGetRequest | kDeclRequest | kGetReply | kDeclReply | kUnsolicited;
// Narrower than the kinds whose frequency can be read: DECLARE and unsolicited messages are
// readable but are not changed.
constexpr uint32_t kSetFrequencyKinds = kGetRequest | kGetReply;
constexpr uint32_t kListIdKinds = kGetRequest | kPutRequest | kDeclRequest | kCancRequest | kGetReply |
                                  kPutReply | kDeclReply | kCancReply | kUnsolicited;

// Tells the caller which source to index. After refused the codes are already pushed and the body
// must not be used.
enum class Mode { array, message, refused };

// Steps 1 to 4 of every message-or-array accessor: which of the two was
// given and, for a message, its body with the index checked against its
// tag count. `names_like`: TAG and TAGS report a body that cannot be read
// with (8, 8022); the others with the index check's (8, 8023).
Mode choose(void* msg, const void* array, uint32_t kinds, int64_t index, bool names_like, TagBody* body,
            DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    if (msg && array) {
        push(blk, err::ACC_BOTH_GIVEN);
        return Mode::refused;
    }
    if (!msg && !array) {
        push(blk, err::ACC_NONE_GIVEN);
        return Mode::refused;
    }
    // Leaves before the index test, because a bare array has no known length; keeping the index in
    // range is then up to the caller. The body view is not filled either.
    if (!msg) return Mode::array;
    if (!(body_kind(msg) & kinds)) {
        push(blk, err::ACC_NO_SUCH_TAG);
        return Mode::refused;
    }
    if (!view_tag_body(msg, body, blk)) {
        push(blk, names_like ? err::ACC_TEMPLATE_UNSIZABLE : err::ACC_NO_SUCH_TAG);
        return Mode::refused;
    }
    // A message with numTags 0 refuses every index, including 0.
    if (index < 0 || index >= body->numTags) {
        push(blk, err::ACC_NO_SUCH_TAG);
        return Mode::refused;
    }
    return Mode::message;
}

// Element `index` of an array of `size`-byte elements; null for an array
// the message does not carry.
template <class T>
T* element(void* base, int32_t index, size_t size) noexcept {
    // No code is pushed here, so an absent array can be told from a refusal by the error block.
    if (!base) return nullptr;
    // The step is counted in bytes and not in T, since an element can be larger than T: identifier
    // 2, at 8 bytes each, lies 16 bytes in although T is int32_t.
    return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + static_cast<size_t>(index) * size);
}

// The member pointer names the array of the body view to use, so the typed accessors differ only
// in field, accepted kinds and element size.
template <class T>
T* array_element(void* msg, void* array, uint8_t* TagBody::*field, uint32_t kinds, int32_t index, size_t size,
                 DUNAX_ERRBLK* blk) noexcept {
    TagBody b;
    switch (choose(msg, array, kinds, index, false, &b, blk)) {
        case Mode::array: return element<T>(array, index, size);
        case Mode::message: return element<T>(b.*field, index, size);
        case Mode::refused: break;
    }
    return nullptr;
}

// One member of a tag template as the data-type accessors see it.
struct Member {
    // Points into the walked template, which has to outlive the Member.
    const DUNAX_TEMPLATE_ITEM* item;
    int64_t first_tag;
    int64_t tags;      // tags it covers: its count for a scalar, 1 for a STRUCT
    int64_t length;    // a scalar's length, one instance's data for a STRUCT
};

// ok also covers a walk that the callback stopped early, so a search needs its own found flag.
enum class Walk { ok, no_members, unsizable };

// Calls f(member) for the members of tpl in order while f returns true.
template <class F>
Walk each_member(const DUNAX_TEMPLATE_ITEM* tpl, F&& f) noexcept {
    // The head item must be a STRUCT, and its length is the number of members. Below, pos counts
    // items and tag counts tags, which advance separately. With members REAL x 4, a STRUCT of 3
    // items and a LONG x 1, the members start at items 1, 2 and 5 and cover tags 0 to 3, 4 and 5.
    if (tpl[0].type != DUNAX_TYPE_STRUCT || tpl[0].length <= 0) return Walk::no_members;
    uint64_t pos = 1;
    int64_t tag = 0;
    for (int32_t m = 0; m < tpl[0].length; ++m) {
        const DUNAX_TEMPLATE_ITEM& it = tpl[pos];
        Member mb{&it, tag, 1, it.length};
        if (it.type == DUNAX_TYPE_STRUCT) {
            TemplateSize ts;
            DUNAX_ERRBLK own = cleared_block();
            // Sizing uses a private error block, so its codes do not reach the caller's; each
            // caller pushes its own code for unsizable instead.
            if (!size_template(&it, kNoItemLimit, kMaxDataSize, &ts, &own)) return Walk::unsizable;
            mb.length = static_cast<int64_t>(ts.data);
            pos += ts.items;
        } else {
            // A negative count is treated as no tags, which keeps the tag index from running
            // backwards.
            mb.tags = it.count < 0 ? 0 : it.count;
            pos += 1;
        }
        if (!f(mb)) return Walk::ok;
        tag += mb.tags;
    }
    return Walk::ok;
}

int32_t type_of(const DUNAX_TEMPLATE_ITEM& it) noexcept {
    // Maps any type outside the range REAL to STRUCT to -1, which the callers pass on as the type.
    return it.type >= DUNAX_TYPE_REAL && it.type <= DUNAX_TYPE_STRUCT ? it.type : -1;
}

// The member that covers tag index, for DATATYPE and DEVICE_DATATYPE:
// false with the cause and (8, 8029) pushed.
bool covering(const DUNAX_TEMPLATE_ITEM* tpl, int32_t index, Member* out, DUNAX_ERRBLK* blk) noexcept {
    if (!tpl) {
        push(blk, err::TYPE_NO_TEMPLATE);
        push(blk, err::TYPE_FAILED);
        return false;
    }
    bool found = false;
    // Stops at the first member whose half-open tag range holds the index; a member with no tags
    // can never match. Members behind the match are not looked at, so a STRUCT there that cannot
    // be sized does not spoil the answer.
    const Walk w = each_member(tpl, [&](const Member& m) {
        if (index >= m.first_tag && index < m.first_tag + m.tags) {
            *out = m;
            found = true;
            return false;
        }
        return true;
    });
    if (w == Walk::no_members) push(blk, err::TYPE_NO_MEMBERS);
    else if (w == Walk::unsizable) push(blk, err::TYPE_STRUCT_UNSIZABLE);
    else if (!found || index < 0) push(blk, err::TYPE_INDEX_BEYOND_TAGS);
    if (w != Walk::ok || !found || index < 0) {
        push(blk, err::TYPE_FAILED);
        return false;
    }
    return true;
}

}  // namespace

// In a bare array the width is taken from the first name, so all names must be stored at that same
// stride; a message brings its own nameWidth.
char* tag(void* msg, char* names, int32_t index, DUNAX_ERRBLK* blk) noexcept {
    TagBody b;
    switch (choose(msg, names, kTagKinds, index, true, &b, blk)) {
        case Mode::array: return names + static_cast<size_t>(index) * (std::strlen(names) + 1);
        case Mode::message:
            return b.tagNames ? b.tagNames + static_cast<size_t>(index) * b.nameWidth : nullptr;
        case Mode::refused: break;
    }
    return nullptr;
}

void tags(void* msg, char* names, int32_t count, char** out, DUNAX_ERRBLK* blk) noexcept {
    TagBody b;
    // The count is checked as an index would be: up to numTags.
    const int64_t last = static_cast<int64_t>(count) - 1;
    const Mode mode = choose(msg, names, kTagKinds, last < 0 ? 0 : last, true, &b, blk);
    if (mode == Mode::refused) return;
    if (count < 0 || !out) {
        push(blk, err::ACC_NO_SUCH_TAG);
        return;
    }
    const char* base = mode == Mode::array ? names : b.tagNames;
    // A message without names leaves out untouched and pushes nothing.
    if (!base) return;
    const size_t width = mode == Mode::array ? std::strlen(names) + 1 : b.nameWidth;
    for (int32_t i = 0; i < count; ++i) out[i] = const_cast<char*>(base) + static_cast<size_t>(i) * width;
}

// An identifier is a pair of 32-bit integers; the result points at the first of the two.
int32_t* intid(void* msg, int32_t* intids, int32_t index, DUNAX_ERRBLK* blk) noexcept {
    return array_element<int32_t>(msg, intids, &TagBody::intids, kIntidKinds, index, 8, blk);
}

DUNAX_DEADBAND* deadband(void* msg, void* deadbands, int32_t index, DUNAX_ERRBLK* blk) noexcept {
    return array_element<DUNAX_DEADBAND>(msg, deadbands, &TagBody::deadbands, kDeadbandKinds, index,
                                         sizeof(DUNAX_DEADBAND), blk);
}

int32_t* optype(void* msg, int32_t* optypes, int32_t index, DUNAX_ERRBLK* blk) noexcept {
    return array_element<int32_t>(msg, optypes, &TagBody::optypes, kOptypeKinds, index, 4, blk);
}

DUNAX_TAG_STATUS* status(void* msg, DUNAX_TAG_STATUS* statuses, int32_t index, DUNAX_ERRBLK* blk) noexcept {
    return array_element<DUNAX_TAG_STATUS>(msg, statuses, &TagBody::tagStatus, kStatusKinds, index,
                                           sizeof(DUNAX_TAG_STATUS), blk);
}

DUNAX_TIMESTAMP* timestamp(void* msg, DUNAX_TIMESTAMP* stamps, int32_t index, DUNAX_ERRBLK* blk) noexcept {
    return array_element<DUNAX_TIMESTAMP>(msg, stamps, &TagBody::timestamps, kTimestampKinds, index,
                                          sizeof(DUNAX_TIMESTAMP), blk);
}

// In this function the bare array is the template itself. Its length is unknown, so the search
// runs without an item limit, whereas a template in a message is bounded by its own item count.
const DUNAX_TEMPLATE_ITEM* tag_template(void* msg, const DUNAX_TEMPLATE_ITEM* tpl, int32_t index,
                                        DUNAX_ERRBLK* blk) noexcept {
    TagBody b;
    TagPosition p;
    switch (choose(msg, tpl, kTemplateKinds, index, false, &b, blk)) {
        case Mode::array:
            return locate_tag(tpl, kNoItemLimit, index, &p, blk) ? p.item : nullptr;
        case Mode::message:
            // A reply that carries no tag template does not describe its
            // values: only the requester's own template can.
            if (!b.tagTemplate) {
                push(blk, err::ACC_NO_SUCH_TAG);
                return nullptr;
            }
            return locate_tag(b.tagTemplate, b.tagItems, index, &p, blk) ? p.item : nullptr;
        case Mode::refused: break;
    }
    return nullptr;
}

// tpl works in both directions: with a bare array it must supply the template that locates the
// value, and with a message it is optional and receives the item describing the tag.
void* value(void* msg, void* values, int32_t index, const DUNAX_TEMPLATE_ITEM** tpl, DUNAX_ERRBLK* blk) noexcept {
    TagBody b;
    TagPosition p;
    switch (choose(msg, values, kValueKinds, index, false, &b, blk)) {
        case Mode::array:
            if (!tpl || !*tpl) {
                push(blk, err::ACC_NONE_GIVEN);
                return nullptr;
            }
            if (!locate_tag(*tpl, kNoItemLimit, index, &p, blk)) return nullptr;
            // Values differ in size from tag to tag, so the byte offset comes from the template
            // search and not from index times a fixed size.
            return static_cast<uint8_t*>(values) + p.offset;
        case Mode::message:
            if (!b.tagTemplate || !b.values) {
                push(blk, err::ACC_NO_SUCH_TAG);
                return nullptr;
            }
            if (!locate_tag(b.tagTemplate, b.tagItems, index, &p, blk)) return nullptr;
            if (tpl) *tpl = p.item;
            return b.values + p.offset;
        case Mode::refused: break;
    }
    return nullptr;
}

namespace {

// The body of a message-only accessor; false with (8, 8028) for no message
// and (8, 8023) for a kind it does not accept or a body that cannot be read.
bool message_body(void* msg, uint32_t kinds, TagBody* b, DUNAX_ERRBLK* blk) noexcept {
    // Does not clear the error block; each caller does so beforehand.
    if (!msg) {
        push(blk, err::ACC_NONE_GIVEN);
        return false;
    }
    if (!(body_kind(msg) & kinds) || !view_tag_body(msg, b, blk)) {
        push(blk, err::ACC_NO_SUCH_TAG);
        return false;
    }
    return true;
}

}  // namespace

char* device(void* msg, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    TagBody b;
    return message_body(msg, kDeviceKinds, &b, blk) ? b.device : nullptr;
}

DUNAX_ADDRESS* receiver(void* msg, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    TagBody b;
    return message_body(msg, kReceiverKinds, &b, blk) ? b.receiver : nullptr;
}

int32_t frequency(void* msg, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    TagBody b;
    // A return of 0 can be a real frequency, a refusal or a field that is absent; the error block
    // sets the refusal apart.
    if (!message_body(msg, kFrequencyKinds, &b, blk) || !b.frequency) return 0;
    int32_t f;
    std::memcpy(&f, b.frequency, sizeof f);
    return f;
}

// Has no way to report: other kinds and unreadable bodies are left as they are, and the codes end
// in a local block.
void set_frequency(void* msg, int32_t frequency) noexcept {
    if (!(body_kind(msg) & kSetFrequencyKinds)) return;
    DUNAX_ERRBLK own = cleared_block();
    TagBody b;
    if (view_tag_body(msg, &b, &own) && b.frequency) std::memcpy(b.frequency, &frequency, sizeof frequency);
}

// Unlike set_frequency, this reports a kind it does not accept.
void set_list_id(void* msg, int32_t list_id, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    TagBody b;
    if (message_body(msg, kListIdKinds, &b, blk) && b.listId) std::memcpy(b.listId, &list_id, sizeof list_id);
}

int32_t data_type(const DUNAX_TEMPLATE_ITEM* tpl, int32_t index, int32_t* length, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    // A missing length output is tested only when there is a template, so that a missing template
    // gets its own code from covering.
    if (tpl && !length) {
        push(blk, err::TYPE_NO_LENGTH_OUTPUT);
        push(blk, err::TYPE_FAILED);
        return -1;
    }
    Member m;
    if (!covering(tpl, index, &m, blk)) return -1;
    const int32_t t = type_of(*m.item);
    if (t < 0) {
        push(blk, err::TYPE_FAILED);
        return -1;
    }
    *length = static_cast<int32_t>(m.length);
    return t;
}

int32_t device_data_type(const DUNAX_TEMPLATE_ITEM* tpl, int32_t index, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    Member m;
    return covering(tpl, index, &m, blk) ? m.item->dtype : -1;
}

// Expands members to tags: a REAL with count 4 fills four equal entries, a STRUCT one. Both arrays
// need room for every tag of the template. If the walk ends at a STRUCT that cannot be sized, the
// entries of the members before it have already been written.
void data_types(const DUNAX_TEMPLATE_ITEM* tpl, int32_t* types, int32_t* lengths, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    if (!lengths) {
        push(blk, err::TYPES_NO_LENGTHS);
        return;
    }
    if (!tpl) {
        push(blk, err::TYPES_NO_TEMPLATE);
        return;
    }
    if (!types) {
        push(blk, err::TYPES_NO_TYPES);
        return;
    }
    const Walk w = each_member(tpl, [&](const Member& m) {
        const int32_t t = type_of(*m.item);
        for (int64_t k = 0; k < m.tags; ++k) {
            types[m.first_tag + k] = t;
            lengths[m.first_tag + k] = static_cast<int32_t>(m.length);
        }
        return true;
    });
    if (w == Walk::no_members) push(blk, err::TYPES_NO_MEMBERS);
    if (w == Walk::unsizable) push(blk, err::TYPES_STRUCT_UNSIZABLE);
}

void device_data_types(const DUNAX_TEMPLATE_ITEM* tpl, int32_t* dtypes, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    if (!tpl) {
        push(blk, err::DTYPES_NO_TEMPLATE);
        return;
    }
    if (!dtypes) {
        push(blk, err::DTYPES_NO_ARRAY);
        return;
    }
    const Walk w = each_member(tpl, [&](const Member& m) {
        // dtype is copied as stored, without the range check that type_of applies to types.
        for (int64_t k = 0; k < m.tags; ++k) dtypes[m.first_tag + k] = m.item->dtype;
        return true;
    });
    if (w == Walk::no_members) push(blk, err::DTYPES_NO_MEMBERS);
    if (w == Walk::unsizable) push(blk, err::DTYPES_STRUCT_UNSIZABLE);
}

// Gives every tag an entry, either its STRUCT item or null, and returns the number of STRUCTs. For
// the tags REAL x 2 and one STRUCT the entries are null, null, item and the result is 1.
int32_t structures(const DUNAX_TEMPLATE_ITEM* tpl, const DUNAX_TEMPLATE_ITEM** items, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    if (!tpl) {
        push(blk, err::STRUCTS_NO_TEMPLATE);
        return 0;
    }
    if (!items) {
        push(blk, err::STRUCTS_NO_ARRAY);
        return 0;
    }
    int32_t n = 0;
    const Walk w = each_member(tpl, [&](const Member& m) {
        const bool is_struct = m.item->type == DUNAX_TYPE_STRUCT;
        for (int64_t k = 0; k < m.tags; ++k) items[m.first_tag + k] = is_struct ? m.item : nullptr;
        n += is_struct ? 1 : 0;
        return true;
    });
    if (w == Walk::no_members) push(blk, err::TYPES_NO_MEMBERS);
    if (w == Walk::unsizable) push(blk, err::TYPES_STRUCT_UNSIZABLE);
    // After a failed walk the partial count is dropped, although entries may have been filled.
    return w == Walk::ok ? n : 0;
}

}  // namespace dunax::msg::acc
