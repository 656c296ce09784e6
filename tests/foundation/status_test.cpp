/*
 * Exercises the error block, which holds ten facility and code pairs in parallel arrays. A push
 * goes into slot 0 and moves the earlier pairs down. The tests clear a block to -1, push pairs and
 * read the slots back, and they check which newest codes dunax::failed counts as failure.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
#include "kernel/foundation/status.h"

namespace {

TEST(StatusBlock, ClearedBlockIsAllMinusOneAndNotFailed) {
    DUNAX_ERRBLK b;
    DUNAX_SERVER_INITBLK(&b);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(b.facility[i], -1);
        EXPECT_EQ(b.code[i], -1);
    }
    EXPECT_FALSE(dunax::failed(b));
}

TEST(StatusBlock, PushesNewestFirst) {
    DUNAX_ERRBLK b = dunax::cleared_block();
    EXPECT_EQ(DUNAX_SERVER_LDBLK(3, 3064, &b), 0);
    EXPECT_EQ(DUNAX_SERVER_LDBLK(8, 8059, &b), 0);
    EXPECT_EQ(b.facility[0], 8);
    EXPECT_EQ(b.facility[1], 3);
    EXPECT_EQ(b.facility[2], -1);
    EXPECT_EQ(b.code[0], 8059);
    EXPECT_EQ(b.code[1], 3064);
    EXPECT_EQ(b.code[2], -1);
    EXPECT_TRUE(dunax::failed(b));
}

TEST(StatusBlock, EleventhPushIsRefusedAndChangesNothing) {
    DUNAX_ERRBLK b = dunax::cleared_block();
    // Codes 4000 to 4009 fill the block, so the last one sits in slot 0 and the first in slot 9.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(DUNAX_CLIENT_LDBLK(4, 4000 + i, &b), 0);
    DUNAX_ERRBLK before = b;
    EXPECT_EQ(DUNAX_CLIENT_LDBLK(5, 5555, &b), 5001);
    EXPECT_EQ(0, memcmp(&before, &b, sizeof b));
    EXPECT_EQ(b.code[0], 4009);
    EXPECT_EQ(b.code[9], 4000);
}

TEST(StatusBlock, CodeZeroOrNegativeIsNotFailure) {
    DUNAX_ERRBLK b = dunax::cleared_block();
    DUNAX_SERVER_LDBLK(8, 0, &b);
    EXPECT_EQ(b.facility[0], 8);
    EXPECT_FALSE(dunax::failed(b));
    DUNAX_SERVER_LDBLK(8, -7, &b);
    EXPECT_FALSE(dunax::failed(b));
}

// Slot 0 counts as used because of facility 2, though its code looks cleared, so the next push
// must move it down.
TEST(StatusBlock, CodeMinusOneUnderUsedFacilityIsCarriedAlong) {
    DUNAX_ERRBLK b = dunax::cleared_block();
    DUNAX_SERVER_LDBLK(2, -1, &b);
    DUNAX_SERVER_LDBLK(3, 3001, &b);
    EXPECT_EQ(b.facility[1], 2);
    EXPECT_EQ(b.code[1], -1);
}

TEST(StatusBlock, ErrnoSitsDirectlyUnderTheLibrarysPair) {
    DUNAX_ERRBLK b = dunax::cleared_block();
    // One call pushes two pairs, errno 2 under facility 1 first and then 5/5105 above it.
    dunax::push_errno(&b, 2, dunax::Code{5, 5105});
    EXPECT_EQ(b.facility[0], 5);
    EXPECT_EQ(b.code[0], 5105);
    EXPECT_EQ(b.facility[1], 1);
    EXPECT_EQ(b.code[1], 2);
}

}  // namespace
