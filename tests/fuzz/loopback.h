// Shared pieces of the fuzz targets that receive over loopback.
//
// The process is a server of kService in a private installation (registry
// with the checksum on, except for messages from kNoChecksumNode). Each
// input is a byte of flags and the stream a peer sends: a raw socket
// connects to the listener, writes the whole stream and ends its sending
// side, so a receive never waits for bytes that will not come; a stream
// always fits the socket buffers, so the write never waits for the receiver.
// The flags mend what a mutation rarely gets right by chance, so that the
// inputs reach past the size and checksum checks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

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

constexpr size_t kMaxStream = 64 * 1024;   // bytes one input sends
constexpr int kPeerSendBuffer = 1 << 20;   // far above kMaxStream
constexpr const char* kService = "FUZZSVC";
constexpr const char* kNoChecksumNode = "NOCHK";
constexpr int32_t kReceiveTenths = 20;     // never reached: the peer has sent all and closed
constexpr int kAcceptTries = 200;          // 1 ms apart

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

// The private installation of the target, for the whole run.
class Site {
public:
    Site() : port_(test::free_port()) {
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
    Peer(int port, const uint8_t* p, size_t n) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kPeerSendBuffer, sizeof kPeerSendBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        size_t done = 0;
        while (done < n) {
            const ssize_t w = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
        ok_ = ::shutdown(fd_, SHUT_WR) == 0;
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    bool ok() const { return ok_; }

private:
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
