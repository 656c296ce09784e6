// The socket layer over real loopback sockets.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "kernel/platform/socket.h"
#include "tests/transport/transport_fixture.h"

namespace dunax::test {
namespace {

namespace net = dunax::pal::net;
using Clock = std::chrono::steady_clock;

// Socket events seen by the sink, for the tests that check them.
std::mutex g_ev_mu;
std::vector<std::pair<int32_t, std::string>> g_events;
void record_event(const transport::events::SocketEvent& e) {
    std::lock_guard lk(g_ev_mu);
    g_events.emplace_back(e.number, e.text ? e.text : "");
}
// Returns a copy made under the lock, so a test can look through it while the sink goes on
// recording. Callers that keep an element must copy it, since the list returned is a temporary.
std::vector<std::pair<int32_t, std::string>> events_seen() {
    std::lock_guard lk(g_ev_mu);
    return g_events;
}

class SocketLayer : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        {
            // The list is shared by all tests of this fixture; it is emptied before the sink is
            // installed, so that back() refers to an event of the current test.
            std::lock_guard lk(g_ev_mu);
            g_events.clear();
        }
        transport::events::Sinks s;
        s.socket = record_event;
        transport::events::install(s);
    }
    // A library socket connected to a raw peer, and the peer.
    std::pair<int32_t, RawSocket> connected_pair() {
        RawListener l;
        // The library finds the port by service name, so the listener's port must be in the
        // services file before the connect.
        inst.add_service("RAWSVC", l.port());
        int32_t s = DUNAX_SOCK_CONNECT("127.0.0.1", "RAWSVC", &blk);
        EXPECT_GE(s, 0) << codes(blk);
        // Accepting after the connect works because the kernel completes the connection from the
        // listen queue. The listener closes on return, but the accepted socket lives on. The
        // caller checks that the peer is valid and closes the library's socket.
        return {s, l.accept_one(scaled(2000))};
    }
};

// The translated numbers are the BSD ones and do not depend on the host: ECONNREFUSED is 111 on
// Linux but becomes 61 here. EIO, which has no such entry, becomes 2000 plus its own value. Of the
// cases listed, only 35 and 0 count as "try again".
TEST(SocketErrors, TranslationKeepsTheNumbersTheTransportTestsFor) {
    struct Case {
        int err;
        int32_t translated;
        bool again;
    };
    const Case cases[] = {
        {EAGAIN, 35, true},        {EWOULDBLOCK, 35, true},     {EINPROGRESS, 36, false},
        {EPIPE, 32, false},        {ECONNRESET, 54, false},     {ESHUTDOWN, 58, false},
        {ECONNABORTED, 53, false}, {ENOTCONN, 57, false},       {ETIMEDOUT, 60, false},
        {ECONNREFUSED, 61, false}, {EHOSTUNREACH, 65, false},   {EADDRINUSE, 48, false},
        {ENOMEM, 55, false},       {EIO, 2000 + EIO, false},    {0, 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(net::translate(c.err), c.translated) << c.err;
        EXPECT_EQ(net::would_block(net::translate(c.err)), c.again) << c.err;
    }
}

TEST_F(SocketLayer, NameChecksOfListenAndConnect) {
    // These straddle the length limit: 31 characters pass the check and fail only at the look-up,
    // while 32 are refused outright.
    const std::string n31(31, 'N'), n32(32, 'N');
    struct Case {
        const char* node;
        const char* service;
        bool listen;
        int32_t code;
    };
    const Case cases[] = {
        {nullptr, "", true, 2001},
        {nullptr, n32.c_str(), true, 2001},
        {"127.0.0.1", "", false, 2020},
        {"127.0.0.1", n32.c_str(), false, 2020},
        {"", "SVC", false, 2021},
        {n32.c_str(), "SVC", false, 2021},
        {nullptr, n31.c_str(), true, 2010},        // a valid name the services file lacks
        {"127.0.0.1", n31.c_str(), false, 2022},
    };
    for (const Case& c : cases) {
        int32_t s = c.listen ? DUNAX_SOCK_LISTEN(c.service, &blk)
                             : DUNAX_SOCK_CONNECT(c.node, c.service, &blk);
        EXPECT_EQ(s, -1);
        EXPECT_EQ(blk.facility[0], 2);
        EXPECT_EQ(blk.code[0], c.code) << codes(blk);
        // For a well-formed name, the look-up's own error 2005 must remain below the code of the
        // call that failed.
        if (c.code == 2010 || c.code == 2022) {
            EXPECT_EQ(blk.code[1], 2005) << codes(blk);
        }
    }
}

TEST_F(SocketLayer, ConnectRefusedAndUnknownHostCarryTheSystemError) {
    // The service gets a port but nothing listens on it, so the system refuses the connection.
    inst.add_service("NOBODY");
    EXPECT_EQ(DUNAX_SOCK_CONNECT("127.0.0.1", "NOBODY", &blk), -1);
    // The block carries the system's own errno, while the event text below carries the translated
    // 61. The two differ on Linux, so neither check can stand in for the other.
    EXPECT_EQ(codes(blk), "(2,2027)(1," + std::to_string(ECONNREFUSED) + ")");
    auto ev = events_seen();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().first, 1008);
    EXPECT_EQ(ev.back().second, "Failed to connect to service NOBODY on node 127.0.0.1, error 61");

    // The .invalid domain is reserved and never resolves, so this fails at the host look-up,
    // before any connection is tried.
    EXPECT_EQ(DUNAX_SOCK_CONNECT("no-such-host.invalid", "NOBODY", &blk), -1);
    EXPECT_EQ(blk.code[0], 2022);
    EXPECT_EQ(blk.code[1], 2026);
    // The third entry belongs to the system's facility. Its code is not compared, as resolvers may
    // report a missing host in different ways.
    EXPECT_EQ(blk.facility[2], 1);
}

