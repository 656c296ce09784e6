// Socket events, connection events and message records of the transport.
//
// The transport reports what happens on its sockets and connections through
// these calls; the diagnostics log installs the sinks that write them down
// (socket events 1005-1020, connection events 1001-1004, whole messages).
// Without a sink every call is a cheap no-op, and the texts of events are
// only formatted when a socket sink is installed (socket_wanted()).
// Sinks are installed while no transport call runs and stay valid until
// replaced; they are called from whichever thread reports the event and must
// not call back into the connection table's locks for writing.
#pragma once

#include <cstdint>
#include <string>

#include "dunax/dunax_server.h"

namespace dunax::transport::events {

struct SocketEvent {
    int32_t number;                // 1005..1020
    int32_t sock;                  // -1 when none
    const DUNAX_SOCKADDR_IN* addr; // may be null
    const char* node;              // may be null
    const char* service;           // may be null
    const char* text;              // may be null
    const DUNAX_ERRBLK* blk;       // the status block to print, may be null
};

struct Sinks {
    void (*socket)(const SocketEvent& e) = nullptr;
    // number 1001..1004 for the entry at position, as it is (1001 to 1003) or
    // was just before it was freed (1004). The sink may read the whole table
    // through conn::snapshot(); it is never called with a table lock held.
    void (*connection)(int32_t number, int32_t position, const DUNAX_CONNECTION& entry) = nullptr;
    // A message as sent (before conversion) or received (after), host order.
    void (*message)(bool sent, const void* msg, uint32_t size) = nullptr;
    // True while diagnostics are switched off entirely; the connection table
    // is then not printed to the message log either.
    bool (*switched_off)() = nullptr;
};

void install(const Sinks& s) noexcept;

bool socket_wanted() noexcept;
void socket(int32_t number, int32_t sock, const DUNAX_SOCKADDR_IN* addr, const char* node,
            const char* service, const char* text, const DUNAX_ERRBLK* blk) noexcept;
void connection(int32_t number, int32_t position, const DUNAX_CONNECTION& entry) noexcept;
bool messages_wanted() noexcept;
bool diagnostics_switched_off() noexcept;
void message(bool sent, const void* msg, uint32_t size) noexcept;

// printf into a string; empty when out of memory.
std::string format(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));

}  // namespace dunax::transport::events
