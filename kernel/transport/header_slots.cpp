// Header slots: the header of the next message on each connection table
// position, collected from many sockets at once and kept across calls, and
// the claims that let one thread at a time read from a position's socket
// (see socket_layer.h). The socket reads and writes with time-outs are in
// socket_layer.cpp; it reaches the bytes kept here through header_slots.h.
#include "kernel/transport/header_slots.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/platform/registry.h"
#include "kernel/platform/socket.h"
#include "kernel/transport/connections.h"
#include "kernel/transport/peer_limits.h"
#include "kernel/transport/socket_io.h"
#include "kernel/transport/socket_layer.h"

namespace dunax::transport::sock {

namespace net = dunax::pal::net;

namespace {

// Identity of the calling thread for slot claims.
const void* me() noexcept {
    static thread_local char tag;
    return &tag;
}

// While another thread holds a position that a collection also watches, the
// collection looks again at this interval, so that it notices when that
// position is given back.
constexpr int64_t kContendedRecheckUs = 50000;

// ---- header slots ----------------------------------------------------------

// A slot holds the next message on its socket as it arrives: its header and
// as much of the body as has come. A message of up to kSlotBytes is held in
// the slot's own bytes, with the start of the next message that came in the
// same receive after it; a larger one moves to a buffer of its own that
// grows with the bytes that arrive (never reserved at the size a header
// announces: at most kFirstBigBytes before more has come), and no bytes past
// its end are read into it; once whole, that buffer is handed to the thread
// that takes the message (take_message_buffer), so that only the bytes read
// ahead into the slot are ever copied. A message is
// complete when all msgSize bytes are there; a header whose signature or
// size the receiver will refuse counts as complete on its own, so that the
// refusal comes at once.
constexpr uint32_t kHeaderBytes = DUNAX_HEADER_SIZE;
constexpr uint32_t kSlotBytes = 4096;
// The first buffer of a large message, and how much one collection reads
// from one socket before it looks at the others again.
constexpr uint32_t kFirstBigBytes = 64u * 1024u;
constexpr uint32_t kReadBudgetBytes = 1u << 20;

struct Slot {
    int32_t sock = -1;
    uint32_t fill = 0;          // bytes held; the header is whole from kHeaderBytes on
    uint32_t need = 0;          // bytes of the whole message once its header is whole
    uint32_t read_time = 0;     // millisecond clock when the header became whole
    uint32_t seq = 0;           // counts the headers that became whole here
    bool source_checked = false;  // receive_msg has looked at the header's msgSrc
    int64_t last_byte_ms = 0;   // steady clock of the last byte of an incomplete message
    int64_t first_byte_ms = 0;  // steady clock of the first byte of an incomplete message
    const void* owner = nullptr;  // the thread reading this socket now
    bool close_pending = false;   // closed while owned: the owner closes it
    bool consumed = false;        // the owner has taken the message out
    uint8_t* big = nullptr;       // a large message's own buffer (null: the slot's bytes)
    uint32_t big_cap = 0;
    // How a receive may wait on this socket alone (see one_call_ready): not
    // looked at yet, in blocking mode for it, or never (an accepted
    // connection, or one the table does not know). Read and written by the
    // owner, or under the lock while there is none.
    enum class Mode : uint8_t { Unknown, Blocking, Never };
    Mode mode = Mode::Unknown;
    int64_t rcvtimeo_ms = -1;     // the receive time-out the socket has now; -1: not known
};

// Guards every slot field; held only for short bookkeeping, never across a
// wait or a socket call that can block. The bytes of a slot (and its large
// buffer) are written by its owner alone, outside the lock, and read by
// others only while it has no owner.
std::mutex g_slots_mu;
Slot g_slots[kMaxSockets];
// Slots from this position up have never had a socket, so that walks over
// the slots stop after the positions in use (slots lock).
int g_slots_top = 0;
// The bytes of the slots, apart from their bookkeeping so that a walk over
// the slots stays within a few cache lines.
uint8_t g_slot_bytes[kMaxSockets][kSlotBytes];

uint8_t* bytes_of(const Slot& s) noexcept { return s.big ? s.big : g_slot_bytes[&s - g_slots]; }

bool header_whole(const Slot& s) noexcept { return s.fill >= kHeaderBytes; }
bool complete(const Slot& s) noexcept { return s.fill >= kHeaderBytes && s.fill >= s.need; }

// The bytes of the message whose (network order) header is at h: msgSize
// when the signature and the size are acceptable, else the header alone.
uint32_t message_need(const uint8_t* h) noexcept {
    const uint16_t sig = static_cast<uint16_t>(h[0] << 8 | h[1]);
    const uint32_t size = static_cast<uint32_t>(h[4]) << 24 | static_cast<uint32_t>(h[5]) << 16 |
                          static_cast<uint32_t>(h[6]) << 8 | h[7];
    const uint32_t items = static_cast<uint32_t>(h[288]) << 24 | static_cast<uint32_t>(h[289]) << 16 |
                           static_cast<uint32_t>(h[290]) << 8 | h[291];
    if (sig != DUNAX_MSG_SIGNATURE || size < kHeaderBytes || size > limits::max_message_size() ||
        size - kHeaderBytes < uint64_t{sizeof(DUNAX_TEMPLATE_ITEM)} * items)
        return kHeaderBytes;
    return size;
}

void free_big(Slot& s) noexcept {
    std::free(s.big);
    s.big = nullptr;
    s.big_cap = 0;
}

void empty_slot(Slot& s) noexcept {
    s.fill = 0;
    s.need = 0;
    s.read_time = 0;
    s.source_checked = false;
    s.last_byte_ms = 0;
    s.first_byte_ms = 0;
    s.consumed = false;
    free_big(s);
}

// The header of a new message is whole in s.
void header_became_whole(Slot& s) noexcept {
    s.read_time = clk::msec();
    ++s.seq;
    s.source_checked = false;
    s.need = message_need(bytes_of(s));
}

// Drops the first n bytes of a slot; what is left is the start of the next
// message. Called by the owner.
void drop_front(Slot& s, uint32_t n) noexcept {
    uint32_t left = s.fill > n ? s.fill - n : 0;
    uint8_t* b = bytes_of(s);
    if (s.big && left <= kSlotBytes) {
        // Back to the slot's own bytes.
        if (left) std::memcpy(g_slot_bytes[&s - g_slots], b + n, left);
        free_big(s);
    } else if (left) {
        std::memmove(b, b + n, left);
    }
    s.fill = left;
    s.need = 0;
    const int64_t now = left && left < kHeaderBytes ? steady_ms() : 0;
    s.last_byte_ms = now;
    s.first_byte_ms = now;
    if (left >= kHeaderBytes) {
        header_became_whole(s);
        if (!complete(s)) s.last_byte_ms = s.first_byte_ms = steady_ms();
    } else {
        s.read_time = 0;
    }
}

// Room for the next receive into a slot whose message is incomplete: up to
// *room bytes at the returned place. A large message gets its own buffer,
// grown (doubling, never past the message) when it is full. Null when that
// memory cannot be had. Called by the owner with fill and need as it has
// them (need 0 while the header is partial).
uint8_t* room_for(Slot& s, uint32_t fill, uint32_t need, uint32_t* room) noexcept {
    if (need <= kSlotBytes) {
        *room = kSlotBytes - fill;
        return bytes_of(s) + fill;
    }
    if (!s.big || fill == s.big_cap) {
        uint32_t cap = s.big ? s.big_cap : kFirstBigBytes;
        if (s.big) cap = cap > need / 2 ? need : cap * 2;
        if (cap < fill) cap = fill;
        if (cap > need) cap = need;
        auto* nb = static_cast<uint8_t*>(std::realloc(s.big, cap));
        if (!nb) return nullptr;
        if (!s.big) std::memcpy(nb, g_slot_bytes[&s - g_slots], fill);
        s.big = nb;
        s.big_cap = cap;
    }
    *room = s.big_cap - fill;
    return s.big + fill;
}

// A slot that watches another socket from now on (-1: none): nothing of
// what was learnt of the old one holds.
void set_socket(Slot& s, int32_t sock) noexcept {
    s.sock = sock;
    s.mode = Slot::Mode::Unknown;
    s.rcvtimeo_ms = -1;
}

// Ends this thread's ownership of slot i; closes its socket when a close was
// asked for meanwhile. Called with the lock held; the close happens after.
int32_t disown_locked(Slot& s) noexcept {
    s.owner = nullptr;
    if (!s.close_pending) return -1;
    int32_t fd = s.sock;
    s.close_pending = false;
    set_socket(s, -1);
    empty_slot(s);
    return fd;
}

// Gives up this thread's ownership of a slot, and closes its socket when a
// close was asked for meanwhile; true when it was closed.
bool disown(Slot& s) noexcept {
    int32_t to_close;
    {
        std::lock_guard lk(g_slots_mu);
        to_close = disown_locked(s);
    }
    if (to_close < 0) return false;
    close_quietly(to_close);
    return true;
}

// ---- one connection, one call ------------------------------------------------
//
// A receive that waits on one connection of its own (a client's, for the
// reply to its request), with nothing of it held, waits in the receive
// itself: the socket is in blocking mode and its receive time-out
// (SO_RCVTIMEO) bounds the wait, so that a message that comes costs one
// system call where a wait and a receive would cost two. Every other call
// on such a socket passes MSG_DONTWAIT and so is not changed by its mode.
// Accepted connections, and sockets the table does not know, keep the wait
// with poll(). The time-out is set only when the one the socket has would
// not do: one a little below the wait asked is kept (a time-out it reports
// early goes on with poll() for the rest), so that waits that differ by a
// few milliseconds, as the time left of one exchange after another does,
// cost no call of their own.

// The time-out set for a wait of want_ms: a sixteenth below it, so that the
// next wait may be a little shorter and still keep it.
int64_t rcvtimeo_for(int64_t want_ms) noexcept {
    const int64_t t = want_ms - want_ms / 16;
    return t > 0 ? t : 1;
}

// Makes the socket of the slot at pos, which this thread owns, ready for a
// receive that waits up to want_ms in one call: false when that cannot be
// (its mode then says why, so that later receives do not ask again).
bool one_call_ready(Slot& s, int pos, int64_t want_ms) noexcept {
    int err = 0;
    if (s.mode == Slot::Mode::Unknown) {
        if (!conn::is_outbound(pos, s.sock) || !net::set_nonblocking(s.sock, false, &err)) {
            s.mode = Slot::Mode::Never;
            return false;
        }
        s.mode = Slot::Mode::Blocking;
    }
    if (s.mode != Slot::Mode::Blocking) return false;
    const int64_t have = s.rcvtimeo_ms;
    if (have > 0 && have <= want_ms && have >= want_ms - want_ms / 8) return true;
    const int64_t t = rcvtimeo_for(want_ms);
    if (!net::set_recv_timeout(s.sock, t * 1000, &err)) {
        s.mode = Slot::Mode::Never;
        return false;
    }
    s.rcvtimeo_ms = t;
    return true;
}

// Takes the slot of sock for this thread when it holds bytes and nobody else
// reads it; -1 when there is none to take.
int take_slot_of(int32_t sock) noexcept {
    std::lock_guard lk(g_slots_mu);
    for (int i = 0; i < kMaxSockets; ++i) {
        Slot& s = g_slots[i];
        if (s.sock != sock) continue;
        if (s.owner && s.owner != me()) return -1;
        if (s.fill == 0) continue;
        s.owner = me();
        return i;
    }
    return -1;
}

// Copies up to n of the bytes a slot holds after its header (or, for a
// partial header, all it holds: bytes nobody has seen) and drops them.
// Called by the owner; returns the count copied.
uint32_t take_bytes(Slot& s, uint8_t* dst, uint32_t n) noexcept {
    const uint32_t from = s.fill >= kHeaderBytes ? kHeaderBytes : 0;
    const uint32_t have = s.fill - from;
    const uint32_t k = n < have ? n : have;
    if (k) std::memcpy(dst, bytes_of(s) + from, k);
    drop_front(s, from + k);
    return k;
}

}  // namespace

// ---- what the socket calls take from the slots ------------------------------

uint32_t take_kept(int32_t s, uint8_t* dst, uint32_t n, int* pos) noexcept {
    *pos = take_slot_of(s);
    return *pos >= 0 ? take_bytes(g_slots[*pos], dst, n) : 0;
}

void end_take(int pos) noexcept {
    if (pos < 0) return;
    int32_t to_close;
    {
        std::lock_guard lk(g_slots_mu);
        to_close = disown_locked(g_slots[pos]);
    }
    if (to_close >= 0) close_quietly(to_close);
}

uint32_t take_claimed(int pos, uint8_t* dst, uint32_t n) noexcept {
    Slot& sl = g_slots[pos];
    const uint32_t k = take_bytes(sl, dst, n);
    sl.consumed = true;
    return k;
}

bool forget_socket(int32_t s) noexcept {
    std::lock_guard lk(g_slots_mu);
    for (Slot& sl : g_slots) {
        if (sl.sock != s) continue;
        if (sl.owner && sl.owner != me()) {
            // Another thread reads it now: wake it, and let it close.
            sl.close_pending = true;
            net::shutdown_both(s);
            return false;
        }
        set_socket(sl, -1);
        sl.owner = nullptr;
        sl.close_pending = false;
        empty_slot(sl);
    }
    return true;
}

// ---- header collection -----------------------------------------------------------

int collect_headers(const int32_t* mask, int32_t timeout, Header* out, int32_t* failed_sock,
                    DUNAX_ERRBLK* blk, int positions, bool whole, const WriteWatch* writes,
                    bool no_wait, const KnownHeader* known) noexcept {
    *failed_sock = -1;
    if (writes) *writes->writable = false;
    int32_t t = effective_timeout(timeout);
    if (t > kMaxHeaderWaitTenths) t = kMaxHeaderWaitTenths;
    const int64_t t_ms = static_cast<int64_t>(t) * 100;
    const int64_t msg_ms = static_cast<int64_t>(limits::message_tenths()) * 100;
    const int64_t deadline = no_wait ? steady_ms() : steady_ms() + t_ms;
    // Ready: a whole message (or, without whole, a whole header).
    auto ready_in = [whole](const Slot& s) { return whole ? complete(s) : header_whole(s); };
    // The watched positions, in order; the listener (position 0) first when
    // it is watched.
    int pos[kMaxSockets];
    int npos = 0;
    if (positions < 0 || positions > kMaxSockets) positions = kMaxSockets;
    for (int i = 0; i < positions; ++i)
        if (mask[i] >= 0) pos[npos++] = i;
    int32_t wait_socks[2 * kMaxSockets];
    net::Readiness wait_kind[2 * kMaxSockets];
    int wait_pos[kMaxSockets];
    int32_t ready[2 * kMaxSockets];
    // One connection and nothing else to watch: the first wait may be the
    // receive itself (see one_call_ready); after it, and whenever bytes of a
    // message are held, poll() waits.
    bool may_wait_in_receive =
        !no_wait && npos == 1 && pos[0] != kListenerPos && (!writes || writes->n == 0);
    for (;;) {
        int occupied = 0, nwait = 0;
        bool contended = false;
        int64_t stale_at = -1;  // when the oldest partial header runs out of time
        int one = -1;           // the position whose receive waits (owned by this thread)
        {
            std::lock_guard lk(g_slots_mu);
            for (int k = 0; k < npos; ++k) {
                const int i = pos[k];
                Slot& s = g_slots[i];
                if (s.owner && s.owner != me()) {
                    contended = true;
                    continue;
                }
                if (s.sock != mask[i]) {
                    // A new socket at this position: what was kept is stale.
                    set_socket(s, mask[i]);
                    s.close_pending = false;
                    empty_slot(s);
                    if (i >= g_slots_top) g_slots_top = i + 1;
                }
                if (ready_in(s)) {
                    ++occupied;
                    continue;
                }
                if (s.fill > 0) {
                    int64_t at = s.last_byte_ms + t_ms;
                    if (s.first_byte_ms + msg_ms < at) at = s.first_byte_ms + msg_ms;
                    if (stale_at < 0 || at < stale_at) stale_at = at;
                }
                wait_socks[nwait] = mask[i];
                wait_kind[nwait] = net::Readiness::Read;
                wait_pos[nwait++] = i;
            }
            if (may_wait_in_receive && nwait == 1 && occupied == 0) {
                Slot& s = g_slots[wait_pos[0]];
                if (s.fill == 0 && !s.owner && s.mode != Slot::Mode::Never) {
                    s.owner = me();
                    one = wait_pos[0];
                }
            }
        }
        may_wait_in_receive = false;
        // Sockets with output waiting for room, after the ones read from.
        int nall = nwait;
        if (writes)
            for (int k = 0; k < writes->n; ++k) {
                wait_socks[nall] = writes->socks[k];
                wait_kind[nall++] = net::Readiness::Write;
            }
        // Step 1: wait, not at all while a whole header is pending. While a
        // whole message is pending (whole set: a receive of messages) the
        // sockets are not even looked at: what is held is handed out first,
        // and the sockets are looked at again once it is gone, as a
        // one-thread poll() server serves every connection one poll found
        // ready before it polls again.
        const bool look = !occupied || !whole;
        int64_t now = occupied ? 0 : steady_ms();
        int64_t wait_ms = occupied ? 0 : deadline - now;
        if (stale_at >= 0 && stale_at - now < wait_ms) wait_ms = stale_at - now;
        if (wait_ms < 0) wait_ms = 0;
        int64_t wait_us = wait_ms * 1000;
        if (contended && wait_us > kContendedRecheckUs) wait_us = kContendedRecheckUs;
        if (one >= 0 && (wait_ms <= 0 || !one_call_ready(g_slots[one], one, wait_ms))) {
            const int was = one;
            one = -1;
            if (disown(g_slots[was])) continue;  // closed meanwhile: look again
        }
        int err = 0;
        int rc;
        if (one >= 0) {
            rc = 1;  // the receive below waits
            ready[0] = wait_socks[0];
        } else {
            // The registry's look for the message this wait finds is made by
            // the wait itself where the registry's watch allows it.
            const pal::reg::WaitWatch reg = look && wait_us > 0 ? pal::reg::wait_watch() : pal::reg::WaitWatch{};
            net::Watched watched{reg.fds, reg.events, reg.n};
            rc = look ? net::wait_ready_each(wait_socks, wait_kind, nall, wait_us, ready, &err,
                                             reg.n > 0 ? &watched : nullptr)
                      : 0;
            if (reg.n > 0 && rc >= 0) pal::reg::quiet_during(reg, !watched.ready);
        }
        if (rc < 0) {
            int32_t tr = net::translate(err);
            bool gone = tr == net::serr::kBrokenPipe || tr == net::serr::kConnectionReset ||
                        tr == net::serr::kShutDown;
            push_errno(blk, err, gone ? err::SOCK_HEADERS_PEER_GONE : err::SOCK_HEADERS_WAIT_FAILED);
            event(kEvCheckFailed, -1, nullptr, nullptr, nullptr,
                  events::format("Call to select failed,  errno = %d, lerrno = %d", tr, err), blk);
            return -1;
        }
        if (rc == 0 && !occupied && steady_ms() >= deadline && events::socket_wanted())
            event(kEvCheckTimeout, -1, nullptr, nullptr, nullptr,
                  events::format("Call to select timed out, timeout = %f sec", t / 10.0), nullptr);
        bool listener_ready = false;
        bool writable = false;
        bool one_ran_out = false;  // the waiting receive's time-out passed
        for (int k = nwait; k < nall && rc > 0; ++k)
            if (ready[k] >= 0) writable = true;

        // Step 2: take in the bytes that arrived, without waiting.
        for (int k = 0; k < nwait && rc > 0; ++k) {
            if (ready[k] < 0) continue;
            const int i = wait_pos[k];
            if (i == kListenerPos) {
                listener_ready = true;
                continue;
            }
            Slot& s = g_slots[i];
            uint32_t fill, need;
            {
                std::lock_guard lk(g_slots_mu);
                if (one < 0) {
                    if (s.owner || s.sock != ready[k] || ready_in(s)) continue;
                    s.owner = me();
                }
                fill = s.fill;
                need = header_whole(s) ? s.need : 0;
            }
            const uint32_t had = fill;
            bool closed = false, broken = false, no_memory = false, became_whole = false;
            bool wait_here = one >= 0;  // the first receive waits for the time-out
            int rerr = 0;
            uint32_t budget = kReadBudgetBytes;
            while (budget > 0) {
                if (fill >= kHeaderBytes && (!whole || fill >= need)) break;
                uint32_t room = 0;
                uint8_t* at = room_for(s, fill, need, &room);
                if (!at) {
                    no_memory = true;
                    break;
                }
                // Past the header of a large message nothing beyond its end.
                if (need > kSlotBytes && room > need - fill) room = need - fill;
                if (room > budget) room = budget;
                if (room == 0) break;
                int64_t r;
                if (wait_here) {
                    wait_here = false;
                    const int64_t before = steady_ms();
                    r = net::recv_waiting(ready[k], at, room, &rerr);
                    // A signal, or the time-out (or a socket switched to
                    // non-blocking mode behind this layer's back, which is
                    // found again next time): poll() waits for what is left.
                    if (r < 0 && rerr == EINTR) break;
                    if (r < 0 && net::would_block(net::translate(rerr))) {
                        if ((steady_ms() - before) * 2 < s.rcvtimeo_ms) s.mode = Slot::Mode::Unknown;
                        one_ran_out = true;
                        break;
                    }
                } else {
                    r = net::recv_some(ready[k], at, room, false, true, &rerr);
                }
                if (r > 0) {
                    const bool was_partial = fill < kHeaderBytes;
                    fill += static_cast<uint32_t>(r);
                    budget -= static_cast<uint32_t>(r) < budget ? static_cast<uint32_t>(r) : budget;
                    if (was_partial && fill >= kHeaderBytes) {
                        need = message_need(bytes_of(s));
                        became_whole = true;
                    }
                    continue;
                }
                if (r == 0)
                    closed = true;
                else if (!net::would_block(net::translate(rerr)))
                    broken = true;
                break;
            }
            broken = broken || no_memory;
            int32_t to_close = -1;
            {
                std::lock_guard lk(g_slots_mu);
                if (closed || broken) {
                    empty_slot(s);
                } else {
                    s.fill = fill;
                    if (became_whole) header_became_whole(s);
                    if (fill > had && !complete(s)) {
                        s.last_byte_ms = steady_ms();
                        if (had == 0 || (became_whole && s.first_byte_ms == 0)) s.first_byte_ms = s.last_byte_ms;
                    }
                }
                to_close = disown_locked(s);
            }
            if (to_close >= 0) {
                close_quietly(to_close);
                // Another thread closed the connection while this one waited
                // in its receive (the shutdown ended the wait): that ends the
                // receive as a peer's closing would, but the socket number,
                // free again, is nobody's to close.
                if (one < 0) continue;
                closed = true;
                broken = false;
            }
            if (closed || broken) {
                if (closed)
                    push(blk, err::SOCK_READ_FAILED);
                else if (no_memory)
                    push_errno(blk, ENOMEM, err::SOCK_READ_FAILED);
                else
                    push_errno(blk, rerr, err::SOCK_READ_FAILED);
                // A failure within a body is the body's, as a body read's.
                if (fill < kHeaderBytes) push(blk, err::SOCK_HEADERS_READ_FAILED);
                *failed_sock = to_close >= 0 ? -1 : ready[k];
                event(kEvReadFailed, ready[k], nullptr, nullptr, nullptr,
                      events::format("Socket recv failure, requested read size = %d number of "
                                     "unread bytes = %d",
                                     static_cast<int>(kHeaderBytes - fill),
                                     static_cast<int>(kHeaderBytes - fill)),
                      blk);
                return -1;
            }
        }

        if (one_ran_out && steady_ms() >= deadline && events::socket_wanted())
            event(kEvCheckTimeout, -1, nullptr, nullptr, nullptr,
                  events::format("Call to select timed out, timeout = %f sec", t / 10.0), nullptr);

        // Step 3: every whole header at a watched position, in position order.
        int count = 0;
        int32_t stale_sock = -1;
        bool stale_body = false;
        now = -1;
        {
            std::lock_guard lk(g_slots_mu);
            for (int k = 0; k < npos; ++k) {
                const int i = pos[k];
                Slot& s = g_slots[i];
                if (s.owner || s.sock != mask[i] || i == kListenerPos) continue;
                const bool is_ready = ready_in(s);
                if (s.fill > 0 && !is_ready && now < 0) now = steady_ms();
                if (is_ready) {
                    Header& h = out[count++];
                    h.pos = i;
                    h.sock = s.sock;
                    h.read_time = s.read_time;
                    h.seq = s.seq;
                    h.source_checked = s.source_checked;
                    h.known = known && known[i].sock == s.sock && known[i].seq == s.seq;
                    if (!h.known) std::memcpy(&h.wire, bytes_of(s), kHeaderBytes);
                } else if (s.fill > 0 && stale_sock < 0 &&
                           (now - s.last_byte_ms >= t_ms || now - s.first_byte_ms >= msg_ms)) {
                    stale_sock = s.sock;
                    stale_body = header_whole(s);
                    empty_slot(s);
                }
            }
        }
        if (count > 0) return count;
        if (stale_sock >= 0) {
            // A peer sent part of a message and then nothing for the whole
            // time-out, or has not finished it within the message time-out.
            push(blk, err::SOCK_READ_TIMEOUT);
            if (!stale_body) push(blk, err::SOCK_HEADERS_READ_FAILED);
            *failed_sock = stale_sock;
            event(kEvReadFailed, stale_sock, nullptr, nullptr, nullptr,
                  "Time out on read expired", blk);
            return -1;
        }
        if (writable) *writes->writable = true;
        if (listener_ready || writable || steady_ms() >= deadline) return 0;
    }
}

void read_headers(const int32_t* mask, int32_t timeout, int32_t* count, int32_t* socks,
                  DUNAX_MSG_HEADER* headers, uint32_t* read_times, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    if (count) *count = 0;
    std::string text;
    if (!mask) {
        push(blk, err::SOCK_HEADERS_NO_MASK);
        text = "Null socket mask supplied";
    } else if (!socks) {
        push(blk, err::SOCK_HEADERS_NO_SOCKETS);
        text = "Null socket numbers supplied";
    } else if (!headers) {
        push(blk, err::SOCK_HEADERS_NO_HEADERS);
        text = "Null message headers supplied";
    }
    if (failed(blk)) {
        event(kEvCheckFailed, -1, nullptr, nullptr, nullptr, text, blk);
        return;
    }
    static thread_local Header out[kMaxSockets];
    int32_t failed_sock = -1;
    int n = collect_headers(mask, timeout, out, &failed_sock, blk, kMaxSockets, false);
    if (n < 0) {
        if (failed_sock >= 0) socks[0] = failed_sock;
        return;
    }
    for (int i = 0; i < n; ++i) {
        socks[i] = out[i].sock;
        headers[i] = out[i].wire;
        if (read_times) read_times[i] = out[i].read_time;
    }
    if (count) *count = n;
}

bool holds_header(int pos, int32_t s) noexcept {
    if (pos < 0 || pos >= kMaxSockets || s < 0) return false;
    std::lock_guard lk(g_slots_mu);
    const Slot& sl = g_slots[pos];
    // A slot another thread reads from is that thread's to deliver.
    return !sl.owner && sl.sock == s && complete(sl);
}

int held_headers(const int32_t* socks, int n, bool* held) noexcept {
    int count = 0;
    std::lock_guard lk(g_slots_mu);
    for (int i = 0; i < n; ++i) {
        const Slot& sl = g_slots[i];
        held[i] = i != kListenerPos && i < g_slots_top && socks[i] >= 0 && !sl.owner &&
                  sl.sock == socks[i] && complete(sl);
        if (held[i]) ++count;
    }
    return count;
}

bool input_held() noexcept {
    std::lock_guard lk(g_slots_mu);
    for (int i = kListenerPos + 1; i < g_slots_top; ++i) {
        const Slot& sl = g_slots[i];
        if (!sl.owner && sl.sock >= 0 && sl.fill > 0) return true;
    }
    return false;
}

bool header_waiting() noexcept {
    std::lock_guard lk(g_slots_mu);
    for (int i = kListenerPos + 1; i < g_slots_top; ++i) {
        const Slot& sl = g_slots[i];
        if (!sl.owner && sl.sock >= 0 && complete(sl)) return true;
    }
    return false;
}

void mark_source_checked(int pos, int32_t s, uint32_t seq) noexcept {
    if (pos < 0 || pos >= kMaxSockets) return;
    std::lock_guard lk(g_slots_mu);
    Slot& sl = g_slots[pos];
    if (sl.owner && sl.owner != me()) return;  // its bytes are the reader's now
    if (sl.sock == s && sl.seq == seq && sl.fill >= kHeaderBytes) sl.source_checked = true;
}

bool claim(int pos, int32_t s) noexcept {
    if (pos < 0 || pos >= kMaxSockets) return false;
    std::lock_guard lk(g_slots_mu);
    Slot& sl = g_slots[pos];
    if (sl.owner || sl.sock != s || !complete(sl)) return false;
    sl.owner = me();
    return true;
}

uint8_t* take_message_buffer(int pos, int32_t s, uint32_t size, size_t* cap) noexcept {
    if (pos < 0 || pos >= kMaxSockets) return nullptr;
    Slot& sl = g_slots[pos];
    {
        std::lock_guard lk(g_slots_mu);
        if (sl.owner != me() || sl.sock != s) return nullptr;
    }
    // The owner's own fields from here on. A large message holds no byte
    // past its end, so the buffer holds it alone.
    if (!sl.big || sl.fill != size || !complete(sl) || sl.big_cap < size) return nullptr;
    uint8_t* b = sl.big;
    *cap = sl.big_cap;
    sl.big = nullptr;
    sl.big_cap = 0;
    drop_front(sl, size);
    sl.consumed = true;
    return b;
}

void plain_receives(int32_t s) noexcept {
    if (s < 0) return;
    std::lock_guard lk(g_slots_mu);
    for (Slot& sl : g_slots) {
        if (sl.sock != s || sl.owner) continue;
        int err = 0;
        if (sl.rcvtimeo_ms != -1 || sl.mode == Slot::Mode::Blocking) net::set_recv_timeout(s, 0, &err);
        sl.rcvtimeo_ms = -1;
        sl.mode = Slot::Mode::Unknown;
    }
}

void release(int pos) noexcept {
    if (pos < 0 || pos >= kMaxSockets) return;
    int32_t to_close = -1;
    {
        std::lock_guard lk(g_slots_mu);
        Slot& sl = g_slots[pos];
        if (sl.owner && sl.owner != me()) return;
        // A message whose body was not taken out leaves the stream in the
        // middle of it: nothing kept is of use.
        if (!sl.consumed) empty_slot(sl);
        sl.consumed = false;
        to_close = disown_locked(sl);
    }
    if (to_close >= 0) close_quietly(to_close);
}

}  // namespace dunax::transport::sock
