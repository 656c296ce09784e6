/*
 * Passes the server's polling, receiving, sending and connection calls on to the transport, and
 * adds the server's own rule about who may stop it. A received message comes back through receive,
 * which tests a SHUT against the place its connection comes from before the caller sees it. The
 * buffer stays with the thread's transport block until take_received moves it out, so that call
 * has to follow the receive on the same thread. No state is kept here.
 */
#include "kernel/server/transport_link.h"

#include <cstdio>
#include <cstring>

#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/name_field.h"
#include "kernel/foundation/node_name.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/status.h"
#include "kernel/server/server_state.h"
#include "kernel/transport/connections.h"
#include "kernel/transport/framing.h"
#include "kernel/transport/handshake.h"
#include "kernel/transport/security.h"
#include "kernel/transport/services.h"
#include "kernel/transport/socket_layer.h"
#include "kernel/transport/transact.h"
#include "kernel/transport/transport_block.h"

namespace dunax::server::link {

namespace {

namespace tr = ::dunax::transport;
// Each call below starts as the transport's own operations do: the block
// cleared, or a private one when none is given.
using Blk = ::dunax::boundary::ClearedOrOwn;

// Both parts of an address as C strings of at most 31 characters, the form the transport calls
// take. Pointers into it are good only while the local object lives.
struct Names {
    char node[DUNAX_NAME_LEN];
    char service[DUNAX_NAME_LEN];
};

// NUL-terminated copies of an address's two 32-byte fields.
Names names_of(const DUNAX_ADDRESS& a) {
    Names n;
    util::copy_name(n.node, a.node);
    util::copy_name(n.service, a.service);
    return n;
}

// Every SHUT is written to the message log with its sender and where its
// connection comes from; with "DUNAXShutOwnNodeOnly" set (the default) one
// from a peer on another machine is refused.
bool shut_accepted(const DUNAX_MSG_HEADER& h, const DUNAX_ADDRESS& from) noexcept {
    try {
        std::string where;
        const tr::conn::PeerPlace place = tr::conn::peer_place(from, &where);
        // With the setting on, any place other than ThisNode counts as foreign and is refused.
        const bool ok = !shut_own_node_only() || place == tr::conn::PeerPlace::ThisNode;
        // The header's source is just what the message says of itself, so it is logged but the
        // decision rests on the connection's address.
        const Names src = names_of(h.msgSrc), conn_names = names_of(from);
        std::string text = "SHUT received from service " + std::string(src.service) + " on node " +
                           src.node + " (connection of " + conn_names.service + " on " +
                           conn_names.node + ", from " + where + ")";
        text += ok ? "\n" : "; refused: only peers on this node may stop this server\n";
        log_text(server_name().c_str(), text);
        return ok;
    } catch (...) {
        // Building the text can throw before the place is known, so the setting alone decides:
        // refused when it is on, accepted when off, in both cases without the log line.
        return !shut_own_node_only();
    }
}

}  // namespace

bool poll(const DUNAX_ADDRESS* address, uint32_t wait_us, int32_t* count, DUNAX_ERRBLK* blk) noexcept {
    int32_t n = 0;
    Blk b(blk);
    // Widening to 64 bits keeps the largest wait, 4294967295, positive instead of turning it into
    // -1.
    int32_t r = tr::conn::poll(address, static_cast<int64_t>(wait_us), &n, b.p);
    // Written whatever the result; n starts at 0, and the drain in send.cpp stops on this count
    // without looking at the return value.
    if (count) *count = n;
    return r == 1;
}

bool message_waiting() noexcept { return transport::sock::header_waiting(); }

bool input_held() noexcept { return transport::sock::input_held(); }

const DUNAX_ADDRESS* receive(const DUNAX_ADDRESS* address, int32_t select_timeout,
                             int32_t read_timeout, void** msg, uint32_t* size,
                             DUNAX_ERRBLK* blk, bool no_wait) noexcept {
    DUNAX_MESSAGE* m = nullptr;
    uint32_t n = 0;
    const DUNAX_ADDRESS* from;
    Blk b(blk);
    if (address) {
        const Names names = names_of(*address);
        from = tr::receive_msg(names.node, names.service, select_timeout, read_timeout, &n, &m, b.p, no_wait);
    } else {
        from = tr::receive_msg(nullptr, nullptr, select_timeout, read_timeout, &n, &m, b.p, no_wait);
    }
    // The size is tested first, so that transType is read only from a message holding a whole
    // header.
    if (m && n >= DUNAX_HEADER_SIZE && m->header.transType == DUNAX_TT_SHUT && from &&
        !shut_accepted(m->header, *from)) {
        // A refused SHUT reaches the caller as a null message of size 0 with a code pushed, while
        // the peer's address is still returned.
        m = nullptr;
        push(b.p, err::MSG_RECV_PEER_REFUSED);
    }
    *msg = m;
    *size = m ? n : 0;
    return from;
}

void* take_received(void* msg) noexcept {
    if (!msg) return nullptr;
    auto tb = transport::thread_block();
    // Ownership moves to the caller only if msg is still the block's last received message; for
    // any other pointer the result is null and the block keeps what it has.
    return tb->lastReceived.get() == msg ? tb->lastReceived.release() : nullptr;
}

// Failure shows only in blk; when that is null, the code goes to a private block and is lost.
void send(const char* node, const char* service, int32_t timeout, const void* msg,
          DUNAX_ERRBLK* blk) noexcept {
    Blk b(blk);
    tr::send_msg(node, service, timeout, msg, b.p);
}

int32_t open(const DUNAX_ADDRESS* own, const char* node, const char* service,
             DUNAX_ERRBLK* blk) noexcept {
    Blk b(blk);
    // The socket layer must be up before a connection is opened; if it cannot start, the result is
    // 0.
    if (!tr::sock::ensure_started(b.p)) return 0;
    return tr::open_connection(own, node, service, b.p);
}

void accept(const char* service, DUNAX_ERRBLK* blk) noexcept {
    Blk b(blk);
    if (!tr::sock::ensure_started(b.p)) return;
    tr::conn::accept(service, b.p);
}

int32_t transact(int32_t timeout, uint32_t trans_num, const DUNAX_ADDRESS& dest,
                 const void* request, bool wait, const DUNAX_ADDRESS* source, void** reply,
                 uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept {
    // The transport takes both flags by address; their values after the call are not used.
    int32_t send_connected = 1, recv_connected = 1;
    DUNAX_MESSAGE* r = nullptr;
    uint32_t n = 0;
    const int32_t result =
        transport::dunax_transact(timeout, static_cast<int32_t>(trans_num), &dest, &send_connected,
                                  request, wait ? 1 : 0, source, &recv_connected, &r, &n, blk);
    *reply = r;
    *reply_size = r ? n : 0;
    return result;
}

bool node_name(char (&out)[DUNAX_NAME_LEN]) noexcept {
    return node::node_name(out, DUNAX_NAME_LEN) == 0;
}

ServiceCheck check_service(const char* service) noexcept {
    try {
        // The database itself must be readable for the answer to mean anything.
        std::FILE* f = std::fopen(transport::services::file_path().c_str(), "r");
        if (!f) return ServiceCheck::Unverifiable;
        std::fclose(f);
        // A port of 0 means the service was not found under tcp; an unreadable file was already
        // answered as Unverifiable, so the two cases stay apart.
        return transport::services::lookup_port(service, "tcp") != 0 ? ServiceCheck::Defined
                                                                       : ServiceCheck::NotDefined;
    } catch (...) {
        return ServiceCheck::Unverifiable;
    }
}

std::string services_file() { return transport::services::file_path(); }

bool security_active() noexcept { return transport::security::own_security_mode() != 0; }

void impersonate_client(const DUNAX_ADDRESS& client) noexcept {
    transport::security::impersonate(client);
}

void revert_client() noexcept { transport::security::revert(); }

}  // namespace dunax::server::link
