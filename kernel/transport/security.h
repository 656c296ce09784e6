// Where the transport asks whether a peer may talk to this program.
//
// Socket security and authentication come with their own component; until
// then this program runs with security mode 0 (not active) and capability 1,
// and every check below lets the peer through. Each function is the single
// place its check is made, so the component fills in these bodies and
// nothing else in the transport changes.
#pragma once

#include <cstdint>
#include <string>

#include "dunax/dunax_types.h"

namespace dunax::transport::security {

// Reads the socket security list; called once per start of the socket layer.
void load_socket_security_list() noexcept;

// Inbound connections of a server process: true when the peer at addr_net
// (IPv4, network order) may connect.
bool socket_security_allows(uint32_t addr_net) noexcept;

// 1 when socket security is active, else 0: the security mode this program
// announces in its CONNECT messages.
int32_t own_security_mode() noexcept;

// This program's account for the CONNECT request: user name, domain and the
// credential text (the default when none is configured).
std::string own_user_name();
std::string own_domain();
std::string own_credential();

// Client side of the socket authentication after a CONNECT reply that asks
// for it; false with the cause in blk when it failed.
bool authenticate_as_client(int32_t sock, DUNAX_ERRBLK* blk) noexcept;

// Server side, when answering a CONNECT: socket authentication of a capable
// peer, or the check of the user, domain and credential it sent.
bool authenticate_as_server(const DUNAX_ADDRESS& peer, int32_t sock) noexcept;
bool authenticate_user(const DUNAX_ADDRESS& peer, const char* user, const char* domain,
                       const char* credential) noexcept;

// Every request received: true when the peer may make requests.
bool peer_may_request(const DUNAX_ADDRESS& peer) noexcept;

// A connection to peer was closed: forget what was decided about it.
void release_peer(const DUNAX_ADDRESS& peer) noexcept;

}  // namespace dunax::transport::security
