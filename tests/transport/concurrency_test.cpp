// Several threads of one program using the transport at once. These tests
// also run under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel/transport/transact.h"
#include "kernel/transport/waiters.h"
#include "tests/transport/transport_fixture.h"

namespace dunax::test {
namespace {

using Clock = std::chrono::steady_clock;

// A raw peer that answers every message with the same bytes, addresses
// swapped and message type 2, until its connection ends. gate, when given,
// holds back the first answer until it is set (or 20 s pass). received()
// counts the messages that came in.
class EchoPeer {
public:
    // The thread starts in the constructor body, when the listener and flags are already
    // initialised, so port() can be put in the services file at once. run() uses this object from
    // the other thread until the destructor has joined it.
    explicit EchoPeer(const std::atomic<bool>* gate = nullptr) : gate_(gate) {
        thread_ = std::thread([this] { run(); });
    }
    // run() tests stop_ between its bounded accept and receive waits, so the join normally comes
    // quickly. The hold-back loop does not test it: a peer still holding an answer for a gate that
    // stays unset delays destruction until its 20 s are over.
    ~EchoPeer() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return listener_.port(); }
    bool gate_was_open() const { return gate_open_; }
    int received() const { return received_; }

private:
    void run() {
        RawSocket s;
        // Short accept attempts, up to 1000 of them, let stop_ end the thread even when no client
        // ever connects.
        for (int i = 0; i < 1000 && !stop_ && !s.valid(); ++i) s = listener_.accept_one(20);
        while (!stop_) {
            Bytes m = s.recv_message(100);
            // An empty result can mean a quiet connection or a closed one. Only a close ends the
            // thread; a client that pauses between exchanges keeps its peer.
            if (m.empty()) {
                if (s.sees_close(1)) return;
                continue;
            }
            // Counted before the gate is looked at, so a test can see that the request has arrived
            // while its answer is still held back.
            ++received_;
            if (gate_) {
                auto end = Clock::now() + std::chrono::seconds(20);
                while (!*gate_ && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // Records why the hold-back ended: true when the gate was set, false when the 20 s
                // ran out first.
                gate_open_ = gate_->load();
                // Later messages are answered without delay. Once the thread runs, only run()
                // touches this pointer, so it needs no lock.
                gate_ = nullptr;
            }
            // The two 64-byte addresses lie side by side, at 156 to 219 and 220 to 283, with the
            // message type right behind them at 284. Swapping byte by byte makes the requester the
            // destination of the reply. Transaction number, template and data go back unchanged,
            // which is what exchanges() relies on.
            for (int i = 0; i < 64; ++i) std::swap(m[156 + i], m[220 + i]);
            put32(m, 284, DUNAX_MT_REPLY);
            if (!s.send_bytes(m)) return;
        }
    }
    RawListener listener_;
    const std::atomic<bool>* gate_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gate_open_{false};
    std::atomic<int> received_{0};
    std::thread thread_;
};

// One client thread: n exchanges with the peer under service, each checked.
void exchanges(const char* service, int n, uint32_t first_tn, std::atomic<int>* failures) {
    DUNAX_ADDRESS peer = address("127.0.0.1", service);
    DUNAX_ERRBLK blk;
    for (int i = 0; i < n; ++i) {
        uint32_t tn = first_tn + static_cast<uint32_t>(i);
        // Every third message has a text body whose length grows with i (2000, 2003, 2006 and so
        // on), the others a single long. Replies of changing size follow each other on the same
        // connection, so bytes left over from one message would spoil the next.
        Bytes req = (i % 3 == 0) ? ascii_message(2000 + static_cast<uint32_t>(i), tn)
                                 : long_message(static_cast<int32_t>(tn), tn);
        // The peer swaps the addresses, so the destination set here comes back as the source of
        // the reply.
        reinterpret_cast<DUNAX_MSG_HEADER*>(req.data())->msgDest = peer;
        DUNAX_MESSAGE* reply = nullptr;
        uint32_t size = 0;
        int32_t rc = transport::dunax_transact(100, static_cast<int32_t>(tn), &peer, nullptr, req.data(),
                                               1, &peer, nullptr, &reply, &size, &blk);
        // The size is compared first, which keeps the memcmp within both messages. The comparison
        // starts at byte 292, behind the header, because the peer changed the addresses and type
        // there.
        if (rc != 0 || size != req.size() ||
            std::memcmp(reinterpret_cast<uint8_t*>(reply) + 292, req.data() + 292, size - 292) != 0) {
            ++*failures;
            ADD_FAILURE() << service << " exchange " << i << ": " << rc << " (" << blk.facility[0] << ","
                          << blk.code[0] << ")(" << blk.facility[1] << "," << blk.code[1] << ") size " << size;
            // One failure ends the run of exchanges, so a call adds at most 1 to the counter.
            return;
        }
    }
}

using Concurrency = TransportTest;

TEST_F(Concurrency, ThreadsExchangeWithDifferentPeersAtOnce) {
    start_client();
    constexpr int kPeers = 4;
    constexpr int kExchanges = 150;
    std::vector<std::unique_ptr<EchoPeer>> peers;
    // All peers and service entries exist before the first client thread starts. Each peer sits in
    // a unique_ptr because its thread holds its address, which must not change when the vector
    // grows.
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<EchoPeer>());
        inst.add_service("PEER" + std::to_string(i), peers.back()->port());
    }
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kPeers; ++i) {
        threads.emplace_back([i, &failures] {
            std::string svc = "PEER" + std::to_string(i);
            DUNAX_ERRBLK b;
            DUNAX_CONN_OPEN(nullptr, "127.0.0.1", svc.c_str(), &b);
            if (failed(b)) {
                ++failures;
                return;
            }
            // The threads use separate ranges of transaction numbers: 1000 to 1149 for PEER0, up
            // to 4000 to 4149 for PEER3.
            exchanges(svc.c_str(), kExchanges, 1000u * static_cast<uint32_t>(i + 1), &failures);
        });
    }
    // Meanwhile another thread reads the table.
    std::thread reader([&] {
        // The status blocks are not checked, since these calls may run before PEER0 or PEER1 is
        // connected. What matters is that they read while the other threads open connections and
        // exchange messages.
        while (!done) {
            DUNAX_VERSION v;
            int64_t t;
            DUNAX_ERRBLK b;
            DUNAX_CONN_GET_PEER_VERSION("127.0.0.1", "PEER0", -1, &v, &t, &b);
            int32_t count;
            DUNAX_ADDRESS a = address("127.0.0.1", "PEER1");
            DUNAX_CONN_POLL(&a, 0, &count, &b);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto& t : threads) t.join();
    // Set only after the client threads have ended, so the reader runs alongside them the whole
    // time.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    // One connection for each peer remains: the exchanges reused theirs, and the reader added
    // none.
    EXPECT_EQ(open_connections(), kPeers);
    DUNAX_CONN_DISCONNECT(nullptr, nullptr, &blk);
}

TEST_F(Concurrency, ALongWaitForOnePeerDoesNotHoldUpAnother) {
    start_client();
    std::atomic<bool> quick_done{false};
    // The slow peer answers only once quick_done is set, and that happens after all the quick
    // exchanges. If a wait for one peer blocked the other, the slow exchange would fail or its
    // hold-back would run out, and one of the checks at the end would show it.
    EchoPeer slow(&quick_done), quick;
    inst.add_service("SLOW", slow.port());
    inst.add_service("QUICK", quick.port());
    DUNAX_CONN_OPEN(nullptr, "127.0.0.1", "SLOW", &blk);
    DUNAX_CONN_OPEN(nullptr, "127.0.0.1", "QUICK", &blk);
    ASSERT_FALSE(failed(blk)) << codes(blk);
    std::atomic<int> failures{0};
    std::thread waiting([&] { exchanges("SLOW", 1, 1, &failures); });
    // Its request has reached the peer: the thread now waits for the reply.
    EXPECT_TRUE(wait_until([&] { return slow.received() == 1; }, scaled(10000)));
    std::thread busy([&] {
        exchanges("QUICK", 50, 100, &failures);
        // Set even when an exchange failed, because exchanges() returns in that case too. The slow
        // peer is then released without waiting out its 20 s.
        quick_done = true;
    });
    busy.join();
    waiting.join();
    EXPECT_EQ(failures.load(), 0);
    // The slow peer answered because the quick exchanges were done, not
    // because its hold-back ran out.
    EXPECT_TRUE(slow.gate_was_open());
    DUNAX_CONN_DISCONNECT(nullptr, nullptr, &blk);
}

TEST_F(Concurrency, ThreadsWaitingOnOneConnectionGetTheirOwnRepliesNeverUnsolicitedData) {
    start_client();
    RawListener l;
    inst.add_service("ONEPEER", l.port());
    // The connection is made before the threads start, so all four share this one instead of each
    // opening its own.
    DUNAX_CONN_LOOKUP("127.0.0.1", "ONEPEER", -1, 1, nullptr, &blk);
    ASSERT_FALSE(failed(blk)) << codes(blk);
    RawSocket peer = l.accept_one(scaled(2000));
    ASSERT_TRUE(peer.valid());
    constexpr int kThreads = 4;
    const DUNAX_ADDRESS to = address("127.0.0.1", "ONEPEER");
    // The starting values, -9 and 0, match no expected outcome. Each thread writes only its own
    // elements and they are read after the joins, so no lock is needed.
    std::vector<int32_t> results(kThreads, -9);
    std::vector<uint32_t> got(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const uint32_t tn = 7000u + static_cast<uint32_t>(t);
            Bytes req = long_message(t, tn);
            DUNAX_ERRBLK b;
            DUNAX_MESSAGE* reply = nullptr;
            uint32_t size = 0;
            results[t] = transport::dunax_transact(scaled(100), static_cast<int32_t>(tn), &to, nullptr, req.data(), 1,
                                                   &to, nullptr, &reply, &size, &b);
            if (results[t] == 0 && reply && reply->header.transType != DUNAX_TT_UNS) got[t] = reply->header.transNum;
        });
    }
    // Every request is in: unsolicited data with each one's number, then
    // the replies, newest number first.
    std::vector<uint32_t> numbers;
    // Reading all four requests first ensures that every transaction number is known before
    // anything is sent back. The threads may send in any order, hence the sort.
    for (int i = 0; i < kThreads; ++i) {
        Bytes r = peer.recv_message(scaled(5000));
        ASSERT_FALSE(r.empty());
        numbers.push_back(get32(r, 8));
    }
    std::sort(numbers.begin(), numbers.end());
    // This data carries the number a thread is waiting for but is of the unsolicited type, so
    // matching by number alone would deliver the wrong message.
    for (uint32_t tn : numbers) {
        WireHeader uns;
        uns.transNum = tn;
        uns.transType = DUNAX_TT_UNS;
        uns.msgType = DUNAX_MT_REPLY;
        ASSERT_TRUE(peer.send_bytes(uns.wire()));
    }
    // Replies go out as 7003, 7002, 7001, 7000. A thread that simply took the next message to
    // arrive would mostly get another thread's reply.
    for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
        WireHeader rep;
        rep.transNum = *it;
        rep.msgType = DUNAX_MT_REPLY;
        ASSERT_TRUE(peer.send_bytes(rep.wire()));
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], 0) << "thread " << t;
        EXPECT_EQ(got[t], 7000u + static_cast<uint32_t>(t)) << "thread " << t;
    }
    // No waiter may stay registered for the connection once all the calls have returned.
    EXPECT_EQ(transport::waiters::waiting("127.0.0.1", "ONEPEER"), 0);
    DUNAX_CONN_DISCONNECT(nullptr, nullptr, &blk);
}

