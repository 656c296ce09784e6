// Per-thread blocks: own blocks for initialised threads and for threads
// that never initialised, the shared fallback under its lock, and the
// release of blocks when threads end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
#include "dunax/dunax_utils.h"
#include "kernel/foundation/identity.h"
#include "kernel/client/client_block.h"
#include "kernel/foundation/error_block.h"
#include "kernel/message/message_block.h"
#include "kernel/transport/transport_block.h"

namespace {

namespace ctx = dunax::ctx;
namespace msg = dunax::msg;
namespace transport = dunax::transport;
namespace client = dunax::client;

// Builds a generic message whose data is `fill` repeated n times.
DUNAX_MESSAGE* build(char fill, uint32_t n = 64) {
    std::vector<char> data(n, fill);
    DUNAX_ADDRESS dest{};
    std::strcpy(dest.node, "NODE");
    std::strcpy(dest.service, "PEER");
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_BLD_MSG(1, &dest, n, data.data(), &m, &blk);
    EXPECT_LE(blk.code[0], 0);
    return m;
}

bool data_is(const DUNAX_MESSAGE* m, char fill, uint32_t n = 64) {
    const char* d = reinterpret_cast<const char*>(m) + 316;
    for (uint32_t i = 0; i < n; ++i)
        if (d[i] != fill) return false;
    return true;
}

class ThreadContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        DUNAX_ADDRESS self{};
        std::strcpy(self.node, "NODE");
        std::strcpy(self.service, "CTXTEST");
        dunax::identity::set_server_address(self);
    }
    void TearDown() override { dunax::identity::reset(); }
};

// The four layers' kinds, in the order INIT_THREAD makes their blocks.
ctx::Kind& errors_kind() { return ctx::errors_kind(); }
ctx::Kind& transport_kind() { return transport::thread_block_kind(); }
ctx::Kind& client_kind() { return client::thread_block_kind(); }
ctx::Kind& message_kind() { return msg::thread_block_kind(); }
using KindOf = ctx::Kind& (*)();
constexpr KindOf kAllKinds[] = {errors_kind, transport_kind, client_kind, message_kind};

