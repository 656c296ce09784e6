// DECLARE, unsolicited data (UNS) and CANCEL bodies: layouts, the checked
// parsers, the reply and UNS builders and the client's request builders.
//
// DECLARE request (n tags, k template items, w the width of one name):
//   0 intidFlag, 4 accessType, 8 listId, 12 device[32], 44 unit, 48 numTags,
//   52 frequency, 56 tagTemplate (12k), deadbands (8n), receiver (64),
//   intids (8n, only when intidFlag is non-zero), tag names (n x w).
// DECLARE reply:
//   0 replyStatus (80), 80..135 the request's intidFlag to frequency,
//   136 tagTemplate (12k, ASYNC), tagStatus (12n), intids (8n, ASYNC with
//   intidFlag), names (n x w, ASYNC), deadbands (8n, ASYNC).
// UNS (transType 11, msgType 2): the layout of an ASYNC GET reply.
// CANCEL request:
//   0 intidFlag, 4 accessType, 8 listId, 12 device[32], 44 unit, 48 numTags,
//   52 intids (8n, only when intidFlag is non-zero), tag names (n x w).
// CANCEL reply:
//   0 replyStatus (80), 80..131 the request's fixed fields, 132 tagStatus
//   (12n), intids (8n, ASYNC with intidFlag), names (n x w, ASYNC).
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"
#include "kernel/message/body_common.h"
#include "kernel/message/get_body.h"

