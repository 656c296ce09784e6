#include "kernel/transport/transact.h"

#include <cstring>

#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/name_field.h"
#include "kernel/platform/socket.h"
#include "kernel/transport/framing.h"
#include "kernel/transport/limits.h"

namespace dunax::transport {

int32_t dunax_transact(int32_t timeout, int32_t trans_num, const DUNAX_ADDRESS* dest,
                       int32_t* send_connected, const void* request, int32_t wait,
                       const DUNAX_ADDRESS* source, int32_t* recv_connected, DUNAX_MESSAGE** reply,
                       uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ERRBLK own;
    if (!blk) blk = &own;
    const uint32_t start = clk::tenths();
    char node[DUNAX_NAME_LEN] = {}, service[DUNAX_NAME_LEN] = {};
    if (dest) {
        util::copy_name(node, dest->node);
        util::copy_name(service, dest->service);
    }
    send_msg(node, service, timeout, request, blk);
    if (failed(blk)) {
        if (send_connected) *send_connected = 0;
        return kTransactSendFailed;
    }
    if (!wait || !source) return kTransactDone;
    char src_node[DUNAX_NAME_LEN], src_service[DUNAX_NAME_LEN];
    util::copy_name(src_node, source->node);
    util::copy_name(src_service, source->service);
    // The time-out bounds the whole exchange: each receive waits only for
    // what is left of it, for the header and the body alike (a reply is
    // handed out only once it is whole).
    const int64_t deadline_ms = timeout > 0 ? pal::net::coarse_ms() + int64_t{timeout} * 100 : -1;
    bool others_came = false;
    for (;;) {
        if (timeout > 0 && clk::difftime(clk::tenths(), start) >= static_cast<uint32_t>(timeout))
            return kTransactTimeout;
        int32_t left = timeout;
        if (deadline_ms >= 0) {
            const int64_t ms = deadline_ms - pal::net::coarse_ms();
            if (ms <= 0) return kTransactTimeout;
            left = ms < 100 ? 1 : static_cast<int32_t>(ms / 100);
        }
        uint32_t size = 0;
        DUNAX_MESSAGE* m = nullptr;
        receive_msg(src_node, src_service, left, left, &size, &m, blk);
        if (failed(blk) || !m) {
            // Every receive failure but a time-out has closed the connection
            // or found none: the caller's bookkeeping must say so.
            const int32_t c = blk->code[0];
            // The wait for what was left ran out after other messages came:
            // the exchange's time-out passed, as at the top of the loop.
            if (c == err::MSG_RECV_TIMEOUT.code && others_came && deadline_ms >= 0) return kTransactTimeout;
            if (recv_connected && c != err::MSG_RECV_TIMEOUT.code &&
                c != err::MSG_RECV_NO_SIZE_OUTPUT.code && c != err::MSG_RECV_NOT_INITIALISED.code)
                *recv_connected = 0;
            return kTransactReceiveFailed;
        }
        if (m->header.msgsig != DUNAX_MSG_SIGNATURE) return kTransactNoSignature;
        // Unsolicited data carries numbers from its sender's own clock, which
        // may meet the request's by chance: it is never the reply.
        if (m->header.transNum == static_cast<uint32_t>(trans_num) && m->header.transType != DUNAX_TT_UNS) {
            if (reply) *reply = m;
            if (reply_size) *reply_size = size;
            return kTransactDone;
        }
        others_came = true;
    }
}

}  // namespace dunax::transport
