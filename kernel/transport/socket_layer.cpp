// The socket calls of the transport: sockets with their fixed options,
// listening, connecting and accepting, waits over many sockets, and reads
// and writes with inactivity time-outs (one loop for both directions). The
// header slots that collect message headers across calls are in
// header_slots.cpp; a read takes the bytes they hold first.
#include "kernel/transport/socket_layer.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/transport/transport_block.h"
#include "kernel/platform/socket.h"
#include "kernel/transport/connections.h"
#include "kernel/transport/events.h"
#include "kernel/transport/header_slots.h"
#include "kernel/transport/log_link.h"
#include "kernel/transport/security.h"
#include "kernel/transport/socket_io.h"

namespace dunax::transport::sock {

namespace net = dunax::pal::net;

namespace {

std::atomic<bool> g_started{false};
std::mutex g_start_mu;

bool name_too_long(const char* s) noexcept { return std::strlen(s) > kMaxNameChars; }

// ---- reads and writes --------------------------------------------------------

// Seconds of a tenths-of-a-second clock reading, for the time-out texts.
double secs(uint32_t tenths) noexcept { return tenths / 10.0; }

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

// One send of up to `asked` bytes of out from byte `done` on, both parts in
// one call where it spans them.
int64_t send_part(int32_t s, const OutBytes& out, uint32_t done, uint32_t asked, int* err) noexcept {
    if (done >= out.head_n) return net::send_some(s, out.rest + (done - out.head_n), asked, err);
    const uint32_t a = out.head_n - done < asked ? out.head_n - done : asked;
    return net::send_two(s, out.head + done, a, out.rest, asked - a, err);
}

enum class Way { Read, Write };

// The words of a direction's event texts.
struct Words {
    const char* op;        // "Time out on read expired"
    const char* call;      // "Socket recv failure"
    const char* left;      // "number of unread bytes"
    const char* finished;  // "Number of bytes read"
};
constexpr Words kReadWords{"read", "recv", "unread", "read"};
constexpr Words kWriteWords{"write", "send", "unwritten", "written"};

// Moves n bytes between buf and socket s in chunks of at most kMaxChunk,
// blocking with an inactivity time-out of t tenths: each chunk that moves
// restarts it. A write checks before each chunk that the peer is still
// there, and with stall_limit gives up after kMaxEmptySends sends that move
// nothing. Pushes the direction's codes and reports its socket event.
//
// The check comes before a chunk, not after it: a peer that has closed
// before the write is found all the same, while a peer that takes the last
// chunk and closes at once (a server told to stop, a client that wanted one
// reply) cannot make a write that delivered everything report a failure,
// however its closing falls in with this thread's steps.
template <Way W>
void transfer(int32_t s, int32_t n, std::conditional_t<W == Way::Read, uint8_t*, const OutBytes&> buf,
              int32_t t, bool stall_limit, DUNAX_ERRBLK* blk) noexcept {
    constexpr bool kRead = W == Way::Read;
    constexpr const Words& words = kRead ? kReadWords : kWriteWords;
    const Code failure = kRead ? err::SOCK_READ_FAILED : err::SOCK_WRITE_FAILED;
    // The clocks are read only when the transfer has to wait.
    uint32_t start_tenths = 0;
    bool waited = false;
    const int64_t limit_ms = static_cast<int64_t>(t) * 100;
    int64_t last_ms = -1;  // when the last chunk moved; -1: just now
    int32_t done = 0, asked = 0, empty_sends = 0;
    std::string text;
    while (done < n) {
        asked = n - done < kMaxChunk ? n - done : kMaxChunk;
        int err = 0;
        int64_t r;
        if constexpr (kRead) {
            r = net::recv_some(s, buf + done, static_cast<size_t>(asked), false, true, &err);
        } else {
            // A peer that has closed or reset shows up on a peek.
            uint8_t peek_byte;
            if (!peek_alive(s, &peek_byte, 1, blk)) {
                push(blk, err::SOCK_WRITE_FAILED);
                break;
            }
            r = send_part(s, buf, static_cast<uint32_t>(done), static_cast<uint32_t>(asked), &err);
        }
        if (r > 0) {
            done += static_cast<int32_t>(r);
            last_ms = -1;
            if constexpr (!kRead) empty_sends = 0;
            continue;
        }
        if (r == 0) {
            if (kRead) {
                push(blk, err::SOCK_READ_FAILED);  // the peer closed its side
                break;
            }
            if (stall_limit && ++empty_sends >= kMaxEmptySends) {
                push_errno(blk, err, err::SOCK_WRITE_STALLED);
                break;
            }
        } else if (!net::would_block(net::translate(err))) {
            push_errno(blk, err, failure);
            break;
        }
        if (!waited) {
            start_tenths = clk::tenths();
            waited = true;
        }
        if (last_ms < 0) last_ms = steady_ms();
        int64_t left_ms = limit_ms - (steady_ms() - last_ms);
        int32_t ready = -1;
        int rc = left_ms > 0 ? net::wait_ready(kRead ? net::Readiness::Read : net::Readiness::Write, &s,
                                               1, left_ms * 1000, &ready, &err)
                             : 0;
        if (rc < 0) {
            push_errno(blk, err, failure);
            break;
        }
        if (rc == 0 && steady_ms() - last_ms >= limit_ms) {
            push(blk, kRead ? err::SOCK_READ_TIMEOUT : err::SOCK_WRITE_TIMEOUT);
            if (events::socket_wanted())
                text = events::format(
                    "Time out on %s expired, Start time = %f sec, End Time = %f sec, Timeout = %f "
                    "sec\nRequested %s size = %d number of %s bytes = %d",
                    words.op, secs(start_tenths), secs(clk::tenths()), secs(static_cast<uint32_t>(t)),
                    words.op, asked, words.left, n - done);
            break;
        }
    }
    if (failed(blk)) {
        if (events::socket_wanted()) {
            if (text.empty())
                text = events::format(
                    "Socket %s failure, requested %s size = %d number of %s bytes = %d", words.call,
                    words.op, asked, words.left, n - done);
            event(kRead ? kEvReadFailed : kEvWriteFailed, s, nullptr, nullptr, nullptr, text, blk);
        }
    } else if (events::socket_wanted()) {
        event(kRead ? kEvReadDone : kEvWriteDone, s, nullptr, nullptr, nullptr,
              events::format("Number of bytes %s = %d", words.finished, n), nullptr);
    }
}

// Blocking read of n bytes with an inactivity time-out of t tenths.
void read_exact(int32_t s, int32_t n, uint8_t* buf, int32_t t, DUNAX_ERRBLK* blk) noexcept {
    transfer<Way::Read>(s, n, buf, t, false, blk);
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
    transport::thread_block()->free_all();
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

int32_t accept(int32_t listener, DUNAX_ERRBLK* blk, uint32_t* peer_addr) noexcept {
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
    if (peer_addr) *peer_addr = peer;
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
    int pos = -1;
    const uint32_t k = take_kept(s, dst, static_cast<uint32_t>(n), &pos);
    if (static_cast<uint32_t>(n) > k)
        read_exact(s, n - static_cast<int32_t>(k), dst + k, effective_timeout(timeout), blk);
    end_take(pos);
}

void read_body(int pos, int32_t s, int32_t n, void* buf, int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    auto* dst = static_cast<uint8_t*>(buf);
    const uint32_t want = n > 0 ? static_cast<uint32_t>(n) : 0;
    const uint32_t k = take_claimed(pos, dst, want);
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
    OutBytes out;
    out.head = static_cast<const uint8_t*>(buf);
    out.head_n = n > 0 ? static_cast<uint32_t>(n) : 0;
    // A negative time-out also limits the sends that move nothing.
    transfer<Way::Write>(s, n, out, effective_timeout(timeout), timeout < 0, blk);
}

void write_parts(int32_t s, const OutBytes& out, int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    if (s < 0) {
        push(blk, err::SOCK_WRITE_BAD_SOCKET);
        event(kEvWriteFailed, s, nullptr, nullptr, nullptr, "Negative socket number supplied", blk);
        return;
    }
    transfer<Way::Write>(s, static_cast<int32_t>(out.size()), out, effective_timeout(timeout), timeout < 0,
                         blk);
}

int64_t send_available(int32_t s, const void* buf, uint32_t n, DUNAX_ERRBLK* blk) noexcept {
    OutBytes out;
    out.head = static_cast<const uint8_t*>(buf);
    out.head_n = n;
    return send_available(s, out, true, blk);
}

int64_t send_available(int32_t s, const OutBytes& out, bool peek, DUNAX_ERRBLK* blk) noexcept {
    const uint32_t n = out.size();
    uint32_t done = 0;
    while (done < n) {
        const uint32_t asked = n - done < static_cast<uint32_t>(kMaxChunk) ? n - done : kMaxChunk;
        // A peer that has closed or reset shows up on a peek. As in
        // transfer(), the peek comes before the chunk, so that a peer taking
        // the last chunk and closing at once cannot turn a delivered message
        // into a failed send.
        uint8_t peek_byte;
        if (peek && !peek_alive(s, &peek_byte, 1, blk)) {
            push(blk, err::SOCK_WRITE_FAILED);
            break;
        }
        int err = 0;
        const int64_t r = send_part(s, out, done, asked, &err);
        if (r > 0) {
            done += static_cast<uint32_t>(r);
            continue;
        }
        if (r < 0 && !net::would_block(net::translate(err))) {
            push_errno(blk, err, err::SOCK_WRITE_FAILED);
            break;
        }
        return done;  // the socket takes no more now
    }
    if (failed(blk)) {
        if (events::socket_wanted())
            event(kEvWriteFailed, s, nullptr, nullptr, nullptr,
                  events::format("Socket send failure, requested write size = %d number of unwritten "
                                 "bytes = %d",
                                 static_cast<int>(n), static_cast<int>(n - done)),
                  blk);
        return -1;
    }
    if (done == n && events::socket_wanted())
        event(kEvWriteDone, s, nullptr, nullptr, nullptr,
              events::format("Number of bytes written = %d", static_cast<int>(n)), nullptr);
    return done;
}

void close(int32_t s, DUNAX_ERRBLK* blk) noexcept {
    if (s < 0) return;
    if (!forget_socket(s)) return;  // the thread that reads it closes it
    int err = 0;
    net::shutdown_both(s);
    if (!net::close_socket(s, &err) && blk) push_errno(blk, err, err::SOCK_CLOSE_FAILED);
}

void shutdown(int32_t s) noexcept { net::shutdown_both(s); }

}  // namespace dunax::transport::sock
