// Template messages, the STOPGET and STOPPUT notifications and the
// server-status notification and reply (internal to the message model).
//
// Template message: a notification of transType 15 whose template is one
// wrapping item (STRUCT, 1, 1) and the sender's own template; the data is
// what the sender's template describes.
// STOPGET (16) / STOPPUT (18) notification, 380 bytes: template (STRUCT, 3,
// 1), (LONG), (ASCII 32), (LONG); body 0 listId, 4 device[32], 36 unit.
// Server-status notification (35), 408 bytes: template (STRUCT, 3, 1),
// (ASCII 32), (ASCII 32), (LONG); body: the two names and the status.
#pragma once

#include <cstdint>

#include "dunax/dunax_server.h"
#include "kernel/message/body_common.h"
#include "kernel/message/get_body.h"

namespace dunax::msg {

constexpr uint32_t kStopBodySize = 40;
constexpr uint32_t kStopMessageSize = 380;
constexpr uint32_t kDeviceStatusMessageSize = 408;
constexpr uint32_t kTemplateMessageTemplateOffset = kHeaderSize + kItemSize;  // 304

static_assert(sizeof(DUNAX_UADEVICE_STATUS) == 68);

struct StopView {
    int32_t listId;
    const char* device;  // 32 bytes, not necessarily NUL-terminated
    int32_t unit;
};

// Takes a STOPGET (trans_type 16) or STOPPUT (18) notification apart:
// (8, 8016) missing or of another kind, (8, 8015) a body shorter than its
// 40 bytes. *out is written only on success.
bool parse_stop(const void* msg, int32_t trans_type, StopView* out, DUNAX_ERRBLK* blk) noexcept;

// What the client puts into a STOPGET or STOPPUT notification.
struct StopSpec {
    uint32_t transNum;
    int32_t priority;
    const DUNAX_ADDRESS* reqSrc;     // the requesting program (another task for the _AS_TSK forms)
    const DUNAX_ADDRESS* replyDest;  // the sending program's identity, whoever it acts for
    const DUNAX_ADDRESS* msgSrc;     // the sending program
    const DUNAX_ADDRESS* msgDest;  // the device server
    int32_t listId, unit;
    const char* device;  // at most 31 characters are sent
};

// Builds the 380-byte notification (trans_type 16 or 18) in one allocation,
// freed by the caller with std::free; addresses are cut to 31 characters a
// part. bad_template for a missing argument or
// another transaction type ((8, 8005)); no_memory ((8, 8006)).
BuildResult build_stop(const StopSpec& spec, int32_t trans_type, DUNAX_MESSAGE** out, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::msg

namespace dunax::msg {

// Builds a template message (fresh transNum, from this server to dest) into
// a new buffer. refused: tpl cannot be sized ((8, 8003) over the cause), an
// argument is missing ((8, 8057)) or the message cannot be sized ((8, 8005)
// over the cause, then (8, 8019)); no_memory: nothing pushed.
ReplyBuild build_template_message(int32_t priority, const DUNAX_ADDRESS* dest, const DUNAX_TEMPLATE_ITEM* tpl,
                                  const void* data, uint8_t** out, DUNAX_ERRBLK* blk) noexcept;

// The server-status notification and reply, into new buffers; false when
// out of memory.
bool build_device_status(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest, const DUNAX_UADEVICE_STATUS& rec,
                         uint8_t** out) noexcept;
bool build_device_status_reply(const void* request, const DUNAX_ERRBLK& status, const DUNAX_UADEVICE_STATUS* rec,
                               uint8_t** out) noexcept;

}  // namespace dunax::msg
