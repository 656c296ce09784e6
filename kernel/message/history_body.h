// History (GETHIST) request and reply bodies: layouts, the scaling of a tag
// template to the delivered values, the checked parsers, the reply builder
// and the client's request builder.
//
// Request body (n tags, k items of the tag template, w the name width):
//   0 intidFlag, 4 accessType, 8 device[32], 40 unit, 44 numTags,
//   48 valueCounts (4n), startTimes (8n), endTimes (8n), tagTemplate (12k),
//   intids (8n, only when intidFlag is non-zero), tag names (n x w).
// Reply body (N the sum of the delivered valueCounts):
//   0 replyStatus (80), 80 intidFlag, 84 accessType, 88 device[32],
//   120 unit, 124 numTags, 128 valueCounts (4n), startTimes (8n), endTimes
//   (8n), the scaled tag template (12k, ASYNC), values (d), tagStatus (12N),
//   timestamps (8N), intids (8n, ASYNC with intidFlag), names (n x w, ASYNC).
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"
#include "kernel/message/body_common.h"
#include "kernel/message/get_body.h"

namespace dunax::msg {

constexpr uint32_t kHistRequestFixedSize = 48;  // intidFlag .. numTags
constexpr uint32_t kHistReplyFixedSize = 128;   // replyStatus + the request's fixed fields

struct HistRequestView {
    int32_t intidFlag, accessType;
    const char* device;  // 32 bytes, not necessarily NUL-terminated
    int32_t unit, numTags;
    const uint8_t* valueCounts;  // 4n bytes
    const uint8_t* startTimes;   // 8n bytes
    const uint8_t* endTimes;     // 8n bytes
    const DUNAX_TEMPLATE_ITEM* tagTemplate;
    uint32_t tagItems;
    const uint8_t* intids;  // 8n bytes, or nullptr when intidFlag is 0
    const char* tagNames;
    uint32_t nameWidth;
};

struct HistReplyView {
    const DUNAX_ERRBLK* replyStatus;
    int32_t intidFlag, accessType;
    const char* device;
    int32_t unit, numTags;
    const uint8_t* valueCounts;  // 4n bytes
    const uint8_t* startTimes;
    const uint8_t* endTimes;
    uint32_t totalValues;  // N
    const DUNAX_TEMPLATE_ITEM* tagTemplate;  // the scaled template, ASYNC only
    uint32_t tagItems;
    const uint8_t* values;
    uint32_t valuesSize;
    const uint8_t* tagStatus;   // 12N bytes
    const uint8_t* timestamps;  // 8N bytes
    const uint8_t* intids;      // ASYNC with intidFlag
    const char* tagNames;       // ASYNC only
    uint32_t nameWidth;
};

// Scales the tag template tpl of k items (describing n tags) to the value
// counts (n LONGs, read unaligned): a scalar member covering tags t..t+c-1
// gets count = the sum of their counts, a STRUCT member (one tag t) its own
// count times counts[t]. Writes the k scaled items to out. (8, 8021) over
// the cause when tpl cannot be sized; (8, 8046) when a tag cannot be
// located, a count is negative or a scaled count exceeds 2^31 - 1.
bool scale_tag_template(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t k, uint64_t n, const void* counts,
                        DUNAX_TEMPLATE_ITEM* out, DUNAX_ERRBLK* blk) noexcept;

// The parsers check every part against msgSize first; counts (numTags and
// every value count) must not be negative and N value records must fit.
// (8, 8016) / (8, 8015) for requests, (8, 8018) / (8, 8017) for replies.
bool parse_hist_request(const void* msg, HistRequestView* out, DUNAX_ERRBLK* blk) noexcept;
bool parse_hist_reply(const void* msg, HistReplyView* out, DUNAX_ERRBLK* blk) noexcept;

// Builds the reply to a history request into a new buffer (*out,
// malloc'ed) from the caller's status block, values (d bytes of the scaled
// template), N tag statuses, N timestamps and n value counts, start and end
// times. refused: the request does not parse, an array is missing, the tag
// template cannot be sized ((8, 8044)) or scaled ((8, 8045)), or the reply
// template cannot be sized ((8, 8005)).
ReplyBuild build_hist_reply(const void* request, const DUNAX_ERRBLK* replyStatus, const void* values,
                            const DUNAX_TAG_STATUS* tagStatus, const DUNAX_TIMESTAMP* timestamps,
                            const int32_t* valueCounts, const DUNAX_TIMESTAMP* startTimes,
                            const DUNAX_TIMESTAMP* endTimes, uint8_t** out, DUNAX_ERRBLK* blk) noexcept;

// Everything the client GETHIST puts into a request.
struct HistRequestSpec {
    RequestHead head;
    int32_t accessType, unit;
    const char* device;
    uint32_t numTags;  // at least 1
    const int32_t* valueCounts;  // requested maximum per tag
    const DUNAX_TIMESTAMP* startTimes;
    const DUNAX_TIMESTAMP* endTimes;
    const char* tagNames;
    const int32_t* intids;  // or nullptr
    const DUNAX_TEMPLATE_ITEM* tagTemplate;  // must describe numTags tags
};

// As build_put_request, for a history request (19 items, 22 with
// identifiers).
BuildResult build_hist_request(const HistRequestSpec& spec, DUNAX_MESSAGE** out, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::msg
