// Where the transport asks whether a peer may talk to this program.
//
// Socket security and authentication come as a plug-in that supplies the
// table below; the runtime installs it at start-up (kernel/runtime/
// runtime.cpp) and puts the default back at exit. The default is this
// program running with security mode 0 (not active): every check lets the
// peer through, nobody is impersonated, and the account sent in CONNECT
// requests is empty (no user, the domain "  ", no credential). An entry
// left null takes its default. Each function below is the single place its
// check is made.
//
// Entries are called from whichever thread accepts, connects or handles a
// request; context is the table's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dunax/dunax_types.h"

namespace dunax::transport::security {

struct Table {
    void* context = nullptr;
    // Reads the socket security list; once per start of the socket layer.
    void (*load_list)(void* context) noexcept = nullptr;
    // Check at accept: true when the peer at addr_net (IPv4, network
    // order) may connect to this server process.
    bool (*allows_address)(void* context, uint32_t addr_net) noexcept = nullptr;
    // 1 when socket security is active, else 0.
    int32_t (*own_mode)(void* context) noexcept = nullptr;
    // User and domain look-up: this program's account for CONNECT requests,
    // each written NUL-terminated into its buffer of len bytes. False: the
    // default account.
    bool (*own_account)(void* context, char* user, char* domain, char* credential,
                        std::size_t len) noexcept = nullptr;
    // Authentication after CONNECT: the client side, after a reply that asks
    // for it (false with the cause in blk); the server side, for a capable
    // peer or by the user, domain and credential it sent.
    bool (*authenticate_as_client)(void* context, int32_t sock, DUNAX_ERRBLK* blk) noexcept = nullptr;
    bool (*authenticate_as_server)(void* context, const DUNAX_ADDRESS& peer, int32_t sock) noexcept =
        nullptr;
    bool (*authenticate_user)(void* context, const DUNAX_ADDRESS& peer, int32_t sock,
                              const char* user, const char* domain,
                              const char* credential) noexcept = nullptr;
    // Every request received: true when the peer may make requests.
    bool (*peer_may_request)(void* context, const DUNAX_ADDRESS& peer) noexcept = nullptr;
    // Every request but a CONNECT with a body: true when the peer need not
    // authenticate, or authenticated on sock.
    bool (*peer_authenticated)(void* context, const DUNAX_ADDRESS& peer, int32_t sock) noexcept =
        nullptr;
    // Around handling a request: take on the identity of the client it came
    // from, and give it back.
    void (*impersonate)(void* context, const DUNAX_ADDRESS& client) noexcept = nullptr;
    void (*revert)(void* context) noexcept = nullptr;
    // Release on close: forget what was decided about peer.
    void (*release_peer)(void* context, const DUNAX_ADDRESS& peer) noexcept = nullptr;
    // Security is configured but the plug-in's libraries are missing.
    bool (*library_missing)(void* context) noexcept = nullptr;
};

// Installs t (null: the default). t stays valid until replaced; installed
// while no connection is made or accepted.
void install(const Table* t) noexcept;

void load_socket_security_list() noexcept;
bool socket_security_allows(uint32_t addr_net) noexcept;
// The security mode this program announces in its CONNECT messages.
int32_t own_security_mode() noexcept;

// This program's account for the CONNECT request.
struct Account {
    std::string user, domain, credential;
};
Account own_account();

bool authenticate_as_client(int32_t sock, DUNAX_ERRBLK* blk) noexcept;
bool authenticate_as_server(const DUNAX_ADDRESS& peer, int32_t sock) noexcept;
bool authenticate_user(const DUNAX_ADDRESS& peer, int32_t sock, const char* user,
                       const char* domain, const char* credential) noexcept;
bool peer_may_request(const DUNAX_ADDRESS& peer) noexcept;
bool peer_authenticated(const DUNAX_ADDRESS& peer, int32_t sock) noexcept;
void impersonate(const DUNAX_ADDRESS& client) noexcept;
void revert() noexcept;
void release_peer(const DUNAX_ADDRESS& peer) noexcept;
bool library_missing() noexcept;

}  // namespace dunax::transport::security
