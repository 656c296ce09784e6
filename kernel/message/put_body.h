// PUT request and reply bodies: layouts, the checked parsers, the reply
// builder and the request builder of the client.
//
// Request body (from the start of the data block; n tags, k items of the
// tag template, d its data size, w the width of one name):
//   0 intidFlag, 4 accessType, 8 listId, 12 device[32], 44 unit, 48 numTags,
//   52 tagTemplate (12k), values (d), optypes (4n), intids (8n, only when
//   intidFlag is non-zero), tag names (n x w). No frequency.
// Reply body:
//   0 replyStatus (80), 80..131 the request's intidFlag to numTags,
//   132 tagTemplate (12k, ASYNC only), values (d, ASYNC only), tagStatus
//   (12n), timestamps (8n), intids (8n, ASYNC with intidFlag), names (n x w,
//   ASYNC), optypes (4n, ASYNC).
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"
#include "kernel/message/body_common.h"
#include "kernel/message/get_body.h"

namespace dunax::msg {

constexpr uint32_t kPutRequestFixedSize = 52;  // intidFlag .. numTags
constexpr uint32_t kPutReplyFixedSize = 132;   // replyStatus + the request's fixed fields

// Output types of a PUT, one per tag.
enum : int32_t {
    kOptGood = 0, kOptNan = 1, kOptNoOut = 2, kOptSuspect = 3, kOptPosInf = 4, kOptNegInf = 5,
    kOptBad = 6
};

// The name diagnostics print for an output type ("GOOD   " ... "BAD    "),
// or "?%d?" for any other value, written into out and returned.
const char* optype_label(int32_t optype, char (&out)[kTypeLabelSize]) noexcept;

// A PUT request taken apart; pointers point into the message and need not
// be aligned.
struct PutRequestView {
    int32_t intidFlag, accessType, listId;
    const char* device;  // 32 bytes, not necessarily NUL-terminated
    int32_t unit, numTags;
    const DUNAX_TEMPLATE_ITEM* tagTemplate;
    uint32_t tagItems;    // k
    const uint8_t* values;
    uint32_t valuesSize;  // d
    const uint8_t* optypes;  // 4n bytes
    const uint8_t* intids;   // 8n bytes, or nullptr when intidFlag is 0
    const char* tagNames;    // n x nameWidth bytes
    uint32_t nameWidth;      // length of the first name + 1; 0 when n is 0
};

// A PUT reply taken apart; pointers point into the message.
struct PutReplyView {
    const DUNAX_ERRBLK* replyStatus;
    int32_t intidFlag, accessType, listId;
    const char* device;
    int32_t unit, numTags;
    const DUNAX_TEMPLATE_ITEM* tagTemplate;  // ASYNC only, else nullptr
    uint32_t tagItems;
    const uint8_t* values;   // ASYNC only, else nullptr
    uint32_t valuesSize;
    const uint8_t* tagStatus;   // 12n bytes
    const uint8_t* timestamps;  // 8n bytes
    const uint8_t* intids;      // 8n bytes, ASYNC with intidFlag, else nullptr
    const char* tagNames;       // ASYNC only, else nullptr
    uint32_t nameWidth;
    const uint8_t* optypes;     // 4n bytes, ASYNC only, else nullptr
};

// Takes a PUT request apart, every part checked against msgSize first: the
// tag template must describe numTags tags (not negative), the values, output
// types, identifiers and names must lie inside the body. (8, 8016) missing
// or not a PUT request; (8, 8015) over the cause when the body does not hold
// together. *out is written only on success.
bool parse_put_request(const void* msg, PutRequestView* out, DUNAX_ERRBLK* blk) noexcept;

// Same for a PUT reply: (8, 8018) not a PUT reply; (8, 8017) over the cause.
bool parse_put_reply(const void* msg, PutReplyView* out, DUNAX_ERRBLK* blk) noexcept;

// Builds the reply to a PUT request into a new buffer (*out, malloc'ed):
// the caller supplies replyStatus, numTags tag statuses and timestamps; an
// ASYNC reply echoes the tag template, values, identifiers, names and output
// types of the request (the thread's copies of a parsed request are left
// alone, so pointers a server took from them stay valid). refused:
// the request does not parse or an array is missing (cause in blk);
// no_memory: the reply cannot be allocated.
ReplyBuild build_put_reply(const void* request, const DUNAX_ERRBLK* replyStatus,
                           const DUNAX_TAG_STATUS* tagStatus, const DUNAX_TIMESTAMP* timestamps,
                           uint8_t** out, DUNAX_ERRBLK* blk) noexcept;

// Everything the client PUT puts into a request.
struct PutRequestSpec {
    RequestHead head;
    int32_t accessType, listId, unit;
    const char* device;       // at most 31 characters are sent
    uint32_t numTags;         // at least 1
    const char* tagNames;     // numTags names of the width of the first name + 1
    const int32_t* intids;    // numTags pairs, or nullptr: intidFlag is 1 when given
    const DUNAX_TEMPLATE_ITEM* tagTemplate;  // must describe numTags tags
    const void* values;       // the data the tag template describes
    const int32_t* optypes;   // numTags output types
};

// Builds a PUT request in one allocation (header, the k + 14 or k + 17
// item template, the body); the caller frees it with std::free.
// bad_template: an argument is missing, the tag template cannot be sized or
// does not describe numTags tags, or the message would exceed the library's
// limit ((8, 8003) or (8, 8005) over the cause); no_memory: (8, 8006).
// *out is written only on ok.
BuildResult build_put_request(const PutRequestSpec& spec, DUNAX_MESSAGE** out,
                              DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::msg
