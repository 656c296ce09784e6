/*
 * Forwards the transport's security questions to an optional table of function pointers, held in
 * one atomic pointer. Each forwarding function loads that pointer once and tests the table, then
 * the entry, before calling it with the table's own context, so no table and a null entry give the
 * same default. Checks default to true; the mode, the library test and the actions default to 0,
 * false or doing nothing. The table is not copied, so it must outlive every call that has loaded
 * it.
 */
#include "kernel/transport/security.h"

#include <atomic>

#include "kernel/transport/socket_layer.h"

namespace dunax::transport::security {

namespace {

// The domain of an account that has none.
constexpr const char* kNoDomain = "  ";
constexpr std::size_t kAccountField = 256;

std::atomic<const Table*> g_table{nullptr};

// The acquire pairs with the release store in install: a thread that sees the new pointer also
// sees the table contents written before it.
const Table* table() noexcept { return g_table.load(std::memory_order_acquire); }

}  // namespace

void install(const Table* t) noexcept { g_table.store(t, std::memory_order_release); }

void load_socket_security_list() noexcept {
    const Table* t = table();
    if (t && t->load_list) t->load_list(t->context);
}

bool socket_security_allows(uint32_t addr_net) noexcept {
    const Table* t = table();
    return !t || !t->allows_address || t->allows_address(t->context, addr_net);
}

int32_t own_security_mode() noexcept {
    const Table* t = table();
    return t && t->own_mode ? t->own_mode(t->context) : 0;
}

Account own_account() {
    const Table* t = table();
    if (t && t->own_account) {
        char user[kAccountField] = {}, domain[kAccountField] = {}, credential[kAccountField] = {};
        if (t->own_account(t->context, user, domain, credential, kAccountField)) {
            // Cuts off a field that was filled to its last byte, so that building the strings
            // below cannot read past the buffers; at most 255 characters survive.
            user[kAccountField - 1] = domain[kAccountField - 1] = credential[kAccountField - 1] = '\0';
            return Account{user, domain, credential};
        }
    }
    // Without the security subsystem nobody is announced.
    return Account{std::string(), kNoDomain, std::string()};
}

bool authenticate_as_client(int32_t sock, DUNAX_ERRBLK* blk) noexcept {
    const Table* t = table();
    // Returns before the socket is touched when no entry is there to use it.
    if (!t || !t->authenticate_as_client) return true;
    // The plug-in speaks over the socket in blocking calls of its own.
    sock::plain_receives(sock);
    return t->authenticate_as_client(t->context, sock, blk);
}

bool authenticate_as_server(const DUNAX_ADDRESS& peer, int32_t sock) noexcept {
    const Table* t = table();
    return !t || !t->authenticate_as_server || t->authenticate_as_server(t->context, peer, sock);
}

bool authenticate_user(const DUNAX_ADDRESS& peer, int32_t sock, const char* user,
                       const char* domain, const char* credential) noexcept {
    const Table* t = table();
    return !t || !t->authenticate_user ||
           t->authenticate_user(t->context, peer, sock, user, domain, credential);
}

bool peer_authenticated(const DUNAX_ADDRESS& peer, int32_t sock) noexcept {
    const Table* t = table();
    return !t || !t->peer_authenticated || t->peer_authenticated(t->context, peer, sock);
}

bool peer_may_request(const DUNAX_ADDRESS& peer) noexcept {
    const Table* t = table();
    return !t || !t->peer_may_request || t->peer_may_request(t->context, peer);
}

void impersonate(const DUNAX_ADDRESS& client) noexcept {
    const Table* t = table();
    if (t && t->impersonate) t->impersonate(t->context, client);
}

void revert() noexcept {
    const Table* t = table();
    if (t && t->revert) t->revert(t->context);
}

void release_peer(const DUNAX_ADDRESS& peer) noexcept {
    const Table* t = table();
    if (t && t->release_peer) t->release_peer(t->context, peer);
}

bool library_missing() noexcept {
    const Table* t = table();
    return t && t->library_missing && t->library_missing(t->context);
}

}  // namespace dunax::transport::security
