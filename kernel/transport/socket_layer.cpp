#include "kernel/transport/socket_layer.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/transport/transport_block.h"
#include "kernel/platform/socket.h"
#include "kernel/transport/connections.h"
#include "kernel/transport/events.h"
#include "kernel/transport/log_link.h"
#include "kernel/transport/security.h"

namespace dunax::transport::sock {

namespace net = dunax::pal::net;

namespace {

// Socket event numbers.
constexpr int32_t kEvCreated = 1005, kEvCreateFailed = 1006, kEvListenFailed = 1007,
                  kEvConnectFailed = 1008, kEvAcceptFailed = 1009, kEvNoneWaiting = 1010,
                  kEvReadFailed = 1011, kEvWriteFailed = 1012, kEvCheckFailed = 1013,
                  kEvCheckTimeout = 1014, kEvReadDone = 1016, kEvWriteDone = 1017;

// While another thread holds a position that a collection also watches, the
// collection looks again at this interval, so that it notices when that
// position is given back.
constexpr int64_t kContendedRecheckUs = 50000;

std::atomic<bool> g_started{false};
std::mutex g_start_mu;

int64_t steady_ms() noexcept { return net::coarse_ms(); }

// Identity of the calling thread for slot claims.
const void* me() noexcept {
    static thread_local char tag;
    return &tag;
}

void event(int32_t number, int32_t s, const DUNAX_SOCKADDR_IN* addr, const char* node,
           const char* service, const std::string& text, const DUNAX_ERRBLK* blk) noexcept {
    events::socket(number, s, addr, node, service, text.empty() ? nullptr : text.c_str(), blk);
}

bool name_too_long(const char* s) noexcept { return std::strlen(s) > kMaxNameChars; }

void close_quietly(int32_t s) noexcept {
    int err = 0;
    net::shutdown_both(s);
    net::close_socket(s, &err);
}

// ---- header slots ----------------------------------------------------------

// A slot holds the header of the next message on its socket and, read in
// the same receive, what follows it: mostly the whole body of a small
// message, or the start of the next message. Bytes beyond the message are
// kept for the next collection.
constexpr uint32_t kHeaderBytes = DUNAX_HEADER_SIZE;
constexpr uint32_t kSlotBytes = 4096;

struct Slot {
    int32_t sock = -1;
    uint32_t fill = 0;          // bytes held; the header is whole from kHeaderBytes on
    uint32_t read_time = 0;     // millisecond clock when the header became whole
    uint32_t seq = 0;           // counts the headers that became whole here
    bool source_checked = false;  // receive_msg has looked at the header's msgSrc
    int64_t last_byte_ms = 0;   // steady clock of the last byte of a partial header
    const void* owner = nullptr;  // the thread reading this socket now
    bool close_pending = false;   // closed while owned: the owner closes it
    bool consumed = false;        // the owner has taken the message out
};

// Guards every slot field; held only for short bookkeeping, never across a
// wait or a socket call that can block. The bytes of a slot are written by
// its owner alone, outside the lock, and read by others only while it has
// no owner.
std::mutex g_slots_mu;
Slot g_slots[kMaxSockets];
// Slots from this position up have never had a socket, so that walks over
// the slots stop after the positions in use (slots lock).
int g_slots_top = 0;
// The bytes of the slots, apart from their bookkeeping so that a walk over
// the slots stays within a few cache lines.
uint8_t g_slot_bytes[kMaxSockets][kSlotBytes];

uint8_t* bytes_of(const Slot& s) noexcept { return g_slot_bytes[&s - g_slots]; }

void empty_slot(Slot& s) noexcept {
    s.fill = 0;
    s.read_time = 0;
    s.source_checked = false;
    s.last_byte_ms = 0;
    s.consumed = false;
}

// The header of a new message is whole in s.
void header_became_whole(Slot& s) noexcept {
    s.read_time = clk::msec();
    ++s.seq;
    s.source_checked = false;
}

// Drops the first n bytes of a slot; what is left is the start of the next
// message. Called by the owner.
void drop_front(Slot& s, uint32_t n) noexcept {
    uint32_t left = s.fill > n ? s.fill - n : 0;
    if (left) std::memmove(bytes_of(s), bytes_of(s) + n, left);
    s.fill = left;
    s.last_byte_ms = left && left < kHeaderBytes ? steady_ms() : 0;
    if (left >= kHeaderBytes)
        header_became_whole(s);
    else
        s.read_time = 0;
}

// Ends this thread's ownership of slot i; closes its socket when a close was
// asked for meanwhile. Called with the lock held; the close happens after.
int32_t disown_locked(Slot& s) noexcept {
    s.owner = nullptr;
    if (!s.close_pending) return -1;
    int32_t fd = s.sock;
    s.close_pending = false;
    s.sock = -1;
    empty_slot(s);
    return fd;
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

// ---- reads and writes --------------------------------------------------------

// Seconds of a tenths-of-a-second clock reading, for the time-out texts.
double secs(uint32_t tenths) noexcept { return tenths / 10.0; }

// Blocking read of n bytes with an inactivity time-out of t tenths.
void read_exact(int32_t s, int32_t n, uint8_t* buf, int32_t t, DUNAX_ERRBLK* blk) noexcept {
    // The clocks are read only when the read has to wait.
    uint32_t start_tenths = 0;
    bool waited = false;
    const int64_t limit_ms = static_cast<int64_t>(t) * 100;
    int64_t last_ms = -1;  // when the last chunk came; -1: just now
    int32_t done = 0, asked = 0;
    std::string text;
    while (done < n) {
        asked = n - done < kMaxChunk ? n - done : kMaxChunk;
        int err = 0;
        int64_t r = net::recv_some(s, buf + done, static_cast<size_t>(asked), false, true, &err);
        if (r > 0) {
            done += static_cast<int32_t>(r);
            last_ms = -1;  // each chunk restarts the inactivity clock
            continue;
        }
        if (r == 0 || !net::would_block(net::translate(err))) {
            if (r == 0)
                push(blk, err::SOCK_READ_FAILED);  // the peer closed its side
            else
                push_errno(blk, err, err::SOCK_READ_FAILED);
            break;
        }
        if (!waited) {
            start_tenths = clk::tenths();
            waited = true;
        }
        if (last_ms < 0) last_ms = steady_ms();
        int64_t left_ms = limit_ms - (steady_ms() - last_ms);
        int32_t ready = -1;
        int rc = left_ms > 0 ? net::wait_ready(net::Readiness::Read, &s, 1, left_ms * 1000, &ready, &err)
                             : 0;
        if (rc < 0) {
            push_errno(blk, err, err::SOCK_READ_FAILED);
            break;
        }
        if (rc == 0 && steady_ms() - last_ms >= limit_ms) {
            push(blk, err::SOCK_READ_TIMEOUT);
            if (events::socket_wanted())
                text = events::format(
                    "Time out on read expired, Start time = %f sec, End Time = %f sec, Timeout = %f "
                    "sec\nRequested read size = %d number of unread bytes = %d",
                    secs(start_tenths), secs(clk::tenths()), secs(static_cast<uint32_t>(t)), asked,
                    n - done);
            break;
        }
    }
    if (failed(blk)) {
        if (events::socket_wanted()) {
            if (text.empty())
                text = events::format(
                    "Socket recv failure, requested read size = %d number of unread bytes = %d",
                    asked, n - done);
            event(kEvReadFailed, s, nullptr, nullptr, nullptr, text, blk);
        }
    } else if (events::socket_wanted()) {
        event(kEvReadDone, s, nullptr, nullptr, nullptr,
              events::format("Number of bytes read = %d", n), nullptr);
    }
}

// Peek without waiting: true unless the peer has closed or the socket failed.
bool peek_alive(int32_t s, void* buf, int32_t n, DUNAX_ERRBLK* blk) noexcept {
    int err = 0;
    int64_t r = net::recv_some(s, buf, static_cast<size_t>(n), true, true, &err);
    if (r > 0) return true;
    if (r < 0 && net::would_block(net::translate(err))) return true;
    if (r == 0)
        push(blk, err::SOCK_READ_FAILED);
    else
        push_errno(blk, err, err::SOCK_READ_FAILED);
    return false;
}

void fill_addr(DUNAX_SOCKADDR_IN* out, uint32_t addr_net, uint16_t port_host) noexcept {
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    out->sin_family = 2;
    out->sin_addr = addr_net;
    // Network order, as the socket library keeps it.
    out->sin_port = static_cast<uint16_t>((port_host >> 8) | (port_host << 8));
}

}  // namespace

// ---- start and stop ------------------------------------------------------------

int32_t init_library() noexcept {
    if (g_started.load()) return 0;
    std::lock_guard lk(g_start_mu);
    if (g_started.load()) return 0;
    security::load_socket_security_list();
    g_started.store(true);
    return 0;
}

bool ensure_started(DUNAX_ERRBLK* blk) noexcept {
    if (init_library() == 0) return true;
    push(blk, err::SOCK_LIBRARY_START_FAILED);
    return false;
}

void cleanup() noexcept {
    ctx::transport()->free_all();
    std::lock_guard lk(g_start_mu);
    g_started.store(false);
}

// ---- creating, listening, connecting, accepting ------------------------------

int32_t create(const char* node, const char* service, int32_t* sock, DUNAX_SOCKADDR_IN* addr,
               DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    if (sock) *sock = -1;
    int err = 0;
    std::string text;
    int32_t s = net::stream_socket(&err);
    uint32_t addr_net = 0;
    uint16_t port = 0;
    if (s < 0) {
        push_errno(blk, err, err::SOCK_CREATE_FAILED);
        text = "Failed call to system routine socket";
    } else {
        struct Opt {
            net::Option opt;
            int value;
            Code code;
            const char* name;
        };
        const Opt opts[] = {
            {net::Option::KeepAlive, 1, err::SOCK_KEEPALIVE_FAILED, "SO_KEEPALIVE"},
            {net::Option::ReuseAddr, 1, err::SOCK_REUSEADDR_FAILED, "SO_REUSEADDR"},
            {net::Option::RcvBuf, kSocketBufferSize, err::SOCK_RCVBUF_FAILED, "SO_RCVBUF"},
            {net::Option::SndBuf, kSocketBufferSize, err::SOCK_SNDBUF_FAILED, "SO_SNDBUF"},
        };
        for (const Opt& o : opts) {
            if (!net::set_option(s, o.opt, o.value, &err)) {
                push_errno(blk, err, o.code);
                text = std::string("Failed call to system routine setsockopt for option ") + o.name;
                break;
            }
        }
    }
    if (!failed(blk)) {
        if (node) {
            if (!net::resolve_ipv4(node, &addr_net, &err)) {
                push_errno(blk, err, err::SOCK_HOST_LOOKUP_FAILED);
                text = events::format("Failed call to system routine gethostbyname for node %s", node);
            }
        } else {
            addr_net = net::listen_address();
        }
    }
    if (!failed(blk)) port = resolve_port(node, service, blk, &text);
    if (failed(blk)) {
        if (s >= 0) close_quietly(s);
        event(kEvCreateFailed, -1, nullptr, node, service, text, blk);
        return -1;
    }
    fill_addr(addr, addr_net, port);
    if (sock) *sock = s;
    if (events::socket_wanted()) {
        DUNAX_SOCKADDR_IN a;
        fill_addr(&a, addr_net, port);
        event(kEvCreated, s, &a, node, service, {}, nullptr);
    }
    return 0;
}

int32_t listen(const char* service, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    std::string text;
    int32_t s = -1;
    DUNAX_SOCKADDR_IN a{};
    if (!service || !*service) {
        push(blk, err::SOCK_LISTEN_BAD_SERVICE);
        text = "Empty service name supplied";
    } else if (name_too_long(service)) {
        push(blk, err::SOCK_LISTEN_BAD_SERVICE);
        text = events::format("Service %40.40s name \nexceeds max length of %d", service,
                              static_cast<int>(DUNAX_NAME_LEN));
    } else if (create(nullptr, service, &s, &a, blk) != 0) {
        push(blk, err::SOCK_LISTEN_CREATE_FAILED);
    } else {
        int err = 0;
        uint16_t port = static_cast<uint16_t>((a.sin_port >> 8) | (a.sin_port << 8));
        if (!net::bind_ipv4(s, a.sin_addr, port, &err)) {
            push_errno(blk, err, err::SOCK_BIND_FAILED);
            text = events::format("Failed to bind service %s to port %d", service, port);
        } else if (!net::listen_on(s, kListenBacklog, &err)) {
            push_errno(blk, err, err::SOCK_LISTEN_FAILED);
            text = events::format("Failed listen for connections to service %s on port %d", service,
                                  port);
        }
        if (failed(blk)) {
            close_quietly(s);
            s = -1;
        }
    }
    if (failed(blk)) {
        event(kEvListenFailed, -1, nullptr, nullptr, service, text, blk);
        return -1;
    }
    return s;
}

int32_t connect(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    std::string text;
    int32_t s = -1;
    DUNAX_SOCKADDR_IN a{};
    if (!service || !*service) {
        push(blk, err::SOCK_CONNECT_BAD_SERVICE);
        text = "Empty service name supplied";
    } else if (name_too_long(service)) {
        push(blk, err::SOCK_CONNECT_BAD_SERVICE);
        text = events::format("Service name %40.40s... \nexceeds max length of %d", service,
                              static_cast<int>(DUNAX_NAME_LEN));
    } else if (!node || !*node) {
        push(blk, err::SOCK_CONNECT_BAD_NODE);
        text = "Empty node name supplied";
    } else if (name_too_long(node)) {
        push(blk, err::SOCK_CONNECT_BAD_NODE);
        text = events::format("Node name %40.40s... \nexceeds max length of %d", node,
                              static_cast<int>(DUNAX_NAME_LEN));
    } else if (create(node, service, &s, &a, blk) != 0) {
        push(blk, err::SOCK_CONNECT_CREATE_FAILED);
    } else {
        int err = 0;
        uint16_t port = static_cast<uint16_t>((a.sin_port >> 8) | (a.sin_port << 8));
        if (!net::connect_ipv4(s, a.sin_addr, port, &err)) {
            push_errno(blk, err, err::SOCK_CONNECT_FAILED);
            text = events::format("Failed to connect to service %s on node %s, error %d", service,
                                  node, net::translate(err));
        } else if (!net::set_nonblocking(s, true, &err)) {
            push_errno(blk, err, err::SOCK_CONNECT_NONBLOCK_FAILED);
            text = "Failed setting up non blocking IO";
        }
        if (failed(blk)) {
            close_quietly(s);
            s = -1;
        }
    }
    if (failed(blk)) {
        event(kEvConnectFailed, -1, nullptr, node, service, text, blk);
        return -1;
    }
    return s;
}

int32_t accept(int32_t listener, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    std::string text;
    if (listener < 0) {
        push(blk, err::SOCK_ACCEPT_BAD_LISTENER);
        std::fputs("error acepting\n", stdout);
        event(kEvAcceptFailed, listener, nullptr, nullptr, nullptr,
              events::format("Negative socket %d supplied", listener), blk);
        return -1;
    }
    int err = 0;
    int32_t ready = -1;
    int rc = net::wait_ready(net::Readiness::Read, &listener, 1, 0, &ready, &err);
    if (rc < 0) {
        push(blk, err::SOCK_ACCEPT_WAIT_FAILED);
        event(kEvAcceptFailed, listener, nullptr, nullptr, nullptr,
              "Failed called to DUNAX_SOCK_SELECT", blk);
        return -1;
    }
    if (rc == 0) {
        // Nothing waiting: callers take this as "no connection", not a fault.
        push(blk, err::SOCK_ACCEPT_NONE_WAITING);
        event(kEvNoneWaiting, listener, nullptr, nullptr, nullptr, {}, nullptr);
        return -1;
    }
    uint32_t peer = 0;
    uint16_t peer_port = 0;
    int32_t s = net::accept_one(listener, &peer, &peer_port, &err);
    if (s < 0) {
        if (net::would_block(net::translate(err))) {
            // The waiting peer gave up between the wait and the accept.
            push(blk, err::SOCK_ACCEPT_NONE_WAITING);
            event(kEvNoneWaiting, listener, nullptr, nullptr, nullptr, {}, nullptr);
            return -1;
        }
        push_errno(blk, err, err::SOCK_ACCEPT_FAILED);
        std::fputs("ERROR acepting\n", stdout);
        text = "Failed called to system routine accept";
    } else if (identity::server_kind() != 0 && !security::socket_security_allows(peer)) {
        close_quietly(s);
        s = -1;
        push_errno(blk, EACCES, err::SOCK_ACCEPT_FAILED);
        const auto* b = reinterpret_cast<const uint8_t*>(&peer);
        text = events::format(
            "WARNING: Incoming connection from %d.%d.%d.%d rejected by DUNAX Security", b[0], b[1],
            b[2], b[3]);
        write_message_log("KERNEL", text);
    } else if (!net::set_nonblocking(s, true, &err)) {
        close_quietly(s);
        s = -1;
        push_errno(blk, err, err::SOCK_ACCEPT_NONBLOCK_FAILED);
        std::fputs("ERROR acepting\n", stdout);
        text = "Failed called to DUNAX_SOCK_IOCTL";
    }
    if (failed(blk)) {
        DUNAX_SOCKADDR_IN a;
        fill_addr(&a, peer, peer_port);
        event(kEvAcceptFailed, listener, &a, nullptr, nullptr, text, blk);
        return -1;
    }
    return s;
}

int32_t set_nonblocking(int32_t s, bool on, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    int err = 0;
    if (s < 0) err = EBADF;
    if (s < 0 || !net::set_nonblocking(s, on, &err)) {
        push_raw(blk, 1, err);
        return -1;
    }
    return 0;
}

int32_t select(int32_t kind, int32_t count, const int32_t* socks, int64_t wait_us, int32_t* ready,
               DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    int err = 0;
    if (count < 0 || count > kMaxSockets || (count > 0 && !socks) || (kind != 0 && kind != 1)) {
        push_raw(blk, 1, EINVAL);
        return -1;
    }
    int rc = net::wait_ready(kind == 0 ? net::Readiness::Read : net::Readiness::Write, socks, count,
                             wait_us, ready, &err);
    if (rc < 0) push_raw(blk, 1, err);
    return rc;
}

// ---- reading, writing, closing --------------------------------------------------

void read(int32_t s, int32_t n, void* buf, int32_t timeout, bool blocking,
          DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    std::string text;
    if (s < 0) {
        push(blk, err::SOCK_READ_BAD_SOCKET);
        text = "Negative socket number supplied";
    } else if (!buf) {
        push(blk, err::SOCK_READ_NO_BUFFER);
        text = "Null message buffer supplied supplied";
    }
    if (failed(blk)) {
        event(kEvReadFailed, s, nullptr, nullptr, nullptr, text, blk);
        return;
    }
    if (n <= 0) return;
    if (!blocking) {
        if (!peek_alive(s, buf, n, blk) && events::socket_wanted())
            event(kEvReadFailed, s, nullptr, nullptr, nullptr,
                  events::format(
                      "Socket recv failure, requested read size = %d number of unread bytes = %d",
                      n, n),
                  blk);
        return;
    }
    // Bytes collected with a header come first.
    auto* dst = static_cast<uint8_t*>(buf);
    const int pos = take_slot_of(s);
    uint32_t k = pos >= 0 ? take_bytes(g_slots[pos], dst, static_cast<uint32_t>(n)) : 0;
    if (static_cast<uint32_t>(n) > k)
        read_exact(s, n - static_cast<int32_t>(k), dst + k, effective_timeout(timeout), blk);
    if (pos >= 0) {
        int32_t to_close;
        {
            std::lock_guard lk(g_slots_mu);
            to_close = disown_locked(g_slots[pos]);
        }
        if (to_close >= 0) close_quietly(to_close);
    }
}

void read_body(int pos, int32_t s, int32_t n, void* buf, int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    Slot& sl = g_slots[pos];
    auto* dst = static_cast<uint8_t*>(buf);
    const uint32_t want = n > 0 ? static_cast<uint32_t>(n) : 0;
    const uint32_t k = take_bytes(sl, dst, want);
    sl.consumed = true;
    if (want > k) read_exact(s, static_cast<int32_t>(want - k), dst + k, effective_timeout(timeout), blk);
}

void write(int32_t s, int32_t n, const void* buf, int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    std::string text;
    if (s < 0) {
        push(blk, err::SOCK_WRITE_BAD_SOCKET);
        text = "Negative socket number supplied";
    } else if (!buf) {
        push(blk, err::SOCK_WRITE_NO_BUFFER);
        text = "Null message buffer supplied supplied";
    }
    if (failed(blk)) {
        event(kEvWriteFailed, s, nullptr, nullptr, nullptr, text, blk);
        return;
    }
    const bool negative = timeout < 0;
    const int32_t t = effective_timeout(timeout);
    const int64_t limit_ms = static_cast<int64_t>(t) * 100;
    // The clocks are read only when the write has to wait.
    uint32_t start_tenths = 0;
    bool waited = false;
    const auto* p = static_cast<const uint8_t*>(buf);
    int64_t last_ms = -1;  // when the last chunk went; -1: just now
    int32_t done = 0, asked = 0, empty_sends = 0;
    uint8_t peek_byte;
    while (done < n) {
        asked = n - done < kMaxChunk ? n - done : kMaxChunk;
        int err = 0;
        int64_t r = net::send_some(s, p + done, static_cast<size_t>(asked), &err);
        if (r > 0) {
            done += static_cast<int32_t>(r);
            last_ms = -1;
            empty_sends = 0;
            // A peer that has closed or reset shows up on a peek right after.
            if (!peek_alive(s, &peek_byte, 1, blk)) {
                push(blk, err::SOCK_WRITE_FAILED);
                break;
            }
            continue;
        }
        if (r == 0) {
            if (negative && ++empty_sends >= kMaxEmptySends) {
                push_errno(blk, err, err::SOCK_WRITE_STALLED);
                break;
            }
        } else if (!net::would_block(net::translate(err))) {
            push_errno(blk, err, err::SOCK_WRITE_FAILED);
            break;
        }
        if (!waited) {
            start_tenths = clk::tenths();
            waited = true;
        }
        if (last_ms < 0) last_ms = steady_ms();
        int64_t left_ms = limit_ms - (steady_ms() - last_ms);
        int32_t ready = -1;
        int rc = left_ms > 0
                     ? net::wait_ready(net::Readiness::Write, &s, 1, left_ms * 1000, &ready, &err)
                     : 0;
        if (rc < 0) {
            push_errno(blk, err, err::SOCK_WRITE_FAILED);
            break;
        }
        if (rc == 0 && steady_ms() - last_ms >= limit_ms) {
            push(blk, err::SOCK_WRITE_TIMEOUT);
            if (events::socket_wanted())
                text = events::format(
                    "Time out on write expired, Start time = %f sec, End Time = %f sec, Timeout = "
                    "%f sec\nRequested write size = %d number of unwritten bytes = %d",
                    secs(start_tenths), secs(clk::tenths()), secs(static_cast<uint32_t>(t)), asked,
                    n - done);
            break;
        }
    }
    if (failed(blk)) {
        if (events::socket_wanted()) {
            if (text.empty())
                text = events::format(
                    "Socket send failure, requested write size = %d number of unwritten bytes = %d",
                    asked, n - done);
            event(kEvWriteFailed, s, nullptr, nullptr, nullptr, text, blk);
        }
    } else if (events::socket_wanted()) {
        event(kEvWriteDone, s, nullptr, nullptr, nullptr,
              events::format("Number of bytes written = %d", n), nullptr);
    }
}

void close(int32_t s, DUNAX_ERRBLK* blk) noexcept {
    if (s < 0) return;
    {
        std::lock_guard lk(g_slots_mu);
        for (Slot& sl : g_slots) {
            if (sl.sock != s) continue;
            if (sl.owner && sl.owner != me()) {
                // Another thread reads it now: wake it, and let it close.
                sl.close_pending = true;
                net::shutdown_both(s);
                return;
            }
            sl.sock = -1;
            sl.owner = nullptr;
            sl.close_pending = false;
            empty_slot(sl);
        }
    }
    int err = 0;
    net::shutdown_both(s);
    if (!net::close_socket(s, &err) && blk) push_errno(blk, err, err::SOCK_CLOSE_FAILED);
}

void shutdown(int32_t s) noexcept { net::shutdown_both(s); }

// ---- header collection -----------------------------------------------------------

int collect_headers(const int32_t* mask, int32_t timeout, Header* out, int32_t* failed_sock,
                    DUNAX_ERRBLK* blk, int positions) noexcept {
    *failed_sock = -1;
    int32_t t = effective_timeout(timeout);
    if (t > kMaxHeaderWaitTenths) t = kMaxHeaderWaitTenths;
    const int64_t t_ms = static_cast<int64_t>(t) * 100;
    const int64_t deadline = steady_ms() + t_ms;
    // The watched positions, in order; the listener (position 0) first when
    // it is watched.
    int pos[kMaxSockets];
    int npos = 0;
    if (positions < 0 || positions > kMaxSockets) positions = kMaxSockets;
    for (int i = 0; i < positions; ++i)
        if (mask[i] >= 0) pos[npos++] = i;
    int32_t wait_socks[kMaxSockets];
    int wait_pos[kMaxSockets];
    int32_t ready[kMaxSockets];
    for (;;) {
        int occupied = 0, nwait = 0;
        bool contended = false;
        int64_t stale_at = -1;  // when the oldest partial header runs out of time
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
                    s.sock = mask[i];
                    s.close_pending = false;
                    empty_slot(s);
                    if (i >= g_slots_top) g_slots_top = i + 1;
                }
                if (s.fill >= kHeaderBytes) {
                    ++occupied;
                    continue;
                }
                if (s.fill > 0 && (stale_at < 0 || s.last_byte_ms + t_ms < stale_at))
                    stale_at = s.last_byte_ms + t_ms;
                wait_socks[nwait] = mask[i];
                wait_pos[nwait++] = i;
            }
        }
        // Step 1: wait, not at all while a whole header is pending.
        int64_t now = occupied && stale_at < 0 ? 0 : steady_ms();
        int64_t wait_ms = occupied ? 0 : deadline - now;
        if (stale_at >= 0 && stale_at - now < wait_ms) wait_ms = stale_at - now;
        if (wait_ms < 0) wait_ms = 0;
        int64_t wait_us = wait_ms * 1000;
        if (contended && wait_us > kContendedRecheckUs) wait_us = kContendedRecheckUs;
        int err = 0;
        int rc = net::wait_ready(net::Readiness::Read, wait_socks, nwait, wait_us, ready, &err);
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

