// Template sizing, the exported sizing operations and the type names.
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <string>

#include "dunax/dunax_server.h"
#include "kernel/message/template.h"
#include "msg_fixtures.h"

namespace dunax::test {
namespace {

// One template with the sizes it must give, or the code with which it must be refused.
struct SizingCase {
    const char* name;
    Items tpl;
    uint32_t items;  // 0xFFFFFFFF: refused
    uint32_t data;
    uint64_t tags;
    int32_t code;    // newest code when refused
};

// gtest finds this by argument-dependent lookup and prints the name of a failing case instead of
// its raw bytes.
void PrintTo(const SizingCase& c, std::ostream* os) { *os << c.name; }

class Sizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(Sizing, ItemsDataAndTags) {
    const SizingCase& c = GetParam();
    DUNAX_ERRBLK blk;
    // A marker, to show that a refusal does not write the size.
    uint32_t data = 0xDEAD;
    const uint32_t items = DUNAX_DCONV_SIZE(c.tpl.data(), &data, &blk);
    EXPECT_EQ(items, c.items);
    if (c.items == 0xFFFFFFFFu) {
        EXPECT_EQ(blk.facility[0], 7);
        EXPECT_EQ(blk.code[0], c.code);
        // Sizing reports a single cause, so the second place in the block stays unused.
        EXPECT_EQ(blk.code[1], -1);
        EXPECT_EQ(data, 0xDEADu) << "a refused sizing leaves the out size alone";
        return;
    }
    EXPECT_FALSE(failed(blk));
    EXPECT_EQ(data, c.data);
    msg::TemplateSize s;
    // The exported operation does not give the number of tags, so the inner function is called
    // too, with the vector's length as its item limit.
    ASSERT_TRUE(msg::size_template(c.tpl.data(), static_cast<uint32_t>(c.tpl.size()), msg::kMaxDataSize, &s, &blk));
    EXPECT_EQ(s.tags, c.tags);
}

// Data multiplies through structures: R(1) with S(2, 3) over H and D gives 4 + 3 * (2 + 8) = 34.
// Tags do not: a direct member of the root adds its count if it is a plain value, but just 1 if it
// is a structure, here 1 + 1 = 2. A structure of count 0 adds no data, yet its items are still
// walked and counted, and it still adds its one tag.
INSTANTIATE_TEST_SUITE_P(
    Templates, Sizing,
    ::testing::Values(
        SizingCase{"long3_ascii8x2", {S(2), L(3), A(8, 2)}, 3, 28, 5, 0},
        SizingCase{"real_then_struct_x3", {S(2), R(1), S(2, 3), H(1), D(1)}, 5, 34, 2, 0},
        SizingCase{"struct_count0_skipped", {S(3), S(1, 0), L(5), H(1), A(3)}, 5, 5, 3, 0},
        SizingCase{"time_and_double", {S(2), T(2), D(1)}, 3, 24, 3, 0},
        SizingCase{"scalar_count0", {S(1), L(0)}, 2, 0, 0, 0},
        SizingCase{"nested_repeats_multiply", {S(1), S(1, 1000), S(1, 1000), L(1)}, 4, 4000000, 1, 0},
        SizingCase{"header_template", {S(14), H(), H(), L(), L(), L(), L(), L(), A(64), A(64), L(), A(64), A(64), L(), L()}, 15, 292, 14, 0},
        SizingCase{"ascii_length0", {S(1), A(0)}, 0xFFFFFFFFu, 0, 0, 7180},
        SizingCase{"ascii_length_negative", {S(1), A(-4)}, 0xFFFFFFFFu, 0, 0, 7180},
        SizingCase{"type8", {S(1), item(8, 4, 1)}, 0xFFFFFFFFu, 0, 0, 7182},
        SizingCase{"type0", {S(1), item(0, 4, 1)}, 0xFFFFFFFFu, 0, 0, 7182},
        SizingCase{"negative_count", {S(1), L(-1)}, 0xFFFFFFFFu, 0, 0, 7182},
        SizingCase{"root_not_struct", {L(1)}, 0xFFFFFFFFu, 0, 0, 7181},
        SizingCase{"root_no_members", {S(0), L(1)}, 0xFFFFFFFFu, 0, 0, 7181},
        SizingCase{"member_struct_no_members", {S(1), S(0, 1)}, 0xFFFFFFFFu, 0, 0, 7181},
        SizingCase{"member_struct_negative_count", {S(1), S(1, -2), L(1)}, 0xFFFFFFFFu, 0, 0, 7181},
        SizingCase{"beyond_32_bits", {S(1), S(1, 2000000000), S(1, 2000000000), L(1)}, 0xFFFFFFFFu, 0, 0, 7181},
        SizingCase{"scalar_beyond_32_bits", {S(2), L(2000000000), L(2000000000)}, 0xFFFFFFFFu, 0, 0, 7181}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Sizing, MissingBlockOrTemplate) {
    const Items t = {S(1), L(1)};
    uint32_t data = 5;
    // Without a block there is nowhere to report a cause, so only the return value tells of the
    // refusal.
    EXPECT_EQ(DUNAX_DCONV_SIZE(t.data(), &data, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(data, 5u);
    DUNAX_ERRBLK blk;
    EXPECT_EQ(DUNAX_DCONV_SIZE(nullptr, &data, &blk), 0xFFFFFFFFu);
    EXPECT_EQ(blk.facility[0], 7);
    EXPECT_EQ(blk.code[0], 7180);
}

TEST(Sizing, DsizePushesItsCodeOverTheCause) {
    const Items good = {S(2), L(3), A(8, 2)};
    const Items bad = {S(1), item(8, 4, 1)};
    DUNAX_ERRBLK blk;
    EXPECT_EQ(DUNAX_SERVER_DSIZE(good.data(), &blk), 28u);
    EXPECT_FALSE(failed(blk));
    // This one returns 0 when it refuses, not 0xFFFFFFFF. Its own 8021 is put on top of the sizing
    // code 7182.
    EXPECT_EQ(DUNAX_SERVER_DSIZE(bad.data(), &blk), 0u);
    EXPECT_EQ(blk.facility[0], 8);
    EXPECT_EQ(blk.code[0], 8021);
    EXPECT_EQ(blk.facility[1], 7);
    EXPECT_EQ(blk.code[1], 7182);
}

// Counts the root, its members and the members of those, and goes no deeper. In deep that is 3 of
// the 4 items, so the result is too small to walk or copy a template nested further.
TEST(Sizing, TemplateSizeCountsOneLevelDeep) {
    const Items deep = {S(1), S(1), S(1), L(1)};
    DUNAX_ERRBLK blk;
    EXPECT_EQ(DUNAX_SERVER_TEMPLATE_SIZE(deep.data(), &blk), 3u);
    uint32_t data = 0;
    EXPECT_EQ(DUNAX_DCONV_SIZE(deep.data(), &data, &blk), 4u);

    const Items flat = {S(3), L(2), S(2, 1), H(1), D(1), R(1)};
    // The root, L, S with its two members H and D, and R: 6 items.
    EXPECT_EQ(DUNAX_SERVER_TEMPLATE_SIZE(flat.data(), &blk), 6u);

    for (const Items& bad : {Items{L(1)}, Items{S(0)}, Items{S(1), S(-1)}}) {
        EXPECT_EQ(DUNAX_SERVER_TEMPLATE_SIZE(bad.data(), &blk), 0u);
        EXPECT_EQ(blk.facility[0], 8);
        // Every refusal gives the one code 8075, whether the root, a member structure or the
        // template pointer is at fault.
        EXPECT_EQ(blk.code[0], 8075);
    }
    EXPECT_EQ(DUNAX_SERVER_TEMPLATE_SIZE(nullptr, &blk), 0u);
    EXPECT_EQ(blk.code[0], 8075);
}

// A crafted template must cost one walk of its items, whatever its counts
// and nesting say, and must not recurse once per level.
TEST(Sizing, HostileShapesAreCheap) {
    DUNAX_ERRBLK blk = cleared_block();
    msg::TemplateSize s;

    // Two thousand million repetitions of a structure of no data.
    const Items empty_reps = {S(2), S(1, 2000000000), S(1, 0), L(1), L(1)};
    ASSERT_TRUE(msg::size_template(empty_reps.data(), 5, msg::kMaxDataSize, &s, &blk));
    EXPECT_EQ(s.items, 5u);
    EXPECT_EQ(s.data, 4u);

    // Nesting: as deep as allowed works, one more level is refused.
    Items nest;
    // The plain value at the end is not a level of its own, so kMaxNesting structures are the
    // deepest shape that passes.
    for (uint32_t i = 0; i < msg::kMaxNesting; ++i) nest.push_back(S(1));
    nest.push_back(L(1));
    ASSERT_TRUE(msg::size_template(nest.data(), static_cast<uint32_t>(nest.size()), msg::kMaxDataSize, &s, &blk));
    EXPECT_EQ(s.data, 4u);
    nest.insert(nest.begin(), S(1));
    EXPECT_FALSE(msg::size_template(nest.data(), static_cast<uint32_t>(nest.size()), msg::kMaxDataSize, &s, &blk));
    EXPECT_EQ(blk.code[0], 7181);

    // A million levels claimed: refused at the limit, not by the stack.
    Items tower(1000000, S(1));
    // Cleared so that the 7181 checked next cannot be left over from the refusal before.
    blk = cleared_block();
    EXPECT_FALSE(msg::size_template(tower.data(), static_cast<uint32_t>(tower.size()), msg::kMaxDataSize, &s, &blk));
    EXPECT_EQ(blk.code[0], 7181);
}

// The walk is bounded by the number of items the caller really has, not by what the template
// claims.
TEST(Sizing, NeverReadsPastTheItemLimit) {
    // Item 0 claims three members but only two items are in the area; the
    // third "item" is a valid LONG just beyond it.
    const Items t = {S(3), L(1), L(1), L(1)};
    DUNAX_ERRBLK blk = cleared_block();
    msg::TemplateSize s;
    // The memory behind the limit holds a valid item, so reading too far would not crash but
    // succeed. Only the refusal shows that the walk stopped in time.
    EXPECT_FALSE(msg::size_template(t.data(), 3, msg::kMaxDataSize, &s, &blk));
    EXPECT_EQ(blk.code[0], 7181);
    blk = cleared_block();
    EXPECT_TRUE(msg::size_template(t.data(), 4, msg::kMaxDataSize, &s, &blk));
    EXPECT_FALSE(msg::size_template(t.data(), 0, msg::kMaxDataSize, &s, &blk));
    // A data limit below the described size refuses as well.
    blk = cleared_block();
    // Three LONGs need 12 bytes and the limit is 11.
    EXPECT_FALSE(msg::size_template(t.data(), 4, 11, &s, &blk));
    EXPECT_EQ(blk.code[0], 7181);
}

// One item per tag, six types in turn (LONG 4, SHORT 2, DOUBLE 8, ASCII 5,
// TIME 8, REAL 4: 31 bytes a round), as long templates of real clients.
Items one_item_per_tag(int tags) {
    Items t = {S(tags)};
    const DUNAX_TEMPLATE_ITEM cycle[] = {L(), H(), D(), A(5), T(), R()};
    // Item i + 1 has type i % 6. For 36 tags that is 6 rounds of 31 bytes, 186 in all, with ASCII
    // at index 22 and REAL at 18 and 36. The cases below rely on these places.
    for (int i = 0; i < tags; ++i) t.push_back(cycle[i % 6]);
    return t;
}

struct KeptSizeCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Items&);
    uint32_t max_items;  // 0: the template's own length
    uint64_t max_data;
    bool ok;
    uint32_t items;
    uint64_t data;
    uint64_t tags;
    int32_t code;  // newest code when refused
};

void PrintTo(const KeptSizeCase& c, std::ostream* os) { *os << c.name; }

class KeptSizes : public ::testing::TestWithParam<KeptSizeCase> {};

// A thread keeps the sizes of long templates it sized; each case sizes the
// 36-tag template first, so that its size is kept, and then a template or
// bounds that differ from it in one point, which must be sized on its own.
TEST_P(KeptSizes, FollowTheItemsAndTheBounds) {
    const KeptSizeCase& c = GetParam();
    const Items base = one_item_per_tag(36);
    DUNAX_ERRBLK blk = cleared_block();
    msg::TemplateSize s;
    // This call puts the size of the base template among those the thread keeps. Without it the
    // cases would not test whether a kept size is wrongly used again.
    ASSERT_TRUE(msg::size_template(base.data(), static_cast<uint32_t>(base.size()), msg::kMaxDataSize, &s, &blk));
    ASSERT_EQ(s.data, 186u);
    Items t = base;
    c.change(t);
    // Cleared so that the numbers of the base template cannot pass for the result of the second
    // call.
    s = msg::TemplateSize{};
    const uint32_t max_items = c.max_items ? c.max_items : static_cast<uint32_t>(t.size());
    EXPECT_EQ(msg::size_template(t.data(), max_items, c.max_data, &s, &blk), c.ok);
    if (!c.ok) {
        EXPECT_EQ(blk.code[0], c.code);
        return;
    }
    EXPECT_EQ(s.items, c.items);
    EXPECT_EQ(s.data, c.data);
    EXPECT_EQ(s.tags, c.tags);
    // The exported sizing (no item limit) agrees.
    uint32_t data = 0;
    EXPECT_EQ(DUNAX_DCONV_SIZE(t.data(), &data, &blk), c.items);
    EXPECT_EQ(data, c.data);
}

// Each change shifts the base figures of 37 items, 186 bytes and 36 tags. REAL to DOUBLE adds 4
// bytes, and a count of 3 adds 8 bytes and 2 tags. One member fewer drops the last REAL, leaving
// 36 items and 182 bytes, although the vector still has 37. The two limit cases leave the items
// alone, so a kept size must be checked against the bounds of each call.
INSTANTIATE_TEST_SUITE_P(
    LongTemplates, KeptSizes,
    ::testing::Values(
        KeptSizeCase{"same_items_again", [](Items&) {}, 0, msg::kMaxDataSize, true, 37, 186, 36, 0},
        KeptSizeCase{"last_item_real_becomes_double", [](Items& x) { x[36] = D(); }, 0, msg::kMaxDataSize, true, 37,
                     190, 36, 0},
        KeptSizeCase{"last_item_count_3", [](Items& x) { x[36].count = 3; }, 0, msg::kMaxDataSize, true, 37, 194, 38, 0},
        KeptSizeCase{"one_member_fewer", [](Items& x) { x[0].length = 35; }, 0, msg::kMaxDataSize, true, 36, 182, 35, 0},
        KeptSizeCase{"ascii_in_the_middle_longer", [](Items& x) { x[22].length = 9; }, 0, msg::kMaxDataSize, true,
                     37, 190, 36, 0},
        KeptSizeCase{"item_limit_one_short", [](Items&) {}, 36, msg::kMaxDataSize, false, 0, 0, 0, 7181},
        KeptSizeCase{"data_limit_one_short", [](Items&) {}, 0, 185, false, 0, 0, 0, 7181},
        KeptSizeCase{"negative_count_in_the_middle", [](Items& x) { x[18].count = -1; }, 0, msg::kMaxDataSize, false,
                     0, 0, 0, 7182},
        KeptSizeCase{"unknown_type_last", [](Items& x) { x[36].type = 9; }, 0, msg::kMaxDataSize, false, 0, 0, 0, 7182}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Sizing, MessageSizeRule) {
    const Items t = {S(2), L(3), A(8, 2)};
    DUNAX_ERRBLK blk = cleared_block();
    msg::TemplateSize s;
    uint32_t size = 0;
    ASSERT_TRUE(msg::message_size(t.data(), &s, &size, &blk));
    // Header, three items of 12 bytes and the data: 292 + 36 + 28 = 356.
    EXPECT_EQ(size, 292u + 12 * 3 + 28);
    const Items bad = {S(1), A(0)};
    EXPECT_FALSE(msg::message_size(bad.data(), &s, &size, &blk));
    EXPECT_EQ(blk.facility[0], 8);
    // The message rule puts 8005 over the sizing code that caused it.
    EXPECT_EQ(blk.code[0], 8005);
    EXPECT_EQ(blk.code[1], 7180);
    // 32-bit data that would not leave room for the header.
    const Items huge = {S(2), A(2147483598), A(2147483598)};  // 2^32 - 100 data bytes
    blk = cleared_block();
    EXPECT_FALSE(msg::message_size(huge.data(), &s, &size, &blk));
    EXPECT_EQ(blk.code[0], 8005);
}

// Known names are padded to six characters and unknown values appear as a number between question
// marks. The device table knows more values than the plain one, among them -1, 0 and 8.
TEST(TypeNames, SixCharactersOrNumber) {
    // The longest label here is ?-2147483648?, 13 characters, so the buffer needs at least 14
    // bytes.
    char buf[msg::kTypeLabelSize];
    const struct {
        int32_t v;
        const char* type;
        const char* device;
    } cases[] = {
        {-2, "?-2?", "?-2?"},    {-1, "?-1?", "INVDT "},    {0, "?0?", "?0?   "},
        {1, "REAL  ", "REAL  "}, {3, "ASCII ", "ASCII "},   {7, "STRUCT", "STRUCT"},
        {8, "?8?", "ENUM  "},    {21, "?21?", "QDOUBL"},    {24, "?24?", "QUALIT"},
        {25, "?25?", "?25?"},    {-2147483647 - 1, "?-2147483648?", "?-2147483648?"},
    };
    for (const auto& c : cases) {
        // Both calls are given the same buffer, so each label is compared before the next one is
        // asked for.
        EXPECT_STREQ(msg::data_type_label(c.v, buf), c.type) << c.v;
        EXPECT_STREQ(msg::device_data_type_label(c.v, buf), c.device) << c.v;
    }
    // The name functions return null for a value they do not know. Only the label functions turn
    // it into text.
    EXPECT_EQ(msg::data_type_name(0), nullptr);
    EXPECT_STREQ(msg::device_data_type_name(16), "USHORT");
}

}  // namespace
}  // namespace dunax::test
