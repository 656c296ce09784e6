/*
 * Wraps the Linux socket calls so that the caller gets a plain result plus an errno value, written
 * to *err only on failure and ready for translate(). A listener goes through stream_socket,
 * set_option, bind_ipv4, listen_on and accept_one, a client through resolve_ipv4 and connect_ipv4;
 * both then move bytes with the recv and send functions. The three wait functions all end in the
 * longest wait_ready_each, the one place that polls sets of sockets. Deadlines are kept on
 * coarse_ms(), so setting the system clock does not move them.
 */
#include "kernel/platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace dunax::pal::net {

namespace {

// Sizes the stack arrays of the wait functions; a larger n is refused with EINVAL, not cut down.
constexpr int kMaxWaitSockets = 128;  // the transport never waits on more

// poll() takes an int of milliseconds: round up so that a short wait is not
// turned into a busy loop, and cut very long waits into pieces.
int poll_ms(int64_t wait_us) noexcept {
    // Poll takes a negative time-out as no limit, so a negative wait keeps its meaning.
    if (wait_us < 0) return -1;
    // For example 1 us gives 1 ms, 1000 us gives 1 ms and 1001 us gives 2 ms, while 0 stays 0 and
    // polls without waiting.
    int64_t ms = (wait_us + 999) / 1000;
    constexpr int64_t kMaxPollMs = 24LL * 3600 * 1000;  // one day per poll call
    // The cut comes before the narrowing to int: a day is 86400000 ms, which fits, while a 64-bit
    // count of milliseconds might not. The loop in wait_ready_each polls again for the rest.
    return static_cast<int>(ms > kMaxPollMs ? kMaxPollMs : ms);
}

// The address is in network order already and is stored as it is; only the port, in host order, is
// swapped.
sockaddr_in make_addr(uint32_t addr_net, uint16_t port) noexcept {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr_net;
    a.sin_port = htons(port);
    return a;
}

}  // namespace

int32_t translate(int err) noexcept {
    switch (err) {
        case 0: return serr::kNone;
        case EINTR: return serr::kInterrupted;
        case EBADF: return serr::kBadHandle;
        case EACCES: return serr::kAccess;
        case EFAULT: return serr::kFault;
        case EINVAL: return serr::kInvalid;
        // The limits of the process and of the whole system become one code, so the caller cannot
        // tell them apart after translation.
        case EMFILE: case ENFILE: return serr::kTooManyOpen;
        case EPIPE: return serr::kBrokenPipe;
#if EWOULDBLOCK != EAGAIN
        // On Linux both names have the same value, and a second case label with it would not
        // compile.
        case EWOULDBLOCK:
#endif
        case EAGAIN: return serr::kWouldBlock;
        case EINPROGRESS: return serr::kInProgress;
        case EALREADY: return serr::kAlready;
        case ENOTSOCK: return serr::kNotSocket;
        case EMSGSIZE: return serr::kMessageSize;
        case ENOPROTOOPT: return serr::kNoProtoOption;
        case EOPNOTSUPP: return serr::kNotSupported;
        case EAFNOSUPPORT: return serr::kFamilyNotSupported;
        case EADDRINUSE: return serr::kAddressInUse;
        case EADDRNOTAVAIL: return serr::kAddressNotAvailable;
        case ENETDOWN: return serr::kNetworkDown;
        case ENETUNREACH: return serr::kNetworkUnreachable;
        case ENETRESET: return serr::kNetworkReset;
        case ECONNABORTED: return serr::kConnectionAborted;
        case ECONNRESET: return serr::kConnectionReset;
        case ENOBUFS: case ENOMEM: return serr::kNoBuffers;
        case EISCONN: return serr::kIsConnected;
        case ENOTCONN: return serr::kNotConnected;
        case ESHUTDOWN: return serr::kShutDown;
        case ETIMEDOUT: return serr::kTimedOut;
        case ECONNREFUSED: return serr::kConnectionRefused;
        case EHOSTDOWN: return serr::kHostDown;
        case EHOSTUNREACH: return serr::kHostUnreachable;
        // EIO, which is 5 on Linux, becomes 2005: the errno can be read back by subtracting
        // kUnmapped.
        default: return serr::kUnmapped + err;
    }
}

int32_t stream_socket(int* err) noexcept {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *err = errno;
        // Here s is the -1 of socket(), which is also kNoSocket.
        return s;
    }
    // Every message goes out in one write: holding back a short one until
    // the peer has acknowledged the last (Nagle) only delays the replies of
    // requests in flight behind each other. Accepted sockets take the
    // option from their listener. A socket without it still works.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// The handle must be a socket already. ReuseAddr has to be set before bind_ipv4 to have an effect
