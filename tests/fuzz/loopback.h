// Shared pieces of the fuzz targets that receive over loopback.
//
// The process is a server of kService in a private installation (registry
// with the checksum on, except for messages from kNoChecksumNode). Each
// input is a byte of flags and the stream a peer sends: a raw socket
// connects to the listener and writes the whole stream, so that a receive
// never waits for bytes that will not come. A stream of whole messages is
// followed by a header of zeros, whose bad signature makes the receiver
// close the connection once it has read everything before. Any other stream
// is followed at once by a reset of the connection: the receiver reads what
// was sent, then finds the connection gone. (An orderly end of the peer's
// sending side instead would look closed to the check after every send, so
// the answer to a CONNECT would close the connection early; and it would
// leave a socket waiting out its time for every input, tens of thousands a
// minute, until no local port is left.) A stream fits the socket buffers
// and goes out in full at once, so the write never waits for the receiver
// and the reset never cuts it.
// The flags mend what a mutation rarely gets right by chance, so that the
// inputs reach past the size and checksum checks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dunax/dunax_server.h"
#include "fuzz_common.h"
#include "kernel/foundation/status.h"
#include "kernel/message/get_body.h"
#include "kernel/message/message_check.h"
#include "kernel/server/header_check.h"
#include "kernel/server/queues.h"
#include "kernel/transport/connections.h"
#include "kernel/transport/framing.h"
#include "kernel/transport/handshake.h"
#include "tests/support/installation.h"

