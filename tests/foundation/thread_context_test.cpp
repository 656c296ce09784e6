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
#include "kernel/foundation/thread_context.h"

namespace {

namespace ctx = dunax::ctx;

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
            if (ctx::server().shared()) ++shared_use;
            if (initialise) DUNAX_SERVER_EXIT_THREAD(&blk);
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(shared_use.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(InitialisedOrNot, OwnBlocks, ::testing::Bool());

TEST_F(ThreadContextTest, ThreadNeverInitialisedGetsItsOwnBlockOnFirstUse) {
    std::thread([] {
        EXPECT_FALSE(ctx::has_own_block(ctx::kLayerServer));
        auto ref = ctx::server();
        EXPECT_FALSE(ref.shared());
        EXPECT_TRUE(ctx::has_own_block(ctx::kLayerServer));
        // Other layers are made when first used, not before.
        EXPECT_FALSE(ctx::has_own_block(ctx::kLayerTransport));
        EXPECT_FALSE(ctx::transport().shared());
        EXPECT_FALSE(ctx::errors().shared());
        EXPECT_FALSE(ctx::client().shared());
    }).join();
}

TEST_F(ThreadContextTest, InitThreadSetsUpAllFourLayersAndExitFreesThem) {
    std::thread([] {
        DUNAX_ERRBLK blk;
        DUNAX_CLIENT_INIT_THREAD(&blk);
        EXPECT_EQ(blk.code[0], -1);
        for (auto l : {ctx::kLayerErrors, ctx::kLayerTransport, ctx::kLayerClient, ctx::kLayerServer})
            EXPECT_TRUE(ctx::has_own_block(l));
        DUNAX_CLIENT_EXIT_THREAD(&blk);
        EXPECT_EQ(blk.code[0], -1);
        for (auto l : {ctx::kLayerErrors, ctx::kLayerTransport, ctx::kLayerClient, ctx::kLayerServer})
            EXPECT_FALSE(ctx::has_own_block(l));
    }).join();
}

TEST_F(ThreadContextTest, RepeatedBuildFreesThePreviousOneOfTheSameKindOnly) {
    std::thread([] {
        auto first = build('x');
        ctx::server()->putReply.alloc(16);
        void* put = ctx::server()->putReply.get();
        auto second = build('y');
        ASSERT_TRUE(first && second);
        EXPECT_TRUE(data_is(second, 'y'));
        EXPECT_EQ(ctx::server()->genericMessage.get(), second);
        EXPECT_EQ(ctx::server()->putReply.get(), put);  // another kind: untouched
    }).join();
}

TEST_F(ThreadContextTest, ThreadEndingWithoutExitThreadFreesItsBlocks) {
    // The blocks and the buffers in them are freed by the thread-exit
    // destructor; the sanitizer build reports a leak otherwise.
    for (int i = 0; i < 8; ++i) {
        std::thread([i] {
            DUNAX_ERRBLK blk;
            if (i % 2) DUNAX_SERVER_INIT_THREAD(&blk);
            build('z', 4096);
            ctx::transport()->lastReceived.alloc(1024);
            ctx::errors()->blockText.alloc(100);
        }).join();
    }
}

uint32_t exiting_routine(void* arg) {
    build('e', 256);
    static_cast<std::atomic<bool>*>(arg)->store(true);
    DUNAX_THR_EXIT_THREAD(3);
    return 0;
}

TEST_F(ThreadContextTest, ThreadEndedByExitThreadWrapperFreesItsBlocks) {
    std::atomic<bool> ran{false};
    DUNAX_THREAD th = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_THR_CREATE_THREAD(&th, nullptr, exiting_routine, &ran, &blk);
    ASSERT_EQ(blk.code[0], -1);
    EXPECT_NE(th, nullptr);
    for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ran);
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
        EXPECT_FALSE(ctx::server().shared());
    }).join();
}

struct AllocFailureCase {
    unsigned layers;
    int32_t facility, code;
    bool server_block, client_block;  // made despite the failure
};

class AllocFailure : public ThreadContextTest, public ::testing::WithParamInterface<AllocFailureCase> {};

TEST_P(AllocFailure, InitThreadPushesTheLayersCodeAndLeavesUpperLayersAlone) {
    const auto c = GetParam();
    std::thread([&] {
        ctx::simulate_alloc_failure(c.layers);
        DUNAX_ERRBLK blk;
        DUNAX_SERVER_INIT_THREAD(&blk);
        EXPECT_EQ(blk.facility[0], c.facility);
        EXPECT_EQ(blk.code[0], c.code);
        EXPECT_EQ(blk.facility[1], -1);
        EXPECT_EQ(ctx::has_own_block(ctx::kLayerServer), c.server_block);
        EXPECT_EQ(ctx::has_own_block(ctx::kLayerClient), c.client_block);
        ctx::simulate_alloc_failure(0);
        DUNAX_SERVER_EXIT_THREAD(&blk);
    }).join();
}

INSTANTIATE_TEST_SUITE_P(
    Layers, AllocFailure,
    ::testing::Values(AllocFailureCase{ctx::kLayerErrors, 5, 5004, false, false},
                      AllocFailureCase{ctx::kLayerTransport, 8, 3006, false, false},
                      AllocFailureCase{ctx::kLayerClient, 8, 4024, false, false},
                      AllocFailureCase{ctx::kLayerServer, 8, 8030, false, true}));

TEST_F(ThreadContextTest, ThreadsOnTheSharedBlockTakeItsLockInTurn) {
    // Two threads that cannot get blocks of their own: the second waits for
    // the first to let go of the shared block before it may touch it.
    std::atomic<int> phase{0};
    std::atomic<bool> second_got_it_early{false};
    std::thread a([&] {
        ctx::simulate_alloc_failure(ctx::kLayerServer);
        auto ref = ctx::server();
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
        ctx::simulate_alloc_failure(ctx::kLayerServer);
        while (phase == 0) std::this_thread::yield();
        auto ref = ctx::server();  // blocks until a lets go
        if (phase == 1) phase = 3;
        EXPECT_TRUE(ref.shared());
    });
    a.join();
    b.join();
    EXPECT_FALSE(second_got_it_early);
    // The shared block's buffers are freed by the thread whose they are.
    std::thread([] {
        ctx::simulate_alloc_failure(ctx::kLayerServer);
        build('c');
        DUNAX_ERRBLK blk;
        DUNAX_SERVER_EXIT_THREAD(&blk);
        EXPECT_EQ(ctx::server()->genericMessage.get(), nullptr);
    }).join();
}

}  // namespace
