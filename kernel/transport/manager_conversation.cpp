/*
 * Carries one request to a peer's service and, when asked to wait, brings back its reply.
 * send_message sizes the request, builds it in a heap buffer, passes it to exchange and then finds
 * the data inside the reply. exchange holds the peer's lock while it opens the connection and runs
 * the transaction, then turns the result into the caller's codes. The reply is not copied: the
 * pointers handed out lead into the buffer that dunax_transact returned.
 */
#include "kernel/transport/manager_conversation.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "kernel/foundation/codes.h"
#include "kernel/message/header.h"
#include "kernel/message/limits.h"
#include "kernel/message/template.h"
#include "kernel/transport/handshake.h"
#include "kernel/transport/peers.h"
#include "kernel/transport/transact.h"

namespace dunax::transport::manager {

namespace {

// A NUL-terminated copy of a 32-byte name (31 characters at most, as the
// transport keeps names).
struct Name {
    char text[DUNAX_NAME_LEN];
    // The source field may lack a NUL, so 31 bytes are copied and the last is set: a field of 32
    // characters loses its final one.
    explicit Name(const char (&field)[DUNAX_NAME_LEN]) noexcept {
        std::memcpy(text, field, DUNAX_NAME_LEN - 1);
        text[DUNAX_NAME_LEN - 1] = '\0';
    }
};

constexpr uint32_t kGenericItems = 2;  // (STRUCT, 1, 1), (ASCII, length, 1)

}  // namespace

bool exchange(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest, const void* m, int32_t timeout,
              bool wait, const ExchangeCodes& codes, const uint8_t** reply, uint32_t* reply_size,
              DUNAX_ERRBLK* blk) noexcept {
    const Name node(dest.node), service(dest.service);
    const uint32_t trans_num = msg::header(m)->transNum;
    DUNAX_MESSAGE* r = nullptr;
    uint32_t n = 0;
    // Starting as a send failure lets the loop below make its first pass.
    int32_t result = kTransactSendFailed;
    {
        // Exclusive: one conversation at a time, and it may open the
        // connection.
        std::unique_lock<std::shared_mutex> lock;
        // Looking up the lock can allocate the peer's entry, and locking can throw. The lock
        // object is declared outside the try so that it stays held through both attempts.
        try {
            lock = std::unique_lock<std::shared_mutex>(peers::exchange_lock(node.text, service.text));
        } catch (...) {
            push(blk, codes.alloc);
            return false;
        }
        for (int attempt = 0; attempt < 2 && result == kTransactSendFailed; ++attempt) {
            DUNAX_ERRBLK cb = cleared_block();
            const int32_t existed = open_connection(&own, node.text, service.text, &cb);
            // The block is replaced as a whole, so a failure to reconnect also removes what a
            // failed first send recorded.
            if (failed(cb)) {
                *blk = cb;
                return false;
            }
            // Drops the entries of a failed first attempt; otherwise a successful second one would
            // return with an error in blk.
            clear(blk);
            // The 0 that means no limit to callers is passed on as -1; other values go through
            // unchanged.
            result = dunax_transact(timeout == 0 ? -1 : timeout, static_cast<int32_t>(trans_num), &dest,
                                    nullptr, m, wait ? 1 : 0, &dest, nullptr, &r, &n, blk);
            // Only a connection that already existed (1) earns a second attempt. A send failure
            // there goes round the loop and opens again, while one on a connection just made ends
            // it with the failure standing.
            if (existed != 1) break;
        }
    }
    // The peer's lock is already released here. The code pushed goes on top of what the
    // transaction recorded, and a result not named below is reported as a signature failure.
    switch (result) {
    case kTransactDone:
        break;
    case kTransactSendFailed:
        push(blk, codes.send);
        return false;
    case kTransactTimeout:
        push(blk, codes.timeout);
        return false;
    case kTransactReceiveFailed:
        push(blk, codes.receive);
        return false;
    default:
        push(blk, codes.signature);
        return false;
    }
    if (wait) {
        // Callers read the reply's header without testing its length again, so anything shorter
        // than a header has to stop here.
        if (!r || n < msg::kHeaderSize) {
            push(blk, codes.receive);
            return false;
        }
        if (reply) *reply = reinterpret_cast<const uint8_t*>(r);
        if (reply_size) *reply_size = n;
    }
    return true;
}

bool send_message(const DUNAX_ADDRESS& own, const char* node, int32_t timeout, const void* data,
                  uint32_t length, bool wait, const uint8_t** reply_data, uint32_t* reply_length,
                  DUNAX_ERRBLK* blk) noexcept {
    if (length && !data) {
        push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
        return false;
    }
    // The template is sized as every message's is: an ASCII item of no
    // bytes does not size.
    const DUNAX_TEMPLATE_ITEM tpl[kGenericItems] = {
        {DUNAX_TYPE_STRUCT, 0, 1, 1},
        {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length), 1}};
    msg::TemplateSize ts{};
    // Summed in 64 bits, so that a length near 4 GB cannot wrap to a small total and pass the size
    // test below.
    const uint64_t total = msg::kHeaderSize + uint64_t{msg::kItemSize} * kGenericItems + length;
    if (!msg::size_template(tpl, kGenericItems, msg::kMaxDataSize, &ts, blk)) {
        push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
        return false;
    }
    // Catches a length that was cut to fit the item's signed count: 3000000000 becomes 2147483647
    // in the template, so the sized data can no longer equal length.
    if (ts.items != kGenericItems || ts.data != length || total > msg::kMaxMessageSize) {
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
        return false;
    }
    // Zeroed memory, so header fields not set below go out as 0.
    auto* m = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(total)));
    if (!m) {
        push(blk, err::SRV_MSG_NO_MEMORY);
        return false;
    }
    // The manager of node: the first 32 characters of the node, upper case.
    DUNAX_ADDRESS dest{};
    if (node) std::memcpy(dest.node, node, strnlen(node, DUNAX_NAME_LEN));
    // toupper is undefined for negative values other than EOF, hence the cast for characters above
    // 127.
    for (char& c : dest.node) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // This is the array declared in this namespace, which hides the pointer of the same name in
    // limits.h. sizeof therefore counts 13 bytes, the 12 characters and the NUL.
    std::memcpy(dest.service, kManagerService, sizeof kManagerService);
    DUNAX_MSG_HEADER& h = *msg::header(m);
    h.msgsig = DUNAX_MSG_SIGNATURE;
    h.msgSize = static_cast<uint32_t>(total);
    // exchange reads this number back from the header and waits for the reply that carries it.
    h.transNum = msg::new_transnum();
    h.priority = 1;
    h.reqSrc = own;
    h.replyDest = own;
    h.transType = DUNAX_TT_MSG;
    h.msgSrc = own;
    h.msgDest = dest;
    h.msgType = DUNAX_MT_REQUEST;
    h.tplsize = static_cast<int32_t>(kGenericItems);
    // The order header, template, data must match the sum in total, which is also the size
    // allocated.
    std::memcpy(m + msg::kHeaderSize, tpl, sizeof tpl);
    if (length) std::memcpy(m + msg::kHeaderSize + sizeof tpl, data, length);

    static constexpr ExchangeCodes kCodes{err::SRV_MSG_NO_MEMORY, err::SRV_MSG_SEND_FAILED, err::SRV_MSG_TIMEOUT,
                                          err::SRV_MSG_RECEIVE_FAILED, err::SRV_MSG_BAD_SIGNATURE};
    const uint8_t* r = nullptr;
    uint32_t n = 0;
    const bool ok = exchange(own, dest, m, timeout, wait, kCodes, &r, &n, blk);
    // Freed before the result is tested, so both outcomes release it; the reply lies in another
    // buffer.
    std::free(m);
    if (!ok) return false;
    // Without wait there is no reply to read: r is still null, and the caller's reply pointers
    // stay untouched.
    if (!wait) return true;
    // The reply's data: whatever follows its header and template, within
    // the bytes received.
    const DUNAX_MSG_HEADER& rh = *msg::header(r);
    // A negative template count is taken as 0 only to keep the product meaningful; the test below
    // refuses it.
    const uint64_t at = msg::kHeaderSize + uint64_t{msg::kItemSize} *
                                               static_cast<uint32_t>(rh.tplsize < 0 ? 0 : rh.tplsize);
    // The smaller size wins: a header announcing 500 bytes when 400 arrived gives 400. Refusing at
    // > end keeps the subtraction below from wrapping, and at == end is a valid reply with no
    // data.
    const uint64_t end = rh.msgSize < n ? rh.msgSize : n;
    if (rh.tplsize < 0 || at > end) {
        push(blk, err::SRV_MSG_RECEIVE_FAILED);
        return false;
    }
    if (reply_data) *reply_data = r + at;
    if (reply_length) *reply_length = static_cast<uint32_t>(end - at);
    return true;
}

}  // namespace dunax::transport::manager