// Waits (bounded) until the number of live blocks is n.
bool live_blocks_become(long n) {
    for (int i = 0; i < 2000; ++i) {
        if (ctx::live_blocks() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ctx::live_blocks() == n;
}

// Both for threads that called INIT_THREAD and for threads that never did:
// each keeps its own buffer while the others build.
class OwnBlocks : public ThreadContextTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OwnBlocks, EachThreadsBufferSurvivesTheOthersBuilds) {
    const bool initialise = GetParam();
    constexpr int kThreads = 4, kRounds = 50;
    std::atomic<int> bad{0};
    std::atomic<int> shared_use{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            DUNAX_ERRBLK blk;
            if (initialise) DUNAX_SERVER_INIT_THREAD(&blk);
            const char mine = static_cast<char>('a' + t);
            DUNAX_MESSAGE* first = build(mine);
            for (int r = 0; r < kRounds; ++r) {
                if (!first || !data_is(first, mine)) ++bad;
                std::this_thread::yield();
            }
            if (msg::thread_block().shared()) ++shared_use;
            if (initialise) DUNAX_SERVER_EXIT_THREAD(&blk);
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(shared_use.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(InitialisedOrNot, OwnBlocks, ::testing::Bool());

TEST_F(ThreadContextTest, ThreadNeverInitialisedGetsItsOwnBlockOnFirstUse) {
    std::thread([] {
        EXPECT_FALSE(message_kind().has_own());
        auto ref = msg::thread_block();
        EXPECT_FALSE(ref.shared());
        EXPECT_TRUE(message_kind().has_own());
        // Other layers are made when first used, not before.
        EXPECT_FALSE(transport_kind().has_own());
        EXPECT_FALSE(transport::thread_block().shared());
        EXPECT_FALSE(ctx::errors().shared());
        EXPECT_FALSE(client::thread_block().shared());
    }).join();
}

TEST_F(ThreadContextTest, InitThreadSetsUpAllFourLayersAndExitFreesThem) {
    std::thread([] {
        DUNAX_ERRBLK blk;
        DUNAX_CLIENT_INIT_THREAD(&blk);
        EXPECT_EQ(blk.code[0], -1);
        for (KindOf k : kAllKinds) EXPECT_TRUE(k().has_own());
        DUNAX_CLIENT_EXIT_THREAD(&blk);
        EXPECT_EQ(blk.code[0], -1);
        for (KindOf k : kAllKinds) EXPECT_FALSE(k().has_own());
    }).join();
}

TEST_F(ThreadContextTest, RepeatedBuildFreesThePreviousOneOfTheSameKindOnly) {
    std::thread([] {
        auto first = build('x');
        msg::thread_block()->putReply.alloc(16);
        void* put = msg::thread_block()->putReply.get();
        auto second = build('y');
        ASSERT_TRUE(first && second);
        EXPECT_TRUE(data_is(second, 'y'));
        EXPECT_EQ(msg::thread_block()->genericMessage.get(), second);
        EXPECT_EQ(msg::thread_block()->putReply.get(), put);  // another kind: untouched
    }).join();
}

TEST_F(ThreadContextTest, ThreadEndingWithoutExitThreadFreesItsBlocks) {
    // The blocks and the buffers in them are freed by the thread-exit
    // destructor (the sanitizer build also reports a leak of the buffers).
    const long before = ctx::live_blocks();
    for (int i = 0; i < 8; ++i) {
        long inside = 0;
        std::thread([i, &inside] {
            DUNAX_ERRBLK blk;
            if (i % 2) DUNAX_SERVER_INIT_THREAD(&blk);
            build('z', 4096);
            transport::thread_block()->lastReceived.alloc(1024);
            ctx::errors()->blockText.alloc(100);
            inside = ctx::live_blocks();
        }).join();
        // Odd rounds made all four blocks, even ones the three they used.
        EXPECT_EQ(inside - before, i % 2 ? 4 : 3) << "round " << i;
        EXPECT_EQ(ctx::live_blocks(), before) << "round " << i;
    }
}

struct ExitingRun {
    std::atomic<bool> ran{false};
    std::atomic<long> inside{0};
};

uint32_t exiting_routine(void* arg) {
    auto* run = static_cast<ExitingRun*>(arg);
    build('e', 256);
    run->inside = ctx::live_blocks();
    run->ran = true;
    DUNAX_THR_EXIT_THREAD(3);
    return 0;
}

TEST_F(ThreadContextTest, ThreadEndedByExitThreadWrapperFreesItsBlocks) {
    const long before = ctx::live_blocks();
    ExitingRun run;
    DUNAX_THREAD th = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_THR_CREATE_THREAD(&th, nullptr, exiting_routine, &run, &blk);
    ASSERT_EQ(blk.code[0], -1);
    EXPECT_NE(th, nullptr);
    for (int i = 0; i < 1000 && !run.ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(run.ran);
    EXPECT_EQ(run.inside - before, 1) << "the build made the thread's message block";
    // The thread is detached: its blocks go once its exit destructors ran.
    EXPECT_TRUE(live_blocks_become(before)) << ctx::live_blocks() - before << " blocks left";
}

TEST_F(ThreadContextTest, ExitThreadTwiceAndBuildAfterExit) {
    std::thread([] {
        DUNAX_ERRBLK blk;
        DUNAX_SERVER_INIT_THREAD(&blk);
        build('a');
        DUNAX_SERVER_EXIT_THREAD(&blk);
        DUNAX_SERVER_EXIT_THREAD(&blk);
        EXPECT_EQ(blk.code[0], -1);
        // A build after EXIT_THREAD succeeds, on a fresh block of the thread.
        auto m = build('b');
        ASSERT_TRUE(m);
        EXPECT_TRUE(data_is(m, 'b'));
        EXPECT_FALSE(msg::thread_block().shared());
    }).join();
}

struct AllocFailureCase {
    KindOf failing;
    int32_t facility, code;
    bool server_block, client_block;  // made despite the failure
};

class AllocFailure : public ThreadContextTest, public ::testing::WithParamInterface<AllocFailureCase> {};

TEST_P(AllocFailure, InitThreadPushesTheLayersCodeAndLeavesUpperLayersAlone) {
    const auto c = GetParam();
    std::thread([&] {
        c.failing().simulate_alloc_failure(true);
        DUNAX_ERRBLK blk;
        DUNAX_SERVER_INIT_THREAD(&blk);
        EXPECT_EQ(blk.facility[0], c.facility);
        EXPECT_EQ(blk.code[0], c.code);
        EXPECT_EQ(blk.facility[1], -1);
        EXPECT_EQ(message_kind().has_own(), c.server_block);
        EXPECT_EQ(client_kind().has_own(), c.client_block);
        c.failing().simulate_alloc_failure(false);
        DUNAX_SERVER_EXIT_THREAD(&blk);
    }).join();
}

INSTANTIATE_TEST_SUITE_P(
    Layers, AllocFailure,
    ::testing::Values(AllocFailureCase{errors_kind, 5, 5004, false, false},
                      AllocFailureCase{transport_kind, 8, 3006, false, false},
                      AllocFailureCase{client_kind, 8, 4024, false, false},
                      AllocFailureCase{message_kind, 8, 8030, false, true}));

TEST_F(ThreadContextTest, ThreadsOnTheSharedBlockTakeItsLockInTurn) {
    // Two threads that cannot get blocks of their own: the second waits for
    // the first to let go of the shared block before it may touch it.
    std::atomic<int> phase{0};
    std::atomic<bool> second_got_it_early{false};
    std::thread a([&] {
        message_kind().simulate_alloc_failure(true);
        auto ref = msg::thread_block();
        EXPECT_TRUE(ref.shared());
        auto m = build('a');  // recursive: the build takes the same lock again
        ASSERT_TRUE(m);
        phase = 1;
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (phase == 3) second_got_it_early = true;
        }
        EXPECT_TRUE(data_is(m, 'a'));
        phase = 2;
    });
    std::thread b([&] {
        message_kind().simulate_alloc_failure(true);
        while (phase == 0) std::this_thread::yield();
        auto ref = msg::thread_block();  // blocks until a lets go
        if (phase == 1) phase = 3;
        EXPECT_TRUE(ref.shared());
    });
    a.join();
    b.join();
    EXPECT_FALSE(second_got_it_early);
    // The shared block's buffers are freed by the thread whose they are.
    std::thread([] {
        message_kind().simulate_alloc_failure(true);
        build('c');
        DUNAX_ERRBLK blk;
        DUNAX_SERVER_EXIT_THREAD(&blk);
        EXPECT_EQ(msg::thread_block()->genericMessage.get(), nullptr);
    }).join();
}

}  // namespace
