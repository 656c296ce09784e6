// Byte order on the wire: element conversions, the header and template
// templates, the send and receive rules, and the buffer bounds.
#include <gtest/gtest.h>

#include <ostream>

#include <random>

#include "kernel/message/byte_swap.h"
#include "kernel/message/template.h"
#include "kernel/message/wire.h"
#include "kernel/message/wire_detail.h"
#include "msg_fixtures.h"

namespace dunax::test {
namespace {

// The cast lets plain ints, character literals and values such as 0xF0 share one list. It keeps
// only the low eight bits, so an entry above 255 would be cut silently.
Bytes hex(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

// Converts data by a template in place; returns the items walked.
int32_t convert_in_place(const Items& tpl, Bytes& data, DUNAX_ERRBLK* blk, bool by_members = false) {
    // Reader and writer start on the same byte, so the conversion overwrites its own input. Both
    // also share one end, which makes the vector's exact size the limit for reading and for
    // writing.
    const uint8_t* rd = data.data();
    uint8_t* wr = data.data();
    uint8_t* end = data.data() + data.size();
    // The member walk takes the same arguments as to_wire, so a test can run one template down
    // both routes and compare bytes, return value and error block directly.
    if (by_members) {
        return msg::detail::convert_by_members(tpl.data(), static_cast<uint32_t>(tpl.size()), &rd, end, &wr, end, blk);
    }
    return msg::to_wire(tpl.data(), static_cast<uint32_t>(tpl.size()), &rd, end, &wr, end, blk);
}

// One template with the same data in both byte orders. The name becomes part of the generated test
// name, so it must be unique and hold only letters, digits and underscores.
struct ElementCase {
    const char* name;
    Items tpl;
    Bytes host;
    Bytes wire;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ElementCase. Failures then print the case name instead of a dump of the struct.
void PrintTo(const ElementCase& c, std::ostream* os) { *os << c.name; }

class Elements : public ::testing::TestWithParam<ElementCase> {};

TEST_P(Elements, ToWireAndBack) {
    const ElementCase& c = GetParam();
    for (bool by_members : {false, true}) {
        Bytes d = c.host;
        DUNAX_ERRBLK blk = cleared_block();
        // The result counts template items, not converted elements. S(1), D() gives 2, and
        // struct_count0_converts_nothing gives 5 although its D(5) sits in a structure repeated
        // zero times.
        ASSERT_EQ(convert_in_place(c.tpl, d, &blk, by_members), static_cast<int32_t>(c.tpl.size()));
        EXPECT_EQ(d, c.wire) << (by_members ? "member by member" : "planned");
        // From wire: the same permutation brings the host bytes back, here
        // into a separate buffer.
        Bytes back(d.size(), 0xEE);
        const uint8_t* rd = d.data();
        uint8_t* wr = back.data();
        // Both ends are exact, so a template that asked for one byte more would be refused. The
        // 0xEE fill makes a byte that was skipped in the output show up in the comparison below.
        ASSERT_GE(msg::from_wire(c.tpl.data(), static_cast<uint32_t>(c.tpl.size()), &rd, d.data() + d.size(), &wr,
                                 back.data() + back.size(), &blk),
                  0);
        EXPECT_EQ(back, c.host);
        // The caller's pointers are moved by the call itself. Ending exactly at both ends shows
        // that the whole buffer was consumed and produced, which the return value alone does not
        // tell.
        EXPECT_EQ(rd, d.data() + d.size());
        EXPECT_EQ(wr, back.data() + back.size());
    }
}

// In S(members, count) the first number is how many members follow and the second how often they
// repeat. For struct_repeated_mixed, S(2, 2) over H and L describes 2 + 4 bytes twice, 12 in all:
// 1 2 | 3 4 5 6 becomes 2 1 | 6 5 4 3, and the second round does the same with 7 to 12. In
// nested_repeat_of_repeat the inner S(1, 2) covers only H, so a round is 2 + 2 + 1 bytes, and the
// L follows after two rounds.
INSTANTIATE_TEST_SUITE_P(
    Wire, Elements,
    ::testing::Values(
        ElementCase{"double_1", {S(1), D()}, hex({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), hex({0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        ElementCase{"time_5_6", {S(1), T()}, hex({5, 0, 0, 0, 6, 0, 0, 0}), hex({0, 0, 0, 5, 0, 0, 0, 6})},
        ElementCase{"long_1", {S(1), L()}, hex({1, 0, 0, 0}), hex({0, 0, 0, 1})},
        ElementCase{"real", {S(1), R()}, hex({0, 0, 0x80, 0x3F}), hex({0x3F, 0x80, 0, 0})},
        ElementCase{"short_x3", {S(1), H(3)}, hex({1, 2, 3, 4, 5, 6}), hex({2, 1, 4, 3, 6, 5})},
        ElementCase{"ascii_untouched", {S(1), A(3, 2)}, hex({'a', 'b', 'c', 'd', 'e', 'f'}), hex({'a', 'b', 'c', 'd', 'e', 'f'})},
        ElementCase{"struct_repeated_mixed", {S(1), S(2, 2), H(), L()},
                    hex({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), hex({2, 1, 6, 5, 4, 3, 8, 7, 12, 11, 10, 9})},
        ElementCase{"struct_count0_converts_nothing", {S(3), S(1, 0), D(5), H(), A(1)},
                    hex({1, 2, 'x'}), hex({2, 1, 'x'})},
        ElementCase{"nested_repeat_of_repeat", {S(2), S(2, 2), S(1, 2), H(), A(1), L()},
                    hex({1, 2, 3, 4, 'a', 5, 6, 7, 8, 'b', 9, 10, 11, 12}),
                    hex({2, 1, 4, 3, 'a', 6, 5, 8, 7, 'b', 12, 11, 10, 9})}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Wire, ConsecutiveCallsContinue) {
    const Items t = {S(1), L(1)};
    Bytes d = hex({1, 0, 0, 0, 2, 0, 0, 0});
    const uint8_t* rd = d.data();
    uint8_t* wr = d.data();
    uint8_t* end = d.data() + d.size();
    DUNAX_ERRBLK blk = cleared_block();
    // The first call handles bytes 0 to 3 and leaves both pointers at 4, where the second call
    // picks up. The third needs 4 bytes, finds 0 left and returns -1.
    EXPECT_EQ(msg::to_wire(t.data(), 2, &rd, end, &wr, end, &blk), 2);
    EXPECT_EQ(msg::to_wire(t.data(), 2, &rd, end, &wr, end, &blk), 2);
    EXPECT_EQ(d, hex({0, 0, 0, 1, 0, 0, 0, 2}));
    EXPECT_EQ(msg::to_wire(t.data(), 2, &rd, end, &wr, end, &blk), -1) << "nothing left";
}

// A refusal must come before the first write. In unknown_type_after_good_member the leading L is
// valid, so a converter that checked as it went would already have turned 1 2 3 4 into 4 3 2 1
// when it met type 9. Both routes must report the same code.
TEST(Wire, RefusalsLeaveTheDataAlone) {
    const struct {
        const char* name;
        Items tpl;
        int32_t code;
    } cases[] = {
        {"not_a_struct", {L(2)}, 7124},
        {"no_members", {S(0), L(2)}, 7124},
        {"ascii_length0", {S(2), L(1), A(0)}, 7121},
        {"unknown_type_after_good_member", {S(2), L(1), item(9, 4, 1)}, 7131},
        {"negative_count", {S(2), L(1), L(-1)}, 7182},
        {"runs_past_the_end", {S(2), L(1), L(2)}, 7181},  // 12 bytes described, 8 there
        {"members_past_the_template", {S(3), L(1), L(1)}, 7181},
    };
    for (const auto& c : cases) {
        for (bool by_members : {false, true}) {
            // Eight distinct bytes, so a swap of any element would be visible. In
            // members_past_the_template they would suffice for both LONGs; what is short there is
            // the template, since S(3) promises three members and two follow.
            Bytes d = hex({1, 2, 3, 4, 5, 6, 7, 8});
            DUNAX_ERRBLK blk = cleared_block();
            EXPECT_EQ(convert_in_place(c.tpl, d, &blk, by_members), -1) << c.name;
            EXPECT_EQ(blk.facility[0], 7) << c.name;
            EXPECT_EQ(blk.code[0], c.code) << c.name;
            EXPECT_EQ(d, hex({1, 2, 3, 4, 5, 6, 7, 8})) << c.name;
        }
    }
}

TEST(Wire, MissingArgumentsInOrder) {
    const Items t = {S(1), L(1)};
    Bytes d(4);
    const uint8_t* rd = d.data();
    uint8_t* wr = d.data();
    // Left uninitialised on purpose of the check below: from_wire has to set the block itself,
    // whereas the to_wire tests hand in a cleared one.
    DUNAX_ERRBLK blk;
    // Each call supplies one more argument than the last, which fixes the order of the checks: the
    // write pointer (7120), then the template (7121), then the read pointer (7122). Callers that
    // see 7120 therefore learn nothing about the other two.
    EXPECT_EQ(msg::from_wire(nullptr, 2, nullptr, nullptr, nullptr, nullptr, &blk), -1);
    EXPECT_EQ(blk.code[0], 7120);
    EXPECT_EQ(msg::from_wire(nullptr, 2, nullptr, nullptr, &wr, wr + 4, &blk), -1);
    EXPECT_EQ(blk.code[0], 7121);
    EXPECT_EQ(msg::from_wire(t.data(), 2, nullptr, nullptr, &wr, wr + 4, &blk), -1);
    EXPECT_EQ(blk.code[0], 7122);
    EXPECT_EQ(blk.code[1], -1) << "from_wire clears the block first";
    EXPECT_EQ(msg::from_wire(t.data(), 2, &rd, rd + 4, &wr, wr + 4, &blk), 2);
}

TEST(Wire, NeverWritesAtOrPastTheEnd) {
    // 1000 LONGs described, the buffer ends after 999: refused, and the
    // bytes behind the end (a canary) are untouched either way.
    const Items t = {S(1), L(1000)};
    Bytes d(4000, 0x11);
    DUNAX_ERRBLK blk = cleared_block();
    const uint8_t* rd = d.data();
    uint8_t* wr = d.data();
    EXPECT_EQ(msg::to_wire(t.data(), 2, &rd, d.data() + 3996, &wr, d.data() + 3996, &blk), -1);
    EXPECT_EQ(d, Bytes(4000, 0x11));
    // Read end fine, write end short.
    Bytes out(4000, 0x22);
    rd = d.data();
    wr = out.data();
    // The data is 0x11 and the output 0x22, so even one copied byte would show. The template needs
    // 4000 bytes and 3999 may be written: a single missing byte refuses the whole conversion, not
    // just the last LONG.
    EXPECT_EQ(msg::to_wire(t.data(), 2, &rd, d.data() + 4000, &wr, out.data() + 3999, &blk), -1);
    EXPECT_EQ(out, Bytes(4000, 0x22));
}

TEST(Wire, LongTemplatesFallBackToMemberByMember) {
    // Alternating types cannot merge: far more steps than a plan holds.
    Items t = {S(400)};
    Bytes host, wire;
    // Even members are LONGs and odd ones SHORTs, 200 of each, which makes 1200 bytes of data. The
    // index is stored as one byte and wraps past 255, so member 300 carries 44; the expected bytes
    // wrap in the same way.
    for (int i = 0; i < 400; ++i) {
        if (i % 2) {
            t.push_back(H());
            host.insert(host.end(), {uint8_t(i), 0xAA});
            wire.insert(wire.end(), {0xAA, uint8_t(i)});
        } else {
            t.push_back(L());
            host.insert(host.end(), {uint8_t(i), 1, 2, 3});
            wire.insert(wire.end(), {3, 2, 1, uint8_t(i)});
        }
    }
    // Guards the premise of the test. If the capacity were raised above these 401 items, the test
    // would stop here instead of passing without having tested a long template.
    ASSERT_GT(t.size(), msg::detail::kPlanCapacity);
    Bytes d = host;
    DUNAX_ERRBLK blk = cleared_block();
    EXPECT_EQ(convert_in_place(t, d, &blk), 401);
    EXPECT_EQ(d, wire);
}

// Shapes that exercise the plan's merging: a structure repeated once
// (its steps join the enclosing ones), a repeat followed by a run of the
// same kind (which must not merge into the repeat's body), repeats inside
// repeats, and dead structures between live members.
TEST(Wire, PlannedEqualsMemberByMember) {
    const std::vector<Items> shapes = {
        {S(3), S(2, 1), H(), L(), L(), S(2, 2), L(), H()},
        {S(3), S(2, 2), L(), H(), L(2), H()},
        {S(2), S(2, 3), S(2, 2), H(), L(), A(3), D()},
        {S(4), L(), S(1, 0), S(2, 5), H(), L(), L(), S(1, 1), S(1, 4), T()},
        {S(2), S(1, 1), S(1, 1), S(2, 3), L(), R(), H(2)},
    };
    // A fixed seed gives the same bytes on each run, so a failing shape can be reproduced.
    std::mt19937 rng(11);
    for (size_t i = 0; i < shapes.size(); ++i) {
        DUNAX_ERRBLK blk = cleared_block();
        msg::TemplateSize sz;
        // The size has to come from the template, because the buffer must match it exactly. Shape
        // 2, for example, repeats (2 + 4) * 2 + 3 = 15 bytes three times and adds a DOUBLE: 53
        // bytes.
        ASSERT_TRUE(msg::size_template(shapes[i].data(), static_cast<uint32_t>(shapes[i].size()), msg::kMaxDataSize,
                                       &sz, &blk))
            << i;
        Bytes a(sz.data);
        for (auto& b : a) b = static_cast<uint8_t>(rng());
        Bytes b = a;
        ASSERT_GE(convert_in_place(shapes[i], a, &blk), 0) << i;
        ASSERT_GE(convert_in_place(shapes[i], b, &blk, true), 0) << i;
        // Neither side is a known answer; this shows only that the two routes agree. The fixed
        // expectations are in the Elements cases, which run both routes as well.
        EXPECT_EQ(a, b) << "shape " << i;
    }
}

// Long templates of mixed types, as clients send them (one item per tag)
// and with repeated structures between the tags: the plan (made the first
// time, kept for the next) converts exactly as the member-by-member walk,
// and back again.
TEST(Wire, LongMixedTemplatesPlannedEqualsMemberByMember) {
    // A structure counts as one member of the root, however many items it takes, so S(tags) stays
    // right in both variants. With 1000 tags, 20 of them (7, 57, ...) become four items each: 1 +
    // 980 + 80 = 1061 items.
    auto per_tag = [](int tags, bool with_structs) {
        Items t = {S(tags)};
        const DUNAX_TEMPLATE_ITEM cycle[] = {L(), H(), D(), A(5), T(), R(), L(2), H(3)};
        for (int i = 0; i < tags; ++i) {
            if (with_structs && i % 50 == 7) {
                t.insert(t.end(), {S(3, 2), H(), L(), D()});  // one tag of a repeated structure
                continue;
            }
            t.push_back(cycle[i % 8]);
        }
        return t;
    };
    const std::vector<Items> shapes = {per_tag(1000, false), per_tag(1000, true), per_tag(300, true),
                                       Items(1, S(2000)), {S(1), L(1000)}};
    // A copy, because the shapes are const and number 3 starts as a bare S(2000) with no members.
    // It is no valid template until the resize adds its 2000 LONGs.
    std::vector<Items> all = shapes;
    all[3].resize(2001, L());  // 2000 LONG items: one run
    std::mt19937 rng(7);
    for (size_t i = 0; i < all.size(); ++i) {
        DUNAX_ERRBLK blk = cleared_block();
        msg::TemplateSize sz;
        // One turn of the cycle is 4 + 2 + 8 + 5 + 8 + 4 + 8 + 6 = 45 bytes, so the first shape,
        // with 125 turns, describes 5625 bytes.
        ASSERT_TRUE(msg::size_template(all[i].data(), static_cast<uint32_t>(all[i].size()), msg::kMaxDataSize, &sz,
                                       &blk))
            << i;
        Bytes host(sz.data);
        for (auto& b : host) b = static_cast<uint8_t>(rng());
        Bytes members = host;
        ASSERT_EQ(convert_in_place(all[i], members, &blk, true), static_cast<int32_t>(all[i].size())) << i;
        for (int round = 0; round < 2; ++round) {  // made, then kept
            // Each round starts from the host bytes again. Converting the previous result a second
            // time would swap it back and compare the wrong thing.
            Bytes planned = host;
            ASSERT_EQ(convert_in_place(all[i], planned, &blk), static_cast<int32_t>(all[i].size())) << i;
            EXPECT_EQ(planned, members) << "shape " << i << " round " << round;
            const uint8_t* rd = planned.data();
            uint8_t* wr = planned.data();
            // Works in place on the bytes just converted, so the comparison with host below proves
            // a full round trip.
            ASSERT_GE(msg::from_wire(all[i].data(), static_cast<uint32_t>(all[i].size()), &rd,
                                     planned.data() + planned.size(), &wr, planned.data() + planned.size(), &blk),
                      0);
            EXPECT_EQ(planned, host) << "shape " << i << " back, round " << round;
        }
    }
}

// A kept plan serves only the same items within bounds that admit it: one
// item changed, one item too few in the area, or one byte too few of data
// are each converted (or refused) on their own.
TEST(Wire, KeptPlansFollowTheItemsAndTheBounds) {
    Items t = {S(200)};
    for (int i = 0; i < 200; ++i) t.push_back(i % 2 ? H() : L());
    // The loop gives 100 LONGs and 100 SHORTs, 600 bytes, and ends with a SHORT at item 200.
    const uint64_t size = 100 * 2 + 100 * 4;
    std::mt19937 rng(3);
    Bytes host(size);
    for (auto& b : host) b = static_cast<uint8_t>(rng());
    DUNAX_ERRBLK blk = cleared_block();
    Bytes d = host;
    // Has to come first: it converts these items once, so that a plan for them can exist when the
    // variations below arrive.
    ASSERT_EQ(convert_in_place(t, d, &blk), 201);

    // The last SHORT becomes a LONG at the same size class: two more bytes.
    Items changed = t;
    // The item count stays 201 and only the last item differs. A plan matched by count or by
    // leading items would swap the final four bytes as a SHORT and leave two over; the member walk
    // provides the right answer.
    changed[200] = L();
    Bytes host2(size + 2);
    for (auto& b : host2) b = static_cast<uint8_t>(rng());
    Bytes a = host2, b = host2;
    ASSERT_EQ(convert_in_place(changed, a, &blk), 201);
    ASSERT_EQ(convert_in_place(changed, b, &blk, true), 201);
    EXPECT_EQ(a, b);

    // The same items, but the area ends one item early.
    const uint8_t* rd = d.data();
    uint8_t* wr = d.data();
    blk = cleared_block();
    // S(200) needs 201 items and 200 are offered, so this must fail even though the pointer and
    // the items it can see are those converted before.
    EXPECT_EQ(msg::to_wire(t.data(), 200, &rd, d.data() + d.size(), &wr, d.data() + d.size(), &blk), -1);
    EXPECT_EQ(blk.code[0], 7181);

    // The same items, one byte too few of data: refused, nothing changed.
    Bytes short_data(host.begin(), host.end() - 1);
    const Bytes before = short_data;
    blk = cleared_block();
    // 599 bytes for a template of 600. A kept plan has to be measured against the bounds of this
    // call, not those of the call that made it.
    EXPECT_EQ(convert_in_place(t, short_data, &blk), -1);
    EXPECT_EQ(blk.code[0], 7181);
    EXPECT_EQ(short_data, before);
}

TEST(Wire, HeaderBytesOnTheWire) {
    Msg m({}, {});
    DUNAX_MSG_HEADER* h = m.hdr();
    // The values are chosen for their distinct bytes, not to describe this message: msgSize is far
    // larger than the buffer. That does no harm because header_to_wire gets only the header
    // pointer, and nothing here uses msgSize as a length.
    h->checksum = 0x0102;
    h->msgSize = 0x01020304;
    h->transNum = 0xA1B2C3D4;
    h->priority = 1;
    h->platformCode = 2;
    h->bodyEncoding = 1;
    h->transType = 1;
    h->msgType = 2;
    h->tplsize = 20;
    // Taken after the fields are set and before the conversion: it is the input for the generic
    // route and the expected result of the way back.
    const Bytes before = m.bytes;
    msg::header_to_wire(h);
    const uint8_t* b = m.bytes.data();
    // The checksum is a two-byte field, 01 02 at offset 2. The fields from offset 4 on are four
    // bytes each, so msgSize reads 01 02 03 04 and priority 00 00 00 01.
    EXPECT_EQ(Bytes(b, b + 24), hex({0x5A, 0x5A, 1, 2, 1, 2, 3, 4, 0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1}));
    EXPECT_EQ(Bytes(b + 152, b + 156), hex({0, 0, 0, 1}));
    EXPECT_EQ(Bytes(b + 284, b + 292), hex({0, 0, 0, 2, 0, 0, 0, 20}));
    EXPECT_EQ(std::memcmp(b + 156, "NODE1", 6), 0) << "addresses travel unchanged";

    // The generic conversion with the header template gives the same bytes.
    Bytes generic = before;
    DUNAX_ERRBLK blk = cleared_block();
    const uint8_t* rd = generic.data();
    uint8_t* wr = generic.data();
    // 292 is the header's length, given as both bounds, so the header template must describe no
    // more than that. Equality with the dedicated routine means that a field added to one must be
    // added to the other.
    ASSERT_EQ(msg::to_wire(msg::kHeaderTemplate, msg::kHeaderTemplateItems, &rd, generic.data() + 292, &wr,
                           generic.data() + 292, &blk),
              15);
    EXPECT_EQ(generic, m.bytes);
    msg::header_from_wire(h);
    EXPECT_EQ(m.bytes, before);
}

TEST(Wire, TemplateTemplateMatchesTheItemSwap) {
    // The second item has a non-zero last field, 17, so that field's conversion is checked too.
    Items t = {S(2, 1), item(DUNAX_TYPE_LONG, 4, 3, 17), A(8, 2)};
    // Copied before template_items_swap changes the same items in place. Three items of 12 bytes
    // make the 36 bytes compared below.
    Bytes via_template(reinterpret_cast<uint8_t*>(t.data()), reinterpret_cast<uint8_t*>(t.data() + t.size()));
    DUNAX_TEMPLATE_ITEM tt[msg::kTemplateTemplateItems];
    msg::template_template(3, tt);
    const Items ttv(tt, tt + msg::kTemplateTemplateItems);
    DUNAX_ERRBLK blk = cleared_block();
    // The 6 counts the items of the describing template, not the three items that are converted as
    // its data.
    ASSERT_EQ(convert_in_place(ttv, via_template, &blk), 6);
    msg::detail::template_items_swap(t.data(), 3);
    EXPECT_EQ(std::memcmp(via_template.data(), t.data(), 36), 0);
    EXPECT_EQ(via_template[0], 0);
    EXPECT_EQ(via_template[1], 7) << "type 7 travels as 00 07";
}

TEST(Wire, BodyEncodingByPeerFormat) {
    // The cases fall into three groups: format 2 gives encoding 0, zero and negative formats give
    // 2, and the other positive formats give 1.
    const struct {
        int32_t peer, enc;
    } cases[] = {{2, 0}, {-1, 2}, {0, 2}, {-7, 2}, {1, 1}, {3, 1}, {1000, 1}};
    for (const auto& c : cases) EXPECT_EQ(msg::body_encoding_for(c.peer), c.enc) << c.peer;
}

// A message with a LONG 1 and a SHORT 0x0102: what each peer format sees.
TEST(Wire, SendRules) {
    const Items t = {S(2), L(), H()};
    const Msg plain(t, hex({1, 0, 0, 0, 2, 1}));
    // The template follows the 292-byte header and takes 3 * 12 = 36 bytes, so the data begins at
    // 328. This copy tells later whether the template was sent converted.
    const Bytes tpl_host(plain.bytes.begin() + 292, plain.bytes.begin() + 292 + 36);
    const struct {
        int32_t peer;
        int32_t enc;
        bool tpl_converted;
        Bytes data;
    } cases[] = {
        {2, 0, false, hex({1, 0, 0, 0, 2, 1})},
        {1, 1, false, hex({0, 0, 0, 1, 1, 2})},
        {-1, 2, true, hex({0, 0, 0, 1, 1, 2})},
        {0, 2, true, hex({0, 0, 0, 1, 1, 2})},
    };
    for (const auto& c : cases) {
        Msg m = plain;
        DUNAX_ERRBLK blk = cleared_block();
        ASSERT_EQ(msg::convert_for_send(m.bytes.data(), m.size(), c.peer, &blk), msg::SendConversion::ok);
        const uint8_t* b = m.bytes.data();
        // Bytes 16 to 23 are platformCode and bodyEncoding. The sender fills in both, and the
        // receiver needs them to know what to undo.
        EXPECT_EQ(Bytes(b + 16, b + 24), hex({0, 0, 0, 2, 0, 0, 0, uint8_t(c.enc)})) << c.peer;
        EXPECT_EQ(Bytes(b + 288, b + 292), hex({0, 0, 0, 3})) << "header always converted";
        const Bytes tpl_sent(b + 292, b + 292 + 36);
        // Encoding 1 converts the data but leaves the template in host order; encoding 2 converts
        // both; encoding 0 converts neither.
        EXPECT_EQ(tpl_sent == tpl_host, !c.tpl_converted) << c.peer;
        if (c.tpl_converted) {
            EXPECT_EQ(Bytes(b + 292, b + 296), hex({0, 7, 0, 0})) << c.peer;
        }
        EXPECT_EQ(Bytes(b + 328, b + 334), c.data) << c.peer;

        // The receiver restores the sender's message.
        msg::header_from_wire(reinterpret_cast<DUNAX_MSG_HEADER*>(m.bytes.data()));
        ASSERT_TRUE(msg::convert_received(m.bytes.data(), m.size(), &blk)) << c.peer;
        // The two fields filled in by the sender keep their values after the way back. Comparing
        // the whole message shows that no other byte differs from the original.
        Msg expect = plain;
        expect.hdr()->platformCode = 2;
        expect.hdr()->bodyEncoding = c.enc;
        EXPECT_EQ(m.bytes, expect.bytes) << c.peer;
    }
}

TEST(Wire, HeaderOnlyMessageConvertsOnlyTheHeader) {
    // These peers cover all three encodings, and none of them may fail for lack of a template or
    // data.
    for (int32_t peer : {-1, 0, 1, 2}) {
        Msg m({}, {});
        DUNAX_ERRBLK blk = cleared_block();
        ASSERT_EQ(msg::convert_for_send(m.bytes.data(), m.size(), peer, &blk), msg::SendConversion::ok);
        EXPECT_EQ(m.bytes[4], 0);
        EXPECT_EQ(m.bytes[7], 0x24) << "msgSize 292 = 00 00 01 24";
        msg::header_from_wire(m.hdr());
        EXPECT_TRUE(msg::convert_received(m.bytes.data(), m.size(), &blk));
        EXPECT_EQ(m.hdr()->msgSize, 292u);
    }
}

TEST(Wire, SendRefusesABadTemplateUnlessNothingIsConverted) {
    const Items t = {L(1)};  // item 0 not a STRUCT
    for (int32_t peer : {-1, 1, 2}) {
        Msg m(t, hex({1, 0, 0, 0}));
        DUNAX_ERRBLK blk = cleared_block();
        const auto r = msg::convert_for_send(m.bytes.data(), m.size(), peer, &blk);
        // Peer 2 gets the body as it is, so a template that starts with a LONG does not matter.
        // The other peers need it to convert the data and fail with 7124.
        if (peer == 2) {
            EXPECT_EQ(r, msg::SendConversion::ok);
            EXPECT_FALSE(failed(blk));
        } else {
            EXPECT_EQ(r, msg::SendConversion::data_failed) << peer;
            EXPECT_EQ(blk.facility[0], 7);
            EXPECT_EQ(blk.code[0], 7124);
        }
    }
    // tplsize claiming more items than the message holds.
    Msg m({S(1), L()}, hex({1, 0, 0, 0}));
    // The message is 292 + 24 + 4 = 320 bytes, while 1000 items would take 12000. The claim is
    // checked against the message size before the items are used.
    m.hdr()->tplsize = 1000;
    DUNAX_ERRBLK blk = cleared_block();
    EXPECT_EQ(msg::convert_for_send(m.bytes.data(), m.size(), 1, &blk), msg::SendConversion::data_failed);
    EXPECT_EQ(blk.code[0], 7181);
}

TEST(Wire, ReceiveRefusesUnknownBodyEncodingUnconverted) {
    // 0x02000000 is encoding 2 with its bytes reversed, the value seen when the header was not
    // converted first.
    for (int32_t enc : {-1, 3, 0x02000000}) {
        Msg m({S(1), L()}, hex({0, 0, 0, 1}));
        m.hdr()->bodyEncoding = enc;
        // Format 2 together with encoding 0 is the case that needs no conversion, so the refusal
        // here can come only from the encoding.
        m.hdr()->platformCode = 2;
        const Bytes before = m.bytes;
        DUNAX_ERRBLK blk = cleared_block();
        EXPECT_FALSE(msg::convert_received(m.bytes.data(), m.size(), &blk)) << enc;
        EXPECT_EQ(blk.facility[0], 7);
        EXPECT_EQ(blk.code[0], 7131);
        EXPECT_EQ(m.bytes, before);
    }
}

TEST(Wire, ReceiveConvertsDataForOtherPlatformsEvenWithEncodingZero) {
    Msg m({S(1), L()}, hex({0, 0, 0, 1}));
    m.hdr()->platformCode = 1;
    m.hdr()->bodyEncoding = 0;
    DUNAX_ERRBLK blk = cleared_block();
    // Encoding 0 alone does not mean host order: with platformCode 1 the bytes 00 00 00 01 are
    // still swapped and read as 1. Only with platformCode 2 does the data stay as it came.
    ASSERT_TRUE(msg::convert_received(m.bytes.data(), m.size(), &blk));
    EXPECT_EQ(get<int32_t>(m.data()), 1);
}

TEST(ByteSwapKernels, EveryInstructionSetAgrees) {
    std::mt19937 rng(7);
    // Lengths 0 to 70 are taken one by one, then 107, 144 and so on up to 292, so short runs,
    // leftovers after wide blocks and long runs all occur.
    for (size_t n = 0; n <= 300; n += (n < 70 ? 1 : 37)) {
        Bytes src(n);
        for (auto& b : src) b = static_cast<uint8_t>(rng());
        using Fn = void (*)(const uint8_t*, uint8_t*, size_t) noexcept;
        const struct {
            Fn fn;
            size_t w;
        } kinds[] = {{msg::detail::swap16_run, 2}, {msg::detail::swap32_run, 4}, {msg::detail::swap64_run, 8}};
        for (const auto& k : kinds) {
            // Rounded down to whole elements, as the kernels are given no partial ones: n = 13
            // gives 12, 12 and 8 bytes for widths 2, 4 and 8, and n = 7 gives none for width 8.
            const size_t len = n / k.w * k.w;
            Bytes expect(src.begin(), src.begin() + len);
            for (size_t i = 0; i < len; i += k.w) std::reverse(expect.begin() + i, expect.begin() + i + k.w);
            for (bool base : {false, true}) {
                msg::detail::force_baseline_swaps(base);
                // One extra byte behind the output catches a kernel that writes a full block past
                // the end of the run.
                Bytes out(len + 1, 0x5C);
                k.fn(src.data(), out.data(), len);
                EXPECT_EQ(Bytes(out.begin(), out.begin() + len), expect) << n << " " << k.w << " " << base;
                EXPECT_EQ(out[len], 0x5C);
                // Source and destination are the same here, as in conversions within one buffer; a
                // kernel must load a block before it stores over it.
                Bytes in_place(src.begin(), src.begin() + len);
                k.fn(in_place.data(), in_place.data(), len);
                EXPECT_EQ(in_place, expect);
            }
            // The switch outlives the loop, whose last pass turned it on. Without this reset,
            // later tests would run on the baseline kernels only.
            msg::detail::force_baseline_swaps(false);
        }
    }
}

}  // namespace
}  // namespace dunax::test
