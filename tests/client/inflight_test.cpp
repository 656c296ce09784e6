// Threads of one program with GETs in flight at once on the one connection
// to a device server (helpers/reorder_server), which answers them out of
// order: each thread gets its own reply, a server that goes away fails every
// waiting thread as it fails one alone, and a reply that comes after its
// thread gave up reaches nobody. These tests also run under ThreadSanitizer
// (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dunax/dunax.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/node_name.h"
#include "kernel/foundation/status.h"
#include "kernel/transport/waiters.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace {

using dunax::test::ChildProcess;
using dunax::test::Installation;

constexpr char kService[] = "REORDERSVC";
constexpr char kDevice[] = "REORDER";

int scaled(int ms) { return ms * dunax::test::timeout_scale(); }

std::string codes(const DUNAX_ERRBLK& b) {
    std::string s;
    for (int i = 0; i < DUNAX_ERRBLK_ENTRIES && b.facility[i] != -1; ++i)
        s += "(" + std::to_string(b.facility[i]) + "," + std::to_string(b.code[i]) + ")";
    return s;
}

// One SYNC GET of LONG tags by name; the values, or empty with the block
// telling why.
struct Got {
    DUNAX_ERRBLK blk;
    std::vector<int32_t> values;
    std::vector<int32_t> statuses;
};

Got get(const std::vector<std::string>& names, int32_t timeout) {
    size_t width = 0;
    for (const auto& n : names) width = std::max(width, n.size());
    std::string block;
    for (const auto& n : names) {
        block += n;
        block.append(width - n.size(), ' ');
        block += '\0';
    }
    std::vector<DUNAX_TEMPLATE_ITEM> tpl{{DUNAX_TYPE_STRUCT, 0, static_cast<int32_t>(names.size()), 1}};
    for (size_t i = 0; i < names.size(); ++i) tpl.push_back({DUNAX_TYPE_LONG, 0, 4, 1});
    Got g;
    void* values = nullptr;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
    DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, 5, timeout, nullptr, kDevice, 0, 0, 1, static_cast<uint32_t>(names.size()),
                     block.data(), nullptr, tpl.data(), &values, &st, &ts, &g.blk);
    if (g.blk.code[0] > 0 || !values || !st) return g;
    for (size_t i = 0; i < names.size(); ++i) {
        int32_t v;
        std::memcpy(&v, static_cast<const uint8_t*>(values) + 4 * i, 4);
        g.values.push_back(v);
        g.statuses.push_back(st[i].status);
    }
    return g;
}

class InFlight : public ::testing::Test {
protected:
    void SetUp() override {
        dunax::log::testing_reset();
        dunax::node::testing_reset_node_name();
        inst.write_file("def/dunax_nodename.txt", "localhost\n");
        inst.write_file("def/dunax_logical_devices.def", std::string(kDevice) + " localhost " + kService + "\n");
        inst.add_service(kService);
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_INIT("INFLIGHT", &b);
        ASSERT_EQ(b.code[0], -1) << codes(b);
        DUNAX_CLIENT_DISCONNECT_TIME(0);
    }
    void TearDown() override {
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_EXIT(&b);
        if (server) server->stop(scaled(5000));
    }

    // Starts the server: a batch of `batch` V requests, held at most hold_ms.
    void start_server(int batch, int hold_ms) {
        if (server) server->stop(scaled(5000));
        server = std::make_unique<ChildProcess>(
            "reorder_server",
            std::vector<std::string>{kService, std::to_string(batch), std::to_string(scaled(hold_ms))}, inst.root());
        ASSERT_TRUE(shows("serving")) << server->stderr_text();
    }
    bool shows(const std::string& line) {
        return dunax::test::wait_until(
            [&] { return ("\n" + server->stdout_text()).find("\n" + line + "\n") != std::string::npos; },
            scaled(10000));
    }
    // The number after the last line that starts with `what`.
    long last_figure(const std::string& what) {
        const std::string out = "\n" + server->stdout_text();
        const size_t at = out.rfind("\n" + what + " ");
        return at == std::string::npos ? -1 : std::stol(out.substr(at + what.size() + 2));
    }

    Installation inst;
    std::unique_ptr<ChildProcess> server;
};

