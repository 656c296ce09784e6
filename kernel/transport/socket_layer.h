// The socket layer of the transport: sockets with fixed options, waits over
// many sockets, reads and writes with inactivity time-outs, and the header
// slots that collect message headers from many connections at once.
// (Defined in socket_layer.cpp and, for the header slots, header_slots.cpp.)
//
// Every call clears blk on entry (except where noted) and pushes, newest
// first, its (2, code) above the system error (1, errno) on failure, and
// reports a socket event (events.h).
//
// Header slots. There is one per connection table position. A slot collects
// the next message on its position's socket as its bytes arrive, header and
// body, so that a peer that sends part of a message and stalls, or sends it
// a byte at a time, holds up nobody: its partial message stays in the slot
// and is completed by later collections while the others are served. A slot
// is occupied when its message is whole, and stays so until that message
// has been taken out (release()) or the socket is closed.
//
// Several threads may collect and read at once. A thread that reads from a
// position's socket claims the position first; positions claimed by another
// thread are left out of its waits and collections, so two threads never
// read the same socket, and a thread that reads a long body on one
// connection does not hold up a receive on another. Closing a socket that
// another thread is reading shuts it down at once (the reader returns) and
// leaves the close itself to the reader, so that the socket number cannot
// be reused while it is still in use.
#pragma once

#include <cstdint>

#include "dunax/dunax_server.h"
#include "kernel/transport/limits.h"