namespace dunax::msg {

constexpr uint32_t kDeclRequestFixedSize = 56;  // intidFlag .. frequency
constexpr uint32_t kDeclReplyFixedSize = 136;
constexpr uint32_t kCancRequestFixedSize = 52;  // intidFlag .. numTags
constexpr uint32_t kCancReplyFixedSize = 132;

// Deadband kinds of a DECLARE.
enum : int32_t { kDeadbandAbsolute = 1, kDeadbandRelative = 2 };

// A DECLARE request taken apart; pointers point into the message and need
// not be aligned.
struct DeclRequestView {
    int32_t intidFlag, accessType, listId;
    const char* device;  // 32 bytes, not necessarily NUL-terminated
    int32_t unit, numTags, frequency;
    const DUNAX_TEMPLATE_ITEM* tagTemplate;
    uint32_t tagItems;
    const uint8_t* deadbands;        // 8n bytes
    const DUNAX_ADDRESS* receiver;   // 64 bytes inside the message
    DUNAX_ADDRESS receiverCopy;      // the same, each part cut to 31 characters and NUL-ended
    const uint8_t* intids;           // 8n bytes, or nullptr when intidFlag is 0
    const char* tagNames;
    uint32_t nameWidth;
};

// A DECLARE reply taken apart.
struct DeclReplyView {
    const DUNAX_ERRBLK* replyStatus;
    int32_t intidFlag, accessType, listId;
    const char* device;
    int32_t unit, numTags, frequency;
    const DUNAX_TEMPLATE_ITEM* tagTemplate;  // ASYNC only
    uint32_t tagItems;
    const uint8_t* tagStatus;  // 12n bytes
    const uint8_t* intids;     // ASYNC with intidFlag
    const char* tagNames;      // ASYNC only
    uint32_t nameWidth;
    const uint8_t* deadbands;  // ASYNC only
};

// A CANCEL request taken apart.
struct CancRequestView {
    int32_t intidFlag, accessType, listId;
    const char* device;
    int32_t unit, numTags;
    const uint8_t* intids;  // 8n bytes, or nullptr when intidFlag is 0
    const char* tagNames;
    uint32_t nameWidth;
};

// A CANCEL reply taken apart.
struct CancReplyView {
    const DUNAX_ERRBLK* replyStatus;
    int32_t intidFlag, accessType, listId;
    const char* device;
    int32_t unit, numTags;
    const uint8_t* tagStatus;  // 12n bytes
    const uint8_t* intids;     // ASYNC with intidFlag
    const char* tagNames;      // ASYNC only
    uint32_t nameWidth;
};

// The parsers check every part against msgSize before reading it; counts
// must not be negative; the DECLARE tag template must describe numTags
// tags. Requests: (8, 8016) missing or of another kind, (8, 8015) over the
// cause when the body does not hold together. Replies and UNS: (8, 8018),
// (8, 8017). *out is written only on success.
bool parse_decl_request(const void* msg, DeclRequestView* out, DUNAX_ERRBLK* blk) noexcept;
bool parse_decl_reply(const void* msg, DeclReplyView* out, DUNAX_ERRBLK* blk) noexcept;
bool parse_canc_request(const void* msg, CancRequestView* out, DUNAX_ERRBLK* blk) noexcept;
bool parse_canc_reply(const void* msg, CancReplyView* out, DUNAX_ERRBLK* blk) noexcept;
// An unsolicited data message: always laid out as an ASYNC GET reply,
// whatever its accessType field says.
bool parse_uns(const void* msg, GetReplyView* out, DUNAX_ERRBLK* blk) noexcept;

// Reply builders into a new buffer (*out, malloc'ed); the caller supplies
// replyStatus and numTags tag statuses, everything else comes from the
// request. refused: the request does not parse or an array is missing.
ReplyBuild build_decl_reply(const void* request, const DUNAX_ERRBLK* replyStatus,
                            const DUNAX_TAG_STATUS* tagStatus, uint8_t** out, DUNAX_ERRBLK* blk) noexcept;
ReplyBuild build_canc_reply(const void* request, const DUNAX_ERRBLK* replyStatus,
                            const DUNAX_TAG_STATUS* tagStatus, uint8_t** out, DUNAX_ERRBLK* blk) noexcept;

// Everything an unsolicited data message carries.
struct UnsSpec {
    const DUNAX_ADDRESS *msgSrc, *msgDest, *reqSrc, *replyDest;
    const char* device;  // at most 31 characters are sent
    int32_t unit, listId, frequency;
    int32_t numTags;                         // at least 1
    const char* tagNames;                    // numTags names of the width of the first + 1
    const int32_t* intids;                   // numTags pairs, or nullptr
    const DUNAX_TEMPLATE_ITEM* tagTemplate;  // must describe numTags tags
    const void* values;
    const DUNAX_TAG_STATUS* tagStatus;
    const DUNAX_TIMESTAMP* timestamps;
};

// Builds an unsolicited data message (fresh transNum, priority 1, a
// cleared replyStatus, accessType 1, intidFlag 1 exactly when identifiers
// are given; addressed to replyDest for server kinds 1 and 4, else to
// msgDest). refused: an argument is missing or the tag template does not
// describe numTags tags ((8, 8003) or (8, 8005) over the cause).
ReplyBuild build_uns(const UnsSpec& spec, uint8_t** out, DUNAX_ERRBLK* blk) noexcept;

// Everything the client DECLARE puts into a request.
struct DeclRequestSpec {
    RequestHead head;
    int32_t accessType, listId, unit, frequency;
    const char* device;
    uint32_t numTags;  // at least 1
    const char* tagNames;
    const int32_t* intids;  // or nullptr
    const DUNAX_TEMPLATE_ITEM* tagTemplate;
    const void* deadbands;  // numTags records of 8 bytes
    const DUNAX_ADDRESS* receiver;
};

// Everything the client CANCEL puts into a request.
struct CancRequestSpec {
    RequestHead head;
    int32_t accessType, listId, unit;
    const char* device;
    uint32_t numTags;  // at least 1
    const char* tagNames;
    const int32_t* intids;  // or nullptr
};

// Request builders in one allocation, freed by the caller with std::free:
// as build_put_request.
BuildResult build_decl_request(const DeclRequestSpec& spec, DUNAX_MESSAGE** out, DUNAX_ERRBLK* blk) noexcept;
BuildResult build_canc_request(const CancRequestSpec& spec, DUNAX_MESSAGE** out, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::msg
