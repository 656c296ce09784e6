// One record per peer address (node, service) this process talks to: the
// exchange lock of that peer, and the number of users the client runtime
// counts on it. The exchange lock is held shared by every request and its
// wait for the reply (several may be in flight on the one connection, see
// waiters.h) and by plain sends, exclusive while the connection is opened
// (with its CONNECT exchange) or let go (DISCONNECT and close), so that
// neither happens under a request in flight. Records are never removed, so
// a reference stays valid; the number of distinct peers of one process is
// small.
//
// Also the header-only notifications to a peer and the DISCONNECT sent when
// this process lets a peer go (client device disconnects, server service
// disconnects, library exit).
#pragma once

#include <cstdint>
#include <shared_mutex>

#include "dunax/dunax_server.h"

namespace dunax::transport::peers {

std::shared_mutex& exchange_lock(const char* node, const char* service);

// The users count of the peer at a: changed by delta, or read.
void add_users(const DUNAX_ADDRESS& a, int delta);
int users(const DUNAX_ADDRESS& a);

// A header-only notification from this program (the application identity)
// to dest, with a fresh transaction number.
void build_notification(DUNAX_MSG_HEADER* h, int32_t trans_type, const DUNAX_ADDRESS& dest) noexcept;

// Time-out of the DISCONNECT notification, in tenths of a second.
inline constexpr int32_t kDisconnectSendTimeout = 20;

// Tells the program at (node, service) that this process is going away:
// under the peer's exchange lock (exclusive), a header-only DISCONNECT
// notification sent with a time-out of 20 tenths, then a sleep of sleep_ms
// milliseconds (none when 0), then the connection to (node, service) is
// closed whatever the send's outcome. Returns true when the close
// succeeded; the block then holds nothing new from the close (a failed send
// leaves nothing either).
bool send_disconnect(const char* node, const char* service, uint32_t sleep_ms,
                     DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::transport::peers
