// GET request and reply bodies: layouts, the checked parsers the exported
// operations and diagnostics share, the reply builder, and the request
// builder of the client.
//
// Request body (from the start of the data block; n tags, k items of the
// tag template, w the width of one name):
//   0 intidFlag, 4 accessType, 8 listId, 12 device[32], 44 unit, 48 numTags,
//   52 frequency, 56 tagTemplate (12k), then intids (8n, only when intidFlag
//   is non-zero), then the tag names (n x w).
// Reply body:
//   0 replyStatus (80), 80..135 the request's fields intidFlag to frequency,
//   136 tagTemplate (12k, ASYNC only), values (d), tagStatus (12n),
//   timestamps (8n), intids (8n, ASYNC with intidFlag), names (n x w, ASYNC).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dunax/dunax_types.h"
#include "kernel/message/body_common.h"
#include "kernel/message/template.h"

namespace dunax::msg {

struct GetReplyLayout;  // message_block.h

enum : int32_t { kAccessSync = 0, kAccessAsync = 1, kAccessNoReply = 2 };

constexpr uint32_t kDeviceNameSize = 32;
constexpr uint32_t kGetRequestFixedSize = 56;   // intidFlag .. frequency
constexpr uint32_t kGetReplyFixedSize = 136;    // replyStatus + the request's fixed fields
constexpr uint32_t kGetRequestItems = 14;       // request template without intids
constexpr uint32_t kGetRequestItemsIntids = 17; // with intids

// A GET request taken apart; pointers point into the message.
struct GetRequestView {
    int32_t intidFlag, accessType, listId;
    const char* device;  // 32 bytes
    int32_t unit, numTags, frequency;
    const DUNAX_TEMPLATE_ITEM* tagTemplate;
    uint32_t tagItems;        // k
    uint32_t tagDepth;        // structures the tag template nests, its item 0's included
    uint32_t valuesSize;      // data size of the tag template
    const int32_t* intids;    // n pairs, or nullptr when intidFlag is 0
    const char* tagNames;     // n x nameWidth bytes
    uint32_t nameWidth;       // length of the first name + 1; 0 when n is 0
};

// A GET reply taken apart; pointers point into the message.
struct GetReplyView {
    const DUNAX_ERRBLK* replyStatus;
    int32_t intidFlag, accessType, listId;
    const char* device;
    int32_t unit, numTags, frequency;
    const DUNAX_TEMPLATE_ITEM* tagTemplate;  // ASYNC only, else nullptr
    uint32_t tagItems;
    const uint8_t* values;
    uint32_t valuesSize;
    const uint8_t* tagStatus;   // 12n bytes, not necessarily aligned
    const uint8_t* timestamps;  // 8n bytes, not necessarily aligned
    const uint8_t* intids;      // 8n bytes, ASYNC with intidFlag, else nullptr
    const char* tagNames;       // ASYNC only, else nullptr
    uint32_t nameWidth;
};

// Takes a GET request apart, checking every size against msgSize (the
// buffer is msgSize bytes long) before reading: the fixed fields, the tag
// template (bounded by the body; its tag count must equal numTags, which
// must not be negative), the identifiers and the names (the first name ends
// inside the body and n x w fits). Pushes (8, 8016) when msg is missing or
// not a GET request, the template's facility-7 cause and (8, 8015) when the
// body does not hold together. *out is written only on success.
bool parse_get_request(const void* msg, GetRequestView* out, DUNAX_ERRBLK* blk) noexcept;

// Same for a GET reply: (8, 8018) not a GET reply; (8, 8017) over the cause
// when the body does not hold together. A SYNC reply's values are what is
// left after the fixed fields, less 20n.
bool parse_get_reply(const void* msg, GetReplyView* out, DUNAX_ERRBLK* blk) noexcept;

// The same for any message of transaction type trans_type laid out as a
// GET reply (the unsolicited data message is one).
bool parse_get_reply_layout(const void* msg, int32_t trans_type, GetReplyView* out, DUNAX_ERRBLK* blk) noexcept;

// Builds the reply to a GET request into a new buffer (*out, malloc'ed):
// the caller supplies replyStatus, the values the request's tag template
// describes, numTags tag statuses and timestamps; the reply echoes the
// request's fixed fields, and an ASYNC reply also its tag template,
// identifiers and names. The reply's size and layout follow from the parsed
// request; its template is written straight into it. refused: the request
// does not parse, an array is missing (nothing pushed then), the reply
// template cannot be sized (it would nest too deeply, describe more than 32
// bits, or give an ASYNC reply of no tags an empty names member: its
// facility-7 cause and (8, 8005)), or the reply would exceed the library's
// message limit ((8, 8020) pushed); no_memory: the reply cannot be
// allocated.
//
// With `held` (the caller's previous reply, still its own) and `layout` (the
// record of held's layout, written for every reply built): when the new
// reply has held's layout and the values, tag statuses and timestamps given
// are held's own arrays, the reply is made in held itself (*out = held):
// header, template and the other parts are written again, the arrays are
// left where they are. The bytes are those of a new reply.
ReplyBuild build_get_reply(const void* request, const DUNAX_ERRBLK* replyStatus, const void* values,
                           const DUNAX_TAG_STATUS* tagStatus, const DUNAX_TIMESTAMP* timestamps, uint8_t** out,
                           DUNAX_ERRBLK* blk, void* held = nullptr, GetReplyLayout* layout = nullptr) noexcept;

// Everything the client GET puts into a request.
struct GetRequestSpec {
    uint32_t transNum;
    int32_t priority;
    int32_t accessType;
    const DUNAX_ADDRESS* reqSrc;     // the application identity
    const DUNAX_ADDRESS* replyDest;  // ASYNC: the reply destination; SYNC: the identity
    const DUNAX_ADDRESS* msgSrc;     // the application identity
    const DUNAX_ADDRESS* msgDest;    // the DLGP or the Scanner
    const char* device;              // logical device; at most 31 characters are sent
    int32_t unit, frequency, listId;
    uint32_t numTags;                // at least 1
    const char* tagNames;            // numTags names of the width of the first name + 1
    const int32_t* intids;           // numTags pairs, or nullptr: intidFlag is 1 when given
    const DUNAX_TEMPLATE_ITEM* tagTemplate;  // must describe numTags tags
    // The tag template's size when the caller has sized it already (with
    // size_template, no item limit), so that it is not sized twice; nullptr
    // to have it sized here.
    const TemplateSize* tagSize = nullptr;
};

enum class BuildResult { ok, bad_template, no_memory };

// Builds a GET request in one allocation (header, the 14- or 17-item
// template, the body) and hands it to *out; the caller frees it with
// std::free. When room holds at least the request's bytes (room_size), the
// request is built there instead and *out is room. bad_template: the tag
// template cannot be sized, does not describe numTags tags, or the message
// would not fit 32 bits (cause, then (8, 8003) or (8, 8005), in blk); also
// for a missing argument. no_memory: nothing was allocated ((8, 8006) in
// blk). *out is written only on ok.
BuildResult build_get_request(const GetRequestSpec& spec, DUNAX_MESSAGE** out, DUNAX_ERRBLK* blk,
                              void* room = nullptr, size_t room_size = 0) noexcept;

}  // namespace dunax::msg