TEST_F(InFlight, EveryThreadGetsTheRepliesToItsOwnTags) {
    start_server(4, 300);
    constexpr int kThreads = 8, kGets = 25;
    std::atomic<int> ready{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (ready.load() < kThreads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            for (int k = 0; k < kGets; ++k) {
                const int a = t * 1000 + k, b = t * 1000 + 500 + k;
                const Got g = get({"V" + std::to_string(a), "V" + std::to_string(b)}, scaled(100));
                const std::vector<int32_t> want{3 * a + 1, 3 * b + 1};
                if (g.blk.code[0] > 0 || g.values != want || g.statuses != std::vector<int32_t>{0, 0}) {
                    ++failures;
                    ADD_FAILURE() << "thread " << t << " GET " << k << ": " << codes(g.blk) << " values "
                                  << (g.values.empty() ? -1 : g.values[0]) << " wanted " << want[0];
                    return;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // The requests were in the server's hands together, and their replies
    // went back newest first.
    EXPECT_GE(last_figure("most"), 2) << server->stdout_text();
    EXPECT_GT(last_figure("reversed"), 0);
    EXPECT_EQ(dunax::transport::waiters::waiting("LOCALHOST", kService), 0);
}

TEST_F(InFlight, AServerThatGoesAwayFailsEveryWaiterAsItFailsOneAlone) {
    // One thread alone: what its GET reports when the server ends.
    start_server(1, 100);
    DUNAX_ERRBLK alone;
    std::thread single([&] { alone = get({"HOLD"}, scaled(300)).blk; });
    ASSERT_TRUE(shows("held 1"));
    server->stop(scaled(5000));
    single.join();
    ASSERT_EQ(alone.code[0], 4058) << codes(alone);
    ASSERT_NE(alone.code[1], 3090) << "a lost connection, not a time-out: " << codes(alone);

    start_server(1, 100);
    constexpr int kThreads = 8;
    std::vector<DUNAX_ERRBLK> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { got[t] = get({"HOLD"}, scaled(300)).blk; });
    ASSERT_TRUE(shows("held " + std::to_string(kThreads))) << server->stdout_text();
    server->stop(scaled(5000));
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(codes(got[t]), codes(alone)) << "thread " << t;
    EXPECT_EQ(dunax::transport::waiters::waiting("LOCALHOST", kService), 0);

    // The next GET opens a new connection.
    start_server(1, 100);
    const Got again = get({"V5"}, scaled(100));
    EXPECT_EQ(again.values, std::vector<int32_t>{16}) << codes(again.blk);
}

TEST_F(InFlight, AReplyThatComesAfterItsThreadGaveUpReachesNobody) {
    start_server(1, 100);
    // A waits first, with a time-out that passes while C waits too, so A
    // reads the connection and hands its turn on when it gives up; D gives
    // up while another reads.
    Got a, c, d;
    std::thread ta([&] { a = get({"LATE"}, scaled(20)); });
    ASSERT_TRUE(shows("held 1"));
    std::thread tc([&] { c = get({"WAIT"}, scaled(300)); });
    ASSERT_TRUE(shows("held 2"));
    std::thread td([&] { d = get({"LATE"}, 3); });
    td.join();
    ta.join();
    ASSERT_TRUE(shows("held 3"));
    for (const Got* g : {&a, &d}) {
        EXPECT_EQ(g->blk.code[0], 4058) << codes(g->blk);
        EXPECT_EQ(g->blk.code[1], 3090) << codes(g->blk);
    }
    // FREE releases the late replies of A and D around C's and then its own.
    const Got b = get({"FREE", "FREE"}, scaled(300));
    tc.join();
    EXPECT_EQ(c.values, std::vector<int32_t>{1002}) << codes(c.blk);
    EXPECT_EQ(b.values, (std::vector<int32_t>{1003, 1003})) << codes(b.blk);
    // Later GETs find only their own replies.
    const Got v7 = get({"V7"}, scaled(100)), v8 = get({"V8"}, scaled(100));
    EXPECT_EQ(v7.values, std::vector<int32_t>{22}) << codes(v7.blk);
    EXPECT_EQ(v8.values, std::vector<int32_t>{25}) << codes(v8.blk);
    EXPECT_EQ(dunax::transport::waiters::waiting("LOCALHOST", kService), 0);
}

}  // namespace