TEST_F(SocketLayer, ListenerBindsTheConfiguredAddressAndRefusesABusyPort) {
    int port = inst.add_service("LSVC");
    int32_t l = DUNAX_SOCK_LISTEN("LSVC", &blk);
    ASSERT_GE(l, 0) << codes(blk);
    uint32_t addr = 0;
    uint16_t got = 0;
    int err = 0;
    ASSERT_TRUE(net::local_endpoint(l, &addr, &got, &err));
    EXPECT_EQ(got, port);
    // The address comes back in network order and is compared with htonl(), whereas the port above
    // is already in host order.
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));

    // The first listener must still be open here, because it is what keeps the port busy.
    EXPECT_EQ(DUNAX_SOCK_LISTEN("lsvc", &blk), -1);  // same service, found without regard to case
    EXPECT_EQ(codes(blk), "(2,2006)(1," + std::to_string(EADDRINUSE) + ")");
    DUNAX_SOCK_CLOSE(l, &blk);
    EXPECT_FALSE(failed(blk));
}

TEST_F(SocketLayer, AcceptReportsNothingWaitingAndANegativeListener) {
    int port = inst.add_service("ASVC");
    int32_t l = DUNAX_SOCK_LISTEN("ASVC", &blk);
    ASSERT_GE(l, 0);
    // With nobody waiting, accept returns at once with -1 and 2043 instead of blocking, which is
    // why the later accept is called in a loop.
    EXPECT_EQ(DUNAX_SOCK_ACCEPT(l, &blk), -1);
    EXPECT_EQ(codes(blk), "(2,2043)");
    EXPECT_EQ(events_seen().back().first, 1010);

    RawSocket peer = RawSocket::connect_to(port);
    ASSERT_TRUE(peer.valid());
    int32_t a = -1;
    ASSERT_TRUE(wait_until([&] { return (a = DUNAX_SOCK_ACCEPT(l, &blk)) >= 0; }, scaled(2000)));
    // The block still held 2043 from the empty accept, so this also shows that a successful call
    // clears it.
    EXPECT_FALSE(failed(blk));
    DUNAX_SOCK_CLOSE(a, nullptr);

    EXPECT_EQ(DUNAX_SOCK_ACCEPT(-1, &blk), -1);
    EXPECT_EQ(codes(blk), "(2,2040)");
    DUNAX_SOCK_CLOSE(l, nullptr);
}

