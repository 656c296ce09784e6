// Where the per-tag arrays of a tag transaction's body lie.
//
// The field accessors take a parsed body in one shape whatever the
// transaction: pointers into the message (null for what the body does not
// carry), the tag count and the name width. Each body's own parser fills it.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::msg {

// Kinds of messages, one bit each, so that an accessor names the kinds it
// accepts as a mask.
enum : uint32_t {
    kGetRequest = 1u << 0, kHistRequest = 1u << 1, kPutRequest = 1u << 2, kDeclRequest = 1u << 3,
    kCancRequest = 1u << 4, kGetReply = 1u << 5, kHistReply = 1u << 6, kPutReply = 1u << 7,
    kDeclReply = 1u << 8, kCancReply = 1u << 9, kUnsolicited = 1u << 10,
};

// The kind of a message by its msgType and transType; 0 for any other.
uint32_t body_kind(const void* msg) noexcept;

struct TagBody {
    int32_t numTags = 0;
    char* device = nullptr;                        // 32 bytes
    int32_t* listId = nullptr;                     // not in history bodies
    int32_t* frequency = nullptr;                  // GET, DECL and UNS bodies
    const DUNAX_TEMPLATE_ITEM* tagTemplate = nullptr;  // null when the body has none
    uint32_t tagItems = 0;
    uint8_t* values = nullptr;
    char* tagNames = nullptr;
    uint32_t nameWidth = 0;
    uint8_t* intids = nullptr;      // 8 bytes a tag
    uint8_t* deadbands = nullptr;   // 8 bytes a tag
    uint8_t* optypes = nullptr;     // 4 bytes a tag
    uint8_t* tagStatus = nullptr;   // 12 bytes a tag
    uint8_t* timestamps = nullptr;  // 8 bytes a tag
    DUNAX_ADDRESS* receiver = nullptr;
};

// Takes the message apart with the parser of its kind; false (the parser's
// codes in blk) when it does not hold together or its kind has no parser.
bool view_tag_body(void* msg, TagBody* out, DUNAX_ERRBLK* blk) noexcept;

// The bodies of PUT, DECLARE, CANCEL and history messages, filled by their
// own checked parsers; false (the parser's codes in blk) when the message is
// not of that kind or its body does not hold together.
bool view_put_body(void* msg, bool request, TagBody* out, DUNAX_ERRBLK* blk) noexcept;
bool view_decl_body(void* msg, bool request, TagBody* out, DUNAX_ERRBLK* blk) noexcept;
bool view_canc_body(void* msg, bool request, TagBody* out, DUNAX_ERRBLK* blk) noexcept;
bool view_hist_body(void* msg, bool request, TagBody* out, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::msg
