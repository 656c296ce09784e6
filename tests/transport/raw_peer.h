// Raw-socket peers for the transport tests: a plain TCP listener and socket
// on 127.0.0.1, and a writer and reader of message headers in network byte
// order that is independent of the library's own conversion, so that tests
// can send and check exact bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dunax/dunax_types.h"

namespace dunax::test {

using Bytes = std::vector<uint8_t>;

// Stores the high byte first, so 0x1234 becomes 0x12 at off and 0x34 after it. Like the other put
// and get helpers it works in place and never grows b: the buffer must already reach past the
// field.
inline void put16(Bytes& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}
inline void put32(Bytes& b, size_t off, uint32_t v) {
    // The shift runs 24, 16, 8, 0, so 0x01020304 is stored as 1, 2, 3, 4 whatever the byte order
    // of the host.
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint16_t get16(const Bytes& b, size_t off) {
    return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}
inline uint32_t get32(const Bytes& b, size_t off) {
    // Each byte is widened to 32 unsigned bits before its shift. As a plain int, a first byte of
    // 0x80 or more would be shifted into the sign bit.
    return static_cast<uint32_t>(b[off]) << 24 | static_cast<uint32_t>(b[off + 1]) << 16 |
           static_cast<uint32_t>(b[off + 2]) << 8 | b[off + 3];
}
// Fills a fixed field of 32 bytes. At most 31 bytes of s are copied over the zeros, so the field
// always ends in a zero and a longer name is cut short.
inline void put_name(Bytes& b, size_t off, const std::string& s) {
    std::memset(&b[off], 0, 32);
    std::memcpy(&b[off], s.data(), s.size() < 31 ? s.size() : 31);
}
inline std::string get_name(const Bytes& b, size_t off) {
    const char* p = reinterpret_cast<const char*>(&b[off]);
    // The bound of 32 keeps the read inside the field even when a sender filled it without a
    // closing zero.
    return std::string(p, strnlen(p, 32));
}

// The header fields a test sets; written in network order by wire().
struct WireHeader {
    uint16_t msgsig = DUNAX_MSG_SIGNATURE;
    uint16_t checksum = 0;
    // The default announces a header without a body. A test that sends a body must add its length
    // here, because recv_message() and the tests of header collection go by this size.
    uint32_t msgSize = DUNAX_HEADER_SIZE;
    uint32_t transNum = 1;
    int32_t priority = 1;
    int32_t platformCode = 2;
    int32_t bodyEncoding = 0;
    // Left empty, both names go out as 32 zero bytes each.
    std::string reqSrcNode, reqSrcService;
    int32_t transType = DUNAX_TT_MSG;
    std::string srcNode = "RAWNODE", srcService = "RAWPEER";
    std::string destNode = "TESTNODE", destService = "TESTSVC";
    int32_t msgType = DUNAX_MT_REQUEST;
    int32_t tplsize = 0;

    // Builds the header from fixed offsets instead of copying a struct, so neither the compiler's
    // padding nor the library's conversion can influence the bytes a test compares.
    Bytes wire() const {
        // The buffer starts as zeros because the fields below do not cover it all: bytes 88 to 151
        // and any from 292 on are left as they are here.
        Bytes b(DUNAX_HEADER_SIZE, 0);
        put16(b, 0, msgsig);
        put16(b, 2, checksum);
        put32(b, 4, msgSize);
        put32(b, 8, transNum);
        // The cast keeps the two's complement bits, so a priority of -1 goes out as four bytes of
        // 0xFF.
        put32(b, 12, static_cast<uint32_t>(priority));
        put32(b, 16, static_cast<uint32_t>(platformCode));
        put32(b, 20, static_cast<uint32_t>(bodyEncoding));
        put_name(b, 24, reqSrcNode);
        put_name(b, 56, reqSrcService);
        put32(b, 152, static_cast<uint32_t>(transType));
        put_name(b, 156, srcNode);
        put_name(b, 188, srcService);
        put_name(b, 220, destNode);
        put_name(b, 252, destService);
        put32(b, 284, static_cast<uint32_t>(msgType));
        put32(b, 288, static_cast<uint32_t>(tplsize));
        return b;
    }
};

// Sole owner of one descriptor, with -1 for none. It can be moved but not copied, so a descriptor
// is closed once, by reset() or by the destructor.
class RawSocket {
public:
    RawSocket() = default;
    explicit RawSocket(int fd) : fd_(fd) {}
    // The source gives up its descriptor; otherwise its destructor would close the one that now
    // belongs here.
    RawSocket(RawSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    RawSocket& operator=(RawSocket&& o) noexcept {
        // The descriptor held so far is closed first, or it would leak when overwritten.
        reset();
        fd_ = o.fd_;
        o.fd_ = -1;
        return *this;
    }
    ~RawSocket() { reset(); }
    // May be called repeatedly, since fd_ is -1 after the first call. Tests also use it to make
    // the peer go away in mid-conversation.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Connects to the loopback address only. A refused connection gives an invalid socket instead
    // of a test failure, so the caller has to check valid().
    static RawSocket connect_to(int port) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            return RawSocket();
        }
        return RawSocket(s);
    }

    // Repeats until all n bytes are handed to the kernel, as send() may take only a part. A false
    // result does not tell how many bytes had already gone out.
    bool send_bytes(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        while (n > 0) {
            // Without MSG_NOSIGNAL, a write to a connection the other side has closed could raise
            // SIGPIPE and end the whole test program.
            ssize_t r = ::send(fd_, c, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            c += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool send_bytes(const Bytes& b) { return send_bytes(b.data(), b.size()); }

    // Reads exactly n bytes within timeout_ms in all; false on time-out,
    // error or end of stream.
    bool recv_exact(void* p, size_t n, int timeout_ms) {
        auto* c = static_cast<uint8_t*>(p);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (n > 0) {
            // The remaining time is worked out anew in each round, so pieces that trickle in
            // cannot stretch the limit: with 1000 ms and a first piece after 600 ms, the next poll
            // waits at most 400 ms.
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            // This also keeps a negative value from poll(), which would take it as a wait without
            // limit.
            if (left <= 0) return false;
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, left) <= 0) return false;
            ssize_t r = ::recv(fd_, c, n, 0);
            if (r <= 0) return false;
            c += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    // One whole message as it came over the wire (msgSize from its header).
    Bytes recv_message(int timeout_ms) {
        // Reads the header first, as only its size field tells how much follows. Header and body
        // each get the full timeout_ms, so the call can last up to twice that. Every failure gives
        // an empty result.
        Bytes b(DUNAX_HEADER_SIZE);
        if (!recv_exact(b.data(), b.size(), timeout_ms)) return {};
        uint32_t size = get32(b, 4);
        // A size below the header's would make the subtraction further down wrap round to a huge
        // count, and the upper limit of 64 MiB stops a garbled size from causing a giant
        // allocation.
        if (size < DUNAX_HEADER_SIZE || size > (64u << 20)) return {};
        b.resize(size);
        if (size > DUNAX_HEADER_SIZE && !recv_exact(b.data() + DUNAX_HEADER_SIZE, size - DUNAX_HEADER_SIZE, timeout_ms))
            return {};
        return b;
    }

    // True when the peer closes (end of stream or reset) within timeout_ms;
    // bytes that arrive before are read and dropped.
    bool sees_close(int timeout_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        uint8_t buf[4096];
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return false;
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, left) <= 0) return false;
            ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            // Zero is the orderly end of the stream and -1 an error such as a reset; both count as
            // closed. A time-out has already returned false above.
            if (r <= 0) return true;
        }
    }

private:
    int fd_ = -1;
};

// Listens on a loopback port chosen by the system, so tests running side by side do not compete
// for a fixed number. Tests read the number from port() and enter it in the services file.
class RawListener {
public:
    RawListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays zero here, which asks bind() to pick a free one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The steps depend on each other in this order, and getsockname() then overwrites a with
        // the port actually bound. If one of them fails, port_ stays 0.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 256) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~RawListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }
    // Gives an invalid socket both on a time-out and when accept4() fails with -1. The socket
    // returned is independent of the listener and stays open after the listener is destroyed.
    RawSocket accept_one(int timeout_ms) {
        pollfd pf{fd_, POLLIN, 0};
        if (::poll(&pf, 1, timeout_ms) <= 0) return RawSocket();
        return RawSocket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace dunax::test
