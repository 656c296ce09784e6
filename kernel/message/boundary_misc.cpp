// The exported template-message, stop and server-status body operations.
#include <cstdlib>

#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/message/message_block.h"
#include "kernel/message/header.h"
#include "kernel/message/misc_body.h"

using namespace dunax;

namespace {

// Builds and parses template messages, parses the two stop requests, and builds device status
// messages and replies. Two ownership schemes meet here. A template message stays in a slot of the
// per-thread block and the caller only borrows it. A device status message belongs to the caller,
// and its builders first free whatever *msg holds, so *msg must be null or a heap block on entry.
void parse_stop(const DUNAX_MESSAGE* msg, int32_t trans_type, int32_t* listId, const char** device, int32_t* unit,
                DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        msg::StopView v;
        if (!msg::parse_stop(msg, trans_type, &v, b)) return;
        if (listId) *listId = v.listId;
        if (device) *device = v.device;
        if (unit) *unit = v.unit;
    });
}

}  // namespace

extern "C" {

DUNAX_API void DUNAX_SERVER_BLD_TPL_MSG(int32_t priority, const DUNAX_ADDRESS* dest, const DUNAX_TEMPLATE_ITEM* tpl,
                                        const void* data, DUNAX_MESSAGE** msg, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_REPLY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        // Tested before anything is built, because every later path ends by writing *msg.
        if (!msg) {
            push(b, err::MSG_GENERIC_BAD_ARGUMENT);
            return;
        }
        auto sb = msg::thread_block();
        uint8_t* m = nullptr;
        switch (msg::build_template_message(priority, dest, tpl, data, &m, b)) {
        // The slot keeps the message of an earlier build, and *msg is set from it below. A
        // non-null *msg therefore does not prove that this build succeeded.
        case msg::ReplyBuild::refused:
            break;
        case msg::ReplyBuild::no_memory:
            // Emptied so that the earlier message is not handed out as if it were the new one.
            sb->templateMessage.reset();
            push(b, err::MSG_REPLY_NO_MEMORY);
            break;
        case msg::ReplyBuild::built:
            // The slot takes over m and gives up the thread's earlier template message, so
            // pointers from earlier builds end here.
            sb->templateMessage.reset(m);
            break;
        }
        *msg = sb->templateMessage.as<DUNAX_MESSAGE>();
    });
}

DUNAX_API void DUNAX_SERVER_PARSE_TPL_MSG(const DUNAX_MESSAGE* msg, int32_t* priority, DUNAX_ADDRESS* src,
                                          const DUNAX_TEMPLATE_ITEM** tpl, uint32_t* length, const void** data,
                                          DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        // All outputs are required here, whereas the stop parser skips those that are null.
        if (!msg || !priority || !src || !tpl || !length || !data) {
            push(b, err::MSG_GENERIC_BAD_PARSE);
            return;
        }
        if (!identity::has_server_name()) {
            push(b, err::MSG_TPL_NO_SERVER_NAME);
            return;
        }
        // A sender's template needs at least one item after the wrapping one,
        // and all of them inside the message.
        const DUNAX_MSG_HEADER& h = msg->header;
        // Bytes taken by the header and all template items. A tplsize of 3 gives kHeaderSize + 3 *
        // kItemSize. Below 2 the result is UINT64_MAX, which exceeds any 32-bit msgSize, so the
        // comparison below also rejects a template that is too short.
        const uint64_t head = h.tplsize < 2 ? UINT64_MAX
                                            : msg::kHeaderSize + uint64_t{msg::kItemSize} * static_cast<uint64_t>(h.tplsize);
        // A head equal to msgSize passes and yields a length of 0. The check also keeps the
        // subtraction for *length from wrapping and makes its narrowing cast lossless.
        if (head > h.msgSize) {
            push(b, err::MSG_GENERIC_BAD_PARSE);
            return;
        }
        // The template and data pointers are offsets from this base, so they stay valid only as
        // long as the message does.
        const auto* base = reinterpret_cast<const uint8_t*>(msg);
        *priority = h.priority;
        *src = h.msgSrc;
        *tpl = reinterpret_cast<const DUNAX_TEMPLATE_ITEM*>(base + msg::kTemplateMessageTemplateOffset);
        *length = h.msgSize - static_cast<uint32_t>(head);
        *data = base + head;
    });
}

DUNAX_API void DUNAX_SERVER_PARSE_STOPGETREQ(const DUNAX_MESSAGE* msg, int32_t* listId, const char** device,
                                             int32_t* unit, DUNAX_ERRBLK* blk) noexcept {
    // The transaction type is all that separates this from the stop-put parser; parse_stop gets it
    // as the type to expect.
    parse_stop(msg, DUNAX_TT_STOPGET, listId, device, unit, blk);
}

DUNAX_API void DUNAX_SERVER_PARSE_STOPPUTREQ(const DUNAX_MESSAGE* msg, int32_t* listId, const char** device,
                                             int32_t* unit, DUNAX_ERRBLK* blk) noexcept {
    parse_stop(msg, DUNAX_TT_STOPPUT, listId, device, unit, blk);
}

DUNAX_API void DUNAX_SERVER_BLD_UADEVICE_STATUS(DUNAX_MESSAGE** msg, const DUNAX_ADDRESS* own,
                                                const DUNAX_ADDRESS* dest, const DUNAX_UADEVICE_STATUS* record,
                                                DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::SRV_MSG_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        if (!msg) {
            push(b, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
            return;
        }
        // free accepts null, so a first call with *msg set to null works. Clearing the pointer
        // right after keeps a later failure from leaving the caller with a freed block.
        std::free(*msg);
        *msg = nullptr;
        if (!own || !dest || !record) {
            push(b, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
            return;
        }
        uint8_t* m = nullptr;
        // On success the caller receives m and owns it; no slot keeps a reference.
        if (!msg::build_device_status(*own, *dest, *record, &m)) {
            push(b, err::SRV_MSG_NO_MEMORY);
            return;
        }
        *msg = reinterpret_cast<DUNAX_MESSAGE*>(m);
    });
}

DUNAX_API void DUNAX_SERVER_BLD_UADEVICESTATUSREPLY(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* status,
                                                    const DUNAX_UADEVICE_STATUS* record, DUNAX_MESSAGE** msg,
                                                    DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_REPLY_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        if (!msg) {
            push(b, err::MSG_REPLY_BUILD_FAILED);
            return;
        }
        std::free(*msg);
        *msg = nullptr;
        // A failed status may come without a record, but a good status needs one. The null test on
        // status stands first, so failed() is not reached with a null pointer.
        if (!request || !status || (!failed(status) && !record)) {
            push(b, err::MSG_REPLY_BUILD_FAILED);
            return;
        }
        uint8_t* m = nullptr;
        if (!msg::build_device_status_reply(request, *status, record, &m)) {
            push(b, err::MSG_REPLY_NO_MEMORY);
            return;
        }
        *msg = reinterpret_cast<DUNAX_MESSAGE*>(m);
    });
}

}  // extern "C"
