// Finding a tag's template item and value in a tag template.
#include <gtest/gtest.h>

#include <cstring>

#include "dunax/dunax_client.h"
#include "kernel/foundation/status.h"
#include "kernel/message/accessors.h"
#include "msg_fixtures.h"

namespace dunax::test {
namespace {

// (STRUCT, 3), (LONG, 4, 2), (STRUCT, length 2, count 1), (SHORT), (DOUBLE), (REAL):
// tags 0 and 1 are LONG at 0 and 4, tag 2 the structure at 8, tag 3 REAL at 18.
const Items kMixed = {S(3), L(2), S(2, 1), H(), D(), R()};

struct Case {
    int32_t index;
    int item;
    uint64_t offset;
};

class TagLookup : public ::testing::TestWithParam<Case> {};

TEST_P(TagLookup, FindsTheCoveringItemAndTheValueOffset) {
    const Case c = GetParam();
    DUNAX_ERRBLK blk;
    const DUNAX_TEMPLATE_ITEM* it = DUNAX_CLIENT_TEMPLATE(kMixed.data(), c.index, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(it, &kMixed[c.item]);
    uint8_t values[64] = {};
    const DUNAX_TEMPLATE_ITEM* tpl = kMixed.data();
    void* v = DUNAX_CLIENT_VALUE(values, c.index, &tpl, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(static_cast<uint8_t*>(v) - values, static_cast<ptrdiff_t>(c.offset));
}

INSTANTIATE_TEST_SUITE_P(Mixed, TagLookup,
                         ::testing::Values(Case{0, 1, 0}, Case{1, 1, 4}, Case{2, 2, 8}, Case{3, 5, 18}));

TEST(TagLookup, RepeatedStructureIsSizedOnceAndMultiplied) {
    // Tag 0: a structure of one LONG repeated 1000 million times; tag 1
    // lies behind all of it, found without walking the repetitions.
    const Items tpl = {S(2), S(1, 1000000000), L(), R()};
    DUNAX_ERRBLK blk = cleared_block();
    msg::TagPosition p;
    ASSERT_TRUE(msg::locate_tag(tpl.data(), static_cast<uint32_t>(tpl.size()), 1, &p, &blk));
    EXPECT_EQ(p.item, &tpl[3]);
    EXPECT_EQ(p.offset, 4000000000ULL);
    // A template that ends before its members do is not read past its end.
    EXPECT_FALSE(msg::locate_tag(tpl.data(), 3, 1, &p, &blk));
}

TEST(TagLookup, Refusals) {
    DUNAX_ERRBLK blk;
    EXPECT_EQ(DUNAX_CLIENT_TEMPLATE(nullptr, 0, &blk), nullptr);
    EXPECT_EQ(blk.facility[0], 8);
    EXPECT_EQ(blk.code[0], 8028);
    EXPECT_EQ(DUNAX_CLIENT_TEMPLATE(kMixed.data(), 4, &blk), nullptr);
    EXPECT_EQ(blk.code[0], 8023) << "index equal to the number of tags";
    EXPECT_EQ(DUNAX_CLIENT_TEMPLATE(kMixed.data(), -1, &blk), nullptr);
    EXPECT_EQ(blk.code[0], 8023);
    const Items bad = {S(2), S(1, 1), item(9, 4, 1), L()};  // a structure with a member of no type
    EXPECT_EQ(DUNAX_CLIENT_TEMPLATE(bad.data(), 1, &blk), nullptr);
    EXPECT_EQ(blk.code[0], 8022);
    uint8_t values[8];
    EXPECT_EQ(DUNAX_CLIENT_VALUE(values, 0, nullptr, &blk), nullptr);
    EXPECT_EQ(blk.code[0], 8028);
    const DUNAX_TEMPLATE_ITEM* none = nullptr;
    EXPECT_EQ(DUNAX_CLIENT_VALUE(values, 0, &none, &blk), nullptr);
    EXPECT_EQ(blk.code[0], 8028);
}

}  // namespace
}  // namespace dunax::test
