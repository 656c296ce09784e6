// The exported operations of the transport.
//
// Each enters through the boundary helper: a null block is replaced by a
// private one so that the layers below can always push, the block is
// cleared, and the internal operation runs.
#include <cerrno>

#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/status.h"
#include "kernel/transport/connections.h"
#include "kernel/transport/framing.h"
#include "kernel/transport/handshake.h"
#include "kernel/transport/socket_layer.h"

namespace {

namespace tr = dunax::transport;
namespace bd = dunax::boundary;
using dunax::boundary::kNoCode;

}  // namespace

extern "C" {

DUNAX_API int32_t dunax_init_winsock(void) noexcept {
    return bd::enter_plain(int32_t{-1}, [] { return tr::sock::init_library(); });
}

DUNAX_API int32_t DUNAX_SOCK_CREATE(const char* node, const char* service, int32_t* sock,
                                    DUNAX_SOCKADDR_IN* addr, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, kNoCode, int32_t{-1}, [&](DUNAX_ERRBLK* b) {
        return tr::sock::create(node, service, sock, addr, b);
    });
}

DUNAX_API int32_t DUNAX_SOCK_LISTEN(const char* service, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, kNoCode, int32_t{-1}, [&](DUNAX_ERRBLK* b) {
        return tr::sock::listen(service, b);
    });
}

// Works at the socket level. It is conn::lookup that puts a socket from sock::connect into the
// connection table, so a caller who wants a position for it uses DUNAX_CONN_LOOKUP with create
// set.
DUNAX_API int32_t DUNAX_SOCK_CONNECT(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, kNoCode, int32_t{-1}, [&](DUNAX_ERRBLK* b) {
        return tr::sock::connect(node, service, b);
    });
}

DUNAX_API int32_t DUNAX_SOCK_ACCEPT(int32_t listener, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, kNoCode, int32_t{-1}, [&](DUNAX_ERRBLK* b) {
        return tr::sock::accept(listener, b);
    });
}

DUNAX_API int32_t DUNAX_SOCK_IOCTL(int32_t sock, int32_t command, uint32_t* arg, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, kNoCode, int32_t{-1}, [&](DUNAX_ERRBLK* b) {
        // Only the switch of blocking mode is taken. Another command or a null arg ends here with
        // EINVAL in the block, before the socket is touched.
        if (command != DUNAX_SOCK_FIONBIO || !arg) {
            dunax::push_raw(b, 1, EINVAL);
            return -1;
        }
        // Every non-zero value means non-blocking, so 1 and 5 do the same. The value is only read;
        // nothing is written back through arg.
        return tr::sock::set_nonblocking(sock, *arg != 0, b);
    });
}

DUNAX_API int32_t DUNAX_SOCK_SELECT(int32_t kind, int32_t count, const int32_t* socks,
                                    int64_t wait_us, int32_t* ready, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, kNoCode, int32_t{-1}, [&](DUNAX_ERRBLK* b) {
        // socks and ready run in parallel: conn::poll passes -1 for a slot it does not want
        // watched and takes ready[i] >= 0 to mean that slot i is ready.
        return tr::sock::select(kind, count, socks, wait_us, ready, b);
    });
}

DUNAX_API void DUNAX_SOCK_READ(int32_t sock, int32_t n, void* buf, int32_t timeout, int32_t blocking,
                               DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, kNoCode, [&](DUNAX_ERRBLK* b) {
        tr::sock::read(sock, n, buf, timeout, blocking != 0, b);
    });
}

DUNAX_API void DUNAX_SOCK_WRITE(int32_t sock, int32_t n, const void* buf, int32_t timeout,
                                DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, kNoCode, [&](DUNAX_ERRBLK* b) {
        tr::sock::write(sock, n, buf, timeout, b);
    });
}

DUNAX_API void DUNAX_SOCK_READ_HEADERS(const int32_t* mask, int32_t timeout, int32_t* count,
                                       int32_t* socks, DUNAX_MSG_HEADER* headers,
                                       uint32_t* read_times, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, kNoCode, [&](DUNAX_ERRBLK* b) {
        tr::sock::read_headers(mask, timeout, count, socks, headers, read_times, b);
    });
}

DUNAX_API void DUNAX_SOCK_CLOSE(int32_t sock, DUNAX_ERRBLK* blk) noexcept {
    // Enters with kPassNull where the other operations that take a block use kPrivate; the
    // connection code too calls sock::close with a null block. A socket that sits in the
    // connection table should go through DUNAX_CONN_CLOSE instead, which frees the position and
    // waits for the send lock before the number is released.
    bd::enter(blk, bd::kPassNull, kNoCode, [&](DUNAX_ERRBLK* b) { tr::sock::close(sock, b); });
}

DUNAX_API void DUNAX_SOCK_CLEANUP(void) noexcept {
    bd::enter_plain([] { tr::sock::cleanup(); });
}

DUNAX_API int32_t DUNAX_CORE_MAX_SOCKETS(void) noexcept {
    return bd::enter_plain(int32_t{tr::kMaxSockets}, [] { return int32_t{tr::kMaxSockets}; });
}

DUNAX_API void DUNAX_CONN_INIT(const char* service, int32_t server, DUNAX_ERRBLK* blk) noexcept {
    // A second call before DUNAX_CONN_EXIT returns at once, whatever service or server flag it
    // brings. A server also tries one accept here, which opens its listener; nobody waiting is no
    // error. If the listener fails, the block says so, yet the table still counts as initialised.
    bd::enter(blk, bd::kPrivate, kNoCode, [&](DUNAX_ERRBLK* b) {
        tr::conn::init(service, server != 0, b);
    });
}

