// The connection table: which socket talks to which node and service.
//
// 128 positions; position 0 holds a server's listener, positions 1 to 127
// the outgoing and accepted connections. A position is free when its socket
// is -1.
//
// Locks. Two locks guard the table:
//  - the table lock (recursive) serialises everything that takes a free
//    position: connecting (host lookup and TCP connect included, which may
//    involve a whole conversation with a remote management service that
//    connects again from the same thread) and accepting;
//  - the entry lock is held only for short reads and changes of entries,
//    never across a socket call that can wait.
// Finding an entry, closing one, the version setter and getter, the masks of
// a receive and the send path take only the entry lock, so a connect that
// takes long in one thread holds up no other thread's sends and receives.
// Every connection has its own send lock (servers and clients alike), which
// also keeps a socket from being closed in the middle of another thread's
// write.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dunax/dunax_server.h"
#include "kernel/transport/limits.h"

namespace dunax::transport {

// Service resolution: the port (host order) of service for a connection to
// node (null for a listener): the remote management service of node when
// it may be asked, else the local services file. 0 with (2, 2005) pushed
// and its text in *text when neither knows it.
uint16_t resolve_port(const char* node, const char* service, DUNAX_ERRBLK* blk,
                      std::string* text) noexcept;

namespace conn {

bool initialised() noexcept;

// DUNAX_CONN_INIT, DUNAX_CONN_EXIT and the rest: see dunax_server.h. These
// do not clear blk (the exported forms do).
void init(const char* service, bool server, DUNAX_ERRBLK* blk) noexcept;
void exit(DUNAX_ERRBLK* blk) noexcept;
int32_t lookup(const char* node, const char* service, int32_t sock, bool create, int32_t* found,
               DUNAX_ERRBLK* blk) noexcept;
int32_t close(const char* node, const char* service, int32_t sock, DUNAX_ADDRESS* names,
              DUNAX_ERRBLK* blk) noexcept;
void accept(const char* service, DUNAX_ERRBLK* blk) noexcept;
void disconnect(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept;
int32_t poll(const DUNAX_ADDRESS* addr, int64_t wait_us, int32_t* count, DUNAX_ERRBLK* blk) noexcept;
void print() noexcept;
int32_t set_peer_version(const char* node, const char* service, int32_t sock,
                         const DUNAX_VERSION* version, int64_t time) noexcept;
int32_t get_peer_version(const char* node, const char* service, int32_t sock,
                         DUNAX_VERSION* version, int64_t* time) noexcept;

// A copy of the whole table (sendMutex NULL in every entry).
void snapshot(DUNAX_CONNECTION (&out)[kMaxSockets]) noexcept;

// The table as text: the heading, the underline and one line per position
// (every position, or with only_open only those with a socket), "->" in the
// marker column of position marked (-1: none), and a final line end.
std::string format_table(const DUNAX_CONNECTION (&table)[kMaxSockets], bool only_open,
                         int marked);

// ---- for the framed message layer -------------------------------------------

// The open connection of (node, service): its position, socket and peer
// format. False when there is none.
bool find_open(const char* node, const char* service, int* pos, int32_t* sock,
               int32_t* peer_format) noexcept;
// The send lock of a position.
std::mutex& send_lock(int pos) noexcept;
// True while position pos still holds sock.
bool holds(int pos, int32_t sock) noexcept;

// Fills the receive mask: position 0 the listener (or -1); positions 1..127
// every connection's socket (node and service null) or only those of
// entries named exactly (node, service). Returns the number of connections
// put in; *top (when given) gets a position from which on every entry is -1.
int build_mask(const char* node, const char* service, int32_t (&mask)[kMaxSockets],
               int* top = nullptr) noexcept;
// A number that changes whenever a position gets or loses its socket: a mask
// of every connection built after reading an unchanged number still holds.
uint64_t sockets_version() noexcept;

// What a received header tells the table (src: its host-order msgSrc).
// Names an accepted entry that has no names yet from its first message
// (connection event 1003), notes the peer format of the entry of chosen_sock
// and copies that entry's names into *result.
void note_received(int32_t chosen_sock, const DUNAX_ADDRESS& src, int32_t platform_code,
                   DUNAX_ADDRESS* result) noexcept;

// A message on the connection of except_sock names src as its sender.
// When another entry has that name, the newcomer replaces it (the peer has
// reconnected) only when it comes from the same address or has
// authenticated on its connection; otherwise the newcomer is closed, the
// existing connection kept and the claim written to the message log. With
// socket security active, a newcomer from another address that has not
// authenticated yet is left alone (Undecided): it may still do so.
enum class Claim { Kept, Refused, Undecided };
Claim close_replaced(const DUNAX_ADDRESS& src, int32_t except_sock, bool security_active) noexcept;
// True while position pos holds sock as a connection this process opened
// (not one it accepted).
bool is_outbound(int pos, int32_t sock) noexcept;
// The peer on sock has authenticated.
void mark_authenticated(int32_t sock) noexcept;
// The IPv4 address (network order) the connection named names comes from;
// false when there is none or it is not known.
bool peer_address(const DUNAX_ADDRESS& names, uint32_t* addr_net) noexcept;

// Whether the connection named names comes from this machine (its peer's
// address is one of this machine's own); *where gets that address as text.
enum class PeerPlace { ThisNode, OtherNode, Unknown };
PeerPlace peer_place(const DUNAX_ADDRESS& names, std::string* where) noexcept;

// True in a process whose transport was started as a server.
bool is_server() noexcept;

// Closes the accepted connections that have not named themselves within
// the first-message time-out; the number closed. Costs nothing until the
// earliest of them runs out of time (next_silent_deadline(), steady
// milliseconds; LLONG_MAX: none waits).
int close_silent() noexcept;
int64_t next_silent_deadline() noexcept;

// Output a peer has not taken yet: the bytes from head on, when they last
// moved, and how long they may stand still (-1: no limit). Read and changed
// under the position's send lock; note_output() tells the table whether a
// position has any.
struct OutQueue {
    std::vector<uint8_t> bytes;
    size_t head = 0;
    int64_t moved_ms = 0;
    int64_t stall_limit_ms = -1;
    size_t size() const noexcept { return bytes.size() - head; }
};
OutQueue& out_queue(int pos) noexcept;
void note_output(int pos, bool pending) noexcept;
// The number of positions with output waiting (cheap), and their positions
// and sockets.
int outputs_pending() noexcept;
int output_positions(int* pos, int32_t* socks) noexcept;

}  // namespace conn
}  // namespace dunax::transport