TEST_F(SocketLayer, ReadInChunksRestartsTheInactivityClock) {
    auto [s, peer] = connected_pair();
    ASSERT_TRUE(peer.valid());
    // Five chunks 300 ms apart: 1.2 s in all, more than the 1 s time-out,
    // but never a gap of 1 s.
    std::thread sender([&peer = peer] {
        for (int i = 0; i < 5; ++i) {
            // The sleep comes before each send, so the last chunk leaves about 1.5 s after the
            // thread began.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            uint8_t c[10];
            std::memset(c, 'a' + i, sizeof c);
            peer.send_bytes(c, sizeof c);
        }
    });
    uint8_t buf[50];
    auto t0 = Clock::now();
    // The time-out of 10 is in tenths of a second, hence 1 s. It has to apply to each gap; as a
    // limit on the whole read it would expire before the fourth chunk.
    DUNAX_SOCK_READ(s, sizeof buf, buf, 10, 1, &blk);
    sender.join();
    EXPECT_FALSE(failed(blk)) << codes(blk);
    // Anything above 1 s proves that the clock was restarted. The bound lies well under the
    // expected 1.5 s to allow for a late start of the measurement.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1100));
    EXPECT_EQ(buf[0], 'a');
    // The fifth chunk is filled with 'a' + 4, so the two ends of the buffer show that the chunks
    // were put in place in order.
    EXPECT_EQ(buf[49], 'e');
    EXPECT_EQ(events_seen().back(), (std::pair<int32_t, std::string>{1016, "Number of bytes read = 50"}));
    DUNAX_SOCK_CLOSE(s, nullptr);
}

TEST_F(SocketLayer, AGapOfTheWholeTimeOutFailsTheRead) {
    auto [s, peer] = connected_pair();
    ASSERT_TRUE(peer.valid());
    // Three of the ten bytes arrive, then nothing. The event must therefore speak of 7 bytes, the
    // part still awaited, and not of the 10 first asked for.
    peer.send_bytes("abc", 3);
    uint8_t buf[10];
    DUNAX_SOCK_READ(s, sizeof buf, buf, 3, 1, &blk);
    EXPECT_EQ(codes(blk), "(2,2084)");
    auto ev = events_seen().back();
    EXPECT_EQ(ev.first, 1011);
    // rfind() with position 0 tests for a prefix only. The start time that follows varies and is
    // not compared.
    EXPECT_EQ(ev.second.rfind("Time out on read expired, Start time = ", 0), 0u) << ev.second;
    EXPECT_NE(ev.second.find(" sec, Timeout = 0.300000 sec\nRequested read size = 7 number of unread bytes = 7"),
              std::string::npos)
        << ev.second;

    // The peer goes away while bytes are still awaited.
    peer.reset();
    // The limit of 3 s is generous so that the end of the stream is what ends the read, with 2085,
    // and not another time-out with 2084.
    DUNAX_SOCK_READ(s, sizeof buf, buf, 30, 1, &blk);
    EXPECT_EQ(blk.code[0], 2085);
    DUNAX_SOCK_CLOSE(s, nullptr);
}

TEST_F(SocketLayer, APeerThatClosedIsFoundByThePeekAfterTheNextWrite) {
    auto [s, peer] = connected_pair();
    ASSERT_TRUE(peer.valid());
    peer.reset();
    int32_t ready[1];
    // A closed connection counts as readable, so this waits up to 2 s until the close has reached
    // the library's side. Without it the write could run before there is anything for the peek to
    // find.
    ASSERT_EQ(DUNAX_SOCK_SELECT(0, 1, &s, 2000000, ready, &blk), 1);
    DUNAX_SOCK_WRITE(s, 5, "hello", 10, &blk);
    // The write's own code stands on top, and below it the 2085 that a read gives when the peer
    // has gone.
    EXPECT_EQ(blk.code[0], 2106) << codes(blk);
    EXPECT_EQ(blk.code[1], 2085) << codes(blk);
    DUNAX_SOCK_CLOSE(s, nullptr);
}

