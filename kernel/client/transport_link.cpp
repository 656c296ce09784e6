#include "kernel/client/transport_link.h"

#include <cstring>

#include "dunax/dunax_server.h"
#include "kernel/client/boundary.h"
#include "kernel/foundation/status.h"
#include "kernel/transport/transact.h"

namespace dunax::client::link {

bool init(const char* service, bool is_server, DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ERRBLK b;
    DUNAX_CONN_INIT(service, is_server ? 1 : 0, &b);
    if (!failed(b)) return true;
    append_block(blk, b);
    return false;
}

bool exit(DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ERRBLK b;
    DUNAX_CONN_EXIT(&b);
    if (!failed(b)) return true;
    append_block(blk, b);
    return false;
}

bool open(const DUNAX_ADDRESS& own, const char* node, const char* service,
          DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ERRBLK b;
    DUNAX_CONN_OPEN(&own, node, service, &b);
    if (!failed(b)) return true;
    append_block(blk, b);
    return false;
}

void send(const char* node, const char* service, int32_t timeout, const void* msg,
          DUNAX_ERRBLK* blk) noexcept {
    DUNAX_SEND_MSG(node, service, timeout, static_cast<const DUNAX_MESSAGE*>(msg), blk);
}

bool close(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ERRBLK b;
    DUNAX_CONN_CLOSE(node, service, -1, nullptr, &b);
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
    if (r == transport::kTransactDone) *reply = m;
    return r;
}

}  // namespace dunax::client::link
