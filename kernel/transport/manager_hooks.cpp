#include "kernel/transport/manager_hooks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/status.h"
#include "kernel/message/header.h"
#include "kernel/message/limits.h"
#include "kernel/transport/handshake.h"
#include "kernel/transport/socket_layer.h"
#include "kernel/transport/transact.h"

namespace dunax::transport::manager {

namespace {

std::atomic<const Table*> g_table{nullptr};

constexpr uint32_t kGenericItems = 2;  // (STRUCT, 1, 1), (ASCII, length, 1)
constexpr uint32_t kGenericDataOffset = msg::kHeaderSize + kGenericItems * msg::kItemSize;

}  // namespace

void install(const Table* t) noexcept { g_table.store(t, std::memory_order_release); }

int32_t ask_remote_port(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    const Table* t = g_table.load(std::memory_order_acquire);
    return t && t->remote_port ? t->remote_port(t->context, node, service, blk) : -1;
}

bool send_message(const char* node, const void* request, uint32_t request_size, int32_t timeout,
                  void** reply, uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept {
    if (!node || !reply || !reply_size || (request_size && !request)) {
        push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
        return false;
    }
    if (request_size > msg::kMaxMessageSize - kGenericDataOffset) {
        push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
        return false;
    }
    const DUNAX_ADDRESS own = identity::application_address();
    DUNAX_ADDRESS dest{};
    std::memcpy(dest.node, node, strnlen(node, DUNAX_NAME_LEN - 1));
    std::memcpy(dest.service, kManagerService, sizeof kManagerService);

    const uint32_t total = kGenericDataOffset + request_size;
    auto* m = static_cast<uint8_t*>(std::calloc(1, total));
    if (!m) {
        push(blk, err::SRV_MSG_NO_MEMORY);
        return false;
    }
    const uint32_t number = msg::new_transnum();
    DUNAX_MSG_HEADER& h = *msg::header(m);
    h.msgsig = DUNAX_MSG_SIGNATURE;
    h.msgSize = total;
    h.transNum = number;
    h.priority = 1;
    h.reqSrc = own;
    h.replyDest = own;
    h.transType = DUNAX_TT_MSG;
    h.msgSrc = own;
    h.msgDest = dest;
    h.msgType = DUNAX_MT_REQUEST;
    h.tplsize = static_cast<int32_t>(kGenericItems);
    const DUNAX_TEMPLATE_ITEM tpl[kGenericItems] = {
        {DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(request_size), 1}};
    std::memcpy(m + msg::kHeaderSize, tpl, sizeof tpl);
    if (request_size) std::memcpy(m + kGenericDataOffset, request, request_size);

    DUNAX_ERRBLK opened = cleared_block();
    if (sock::ensure_started(&opened)) open_connection(&own, dest.node, dest.service, &opened);
    if (failed(opened)) {
        std::free(m);
        for (int i = DUNAX_ERRBLK_ENTRIES - 1; i >= 0; --i)
            if (opened.facility[i] != -1) push_raw(blk, opened.facility[i], opened.code[i]);
        return false;
    }

    DUNAX_MESSAGE* r = nullptr;
    uint32_t rsize = 0;
    const int32_t t = dunax_transact(timeout == 0 ? -1 : timeout, static_cast<int32_t>(number), &dest,
                                     nullptr, m, 1, &dest, nullptr, &r, &rsize, blk);
    std::free(m);
    switch (t) {
    case kTransactDone:
        break;
    case kTransactSendFailed:
        push(blk, err::SRV_MSG_SEND_FAILED);
        return false;
    case kTransactTimeout:
        push(blk, err::SRV_MSG_TIMEOUT);
        return false;
    case kTransactReceiveFailed:
        push(blk, err::SRV_MSG_RECEIVE_FAILED);
        return false;
    default:
        push(blk, err::SRV_MSG_BAD_SIGNATURE);
        return false;
    }
    // The reply's data: everything after its template, within the message.
    if (!r || rsize < msg::kHeaderSize || r->header.tplsize < 0 || r->header.msgSize > rsize) {
        push(blk, err::SRV_MSG_BAD_SIGNATURE);
        return false;
    }
    const uint64_t data_at =
        msg::kHeaderSize + uint64_t{msg::kItemSize} * static_cast<uint32_t>(r->header.tplsize);
    if (data_at > r->header.msgSize) {
        push(blk, err::SRV_MSG_BAD_SIGNATURE);
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(r->header.msgSize - data_at);
    auto* copy = static_cast<uint8_t*>(std::malloc(size_t{n} + 1));
    if (!copy) {
        push(blk, err::SRV_MSG_NO_MEMORY);
        return false;
    }
    std::memcpy(copy, reinterpret_cast<const uint8_t*>(r) + data_at, n);
    copy[n] = 0;
    *reply = copy;
    *reply_size = n;
    return true;
}

bool converse(const char* node, const void* request, uint32_t request_size, int32_t timeout,
              void** reply, uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept {
    const Table* t = g_table.load(std::memory_order_acquire);
    if (t && t->converse)
        return t->converse(t->context, node, request, request_size, timeout, reply, reply_size, blk);
    return send_message(node, request, request_size, timeout, reply, reply_size, blk);
}

}  // namespace dunax::transport::manager