namespace dunax::fuzz {

constexpr size_t kMaxStream = 32 * 1024;   // bytes one input sends (and a header after them)
constexpr int kPeerSendBuffer = 1 << 20;   // far above kMaxStream
constexpr const char* kService = "FUZZSVC";
constexpr const char* kNoChecksumNode = "NOCHK";
constexpr int32_t kReceiveTenths = 20;     // never reached: the peer has sent all it will
constexpr int kAcceptTries = 200;          // 1 ms apart
constexpr int kConnectWaitMs = 5000;

// Bits of the first input byte.
constexpr uint8_t kFixSizes = 1;      // a msgSize below the header or past the stream: the rest of it
constexpr uint8_t kFixChecksums = 2;  // each whole message gets the checksum its receiver expects
constexpr uint8_t kModeShift = 2;     // bits 2 and up choose how the target receives

// Wire offsets of the header fields the flags mend.
constexpr size_t kWireChecksum = 2;
constexpr size_t kWireSize = 4;
constexpr size_t kWireSrcNode = 156;
static_assert(offsetof(DUNAX_MSG_HEADER, checksum) == kWireChecksum);
static_assert(offsetof(DUNAX_MSG_HEADER, msgSize) == kWireSize);
static_assert(offsetof(DUNAX_MSG_HEADER, msgSrc) == kWireSrcNode);

inline uint32_t get_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Whether the receiver sums messages from the source node of this wire
// header: every node but kNoChecksumNode (its first 31 characters, without
// regard to case).
inline bool summed(const uint8_t* wire) {
    const char* n = reinterpret_cast<const char*>(wire + kWireSrcNode);
    const size_t len = strnlen(n, DUNAX_NAME_LEN - 1);
    if (len != std::strlen(kNoChecksumNode)) return true;
    for (size_t i = 0; i < len; ++i) {
        char c = n[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kNoChecksumNode[i]) return true;
    }
    return false;
}

// Applies the flags to a stream of wire messages, message by message.
inline void mend_stream(uint8_t flags, uint8_t* p, size_t n) {
    size_t off = 0;
    while (n - off >= DUNAX_HEADER_SIZE) {
        uint8_t* m = p + off;
        const size_t rest = n - off;
        uint32_t size = get_be32(m + kWireSize);
        if ((flags & kFixSizes) && (size < DUNAX_HEADER_SIZE || size > rest)) {
            size = static_cast<uint32_t>(rest);
            put_be32(m + kWireSize, size);
        }
        if (size < DUNAX_HEADER_SIZE || size > rest) return;
        if (flags & kFixChecksums) {
            // A byte sum: the same over the wire header as over the host-order one.
            const uint16_t c = summed(m) ? transport::checksum(m, size) : 0;
            m[kWireChecksum] = static_cast<uint8_t>(c >> 8);
            m[kWireChecksum + 1] = static_cast<uint8_t>(c);
        }
        off += size;
    }
}

// Whether the stream is a sequence of whole messages by their msgSize.
inline bool whole_messages(const uint8_t* p, size_t n) {
    size_t off = 0;
    while (n - off >= DUNAX_HEADER_SIZE) {
        const uint32_t size = get_be32(p + off + kWireSize);
        if (size < DUNAX_HEADER_SIZE || size > n - off) return false;
        off += size;
    }
    return off == n;
}

// Deals the messages of a stream out to two peers in turn (a trailing part
// that is no whole message goes with the next one).
inline void split_stream(const uint8_t* p, size_t n, std::vector<uint8_t> (&parts)[2]) {
    size_t off = 0;
    int next = 0;
    while (n - off >= DUNAX_HEADER_SIZE) {
        const uint32_t size = get_be32(p + off + kWireSize);
        if (size < DUNAX_HEADER_SIZE || size > n - off) break;
        parts[next].insert(parts[next].end(), p + off, p + off + size);
        off += size;
        next ^= 1;
    }
    parts[next].insert(parts[next].end(), p + off, p + n);
}

// The private installation of the target, for the whole run.
class Site {
public:
    Site() : port_(inst_.hold_port()) {
        if (port_ <= 0) broken("no free port");
        inst_.add_service(kService, port_);
        inst_.write_registry(std::string("Windows Registry Editor Version 5.00\r\n\r\n") +
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n"
                             "\"DUNAXChecksum\"=dword:00000001\r\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX\\ExcludedChecksumNodes]\r\n"
                             "\"" + kNoChecksumNode + "\"=dword:00000001\r\n");
        transport::reread_checksum_settings();
    }
    int port() const { return port_; }

private:
    test::Installation inst_;
    int port_;
};

// The raw peer of one input.
class Peer {
public:
    Peer(int port, const uint8_t* p, size_t n) { ok_ = start(port, p, n); }
    ~Peer() { reset(); }
    // Closes with a reset (SO_LINGER 0).
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    bool ok() const { return ok_; }

private:
    bool start(int port, const uint8_t* p, size_t n) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return fail("socket");
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kPeerSendBuffer, sizeof kPeerSendBuffer);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const linger abort_on_close{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !connected_after_signal())
            return fail("connect");
        if (!send_all(p, n)) return fail("send");
        if (whole_messages(p, n)) {
            static const uint8_t kEnd[DUNAX_HEADER_SIZE] = {};
            if (!send_all(kEnd, sizeof kEnd)) return fail("send the end");
        } else {
            reset();
        }
        return true;
    }
    // A connect that a signal interrupted (libFuzzer's time-out alarm) goes
    // on by itself: waits until it is done.
    bool connected_after_signal() {
        if (errno != EINTR) return false;
        pollfd p{fd_, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, kConnectWaitMs);
        } while (r < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof err;
        if (r != 1 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
        errno = err;
        return err == 0;
    }
    static bool fail(const char* step) {
        std::fprintf(stderr, "peer: %s failed: %s\n", step, std::strerror(errno));
        return false;
    }
    bool send_all(const uint8_t* p, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t w = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        return true;
    }

    int fd_ = -1;
    bool ok_ = false;
};

