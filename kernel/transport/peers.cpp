/*
 * Keeps one entry per peer, found by node and service, with the lock that serializes conversations
 * and a count of users, and also builds and sends the disconnect notification. Entries are made on
 * first use and not erased here, so a reference to a peer's lock stays valid after the map's mutex
 * is released. That mutex is held only for a lookup or a count, while a peer's exchange lock may
 * be held for a whole conversation.
 */
#include "kernel/transport/peers.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel/foundation/diag_hooks.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/status.h"
#include "kernel/message/header.h"
#include "kernel/transport/connections.h"
#include "kernel/transport/framing.h"
#include "kernel/transport/names.h"

namespace dunax::transport::peers {

namespace {

struct Peer {
    std::shared_mutex exchange;
    // Guarded by g_peers_mu, not by exchange, so counting does not wait for a running
    // conversation.
    int users = 0;
};
// A peer's node and service, each up to its first NUL and zero-padded, so
// that equal names give equal keys; looked up on every device transaction,
// it is built without allocating.
struct AddressKey {
    char bytes[2 * DUNAX_NAME_LEN];
    AddressKey(const char* node, const char* service) noexcept {
        std::memset(bytes, 0, sizeof bytes);
        std::memcpy(bytes, node, strnlen(node, DUNAX_NAME_LEN));
        std::memcpy(bytes + DUNAX_NAME_LEN, service, strnlen(service, DUNAX_NAME_LEN));
    }
    // Compares all bytes, so case matters: "node1" and "NODE1" are two peers with two locks. The
    // service starts at a fixed offset, so "AB" with "C" differs from "A" with "BC".
    bool operator<(const AddressKey& o) const noexcept { return std::memcmp(bytes, o.bytes, sizeof bytes) < 0; }
};

std::mutex g_peers_mu;
std::map<AddressKey, std::unique_ptr<Peer>> g_peers;

Peer& peer(const char* node, const char* service) {
    const AddressKey key(node, service);
    std::lock_guard lk(g_peers_mu);
    auto& slot = g_peers[key];
    // If this allocation throws, the empty slot stays in the map and the next call fills it.
    if (!slot) slot = std::make_unique<Peer>();
    return *slot;
}

}  // namespace

std::shared_mutex& exchange_lock(const char* node, const char* service) {
    return peer(node, service).exchange;
}

void add_users(const DUNAX_ADDRESS& a, int delta) {
    // peer() locks and releases g_peers_mu itself; taking the mutex before this call would
    // deadlock, as it is not recursive.
    Peer& p = peer(a.node, a.service);
    std::lock_guard lk(g_peers_mu);
    p.users += delta;
}

int users(const DUNAX_ADDRESS& a) {
    // Asking about an unknown peer creates its entry, with a count of 0.
    Peer& p = peer(a.node, a.service);
    std::lock_guard lk(g_peers_mu);
    return p.users;
}

void build_notification(DUNAX_MSG_HEADER* h, int32_t trans_type, const DUNAX_ADDRESS& dest) noexcept {
    // Clears the fields not set below. With no template and msgSize equal to the header's size,
    // the header alone is the whole message.
    std::memset(h, 0, sizeof *h);
    const DUNAX_ADDRESS me = identity::application_address();
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = DUNAX_HEADER_SIZE;
    h->transNum = msg::new_transnum();
    h->priority = 1;
    h->reqSrc = me;
    h->replyDest = me;
    h->msgSrc = me;
    h->transType = trans_type;
    h->msgType = DUNAX_MT_NOTIFICATION;
    h->msgDest = dest;
    h->tplsize = 0;
}

bool send_disconnect(const char* node, const char* service, uint32_t sleep_ms,
                     DUNAX_ERRBLK* blk) noexcept {
    if (!node || !service) return false;
    try {
        DUNAX_ADDRESS dest{};
        copy_name(dest.node, node);
        copy_name(dest.service, service);
        DUNAX_MSG_HEADER h;
        build_notification(&h, DUNAX_TT_DISCONNECT, dest);
        // Held through the send, the pause and the close, so no exchange can start on a connection
        // about to go. The caller must not already hold this peer's exchange lock, and a long
        // sleep_ms delays other threads' conversations with it.
        std::lock_guard x(exchange_lock(dest.node, dest.service));
        diag_hooks::trace("[sendDisconnectMsg] Sending Message to Node[%s], Service[%s]", dest.node,
                          dest.service);
        // A failed send is not reported: the connection is closed all the same, and the close
        // alone decides the result.
        DUNAX_ERRBLK sent = cleared_block();
        send_msg(dest.node, dest.service, kDisconnectSendTimeout, &h, &sent);
        diag_hooks::trace("[sendDisconnectMsg] Sleeping now for [%u] or USLEEP[%u]", sleep_ms,
                          sleep_ms * 1000u);
        if (sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
        DUNAX_ERRBLK closed = cleared_block();
        conn::close(dest.node, dest.service, -1, nullptr, &closed);
        if (!failed(closed)) return true;
        append_block(blk, closed);
        return false;
    } catch (...) {
        // A throw, for instance while the peer's entry is allocated, gives false with nothing
        // added to blk here.
        return false;
    }
}

}  // namespace dunax::transport::peers
