// IPv4 TCP sockets of the platform.
//
// Contract:
//  - A socket is a non-negative int32 handle; -1 is "no socket". Handles are
//    close-on-exec, so programs started by this process do not inherit them.
//  - Every call that can fail returns a failure value (false, -1) and puts
//    the system's error number (errno) into *err. EINTR never surfaces
//    (but from recv_waiting): a call interrupted by a signal is resumed with
//    the time that is left.
//  - translate() turns an error number into the socket error numbering the
//    transport tests against (the classic socket library codes minus 10000:
//    35 would block, 32 broken pipe, 54 reset, 58 shut down, ...). A host
//    lookup that fails sets *err to an errno value as well: EHOSTUNREACH
//    for an unknown name, EAGAIN for a temporary failure, ENOMEM, or the
//    errno of a failed system call.
//  - Sends never raise SIGPIPE; a peer that went away shows as EPIPE.
//  - Waits are 64-bit microsecond counts; a negative wait has no limit.
//  - Nothing here keeps state between calls, so every function is safe to
//    call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dunax::pal::net {

constexpr int32_t kNoSocket = -1;

// The environment variable that names the one local address listeners bind
// to (dotted IPv4, e.g. 127.0.0.1); when unset or empty they bind every
// local address.
constexpr const char* kListenAddressEnv = "DUNAX_LISTEN_ADDRESS";

// Translated socket error numbers.
namespace serr {
constexpr int32_t kNone = 0;
constexpr int32_t kInterrupted = 4;
constexpr int32_t kBadHandle = 9;
constexpr int32_t kAccess = 13;
constexpr int32_t kFault = 14;
constexpr int32_t kInvalid = 22;
constexpr int32_t kTooManyOpen = 24;
constexpr int32_t kBrokenPipe = 32;
constexpr int32_t kWouldBlock = 35;
constexpr int32_t kInProgress = 36;
constexpr int32_t kAlready = 37;
constexpr int32_t kNotSocket = 38;
constexpr int32_t kMessageSize = 40;
constexpr int32_t kNoProtoOption = 42;
constexpr int32_t kNotSupported = 45;
constexpr int32_t kFamilyNotSupported = 47;
constexpr int32_t kAddressInUse = 48;
constexpr int32_t kAddressNotAvailable = 49;
constexpr int32_t kNetworkDown = 50;
constexpr int32_t kNetworkUnreachable = 51;
constexpr int32_t kNetworkReset = 52;
constexpr int32_t kConnectionAborted = 53;
constexpr int32_t kConnectionReset = 54;
constexpr int32_t kNoBuffers = 55;
constexpr int32_t kIsConnected = 56;
constexpr int32_t kNotConnected = 57;
constexpr int32_t kShutDown = 58;
constexpr int32_t kTimedOut = 60;
constexpr int32_t kConnectionRefused = 61;
constexpr int32_t kHostDown = 64;
constexpr int32_t kHostUnreachable = 65;
// Error numbers without a socket library counterpart become kUnmapped + errno,
// which never reads as "would block".
constexpr int32_t kUnmapped = 2000;
}  // namespace serr

// The translation of one error number (see the contract).
int32_t translate(int err) noexcept;
// True for translated values that mean "try again": 0, 11 and 35.
inline bool would_block(int32_t translated) noexcept {
    return translated == 0 || translated == 11 || translated == 35;
}

enum class Option { KeepAlive, ReuseAddr, RcvBuf, SndBuf };

// An IPv4 TCP socket (blocking, close-on-exec, TCP_NODELAY).
int32_t stream_socket(int* err) noexcept;
bool set_option(int32_t s, Option opt, int value, int* err) noexcept;

// The first IPv4 address of node (host name or dotted address), in network
// byte order.
bool resolve_ipv4(const char* node, uint32_t* addr_net, int* err) noexcept;

// The address listeners bind to, network order: kListenAddressEnv when it
// holds a valid dotted address, else INADDR_ANY.
uint32_t listen_address() noexcept;

