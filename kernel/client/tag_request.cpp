/*
 * Settles the addresses a tag transaction uses and turns its outcome into true or false with codes
 * in blk. transaction_done maps the transport's result to the codes of the operation at hand.
 * take_reply_status has a reply to read only once the transaction is done, and it replaces blk
 * with the block the device sent.
 */
#include "kernel/client/tag_request.h"

#include <cstring>

#include "kernel/client/device_table.h"
#include "kernel/client/strings.h"
#include "kernel/message/header.h"

namespace dunax::client {

bool caller_address(const DUNAX_ADDRESS* given, const DUNAX_ADDRESS& me, DUNAX_ADDRESS* out) noexcept {
    *out = me;
    if (!given) return true;
    // out already holds me here, so a refused address still leaves the program's own address in
    // it.
    if (!given->service[0]) return false;
    set_field(out->service, given->service, DUNAX_NAME_LEN);
    if (given->node[0]) set_field(out->node, given->node, DUNAX_NAME_LEN);
    upper(out->node);
    upper(out->service);
    return true;
}

DUNAX_ADDRESS acting_for(const DUNAX_ADDRESS& me, const char* service) noexcept {
    DUNAX_ADDRESS a = me;
    set_field(a.service, service, DUNAX_NAME_LEN);
    return a;
}

bool transaction_done(int32_t r, const TxCodes& codes, DUNAX_ERRBLK* blk) noexcept {
    switch (r) {
    case kTxDone:
        return true;
    case kTxSendFailed:
        push(blk, codes.send_failed);
        return false;
    case kTxTimeout:
        push(blk, codes.timeout);
        return false;
    case kTxReceiveFailed:
        push(blk, codes.receive_failed);
        return false;
    // Any result without a case of its own counts as a reply without signature.
    default:
        push(blk, codes.no_signature);
        return false;
    }
}

bool take_reply_status(const void* reply, uint32_t reply_len, Code reported, Code malformed,
                       DUNAX_ERRBLK* blk) noexcept {
    if (!reply || reply_len < DUNAX_HEADER_SIZE) return push(blk, malformed), false;
    const DUNAX_MSG_HEADER* h = msg::header(reply);
    if (h->tplsize < 0 || h->msgSize > reply_len) return push(blk, malformed), false;
    // Counted in 64 bits so that a large tplsize cannot wrap round and pass the test below.
    const uint64_t at = DUNAX_HEADER_SIZE + uint64_t{msg::kItemSize} * uint64_t(h->tplsize);
    if (at + sizeof(DUNAX_ERRBLK) > h->msgSize) return push(blk, malformed), false;
    std::memcpy(blk, static_cast<const uint8_t*>(reply) + at, sizeof(DUNAX_ERRBLK));
    if (blk->facility[DUNAX_ERRBLK_ENTRIES - 1] != -1) {
        blk->facility[DUNAX_ERRBLK_ENTRIES - 1] = -1;
        blk->code[DUNAX_ERRBLK_ENTRIES - 1] = -1;
    }
    if (failed(blk)) return push(blk, reported), false;
    return true;
}

}  // namespace dunax::client