TEST_F(SocketLayer, AWriteThatThePeerNeverTakesTimesOut) {
    auto [s, peer] = connected_pair();
    ASSERT_TRUE(peer.valid());
    DUNAX_SOCK_WRITE(s, 5, "hello", 10, &blk);
    EXPECT_FALSE(failed(blk)) << codes(blk);
    EXPECT_EQ(events_seen().back(), (std::pair<int32_t, std::string>{1017, "Number of bytes written = 5"}));
    // 16 MiB is meant to exceed what the socket buffers of both sides hold. The peer never reads,
    // so the write stalls with bytes left over.
    std::vector<uint8_t> big(16 << 20, 'x');
    auto t0 = Clock::now();
    DUNAX_SOCK_WRITE(s, static_cast<int32_t>(big.size()), big.data(), 3, &blk);
    EXPECT_EQ(codes(blk), "(2,2105)");
    // The bound is far above the 0.3 s limit because that limit may restart while the buffers are
    // still filling.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    // The write's own words in the event, not the read's.
    auto ev = events_seen().back();
    EXPECT_EQ(ev.first, 1012);
    EXPECT_EQ(ev.second.rfind("Time out on write expired, Start time = ", 0), 0u) << ev.second;
    EXPECT_NE(ev.second.find(" sec, Timeout = 0.300000 sec\nRequested write size = "), std::string::npos)
        << ev.second;
    EXPECT_NE(ev.second.find(" number of unwritten bytes = "), std::string::npos) << ev.second;
    DUNAX_SOCK_CLOSE(s, nullptr);
}

TEST_F(SocketLayer, ALongWaitDoesNotOverflow) {
    auto [s, peer] = connected_pair();
    ASSERT_TRUE(peer.valid());
    // The init-capture is needed because a structured binding cannot be captured by its plain name
    // before C++20. The thread uses peer by reference, so it has to be joined before this test
    // ends.
    std::thread later([&peer = peer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peer.send_bytes("x", 1);
    });
    int32_t ready[1] = {0};
    // The no-limit time-out in microseconds: 2e13, far beyond 32 bits.
    auto t0 = Clock::now();
    // The first factor is an int64_t so that the product is formed in 64 bits; as an int
    // multiplication it would overflow before the call.
    EXPECT_EQ(DUNAX_SOCK_SELECT(0, 1, &s, int64_t{200000000} * 100000, ready, &blk), 1);
    // Shows that the call really waited for the byte. The bound is under the 200 ms of the sleep
    // because the thread was already running when t0 was taken.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(150));
    EXPECT_EQ(ready[0], s);
    later.join();
    DUNAX_SOCK_CLOSE(s, nullptr);
}