// Takes the peer's connection into the table through accept.
template <class Accept>
void accept_peer(Accept accept) {
    for (int i = 0; i < kAcceptTries; ++i) {
        if (accept()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    broken("the peer was never accepted");
}

// Open connections, the listener not counted.
inline int open_connections() {
    DUNAX_CONNECTION t[DUNAX_MAX_SOCKETS];
    transport::conn::snapshot(t);
    int n = 0;
    for (int i = 1; i < DUNAX_MAX_SOCKETS; ++i) n += t[i].socket != -1;
    return n;
}

// Closes whatever connection an input left open.
inline void close_connections() {
    DUNAX_CONNECTION t[DUNAX_MAX_SOCKETS];
    transport::conn::snapshot(t);
    for (int i = 1; i < DUNAX_MAX_SOCKETS; ++i) {
        if (t[i].socket == -1) continue;
        DUNAX_ERRBLK b = cleared_block();
        DUNAX_CONN_CLOSE(nullptr, nullptr, t[i].socket, nullptr, &b);
    }
}

inline bool within(const void* p, size_t len, const void* base, size_t size) {
    const auto* q = static_cast<const uint8_t*>(p);
    const auto* b = static_cast<const uint8_t*>(base);
    return q >= b && len <= size && q - b <= static_cast<ptrdiff_t>(size - len);
}

// What every message a receive hands out must be, and the parsers its
// receiver runs on it next: none may reach outside the message.
inline void check_handed(const DUNAX_MESSAGE* m, uint32_t size) {
    if (!m) broken("a message handed out without its buffer");
    if (size < DUNAX_HEADER_SIZE || m->header.msgSize != size) broken("handed out with a size not its own");
    DUNAX_ERRBLK blk = cleared_block();
    if (!msg::check_received(m, size, &blk)) broken("handed out a message that fails the guard");
    if (m->header.msgsig != DUNAX_MSG_SIGNATURE) broken("handed out without the signature");

    auto* mm = const_cast<DUNAX_MESSAGE*>(m);
    int32_t priority;
    DUNAX_ADDRESS src;
    uint32_t length;
    void* data;
    DUNAX_SERVER_PARSE_MSG(mm, &priority, &src, &length, &data, &blk);
    if (!failed(blk) && (!within(data, length, m, size) ||
                         static_cast<const uint8_t*>(data) + length != reinterpret_cast<const uint8_t*>(m) + size))
        broken("generic data outside the message");

    const DUNAX_MSG_HEADER& h = m->header;
    if (h.transType == DUNAX_TT_GET && h.msgType == DUNAX_MT_REQUEST) {
        msg::GetRequestView v;
        blk = cleared_block();
        if (msg::parse_get_request(m, &v, &blk) &&
            (!within(v.tagTemplate, uint64_t{12} * v.tagItems, m, size) ||
             !within(v.tagNames, uint64_t{v.nameWidth} * static_cast<uint64_t>(v.numTags), m, size) ||
             (v.intids && !within(v.intids, 8 * static_cast<uint64_t>(v.numTags), m, size))))
            broken("GET request view outside the message");
        int32_t list_id;
        server::get_request_list_id(m, size, &list_id);
    }
    if (h.transType == DUNAX_TT_GET && h.msgType == DUNAX_MT_REPLY) {
        msg::GetReplyView rv;
        blk = cleared_block();
        if (msg::parse_get_reply(m, &rv, &blk)) {
            const uint64_t n = static_cast<uint64_t>(rv.numTags);
            if (!within(rv.values, rv.valuesSize, m, size) || !within(rv.tagStatus, 12 * n, m, size) ||
                !within(rv.timestamps, 8 * n, m, size))
                broken("GET reply view outside the message");
        }
    }
    if (h.transType == DUNAX_TT_CONNECT) {
        transport::ConnectBody body;
        transport::ConnectAccount account;
        if (transport::read_connect_request(reinterpret_cast<const uint8_t*>(m), size, &body, &account) &&
            account.user.size() + account.domain.size() + account.credential.size() > size)
            broken("CONNECT texts longer than the message");
    }
    // A server that passes the message on checks its header and may print it.
    if (!server::header_ok(h)) (void)server::bad_header_text(h);
}

}  // namespace dunax::fuzz
