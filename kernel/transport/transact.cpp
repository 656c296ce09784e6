/*
 * Sends a request and, when a reply is wanted, blocks until it comes or the wait ends. A waiter is
 * registered first, then the request goes out, then await() delivers an outcome that is mapped to
 * a return value. The connected flags are only ever lowered to 0 here, so the caller sets them
 * beforehand.
 */
#include "kernel/transport/transact.h"

#include <cstring>

#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/name_field.h"
#include "kernel/transport/framing.h"
#include "kernel/transport/limits.h"
#include "kernel/transport/waiters.h"

namespace dunax::transport {

int32_t dunax_transact(int32_t timeout, int32_t trans_num, const DUNAX_ADDRESS* dest,
                       int32_t* send_connected, const void* request, int32_t wait,
                       const DUNAX_ADDRESS* source, int32_t* recv_connected, DUNAX_MESSAGE** reply,
                       uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ERRBLK own;
    if (!blk) blk = &own;
    // Taken before the send, so that a slow send counts: with timeout 50, a thread that comes to
    // read 50 tenths after this point gives up without a receive.
    const uint32_t start = clk::tenths();
    char node[DUNAX_NAME_LEN] = {}, service[DUNAX_NAME_LEN] = {};
    if (dest) {
        util::copy_name(node, dest->node);
        util::copy_name(service, dest->service);
    }
    if (!wait || !source) {
        send_msg(node, service, timeout, request, blk);
        if (!failed(blk)) return kTransactDone;
        if (send_connected) *send_connected = 0;
        return kTransactSendFailed;
    }
    char src_node[DUNAX_NAME_LEN], src_service[DUNAX_NAME_LEN];
    util::copy_name(src_node, source->node);
    util::copy_name(src_service, source->service);
    // The waiter is in its peer's table before the request goes out, so
    // that the reply finds it however soon it comes.
    waiters::Wait w(src_node, src_service, static_cast<uint32_t>(trans_num));
    send_msg(node, service, timeout, request, blk);
    // Returning here destroys w, which unlinks the waiter and frees a reply already handed to it.
    if (failed(blk)) {
        if (send_connected) *send_connected = 0;
        return kTransactSendFailed;
    }
    // Timeout means that other messages came meanwhile. When none did, await() yields Failed with
    // MSG_RECV_TIMEOUT, so the result is kTransactReceiveFailed and the flag below stays as it
    // was.
    switch (w.await(start, timeout, reply, reply_size, blk)) {
        case waiters::Outcome::Reply:
            return kTransactDone;
        case waiters::Outcome::Timeout:
            return kTransactTimeout;
        case waiters::Outcome::NoSignature:
            return kTransactNoSignature;
        case waiters::Outcome::Failed:
            break;
    }
    // Every receive failure but a time-out has closed the connection or
    // found none: the caller's bookkeeping must say so.
    const int32_t c = blk->code[0];
    if (recv_connected && c != err::MSG_RECV_TIMEOUT.code && c != err::MSG_RECV_NO_SIZE_OUTPUT.code &&
        c != err::MSG_RECV_NOT_INITIALISED.code)
        *recv_connected = 0;
    return kTransactReceiveFailed;
}

}  // namespace dunax::transport