        // Step 2: take in the header bytes that arrived, without waiting.
        for (int k = 0; k < nwait && rc > 0; ++k) {
            if (ready[k] < 0) continue;
            const int i = wait_pos[k];
            if (i == kListenerPos) {
                listener_ready = true;
                continue;
            }
            Slot& s = g_slots[i];
            uint32_t fill;
            {
                std::lock_guard lk(g_slots_mu);
                if (s.owner || s.sock != ready[k] || s.fill >= kHeaderBytes) continue;
                s.owner = me();
                fill = s.fill;
            }
            bool closed = false, broken = false;
            int rerr = 0;
            while (fill < kHeaderBytes) {
                int64_t r = net::recv_some(ready[k], bytes_of(s) + fill, kSlotBytes - fill, false, true, &rerr);
                if (r > 0) {
                    fill += static_cast<uint32_t>(r);
                    continue;
                }
                if (r == 0)
                    closed = true;
                else if (!net::would_block(net::translate(rerr)))
                    broken = true;
                break;
            }
            int32_t to_close = -1;
            {
                std::lock_guard lk(g_slots_mu);
                if (closed || broken) {
                    empty_slot(s);
                } else {
                    if (fill > s.fill && fill < kHeaderBytes) s.last_byte_ms = steady_ms();
                    s.fill = fill;
                    if (fill >= kHeaderBytes) header_became_whole(s);
                }
                to_close = disown_locked(s);
            }
            if (to_close >= 0) {
                close_quietly(to_close);
                continue;
            }
            if (closed || broken) {
                if (closed)
                    push(blk, err::SOCK_READ_FAILED);
                else
                    push_errno(blk, rerr, err::SOCK_READ_FAILED);
                push(blk, err::SOCK_HEADERS_READ_FAILED);
                *failed_sock = ready[k];
                event(kEvReadFailed, ready[k], nullptr, nullptr, nullptr,
                      events::format("Socket recv failure, requested read size = %d number of "
                                     "unread bytes = %d",
                                     static_cast<int>(kHeaderBytes - fill),
                                     static_cast<int>(kHeaderBytes - fill)),
                      blk);
                return -1;
            }
        }