TEST_F(SocketLayer, HeadersArriveInPiecesAndStayUntilTheirBodyIsRead) {
    auto [s, peer] = connected_pair();
    ASSERT_TRUE(peer.valid());
    int32_t mask[DUNAX_MAX_SOCKETS];
    // Slots set to -1 are unused. The socket sits in slot 5 on purpose of position: the results
    // must come back packed from index 0, not at the slot's index.
    std::fill(std::begin(mask), std::end(mask), -1);
    mask[5] = s;
    int32_t count = -1, socks[DUNAX_MAX_SOCKETS];
    static DUNAX_MSG_HEADER headers[DUNAX_MAX_SOCKETS];
    uint32_t times[DUNAX_MAX_SOCKETS];

    WireHeader w;
    // The header has to announce the four bytes of "BODY" sent after it, so that they count as its
    // body and not as the start of another header.
    w.msgSize = DUNAX_HEADER_SIZE + 4;
    w.transNum = 4242;
    Bytes bytes = w.wire();
    // Only 100 bytes of the header go out now. The call below, with 5 s to spend, must keep this
    // part and join it to the rest that comes 300 ms later.
    peer.send_bytes(bytes.data(), 100);
    std::thread rest([&peer = peer, &bytes] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        peer.send_bytes(bytes.data() + 100, bytes.size() - 100);
        peer.send_bytes("BODY", 4);
    });
    DUNAX_SOCK_READ_HEADERS(mask, 50, &count, socks, headers, times, &blk);
    // Joined before the ASSERT, which can leave the function: destroying a thread that is still
    // joinable would terminate the program.
    rest.join();
    ASSERT_EQ(count, 1) << codes(blk);
    EXPECT_EQ(socks[0], s);
    // The header is handed over exactly as it was sent, still in network byte order; converting it
    // is left to the caller.
    EXPECT_EQ(std::memcmp(&headers[0], bytes.data(), DUNAX_HEADER_SIZE), 0);

    // Still there for the next collection, without waiting.
    auto t0 = Clock::now();
    DUNAX_SOCK_READ_HEADERS(mask, 50, &count, socks, headers, times, &blk);
    EXPECT_EQ(count, 1);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));

    char body[4];
    // Reading the body is what releases the header. The collection after it finds nothing and
    // returns with a count of 0.
    DUNAX_SOCK_READ(s, 4, body, 10, 1, &blk);
    EXPECT_EQ(std::memcmp(body, "BODY", 4), 0);
    DUNAX_SOCK_READ_HEADERS(mask, 1, &count, socks, headers, times, &blk);
    EXPECT_EQ(count, 0);

    // The mask, the socket list and the header array are each required and have their own code.
    // The array of times is optional: the next test passes null for it.
    DUNAX_SOCK_READ_HEADERS(nullptr, 1, &count, socks, headers, times, &blk);
    EXPECT_EQ(codes(blk), "(2,2120)");
    DUNAX_SOCK_READ_HEADERS(mask, 1, &count, nullptr, headers, times, &blk);
    EXPECT_EQ(codes(blk), "(2,2121)");
    DUNAX_SOCK_READ_HEADERS(mask, 1, &count, socks, nullptr, times, &blk);
    EXPECT_EQ(codes(blk), "(2,2122)");
    DUNAX_SOCK_CLOSE(s, nullptr);
}

TEST_F(SocketLayer, APartOfAHeaderThatStallsForTheWholeTimeOutFails) {
    auto [s, peer] = connected_pair();
    ASSERT_TRUE(peer.valid());
    int32_t mask[DUNAX_MAX_SOCKETS];
    std::fill(std::begin(mask), std::end(mask), -1);
    mask[3] = s;
    int32_t count = -1, socks[DUNAX_MAX_SOCKETS];
    static DUNAX_MSG_HEADER headers[DUNAX_MAX_SOCKETS];
    peer.send_bytes(WireHeader().wire().data(), 50);
    // The stall is timed from when the bytes were taken in, which on a loaded
    // machine can be a little after the call began: then the call ends at its
    // own deadline with nothing, and the next one reports the stall.
    DUNAX_SOCK_READ_HEADERS(mask, 3, &count, socks, headers, nullptr, &blk);
    if (codes(blk).empty() && count == 0)
        DUNAX_SOCK_READ_HEADERS(mask, 3, &count, socks, headers, nullptr, &blk);
    // The outer code is the header collection's, the inner one the same 2084 that a plain read
    // gives on a time-out.
    EXPECT_EQ(codes(blk), "(2,2124)(2,2084)");
    EXPECT_EQ(count, 0);
    // The socket at fault is named in the first entry although the count is 0, so the caller can
    // tell which connection stalled.
    EXPECT_EQ(socks[0], s);
    DUNAX_SOCK_CLOSE(s, nullptr);
}

TEST_F(SocketLayer, ReadAndWriteRefuseBadArguments) {
    char b[4];
    struct Case {
        bool write;
        int32_t sock;
        bool buffer;
        int32_t code;
    };
    // Each case has a single bad argument, so the code shows which check refused it. Socket 3 need
    // not be a connection of this test: the null buffer must be refused before the socket is used.
    const Case cases[] = {{false, -1, true, 2080}, {false, 3, false, 2081},
                          {true, -1, true, 2100},  {true, 3, false, 2101}};
    for (const Case& c : cases) {
        if (c.write)
            DUNAX_SOCK_WRITE(c.sock, 4, c.buffer ? b : nullptr, 1, &blk);
        else
            DUNAX_SOCK_READ(c.sock, 4, c.buffer ? b : nullptr, 1, 1, &blk);
        EXPECT_EQ(codes(blk), "(2," + std::to_string(c.code) + ")");
    }
}

}  // namespace
}  // namespace dunax::test
