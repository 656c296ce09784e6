// Message header: transaction numbers, reply addressing, header fields and
// the generic message that carries plain bytes.
#include "kernel/message/header.h"

#include <atomic>
#include <cstring>

#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/message/message_block.h"

namespace dunax::msg {

namespace {
// Generic message: a structure of one member, then one ASCII member.
constexpr int32_t kGenericItems = 2;
constexpr uint32_t kGenericDataOffset = kHeaderSize + kGenericItems * kItemSize;  // 316
// The data length must fit the ASCII item's length field and msgSize.
constexpr uint32_t kMaxGenericData = 0x7FFFFFFFu - kGenericDataOffset;
// Server kinds whose replies go to the request's reply destination.
constexpr int32_t kKindDlgp = 1;
constexpr int32_t kKindReplyToReplyDest = 4;

static_assert(kGenericDataOffset == 316);
}  // namespace

namespace {
// The last number issued (low 32 bits) and, in bit 32, whether there is one.
constexpr uint64_t kIssued = uint64_t{1} << 32;
std::atomic<uint64_t> g_last_transnum{0};
}  // namespace

uint32_t next_transnum(bool issued, uint32_t last, uint32_t now) noexcept {
    // The first number is the clock, whatever its reading. Later ones are
    // compared with the last one issued, on the 32-bit circle: a reading
    // ahead of it is taken, anything else gives the number after it.
    if (!issued) return now;
    return static_cast<int32_t>(now - last) > 0 ? now : last + 1;
}

uint32_t new_transnum() noexcept {
    const uint32_t now = clk::msec();
    uint64_t prev = g_last_transnum.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = next_transnum((prev & kIssued) != 0, static_cast<uint32_t>(prev), now);
    } while (!g_last_transnum.compare_exchange_weak(prev, kIssued | next, std::memory_order_relaxed));
    return next;
}

void forget_transnums_for_tests() noexcept { g_last_transnum.store(0); }

void address_reply(const DUNAX_MSG_HEADER& request, uint32_t msg_size, int32_t tplsize,
                   DUNAX_MSG_HEADER* reply) noexcept {
    if (!reply) return;
    DUNAX_MSG_HEADER r;
    std::memset(&r, 0, sizeof r);
    r.msgsig = DUNAX_MSG_SIGNATURE;
    r.msgSize = msg_size;
    r.transNum = request.transNum;
    r.priority = 1;
    r.reqSrc = request.reqSrc;
    r.replyDest = request.replyDest;
    r.transType = request.transType;
    // The replying program answers in the name it was addressed by.
    r.msgSrc = request.msgDest;
    int32_t kind = identity::server_kind();
    r.msgDest = (kind == kKindDlgp || kind == kKindReplyToReplyDest) ? request.replyDest
                                                                      : request.msgSrc;
    r.msgType = DUNAX_MT_REPLY;
    r.tplsize = tplsize;
    *reply = r;
}

namespace {

void copy_address(DUNAX_ADDRESS* to, const DUNAX_ADDRESS* from) noexcept {
    std::memcpy(to->node, from->node, sizeof to->node);
    std::memcpy(to->service, from->service, sizeof to->service);
}

}  // namespace

void set_header_address(DUNAX_MESSAGE* msg, DUNAX_ADDRESS DUNAX_MSG_HEADER::*field,
                        const DUNAX_ADDRESS* addr) noexcept {
    if (msg && addr) copy_address(&(msg->header.*field), addr);
}

void set_transnum(DUNAX_MESSAGE* msg, uint32_t trans_num) noexcept {
    if (msg) msg->header.transNum = trans_num;
}

void drop_generic_message() noexcept { msg::thread_block()->genericMessage.reset(); }

void build_generic_message(int32_t priority, const DUNAX_ADDRESS* dest, uint32_t length, const void* data,
                           DUNAX_MESSAGE** out, DUNAX_ERRBLK* blk) noexcept {
    if (!dest || length == 0 || length > kMaxGenericData || !data || !out) {
        push(blk, err::MSG_GENERIC_BAD_ARGUMENT);
        return;
    }
    if (!identity::has_server_name()) {
        push(blk, err::MSG_GENERIC_NO_SERVER_NAME);
        return;
    }
    const uint32_t size = length + kGenericDataOffset;
    auto* m = static_cast<uint8_t*>(msg::thread_block()->genericMessage.alloc(size));
    if (!m) {
        push(blk, err::MSG_GENERIC_NO_MEMORY);
        return;
    }
    std::memset(m, 0, kGenericDataOffset);
    DUNAX_MSG_HEADER* h = header(m);
    const DUNAX_ADDRESS self = identity::server_address();
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = size;
    h->transNum = new_transnum();
    h->priority = priority;
    h->reqSrc = self;
    h->msgSrc = self;
    copy_address(&h->msgDest, dest);
    h->transType = DUNAX_TT_MSG;
    h->msgType = DUNAX_MT_NOTIFICATION;
    h->tplsize = kGenericItems;
    DUNAX_TEMPLATE_ITEM* tpl = items(m);
    tpl[0] = DUNAX_TEMPLATE_ITEM{DUNAX_TYPE_STRUCT, 0, 1, 1};
    tpl[1] = DUNAX_TEMPLATE_ITEM{DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(length), 1};
    std::memcpy(m + kGenericDataOffset, data, length);
    *out = reinterpret_cast<DUNAX_MESSAGE*>(m);
}

void parse_generic_message(DUNAX_MESSAGE* msg, int32_t* priority, DUNAX_ADDRESS* src, uint32_t* length,
                           void** data, DUNAX_ERRBLK* blk) noexcept {
    if (!msg || !priority || !src || !length || !data) {
        push(blk, err::MSG_GENERIC_BAD_PARSE);
        return;
    }
    const DUNAX_MSG_HEADER& h = msg->header;
    // A header and template larger than the whole message would give a
    // negative length and a data pointer past its end.
    const uint64_t head =
        h.tplsize < 0 ? UINT64_MAX : kHeaderSize + uint64_t{kItemSize} * static_cast<uint64_t>(h.tplsize);
    if (head > h.msgSize) {
        push(blk, err::MSG_GENERIC_BAD_PARSE);
        return;
    }
    *priority = h.priority;
    *src = h.msgSrc;
    *length = h.msgSize - static_cast<uint32_t>(head);
    *data = reinterpret_cast<uint8_t*>(msg) + head;
}

}  // namespace dunax::msg