// Port numbers are host order here.
bool bind_ipv4(int32_t s, uint32_t addr_net, uint16_t port, int* err) noexcept;
bool listen_on(int32_t s, int backlog, int* err) noexcept;
// Blocking connect.
bool connect_ipv4(int32_t s, uint32_t addr_net, uint16_t port, int* err) noexcept;
// Accepts one pending connection (the listener's own blocking mode applies);
// the peer's address (network order) and port (host order) when asked.
int32_t accept_one(int32_t listener, uint32_t* peer_addr_net, uint16_t* peer_port,
                   int* err) noexcept;
bool set_nonblocking(int32_t s, bool on, int* err) noexcept;

enum class Readiness { Read, Write };

// Waits until at least one of the n sockets (entries below 0 are skipped) is
// ready, or wait_us passed. ready[i] becomes socks[i] when that socket is
// ready (for Read: data, end of stream, an error or a pending connection;
// for Write: room in the send buffer or an error), else -1. Returns the
// number of ready sockets, 0 on time-out, -1 on failure.
int wait_ready(Readiness kind, const int32_t* socks, int n, int64_t wait_us, int32_t* ready,
               int* err) noexcept;

// wait_ready with a readiness of its own for each socket (kinds[i]).
int wait_ready_each(const int32_t* socks, const Readiness* kinds, int n, int64_t wait_us,
                    int32_t* ready, int* err) noexcept;

// Descriptors watched beside the sockets of a wait that never end it by
// themselves: `ready` tells whether any of them was ready during the wait
// (from then on they are left out of it).
struct Watched {
    const int* fds = nullptr;
    const short* events = nullptr;
    int n = 0;
    bool ready = false;
};
// wait_ready_each, also watching w (at most 2 descriptors).
int wait_ready_each(const int32_t* socks, const Readiness* kinds, int n, int64_t wait_us,
                    int32_t* ready, int* err, Watched* w) noexcept;

// One receive of up to n bytes: the count (> 0), 0 when the peer closed its
// side, -1 on failure (EAGAIN when nothing is there and dont_wait or the
// socket is non-blocking). peek leaves the bytes in the socket.
int64_t recv_some(int32_t s, void* buf, size_t n, bool peek, bool dont_wait, int* err) noexcept;
// One receive of up to n bytes that waits as the socket's own mode and
// receive time-out say (set_recv_timeout): the count (> 0), 0 when the peer
// closed its side, -1 on failure. The one call here that lets EINTR
// surface: a signal ends the wait with -1 and *err EINTR, so that the
// caller goes on with the time it has left. A wait that runs out, or a
// socket in non-blocking mode with nothing there, gives -1 with EAGAIN.
int64_t recv_waiting(int32_t s, void* buf, size_t n, int* err) noexcept;
// The socket's receive time-out (SO_RCVTIMEO) for the receives that wait:
// wait_us microseconds, 0 or less for none.
bool set_recv_timeout(int32_t s, int64_t wait_us, int* err) noexcept;
// One send of up to n bytes: the count (>= 0) or -1.
int64_t send_some(int32_t s, const void* buf, size_t n, int* err) noexcept;
// One send of up to an bytes at a followed by up to bn bytes at b, in one
// call (a header and the body after it, say): the count (>= 0) or -1.
int64_t send_two(int32_t s, const void* a, size_t an, const void* b, size_t bn, int* err) noexcept;

// Ends both directions; a blocked reader or writer of s returns at once.
void shutdown_both(int32_t s) noexcept;
bool close_socket(int32_t s, int* err) noexcept;

// The port (host order) and address (network order) a socket is bound to.
bool local_endpoint(int32_t s, uint32_t* addr_net, uint16_t* port, int* err) noexcept;

// The address (network order) and port (host order) of a connected
// socket's peer.
bool peer_endpoint(int32_t s, uint32_t* addr_net, uint16_t* port, int* err) noexcept;
// True when addr_net (network order) is an IPv4 address of one of this
// machine's interfaces (127.0.0.1 of the loopback interface among them, but
// not the rest of 127.0.0.0/8, which no interface lists).
bool is_own_address(uint32_t addr_net) noexcept;

// Dotted text of an address in network order, into a buffer of 16 bytes.
void format_ipv4(uint32_t addr_net, char out[16]) noexcept;

// A monotonic clock in milliseconds for the deadlines of waits: cheap to
// read, with a resolution of a few milliseconds (far below the tenths of a
// second that time-outs are counted in).
int64_t coarse_ms() noexcept;

}  // namespace dunax::pal::net
