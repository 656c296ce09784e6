// The server's own steps of DUNAX_SERVER_INIT and DUNAX_SERVER_EXIT (the
// runtime, kernel/runtime/runtime.cpp, runs them around the library's
// start-up and exit), and the identity of a server that skips them.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::server {

// Before the library's start-up: the service name must be 1 to 31
// characters ((8, 8125)), the address buffer present with a service
// ((8, 8126)); then the server kind and the server name are set, and a
// service missing from the services database is warned about in the
// message log. False: stop (the codes are in blk).
bool start_checks(int32_t kind, const char* service, const DUNAX_ADDRESS* address, DUNAX_ERRBLK* blk);

// After the library's start-up and the thread's blocks: the server identity
// (this node, service, upper case; also into *address) and the queue limit
// from the registry.
void start_identity(const char* service, DUNAX_ADDRESS* address);

// Last: the server mutex ((8, 8120) when it cannot be made; goes on) and
// the report of the library file in the message log.
void start_queues(const char* service, DUNAX_ERRBLK* blk);

// After the library's exit: the server mutex is destroyed ((8, 8121)).
void stop(DUNAX_ERRBLK* blk) noexcept;

// The identity of a process that sends as a server without the server
// start-up: address is taken only while the server identity is empty and
// both its parts are non-empty (each cut to 31 characters); otherwise
// nothing changes.
void adopt_identity(const DUNAX_ADDRESS* address) noexcept;

}  // namespace dunax::server
