/*
 * Thin calls into the transport that give the client runtime simple results. open and close work
 * on a block of their own and add its codes to the caller's only on failure, while send, receive
 * and transact hand the caller's block on. After a failed send, connection_gone reads the codes in
 * such a block to tell whether the message may be sent again.
 */
#include "kernel/client/transport_link.h"

#include "kernel/client/boundary.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/status.h"
#include "kernel/platform/socket.h"
#include "kernel/transport/connections.h"
#include "kernel/transport/framing.h"
#include "kernel/transport/handshake.h"
#include "kernel/transport/socket_layer.h"
#include "kernel/transport/transact.h"

namespace dunax::client::link {

namespace tr = ::dunax::transport;

bool open(const DUNAX_ADDRESS& own, const char* node, const char* service,
          DUNAX_ERRBLK* blk) noexcept {
    // A fresh block, so that codes the caller's block already holds are not taken for a failure of
    // this call.
    DUNAX_ERRBLK b = cleared_block();
    if (tr::sock::ensure_started(&b)) tr::open_connection(&own, node, service, &b);
    if (!failed(b)) return true;
    append_block(blk, b);
    return false;
}

void send(const char* node, const char* service, int32_t timeout, const void* msg,
          DUNAX_ERRBLK* blk) noexcept {
    ::dunax::boundary::ClearedOrOwn b(blk);
    tr::send_msg(node, service, timeout, msg, b.p);
}

const DUNAX_ADDRESS* receive(const char* node, const char* service, int32_t timeout, uint32_t* size,
                             DUNAX_MESSAGE** msg, DUNAX_ERRBLK* blk) noexcept {
    return tr::receive_msg(node, service, timeout, timeout, size, msg, blk);
}

bool close(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ERRBLK b = cleared_block();
    tr::conn::close(node, service, -1, nullptr, &b);
    if (!failed(b)) return true;
    append_block(blk, b);
    return false;
}

int32_t transact(int32_t timeout, uint32_t trans_num, const DUNAX_ADDRESS& dest,
                 int32_t* send_connected, const void* request, bool wait,
                 const DUNAX_ADDRESS* source, int32_t* recv_connected, void** reply,
                 uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept {
    DUNAX_MESSAGE* m = nullptr;
    const int32_t r = transport::dunax_transact(timeout, static_cast<int32_t>(trans_num), &dest,
                                                send_connected, request, wait ? 1 : 0, source,
                                                recv_connected, &m, reply_size, blk);
    // Any other result leaves *reply as the caller set it.
    if (r == transport::kTransactDone) *reply = m;
    return r;
}

bool connection_gone(const DUNAX_ERRBLK& blk) noexcept {
    // Entry 0 is the newest code and the entries after it are its causes, so the tests go from the
    // outer failure inwards.
    const auto is = [&](int i, const Code& c) { return blk.facility[i] == c.facility && blk.code[i] == c.code; };
    if (is(0, err::MSG_SEND_NO_CONNECTION)) return true;
    if (!is(0, err::MSG_SEND_WRITE_FAILED) || !is(1, err::SOCK_WRITE_FAILED)) return false;
    // Below the write's code: the look at the socket before a chunk found
    // the peer closed or reset (2085), or the send itself failed with the
    // system's error number.
    if (is(2, err::SOCK_READ_FAILED)) return true;
    // Only an entry of facility 1 is read as a system error number, which translate maps to the
    // serr values compared below.
    if (blk.facility[2] != 1) return false;
    namespace serr = pal::net::serr;
    const int32_t t = pal::net::translate(blk.code[2]);
    return t == serr::kBrokenPipe || t == serr::kConnectionReset || t == serr::kConnectionAborted ||
           t == serr::kShutDown || t == serr::kNotConnected;
}

}  // namespace dunax::client::link
