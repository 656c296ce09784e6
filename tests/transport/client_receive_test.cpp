// A client's receive on its one connection to a raw server: how its wait
// ends (a time-out, the peer's closing, a close by another thread, a
// signal), and messages that arrive in pieces, small and large.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "kernel/transport/events.h"
#include "kernel/transport/framing.h"
#include "tests/transport/transport_fixture.h"

namespace dunax::test {
namespace {

// The socket events reported while a test runs (number and text).
struct Recorded {
    int32_t number;
    std::string text;
};
std::mutex g_events_mu;
std::vector<Recorded> g_events;

void record_event(const transport::events::SocketEvent& e) {
    std::lock_guard lk(g_events_mu);
    g_events.push_back({e.number, e.text ? e.text : ""});
}

std::vector<Recorded> recorded() {
    std::lock_guard lk(g_events_mu);
    return g_events;
}

// True when the thread tid of this process sits in a call that waits for a
// socket: a receive, or a poll.
bool waits_on_socket(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(f >> nr)) return false;
    if (nr == SYS_recvfrom || nr == SYS_ppoll) return true;
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
    return false;
}

// Bounded wait until tid waits on a socket.
bool until_waiting(pid_t tid) {
    for (int i = 0; i < 500 * timeout_scale(); ++i) {
        if (waits_on_socket(tid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void on_signal(int) {}

class ClientReceive : public TransportTest {
protected:
    RawListener l;
    RawSocket peer;

    void SetUp() override {
        TransportTest::SetUp();
        {
            std::lock_guard lk(g_events_mu);
            g_events.clear();
        }
        transport::events::Sinks sinks;
        sinks.socket = record_event;
        transport::events::install(sinks);
        start_client();
        inst.add_service("RAWSVC", l.port());
        DUNAX_CONN_LOOKUP("127.0.0.1", "RAWSVC", -1, 1, nullptr, &blk);
        ASSERT_FALSE(failed(blk)) << codes(blk);
        peer = l.accept_one(scaled(2000));
        ASSERT_TRUE(peer.valid());
    }

    // One receive on the raw server's connection, in a thread of its own
    // that has reported its id once it runs; join() ends it.
    struct Receiver {
        std::thread t;
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        DUNAX_ERRBLK blk = cleared_block();
        DUNAX_MESSAGE* msg = nullptr;
        uint32_t size = 0;
        Bytes got;  // the message as received, when one came
        bool start(int32_t select_timeout) {
            t = std::thread([this, select_timeout] {
                tid = static_cast<pid_t>(::syscall(SYS_gettid));
                DUNAX_RECEIVE_MSG("127.0.0.1", "RAWSVC", select_timeout, 20, &size, &msg, &blk);
                if (msg) got.assign(reinterpret_cast<uint8_t*>(msg), reinterpret_cast<uint8_t*>(msg) + size);
                done = true;
            });
            for (int i = 0; i < 500 && tid == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return tid != 0 && until_waiting(tid);
        }
        void join() {
            if (t.joinable()) t.join();
        }
        ~Receiver() { join(); }
    };

    // A message of n body bytes as the raw server sends it (network order
    // header, ASCII body in the sender's layout).
    static Bytes wire_message(uint32_t n, uint32_t trans_num = 9) {
        WireHeader h;
        h.transNum = trans_num;
        h.msgType = DUNAX_MT_REPLY;
        h.msgSize = DUNAX_HEADER_SIZE + kTemplateBytes + n;
        h.tplsize = 2;
        h.bodyEncoding = 2;
        Bytes b = h.wire();
        const Bytes tpl = {0, DUNAX_TYPE_STRUCT, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1,
                           0, DUNAX_TYPE_ASCII,  0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        b.insert(b.end(), tpl.begin(), tpl.end());
        put32(b, DUNAX_HEADER_SIZE + 16, n);
        for (uint32_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>('a' + (i * 7 + i / 251) % 26));
        return b;
    }
    static constexpr uint32_t kTemplateBytes = 2 * sizeof(DUNAX_TEMPLATE_ITEM);
    // The data of a received message equals the data sent (its header and
    // template were converted to machine order on the way in).
    static bool same_body(const Bytes& got, const Bytes& sent) {
        const size_t data = DUNAX_HEADER_SIZE + kTemplateBytes;
        return got.size() == sent.size() && std::equal(got.begin() + data, got.end(), sent.begin() + data);
    }
};

// How a wait for the next message on the one connection ends, when nothing
// of a message has come yet: the codes, and the socket event with its text.
struct Ending {
    const char* what;
    int32_t select_timeout;                // tenths
    void (*act)(ClientReceive* t, RawSocket& peer);  // after the receive waits; null: nothing
    const char* codes;                     // the status block, newest first
    int32_t event;                         // the socket event reported (0: none asked)
    const char* event_text;
    bool closed;                           // the connection is gone afterwards
};

const Ending kEndings[] = {
    {"nothing comes", 3, nullptr, "(3,3090)", 1014, "Call to select timed out, timeout = 0.300000 sec",
     false},
    {"the peer closes", 600, [](ClientReceive*, RawSocket& p) { p.reset(); }, "(3,3083)(2,2124)(2,2085)",
     1011, "Socket recv failure, requested read size = 292 number of unread bytes = 292", true},
    {"the peer resets", 600,
     [](ClientReceive*, RawSocket& p) {
         linger lg{1, 0};
         ::setsockopt(p.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
         p.reset();
     },
     "(3,3083)(2,2124)(2,2085)(1,104)", 1011,
     "Socket recv failure, requested read size = 292 number of unread bytes = 292", true},
    {"another thread closes the connection", 600,
     [](ClientReceive*, RawSocket&) {
         DUNAX_ERRBLK b = cleared_block();
         DUNAX_CONN_CLOSE("127.0.0.1", "RAWSVC", -1, nullptr, &b);
     },
     "(3,3083)(2,2124)(2,2085)", 1011,
     "Socket recv failure, requested read size = 292 number of unread bytes = 292", true},
    {"another thread disconnects every connection", 600,
     [](ClientReceive*, RawSocket&) {
         DUNAX_ERRBLK b = cleared_block();
         DUNAX_CONN_DISCONNECT(nullptr, nullptr, &b);
     },
     "(3,3083)(2,2124)(2,2085)", 1011,
     "Socket recv failure, requested read size = 292 number of unread bytes = 292", true},
};

TEST_F(ClientReceive, AWaitOnTheOneConnectionEndsWithTheCodesOfWhatEndedIt) {
    for (const Ending& e : kEndings) {
        SCOPED_TRACE(e.what);
        if (!peer.valid()) {
            // The last case took the connection: a new one.
            DUNAX_CONN_LOOKUP("127.0.0.1", "RAWSVC", -1, 1, nullptr, &blk);
            ASSERT_FALSE(failed(blk)) << codes(blk);
            peer = l.accept_one(scaled(2000));
            ASSERT_TRUE(peer.valid());
        }
        {
            std::lock_guard lk(g_events_mu);
            g_events.clear();
        }
        Receiver r;
        ASSERT_TRUE(r.start(e.select_timeout));
        if (e.act) {
            e.act(this, peer);
            // Well before its own time-out of a minute, what was done ends it.
            const bool ended = wait_until([&] { return r.done.load(); }, scaled(20000));
            EXPECT_TRUE(ended) << "still waiting";
            if (!ended) peer.reset();
        }
        r.join();
        EXPECT_EQ(r.msg, nullptr);
        EXPECT_EQ(codes(r.blk), e.codes);
        bool seen = false;
        for (const Recorded& ev : recorded())
            if (ev.number == e.event) {
                EXPECT_EQ(ev.text, e.event_text);
                seen = true;
            }
        EXPECT_TRUE(seen) << "socket event " << e.event;
        EXPECT_EQ(open_connections(), e.closed ? 0 : 1);
        if (e.closed) peer.reset();
    }
}

TEST_F(ClientReceive, ASignalDoesNotEndTheWait) {
    struct sigaction sa {}, old{};
    sa.sa_handler = on_signal;  // no SA_RESTART: waits see EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    const Bytes reply = wire_message(100);
    {
        Receiver r;
        ASSERT_TRUE(r.start(600));
        for (int i = 0; i < 3; ++i) {
            ::syscall(SYS_tgkill, ::getpid(), r.tid.load(), SIGUSR1);
            ASSERT_TRUE(until_waiting(r.tid));
        }
        ASSERT_TRUE(peer.send_bytes(reply));
        r.join();
        EXPECT_FALSE(failed(r.blk)) << codes(r.blk);
        EXPECT_TRUE(same_body(r.got, reply));
    }
    {
        // Nor does it end or lengthen a time-out.
        Receiver r;
        ASSERT_TRUE(r.start(5));
        ::syscall(SYS_tgkill, ::getpid(), r.tid.load(), SIGUSR1);
        r.join();
        EXPECT_EQ(codes(r.blk), "(3,3090)");
        EXPECT_EQ(open_connections(), 1);
    }
    ::sigaction(SIGUSR1, &old, nullptr);
}

// A message that comes in pieces, each after a pause shorter than the
// receive's time-out and all of them together longer: the receives that run
// out before it is whole report the time-out and keep what came, and it is
// delivered whole. The time-out counts from the last bytes that came.
TEST_F(ClientReceive, AMessageInPiecesWithShortPausesIsReceivedWhole) {
    const Bytes sent = wire_message(700);
    const int32_t timeout = 5;  // tenths
    std::thread sender([&] {
        for (size_t at = 0; at < sent.size(); at += 40) {
            const size_t n = std::min<size_t>(40, sent.size() - at);
            if (!peer.send_bytes(&sent[at], n)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(60 * timeout_scale()));
        }
    });
    Bytes got;
    int timeouts = 0;
    for (int i = 0; i < 100 && got.empty(); ++i) {
        uint32_t size = 0;
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_RECEIVE_MSG("127.0.0.1", "RAWSVC", timeout * timeout_scale(), 20, &size, &m, &blk);
        if (m) {
            got.assign(reinterpret_cast<uint8_t*>(m), reinterpret_cast<uint8_t*>(m) + size);
            break;
        }
        ASSERT_EQ(codes(blk), "(3,3090)");
        ++timeouts;
    }
    sender.join();
    EXPECT_TRUE(same_body(got, sent));
    EXPECT_GT(timeouts, 0);  // it took longer than one time-out in all
    EXPECT_EQ(open_connections(), 1);
}

// Large messages, larger than what a receive reads ahead, in pieces (the
// first piece also smaller than a header): each is received whole, in one
// receive, and equal to what was sent.
TEST_F(ClientReceive, LargeMessagesInPiecesAreReceivedWhole) {
    struct Case {
        uint32_t body;
        size_t piece;
    };
    const Case cases[] = {{4000, 100}, {20000, 3000}, {70000, 9000}, {300000, 64000}, {1u << 20, 200000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Bytes sent = wire_message(c.body, c.body);
        std::thread sender([&] {
            if (!peer.send_bytes(sent.data(), 200)) return;
            for (size_t at = 200; at < sent.size(); at += c.piece) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (!peer.send_bytes(&sent[at], std::min(c.piece, sent.size() - at))) return;
            }
        });
        uint32_t size = 0;
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_RECEIVE_MSG("127.0.0.1", "RAWSVC", 100 * timeout_scale(), 100, &size, &m, &blk);
        sender.join();
        ASSERT_NE(m, nullptr) << codes(blk);
        EXPECT_EQ(m->header.transNum, c.body);
        EXPECT_TRUE(same_body(Bytes(reinterpret_cast<uint8_t*>(m), reinterpret_cast<uint8_t*>(m) + size), sent));
    }
}

// A header that announces more than the largest message allowed is refused
// at once, whatever comes after it, and its connection closed.
TEST_F(ClientReceive, AHeaderAnnouncingMoreThanTheLimitIsRefused) {
    DUNAX_CONN_EXIT(nullptr);
    inst.write_registry("Windows Registry Editor Version 5.00\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n"
                        "\"DUNAXMaxMessageSize\"=dword:00010000\r\n");  // 64 kB
    start_client();
    DUNAX_CONN_LOOKUP("127.0.0.1", "RAWSVC", -1, 1, nullptr, &blk);
    ASSERT_FALSE(failed(blk)) << codes(blk);
    peer = l.accept_one(scaled(2000));
    ASSERT_TRUE(peer.valid());
    // Within the limit it is a message like any other.
    const Bytes fits = wire_message(65536 - DUNAX_HEADER_SIZE - kTemplateBytes);
    ASSERT_TRUE(peer.send_bytes(fits));
    uint32_t size = 0;
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_RECEIVE_MSG("127.0.0.1", "RAWSVC", 50, 20, &size, &m, &blk);
    ASSERT_NE(m, nullptr) << codes(blk);
    EXPECT_TRUE(same_body(Bytes(reinterpret_cast<uint8_t*>(m), reinterpret_cast<uint8_t*>(m) + size), fits));
    // One byte more is refused at its header.
    const Bytes over = wire_message(65536 - DUNAX_HEADER_SIZE - kTemplateBytes + 1);
    ASSERT_TRUE(peer.send_bytes(over.data(), 4096));
    DUNAX_RECEIVE_MSG("127.0.0.1", "RAWSVC", 50, 20, &size, &m, &blk);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(blk.code[0], 3091) << codes(blk);
    EXPECT_TRUE(peer.sees_close(scaled(2000)));
    EXPECT_EQ(open_connections(), 0);
}

}  // namespace
}  // namespace dunax::test