TEST_F(Concurrency, AServerReceivesInOneThreadAndRepliesFromOthers) {
    int port = start_server();
    constexpr int kClients = 4, kRequests = 60, kWorkers = 2;
    // Raw clients, each with its own name, one request at a time.
    std::vector<RawSocket> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(connect_raw(port));
    std::atomic<int> client_failures{0};
    std::vector<std::thread> client_threads;
    for (int i = 0; i < kClients; ++i) {
        client_threads.emplace_back([&, i] {
            for (int k = 0; k < kRequests; ++k) {
                WireHeader h;
                h.srcService = "CLIENT" + std::to_string(i);
                // Numbers are unique across clients because kRequests is below 1000: request 5 of
                // client 2 is 2005.
                h.transNum = static_cast<uint32_t>(i * 1000 + k);
                if (!clients[i].send_bytes(h.wire())) break;
                Bytes r = clients[i].recv_message(scaled(10000));
                // A reply is 320 bytes, the 292-byte header and 28 bytes of template and data. The
                // number at offset 8 and the destination service at 252 must be this client's own,
                // which shows that the workers' replies were not mixed up between connections.
                if (r.size() != 320 || get32(r, 8) != h.transNum || get_name(r, 252) != h.srcService) {
                    ++client_failures;
                    return;
                }
            }
        });
    }
    // The receiving thread hands requests to workers that send the replies.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<DUNAX_ADDRESS, uint32_t>> work;
    bool stop = false;
    std::atomic<int> send_failures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            for (;;) {
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return stop || !work.empty(); });
                // Work is tested rather than stop, so requests still queued at the stop are
                // answered before a worker leaves.
                if (work.empty()) return;
                // Taking the newest entry first is fine here, as each client has only one request
                // outstanding and no order between its replies can be lost.
                auto [to, tn] = work.back();
                work.pop_back();
                // The lock is released before the send, so that both workers can send at once
                // while the main thread goes on receiving.
                lk.unlock();
                Bytes r = long_message(1, tn);
                reinterpret_cast<DUNAX_MSG_HEADER*>(r.data())->msgDest = to;
                DUNAX_ERRBLK b;
                DUNAX_SEND_MSG(to.node, to.service, 50, as_msg(r), &b);
                if (failed(b)) ++send_failures;
            }
        });
    }
    int received = 0;
    // A receive that brings no message also uses up a round. The limit of 2400 rounds for 240
    // requests ends the loop when some never arrive.
    for (int round = 0; round < 10 * kClients * kRequests && received < kClients * kRequests; ++round) {
        uint32_t size;
        DUNAX_MESSAGE* m = nullptr;
        const DUNAX_ADDRESS* from = DUNAX_RECEIVE_MSG(nullptr, nullptr, 20, 20, &size, &m, &blk);
        if (!m) continue;
        ++received;
        std::lock_guard lk(mu);
        // The address and number are copied into the queue, so a worker needs neither from nor m
        // after the next receive.
        work.emplace_back(*from, m->header.transNum);
        cv.notify_one();
    }
    for (auto& t : client_threads) t.join();
    {
        std::lock_guard lk(mu);
        // Changed under the mutex, so a worker that has just found nothing to do cannot miss the
        // wake-up that follows.
        stop = true;
    }
    cv.notify_all();
    for (auto& t : workers) t.join();
    EXPECT_EQ(received, kClients * kRequests);
    EXPECT_EQ(client_failures.load(), 0);
    EXPECT_EQ(send_failures.load(), 0);
}