// on that bind. For the two switches a value other than 0 means on; for the buffers it is a size
// in bytes, which Linux doubles for its own bookkeeping.
bool set_option(int32_t s, Option opt, int value, int* err) noexcept {
    int name = 0;
    switch (opt) {
        case Option::KeepAlive: name = SO_KEEPALIVE; break;
        case Option::ReuseAddr: name = SO_REUSEADDR; break;
        case Option::RcvBuf: name = SO_RCVBUF; break;
        case Option::SndBuf: name = SO_SNDBUF; break;
    }
    if (::setsockopt(s, SOL_SOCKET, name, &value, sizeof value) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

bool resolve_ipv4(const char* node, uint32_t* addr_net, int* err) noexcept {
    // getaddrinfo takes a null node only together with a service name, and none is passed below.
    if (!node || !*node) {
        *err = EINVAL;
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the list would hold the same address several times, once for each
    // type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(node, nullptr, &hints, &res);
    if (rc != 0) {
        // getaddrinfo has error numbers of its own, which translate() would misread as errno
        // values, so they are mapped here. Only EAI_SYSTEM leaves its reason in errno; EIO stands
        // in should that be 0, as *err must not say "no error" on a failure.
        switch (rc) {
            case EAI_AGAIN: *err = EAGAIN; break;
            case EAI_MEMORY: *err = ENOMEM; break;
            case EAI_SYSTEM: *err = errno ? errno : EIO; break;
            default: *err = EHOSTUNREACH; break;
        }
        return false;
    }
    bool ok = false;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in a;
            // Copied out instead of read through a cast pointer, which keeps clear of alignment
            // and aliasing rules.
            std::memcpy(&a, p->ai_addr, sizeof a);
            *addr_net = a.sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    ::freeaddrinfo(res);
    // A list without a usable entry is reported like an unknown name; *addr_net is then left as it
    // was.
    if (!ok) *err = EHOSTUNREACH;
    return ok;
}

uint32_t listen_address() noexcept {
    const char* v = std::getenv(kListenAddressEnv);
    in_addr a{};
    // inet_pton does no look-up, so a host name such as localhost does not count as an address
    // here and leads to INADDR_ANY.
    if (v && *v && ::inet_pton(AF_INET, v, &a) == 1) return a.s_addr;
    return htonl(INADDR_ANY);
}

bool bind_ipv4(int32_t s, uint32_t addr_net, uint16_t port, int* err) noexcept {
    sockaddr_in a = make_addr(addr_net, port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

bool listen_on(int32_t s, int backlog, int* err) noexcept {
    if (::listen(s, backlog) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

bool connect_ipv4(int32_t s, uint32_t addr_net, uint16_t port, int* err) noexcept {
    sockaddr_in a = make_addr(addr_net, port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    // On a socket set to non-blocking this path also returns EINPROGRESS: the connect has then
    // only begun, and the caller has to wait for Write readiness itself.
    if (errno != EINTR) {
        *err = errno;
        return false;
    }
    // An interrupted connect goes on in the background: wait for its outcome.
    for (;;) {
        // Calling connect again would fail with EALREADY or EISCONN. The socket turns writable
        // when the attempt ends, whether it succeeded or not.
        pollfd p{s, POLLOUT, 0};
        int rc = ::poll(&p, 1, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
            *err = errno;
            return false;
        }
        // Writability does not tell success from failure; SO_ERROR does, with 0 for connected and
        // otherwise the errno the connect would have given, such as ECONNREFUSED.
        int so = 0;
        socklen_t len = sizeof so;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &so, &len) != 0) {
            *err = errno;
            return false;
        }
        if (so != 0) {
            *err = so;
            return false;
        }
        return true;
    }
}

int32_t accept_one(int32_t listener, uint32_t* peer_addr_net, uint16_t* peer_port,
                   int* err) noexcept {
    for (;;) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // On Linux the new socket does not take over O_NONBLOCK from the listener, so it starts
        // out blocking. Close-on-exec is not inherited either and is asked for here in the same
        // call, leaving no gap in which a fork and exec could pass the handle on.
        int s = ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
        if (s >= 0) {
            if (peer_addr_net) *peer_addr_net = a.sin_addr.s_addr;
            if (peer_port) *peer_port = ntohs(a.sin_port);
            return s;
        }
        if (errno == EINTR) continue;
        *err = errno;
        return -1;
    }
}

bool set_nonblocking(int32_t s, bool on, int* err) noexcept {
    int fl = ::fcntl(s, F_GETFL, 0);
    if (fl < 0) {
        *err = errno;
        return false;
    }
    // The other status flags are kept, and the second system call is saved when the mode is
    // already the one asked for.
    int nfl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (nfl != fl && ::fcntl(s, F_SETFL, nfl) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

int wait_ready_each(const int32_t* socks, const Readiness* kinds, int n, int64_t wait_us,
                    int32_t* ready, int* err) noexcept {
    return wait_ready_each(socks, kinds, n, wait_us, ready, err, nullptr);
}

int wait_ready_each(const int32_t* socks, const Readiness* kinds, int n, int64_t wait_us,
                    int32_t* ready, int* err, Watched* w) noexcept {
    // Together with kMaxWaitSockets this bounds fds at 130 entries, so the checks below must come
    // before anything is filled in.
    constexpr int kMaxWatched = 2;
    if (n < 0 || n > kMaxWaitSockets || (n > 0 && (!socks || !kinds)) ||
        (w && (w->n < 0 || w->n > kMaxWatched || (w->n > 0 && (!w->fds || !w->events))))) {
        *err = EINVAL;
        return -1;
    }
    pollfd fds[kMaxWaitSockets + kMaxWatched];
    int index[kMaxWaitSockets];
    int used = 0;
    for (int i = 0; i < n; ++i) {
        if (ready) ready[i] = -1;
        // Skipped entries leave no hole in fds; index leads back to the caller's position. With
        // sockets {7, -1, 9}, fds holds 7 and 9 and index holds 0 and 2. If nothing is left to
        // poll, the call simply sleeps for wait_us.
        if (socks[i] < 0) continue;
        fds[used].fd = socks[i];
        fds[used].events = kinds[i] == Readiness::Read ? POLLIN : POLLOUT;
        fds[used].revents = 0;
        index[used] = i;
        ++used;
    }
    // The watched ones after the sockets.
    int watched = 0;
    if (w) {
        // Cleared on each call, so one Watched can be used for many waits.
        w->ready = false;
        for (int k = 0; k < w->n; ++k) fds[used + watched++] = pollfd{w->fds[k], w->events[k], 0};
    }
    // 64-bit deadline: a wait of 200000000 tenths is 2e13 microseconds.
    const int64_t deadline_ms = wait_us > 0 ? coarse_ms() + (wait_us + 999) / 1000 : -1;
    // The first poll gets the full wait; later rounds get what the deadline leaves. A negative
    // wait_us stays negative here, so each round polls without limit.
    int64_t left = wait_us;
    int rc;
    for (;;) {
        rc = ::poll(fds, static_cast<nfds_t>(used + watched), poll_ms(left));
        if (rc < 0 && errno != EINTR) {
            *err = errno;
            return -1;
        }
        if (rc > 0 && watched > 0) {
            // A watched descriptor must not count as a ready socket. If poll returns 2 for one
            // socket and one watched descriptor, rc drops to 1 and the wait ends; with only the
            // watched one ready it drops to 0 and the wait goes on.
            int of_watched = 0;
            for (int k = used; k < used + watched; ++k)
                if (fds[k].revents) ++of_watched;
            if (of_watched > 0) {
                // Ready (or gone): said, and left out of the rest of the wait.
                w->ready = true;
                rc -= of_watched;
                watched = 0;
            }
        }
        // With wait_us 0 there is one poll only. If a signal interrupted it, rc is -1 here, but
        // the revents are still 0, so the count below comes out as 0.
        if (rc > 0 || wait_us == 0) break;
        // Interrupted by a signal, poll's own limit of one day per call, or
        // only a watched descriptor ready: go on with the time that is left.
        if (wait_us > 0) {
            left = (deadline_ms - coarse_ms()) * 1000;
            if (left <= 0) {
                rc = 0;
                break;
            }
        }
    }
    int count = 0;
    for (int k = 0; k < used; ++k) {
        short r = fds[k].revents;
        // poll reports a closed or invalid handle as ready. The whole call fails then, even if
        // other sockets are ready, and ready may be filled in part.
        if (r & POLLNVAL) {
            *err = EBADF;
            return -1;
        }
        // poll reports errors and hang-ups without being asked. They count as ready, so that the
        // caller's next receive or send fetches the actual error instead of waiting on.
        if (r & (fds[k].events | POLLERR | POLLHUP)) {
            if (ready) ready[index[k]] = fds[k].fd;
            ++count;
        }
    }
    return count;
}

int wait_ready(Readiness kind, const int32_t* socks, int n, int64_t wait_us, int32_t* ready,
               int* err) noexcept {
    Readiness kinds[kMaxWaitSockets];
    // Only keeps the fill inside kinds. The unchanged n is passed on, so 200 sockets fill 128
    // entries and are then refused with EINVAL, as is a negative n.
    const int m = n < 0 ? 0 : n > kMaxWaitSockets ? kMaxWaitSockets : n;
    for (int i = 0; i < m; ++i) kinds[i] = kind;
    return wait_ready_each(socks, kinds, n, wait_us, ready, err);
}

int64_t recv_some(int32_t s, void* buf, size_t n, bool peek, bool dont_wait, int* err) noexcept {
    int flags = (peek ? MSG_PEEK : 0) | (dont_wait ? MSG_DONTWAIT : 0);
    for (;;) {
        ssize_t r = ::recv(s, buf, n, flags);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        *err = errno;
        return -1;
    }
}

int64_t recv_waiting(int32_t s, void* buf, size_t n, int* err) noexcept {
    // No retry on EINTR: each recv starts the socket's time-out afresh, so repeated signals could
    // stretch the wait past its limit.
    const ssize_t r = ::recv(s, buf, n, 0);
    if (r >= 0) return r;
    *err = errno;
    return -1;
}

bool set_recv_timeout(int32_t s, int64_t wait_us, int* err) noexcept {
    // An all-zero timeval means no time-out to the kernel, which is what 0 or a negative wait asks
    // for. 2500000 us becomes 2 s and 500000 us; tv_usec has to stay below a million.
    timeval tv{};
    if (wait_us > 0) {
        tv.tv_sec = static_cast<time_t>(wait_us / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(wait_us % 1000000);
    }
    if (::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

int64_t send_some(int32_t s, const void* buf, size_t n, int* err) noexcept {
    for (;;) {
        // MSG_DONTWAIT applies even to a blocking socket: a full send buffer gives EAGAIN, and the
        // caller waits for Write readiness. A count below n is normal, and the rest has to be sent
        // again from there.
        ssize_t r = ::send(s, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        *err = errno;
        return -1;
    }
}

// The count runs over both parts: with an 16, a result of 20 means that all of a and the first 4
// bytes of b were taken. The caller resumes from that point.
int64_t send_two(int32_t s, const void* a, size_t an, const void* b, size_t bn, int* err) noexcept {
    if (bn == 0) return send_some(s, a, an, err);
    if (an == 0) return send_some(s, b, bn, err);
    iovec iov[2] = {{const_cast<void*>(a), an}, {const_cast<void*>(b), bn}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    for (;;) {
        ssize_t r = ::sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        *err = errno;
        return -1;
    }
}

// The handle stays open and still needs close_socket. Failures are ignored, for instance on a
// socket that is not connected.
void shutdown_both(int32_t s) noexcept {
    if (s >= 0) ::shutdown(s, SHUT_RDWR);
}

bool close_socket(int32_t s, int* err) noexcept {
    // A close interrupted by a signal has released the handle already on
    // Linux; it must not be repeated (the number may be in use again).
    if (::close(s) != 0 && errno != EINTR) {
        *err = errno;
        return false;
    }
    return true;
}

// After a bind to port 0 this tells which port the system chose.
bool local_endpoint(int32_t s, uint32_t* addr_net, uint16_t* port, int* err) noexcept {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        *err = errno;
        return false;
    }
    if (addr_net) *addr_net = a.sin_addr.s_addr;
    if (port) *port = ntohs(a.sin_port);
    return true;
}

bool peer_endpoint(int32_t s, uint32_t* addr_net, uint16_t* port, int* err) noexcept {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        *err = errno;
        return false;
    }
    if (addr_net) *addr_net = a.sin_addr.s_addr;
    if (port) *port = ntohs(a.sin_port);
    return true;
}

// A failure to list the interfaces also reads as false.
bool is_own_address(uint32_t addr_net) noexcept {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // Some interfaces have no address at all, and ifa_addr is then null.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == addr_net;
    }
    ::freeifaddrs(list);
    return found;
}

void format_ipv4(uint32_t addr_net, char out[16]) noexcept {
    in_addr a{};
    a.s_addr = addr_net;
    if (!::inet_ntop(AF_INET, &a, out, 16)) out[0] = '\0';
}

int64_t coarse_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // 5 s and 250000000 ns give 5250. Only differences between two readings mean anything.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace dunax::pal::net