namespace dunax::transport::sock {

// Starts the socket layer once per process (and again after cleanup()); on
// the first start reads the socket security list. 0, or -1.
int32_t init_library() noexcept;
// init_library() for the connection layer: pushes (2, 2009) when it fails.
bool ensure_started(DUNAX_ERRBLK* blk) noexcept;
// Forgets the start (the next one reads the security list again) and frees
// the calling thread's transport block.
void cleanup() noexcept;

int32_t create(const char* node, const char* service, int32_t* sock, DUNAX_SOCKADDR_IN* addr,
               DUNAX_ERRBLK* blk) noexcept;
int32_t listen(const char* service, DUNAX_ERRBLK* blk) noexcept;
int32_t connect(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept;
// *peer_addr (when given) gets the peer's IPv4 address, network order.
int32_t accept(int32_t listener, DUNAX_ERRBLK* blk, uint32_t* peer_addr = nullptr) noexcept;
// Non-blocking mode on or off; (1, errno) on failure.
int32_t set_nonblocking(int32_t sock, bool on, DUNAX_ERRBLK* blk) noexcept;
int32_t select(int32_t kind, int32_t count, const int32_t* socks, int64_t wait_us, int32_t* ready,
               DUNAX_ERRBLK* blk) noexcept;
void read(int32_t sock, int32_t n, void* buf, int32_t timeout, bool blocking,
          DUNAX_ERRBLK* blk) noexcept;
void write(int32_t sock, int32_t n, const void* buf, int32_t timeout, DUNAX_ERRBLK* blk) noexcept;
// Copies the n body bytes of the message this thread claimed at pos (all
// collected already; should any be missing, the rest is read from sock,
// blocking with the inactivity time-out), and takes the message out of the
// slot; bytes of the next message stay. Also for n = 0.
void read_body(int pos, int32_t sock, int32_t n, void* buf, int32_t timeout, DUNAX_ERRBLK* blk) noexcept;
// The bytes of one message to write, in two parts that go out one after the
// other (a header converted for the wire and the body straight from the
// caller's message, say); either may be empty.
struct OutBytes {
    const uint8_t* head = nullptr;
    uint32_t head_n = 0;
    const uint8_t* rest = nullptr;
    uint32_t rest_n = 0;
    uint32_t size() const noexcept { return head_n + rest_n; }
};
// write() of both parts, gathered into as few sends as the socket takes.
void write_parts(int32_t sock, const OutBytes& out, int32_t timeout, DUNAX_ERRBLK* blk) noexcept;
// Sends of n bytes what the socket takes now, without waiting, checking
// before each chunk that the peer is still there: the count sent, or -1 on
// failure (codes pushed, socket event 1012). Does not clear blk.
int64_t send_available(int32_t sock, const void* buf, uint32_t n, DUNAX_ERRBLK* blk) noexcept;
// send_available() of both parts; with peek false no check comes before the
// chunks (the peer's closing is left to the next receive from it).
int64_t send_available(int32_t sock, const OutBytes& out, bool peek, DUNAX_ERRBLK* blk) noexcept;
// blk may be null.
void close(int32_t sock, DUNAX_ERRBLK* blk) noexcept;
// Ends both directions of sock at once; a thread blocked on it returns.
void shutdown(int32_t sock) noexcept;

// One whole header collected at a position.
struct Header {
    int32_t pos;
    int32_t sock;
    uint32_t read_time;      // millisecond clock reading when it became whole
    uint32_t seq;            // which header of its slot: (pos, sock, seq) names the message
    bool source_checked;     // mark_source_checked() has been called for it
    bool known;              // the caller has it already (see KnownHeader): wire not filled
    DUNAX_MSG_HEADER wire;   // as received, network order
};

// A header a caller of collect_headers has seen already, by position: the
// socket and seq it came with (sock -1: none).
struct KnownHeader {
    int32_t sock = -1;
    uint32_t seq = 0;
};

// Sockets whose output waits for room in their send buffers: a collection
// also wakes when one of them can take more, sets *writable and returns 0,
// so that the caller can send.
struct WriteWatch {
    const int32_t* socks;
    int n;
    bool* writable;
};

// Collects the messages at the positions of mask (kMaxSockets entries, -1 =
// not used; position 0 is waited on but never read) whose bytes are all
// there (with whole false: whose headers are whole), reading what arrives
// from every watched socket without waiting on any one of them, and waiting
// up to timeout tenths (capped at kMaxHeaderWaitTenths) while none is
// ready. A message is given up, and its socket reported as failed, when
// nothing of it came for timeout tenths or it has not come whole within the
// message time-out (peer_limits.h) from its first byte.
// Returns the number written to out (position order), 0 when the wait
// passed, only the listener became readable or a watched writer can send,
// -1 on failure with the socket whose read failed in *failed_sock (-1 when
// the wait itself failed). Does not clear blk.
// A caller that knows that the mask holds -1 from some position on passes
// that position as positions, so that the rest is not looked at.
// With no_wait it looks at the sockets once and does not wait (timeout
// still bounds how long a partial message may stand still). With known
// (kMaxSockets entries), a header the caller has already seen at its
// position is reported with known set and its bytes not copied, so that a
// receive among many waiting messages costs little per message waiting.
int collect_headers(const int32_t* mask, int32_t timeout, Header* out, int32_t* failed_sock,
                    DUNAX_ERRBLK* blk, int positions = kMaxSockets, bool whole = true,
                    const WriteWatch* writes = nullptr, bool no_wait = false,
                    const KnownHeader* known = nullptr) noexcept;

// DUNAX_SOCK_READ_HEADERS: collect_headers with the argument checks and the
// outputs of the exported form (128 entries each; read_times may be null).
void read_headers(const int32_t* mask, int32_t timeout, int32_t* count, int32_t* socks,
                  DUNAX_MSG_HEADER* headers, uint32_t* read_times, DUNAX_ERRBLK* blk) noexcept;

// True when the slot at pos holds a whole message from sock: one that can
// be had without waiting, whatever the socket itself says.
bool holds_header(int pos, int32_t sock) noexcept;
// holds_header() for the positions 0 to n - 1 at once (socks[i] = -1: not
// asked; position 0 never holds one): held[i] tells, the result counts them.
int held_headers(const int32_t* socks, int n, bool* held) noexcept;
// True when some connection's slot holds a whole message that no thread is
// reading: it can be had without waiting.
bool header_waiting() noexcept;
// True when some connection's slot that no thread reads holds bytes: a
// whole message, or the start of one that came with the message before.
bool input_held() noexcept;
// Notes that the connections replaced by the sender of the header (pos,
// sock, seq) have been looked for, so that later receives that collect the
// same header again need not look again.
void mark_source_checked(int pos, int32_t sock, uint32_t seq) noexcept;

// Claims the whole message at pos (still on sock) for this thread, which
// then takes its body out; false when it is no longer there or another
// thread has it.
bool claim(int pos, int32_t sock) noexcept;
// Ends this thread's claim of pos; the slot is emptied unless read_body took
// the message out.
void release(int pos) noexcept;
// The whole message of size bytes that this thread claimed at pos (still on
// sock), when it came into a buffer of its own (a message larger than the
// slot): the buffer, which the caller now owns and frees (*cap: its size),
// header in wire order first; the message counts as taken out. Null when
// the message is not held so: read_body copies it then.
uint8_t* take_message_buffer(int pos, int32_t sock, uint32_t size, size_t* cap) noexcept;
// Before a socket is handed to code that reads it in blocking calls of its
// own (an authentication plug-in): it gets no receive time-out again, and
// the next receive that waits on it alone sets up its mode anew.
void plain_receives(int32_t sock) noexcept;

}  // namespace dunax::transport::sock