        // Step 3: every whole header at a watched position, in position order.
        int count = 0;
        int32_t stale_sock = -1;
        now = -1;
        {
            std::lock_guard lk(g_slots_mu);
            for (int k = 0; k < npos; ++k) {
                const int i = pos[k];
                Slot& s = g_slots[i];
                if (s.owner || s.sock != mask[i] || i == kListenerPos) continue;
                if (s.fill > 0 && s.fill < kHeaderBytes && now < 0) now = steady_ms();
                if (s.fill >= kHeaderBytes) {
                    Header& h = out[count++];
                    h.pos = i;
                    h.sock = s.sock;
                    h.read_time = s.read_time;
                    h.seq = s.seq;
                    h.source_checked = s.source_checked;
                    std::memcpy(&h.wire, bytes_of(s), kHeaderBytes);
                } else if (s.fill > 0 && stale_sock < 0 && now - s.last_byte_ms >= t_ms) {
                    stale_sock = s.sock;
                    empty_slot(s);
                }
            }
        }
        if (count > 0) return count;
        if (stale_sock >= 0) {
            // A peer sent part of a header and then nothing for the whole time-out.
            push(blk, err::SOCK_READ_TIMEOUT);
            push(blk, err::SOCK_HEADERS_READ_FAILED);
            *failed_sock = stale_sock;
            event(kEvReadFailed, stale_sock, nullptr, nullptr, nullptr,
                  "Time out on read expired", blk);
            return -1;
        }
        if (listener_ready || steady_ms() >= deadline) return 0;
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
    int n = collect_headers(mask, timeout, out, &failed_sock, blk);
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
    return !sl.owner && sl.sock == s && sl.fill >= kHeaderBytes;
}

int held_headers(const int32_t* socks, int n, bool* held) noexcept {
    int count = 0;
    std::lock_guard lk(g_slots_mu);
    for (int i = 0; i < n; ++i) {
        const Slot& sl = g_slots[i];
        held[i] = i != kListenerPos && i < g_slots_top && socks[i] >= 0 && !sl.owner &&
                  sl.sock == socks[i] && sl.fill >= kHeaderBytes;
        if (held[i]) ++count;
    }
    return count;
}

bool header_waiting() noexcept {
    std::lock_guard lk(g_slots_mu);
    for (int i = kListenerPos + 1; i < g_slots_top; ++i) {
        const Slot& sl = g_slots[i];
        if (!sl.owner && sl.sock >= 0 && sl.fill >= kHeaderBytes) return true;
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
    if (sl.owner || sl.sock != s || sl.fill < kHeaderBytes) return false;
    sl.owner = me();
    return true;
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