TEST_F(Concurrency, AConnectThatTakesLongDoesNotHoldUpOtherConnections) {
    start_client();
    EchoPeer quick;
    inst.add_service("QUICK", quick.port());
    DUNAX_CONN_OPEN(nullptr, "127.0.0.1", "QUICK", &blk);
    ASSERT_FALSE(failed(blk));

    // A listener whose queue of pending connections is full: a new connect
    // to it hangs until the queue has room again.
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one at the bind, and getsockname reads it back
    // for the services file.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 0), 0);
    ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    inst.add_service("FULL", ntohs(a.sin_port));
    RawSocket filler = RawSocket::connect_to(ntohs(a.sin_port));  // the one place there is
    ASSERT_TRUE(filler.valid());

    // The connecting thread's socket is made (reported as socket event 1005)
    // under the table lock, right before its connect.
    static std::atomic<bool> g_full_socket_made;
    g_full_socket_made = false;
    transport::events::Sinks sinks;
    sinks.socket = [](const transport::events::SocketEvent& e) {
        if (e.number == 1005 && e.service && std::strcmp(e.service, "FULL") == 0) g_full_socket_made = true;
    };
    transport::events::install(sinks);

    std::atomic<bool> connected{false};
    std::thread connecting([&] {
        DUNAX_ERRBLK b;
        DUNAX_CONN_LOOKUP("127.0.0.1", "FULL", -1, 1, nullptr, &b);
        // Set when the lookup returns, whatever its status, so false means that the call is still
        // waiting.
        connected = true;
    });
    EXPECT_TRUE(wait_until([] { return g_full_socket_made.load(); }, scaled(10000)));
    std::atomic<int> failures{0};
    // QUICK is already connected, so these exchanges need the table but no new connect. If the
    // pending connect kept the table locked, they could not finish before it did.
    exchanges("QUICK", 30, 500, &failures);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(connected.load());  // the other connection was served meanwhile

    // Make room: the waiting connect completes at its next attempt.
    int c = ::accept(l, nullptr, nullptr);
    // Taking the filler's connection off the queue is what makes the room; the accepted socket
    // itself is not needed.
    if (c >= 0) ::close(c);
    connecting.join();
    EXPECT_TRUE(connected.load());
    ::close(l);
    DUNAX_CONN_DISCONNECT(nullptr, nullptr, &blk);
}

}  // namespace
}  // namespace dunax::test