DUNAX_API void DUNAX_CONN_EXIT(DUNAX_ERRBLK* blk) noexcept {
    // Closes every position, the listener's included, before the socket layer is cleaned up.
    // Failures of the single closes are not reported: conn::exit leaves the block as it was.
    bd::enter(blk, bd::kPrivate, kNoCode, [&](DUNAX_ERRBLK* b) {
        tr::conn::exit(b);
    });
}

DUNAX_API int32_t DUNAX_CONN_LOOKUP(const char* node, const char* service, int32_t sock,
                                    int32_t create, int32_t* found, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, kNoCode, int32_t{-1}, [&](DUNAX_ERRBLK* b) {
        // conn::lookup does not start the socket layer itself, though with create it may connect
        // or listen. A failed start gives -1, while a plain search without a match gives -2.
        if (!tr::sock::ensure_started(b)) return -1;
        // A result of 0 or more does not prove a connection: when the connect fails, lookup
        // returns the free position it had chosen, with CONN_CONNECT_FAILED in the block. Callers
        // must check the block as well.
        return tr::conn::lookup(node, service, sock, create != 0, found, b);
    });
}

DUNAX_API int32_t DUNAX_CONN_CLOSE(const char* node, const char* service, int32_t sock,
                                   DUNAX_ADDRESS* names, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, kNoCode, int32_t{-1}, [&](DUNAX_ERRBLK* b) {
        // Matches by both names, or by sock when both are null; one name alone finds nothing and
        // gives -2. names, if not null, receives the names the entry had before it was freed.
        return tr::conn::close(node, service, sock, names, b);
    });
}

DUNAX_API void DUNAX_CONN_ACCEPT(const char* service, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, kNoCode, [&](DUNAX_ERRBLK* b) {
        if (!tr::sock::ensure_started(b)) return;
        // The position taken is dropped, so the outcome shows only in the block, where
        // CONN_ACCEPT_NONE_WAITING means that no client was there.
        tr::conn::accept(service, b);
    });
}

DUNAX_API void DUNAX_CONN_DISCONNECT(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, kNoCode, [&](DUNAX_ERRBLK* b) {
        // With neither name given, every connection except the listener is closed, stopping at the
        // first close that fails. One name without the other is refused.
        tr::conn::disconnect(node, service, b);
    });
}

DUNAX_API int32_t DUNAX_CONN_POLL(const DUNAX_ADDRESS* addr, int64_t wait_us, int32_t* count,
                                  DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, kNoCode, int32_t{-1}, [&](DUNAX_ERRBLK* b) {
        // The result is 1 only when the listener is ready; the number of ready sockets goes to
        // *count. A failed select also returns 0, so only the block tells it from a quiet poll.
        // Headers already held make the wait zero and are counted even if their sockets have
        // nothing more.
        return tr::conn::poll(addr, wait_us, count, b);
    });
}

DUNAX_API void DUNAX_CONN_PRINT(void) noexcept {
    bd::enter_plain([] { tr::conn::print(); });
}

DUNAX_API int32_t DUNAX_CONN_OPEN(const DUNAX_ADDRESS* own, const char* node, const char* service,
                                  DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, kNoCode, int32_t{0}, [&](DUNAX_ERRBLK* b) {
        // Failure is 0 here, not -1, so the return value alone does not show it; the block does.
        if (!tr::sock::ensure_started(b)) return 0;
        return tr::open_connection(own, node, service, b);
    });
}

DUNAX_API int32_t DUNAX_CONN_SET_PEER_VERSION(const char* node, const char* service, int32_t sock,
                                              const DUNAX_VERSION* version, int64_t time,
                                              DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, kNoCode, int32_t{-1}, [&](DUNAX_ERRBLK* b) {
        // Takes no block, so -1 for an entry not found comes without a code. A null version or a
        // time of -1 leaves that field alone: null with time 500 changes only the time.
        return tr::conn::set_peer_version(node, service, sock, version, time);
    });
}

DUNAX_API int32_t DUNAX_CONN_GET_PEER_VERSION(const char* node, const char* service, int32_t sock,
                                              DUNAX_VERSION* version, int64_t* time,
                                              DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, kNoCode, int32_t{-1}, [&](DUNAX_ERRBLK* b) {
        // With a node but no service, the first connection to that node answers; sock must then
        // differ from -1 but is not compared. An outgoing connection reports this program's own
        // version with time 0 until a version is set.
        return tr::conn::get_peer_version(node, service, sock, version, time);
    });
}

DUNAX_API void DUNAX_SEND_MSG(const char* node, const char* service, int32_t timeout,
                              const DUNAX_MESSAGE* msg, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, kNoCode, [&](DUNAX_ERRBLK* b) {
        tr::send_msg(node, service, timeout, msg, b);
    });
}

DUNAX_API const DUNAX_ADDRESS* DUNAX_RECEIVE_MSG(const char* node, const char* service,
                                                 int32_t select_timeout, int32_t read_timeout,
                                                 uint32_t* size, DUNAX_MESSAGE** msg,
                                                 DUNAX_ERRBLK* blk) noexcept {
    // The cast gives this argument the operation's own pointer type; a bare nullptr would have the
    // type std::nullptr_t.
    return bd::enter(blk, bd::kPrivate, kNoCode, static_cast<const DUNAX_ADDRESS*>(nullptr), [&](DUNAX_ERRBLK* b) {
        return tr::receive_msg(node, service, select_timeout, read_timeout, size, msg, b);
    });
}

}  // extern "C"
