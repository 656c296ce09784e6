// Finding a tag's template item and value in a tag template.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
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

namespace dunax::test {
namespace {

std::string codes(const DUNAX_ERRBLK& b) {
    std::string s;
    for (int i = 0; i < DUNAX_ERRBLK_ENTRIES && b.code[i] != -1; ++i)
        s += (s.empty() ? "" : " ") + std::to_string(b.facility[i]) + ":" + std::to_string(b.code[i]);
    return s;  // newest first
}

// The mixed template with device data types 11..15 on its members.
Items mixed_with_dtypes() {
    Items t = kMixed;
    for (size_t i = 1; i < t.size(); ++i) t[i].dtype = static_cast<int16_t>(10 + i);
    return t;
}

TEST(TemplateAccessors, TypesLengthsAndStructuresOfEachTag) {
    const Items tpl = mixed_with_dtypes();
    DUNAX_ERRBLK blk;
    // Tags: LONG, LONG, the structure (SHORT + DOUBLE: 10 bytes), REAL.
    const int32_t types[] = {DUNAX_TYPE_LONG, DUNAX_TYPE_LONG, DUNAX_TYPE_STRUCT, DUNAX_TYPE_REAL};
    const int32_t lengths[] = {4, 4, 10, 4};
    const int32_t dtypes[] = {11, 11, 12, 15};
    for (int32_t i = 0; i < 4; ++i) {
        int32_t len = -5;
        EXPECT_EQ(DUNAX_SERVER_DATATYPE(tpl.data(), i, &len, &blk), types[i]) << i;
        EXPECT_EQ(len, lengths[i]) << i;
        EXPECT_EQ(DUNAX_SERVER_DEVICE_DATATYPE(tpl.data(), i, &blk), dtypes[i]) << i;
        EXPECT_EQ(codes(blk), "");
    }
    int32_t all_types[4], all_lengths[4], all_dtypes[4];
    DUNAX_SERVER_DATATYPES(tpl.data(), all_types, all_lengths, &blk);
    EXPECT_EQ(codes(blk), "");
    DUNAX_SERVER_DEVICE_DATATYPES(tpl.data(), all_dtypes, &blk);
    EXPECT_EQ(codes(blk), "");
    const DUNAX_TEMPLATE_ITEM* structs[4] = {&tpl[0], &tpl[0], &tpl[0], &tpl[0]};
    EXPECT_EQ(DUNAX_SERVER_STRUCTURES(tpl.data(), structs, &blk), 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(all_types[i], types[i]);
        EXPECT_EQ(all_lengths[i], lengths[i]);
        EXPECT_EQ(all_dtypes[i], dtypes[i]);
        EXPECT_EQ(structs[i], i == 2 ? &tpl[2] : nullptr) << i;
    }
    // A member of a type outside 1 to 7 is stored as -1 by the plural form
    // and refused by the singular one.
    const Items odd = {S(2), L(), item(9, 4, 1)};
    DUNAX_SERVER_DATATYPES(odd.data(), all_types, all_lengths, &blk);
    EXPECT_EQ(all_types[1], -1);
    int32_t len = 0;
    EXPECT_EQ(DUNAX_SERVER_DATATYPE(odd.data(), 1, &len, &blk), -1);
    EXPECT_EQ(codes(blk), "8:8029");
}

TEST(TemplateAccessors, Refusals) {
    const Items empty = {S(0)};
    const Items unsizable = {S(2), S(1, 1), item(9, 4, 1), L()};
    int32_t len = 0, a[8], b[8];
    const DUNAX_TEMPLATE_ITEM* items[8];
    DUNAX_ERRBLK blk;
    struct Refusal {
        const char* what;
        std::function<void()> call;
        const char* expected;  // newest first
    };
    const Refusal cases[] = {
        {"DATATYPE index beyond", [&] { DUNAX_SERVER_DATATYPE(kMixed.data(), 4, &len, &blk); }, "8:8029 8:8009"},
        {"DATATYPE negative index", [&] { DUNAX_SERVER_DATATYPE(kMixed.data(), -1, &len, &blk); }, "8:8029 8:8009"},
        {"DATATYPE no members", [&] { DUNAX_SERVER_DATATYPE(empty.data(), 0, &len, &blk); }, "8:8029 8:8010"},
        {"DATATYPE no length", [&] { DUNAX_SERVER_DATATYPE(kMixed.data(), 0, nullptr, &blk); }, "8:8029 8:8012"},
        {"DATATYPE no template", [&] { DUNAX_SERVER_DATATYPE(nullptr, 0, &len, &blk); }, "8:8029 8:8013"},
        {"DATATYPE unsizable", [&] { DUNAX_SERVER_DATATYPE(unsizable.data(), 1, &len, &blk); }, "8:8029 8:8014"},
        {"DEVICE_DATATYPE no template", [&] { DUNAX_SERVER_DEVICE_DATATYPE(nullptr, 0, &blk); }, "8:8029 8:8013"},
        {"DEVICE_DATATYPE beyond", [&] { DUNAX_SERVER_DEVICE_DATATYPE(kMixed.data(), 9, &blk); }, "8:8029 8:8009"},
        {"DATATYPES no lengths", [&] { DUNAX_SERVER_DATATYPES(kMixed.data(), a, nullptr, &blk); }, "8:8062"},
        {"DATATYPES no template", [&] { DUNAX_SERVER_DATATYPES(nullptr, a, b, &blk); }, "8:8063"},
        {"DATATYPES no types", [&] { DUNAX_SERVER_DATATYPES(kMixed.data(), nullptr, b, &blk); }, "8:8064"},
        {"DATATYPES no members", [&] { DUNAX_SERVER_DATATYPES(empty.data(), a, b, &blk); }, "8:8065"},
        {"DATATYPES unsizable", [&] { DUNAX_SERVER_DATATYPES(unsizable.data(), a, b, &blk); }, "8:8066"},
        {"DEVICE_DATATYPES no template", [&] { DUNAX_SERVER_DEVICE_DATATYPES(nullptr, a, &blk); }, "8:8067"},
        {"DEVICE_DATATYPES no array", [&] { DUNAX_SERVER_DEVICE_DATATYPES(kMixed.data(), nullptr, &blk); }, "8:8068"},
        {"DEVICE_DATATYPES no members", [&] { DUNAX_SERVER_DEVICE_DATATYPES(empty.data(), a, &blk); }, "8:8069"},
        {"DEVICE_DATATYPES unsizable", [&] { DUNAX_SERVER_DEVICE_DATATYPES(unsizable.data(), a, &blk); }, "8:8070"},
        {"STRUCTURES no template", [&] { DUNAX_SERVER_STRUCTURES(nullptr, items, &blk); }, "8:8105"},
        {"STRUCTURES no array", [&] { DUNAX_SERVER_STRUCTURES(kMixed.data(), nullptr, &blk); }, "8:8106"},
        {"STRUCTURES no members", [&] { DUNAX_SERVER_STRUCTURES(empty.data(), items, &blk); }, "8:8065"},
        {"STRUCTURES unsizable", [&] { DUNAX_SERVER_STRUCTURES(unsizable.data(), items, &blk); }, "8:8066"},
    };
    for (const Refusal& c : cases) {
        c.call();
        EXPECT_EQ(codes(blk), c.expected) << c.what;
    }
}

// An ASYNC GET request of the mixed template's four tags with identifiers,
// and its replies built by the library.
struct GetMessages {
    Msg request, async_reply, sync_reply, unsolicited;
    std::vector<uint8_t> values = std::vector<uint8_t>(22, 0);
    std::vector<DUNAX_TAG_STATUS> statuses = {{0, 0, 0}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    std::vector<DUNAX_TIMESTAMP> stamps = {{1, 100}, {2, 200}, {3, 300}, {4, 400}};

    GetMessages() {
        GetRequestArgs a;
        a.access = msg::kAccessAsync;
        a.numTags = 4;
        a.names = std::string("TAG0\0TAG1\0TAG2\0TAG3\0", 20);
        a.intids = {10, 11, 20, 21, 30, 31, 40, 41};
        a.tagTemplate = kMixed;
        a.frequency = 9;
        request = build_get_request(a);
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i);
        async_reply = reply_to(request);
        unsolicited = async_reply;
        unsolicited.hdr()->transType = DUNAX_TT_UNS;
        a.access = msg::kAccessSync;
        sync_reply = reply_to(build_get_request(a));
    }
    Msg reply_to(Msg rq) {
        DUNAX_ERRBLK status = cleared_block(), blk;
        DUNAX_MESSAGE* r = nullptr;
        DUNAX_SERVER_BLD_GETREPLY(rq.msg(), &status, values.data(), statuses.data(), stamps.data(), &r, &blk);
        return r ? Msg(r) : Msg();
    }
};

TEST(MessageAccessors, TagsOfAGetRequest) {
    GetMessages g;
    DUNAX_MESSAGE* m = g.request.msg();
    DUNAX_ERRBLK blk;
    EXPECT_STREQ(DUNAX_SERVER_TAG(m, nullptr, 2, &blk), "TAG2");
    char* names[4] = {};
    DUNAX_SERVER_TAGS(m, nullptr, 4, names, &blk);
    EXPECT_EQ(codes(blk), "");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::string(names[i]), "TAG" + std::to_string(i));
    const int32_t* ids = DUNAX_SERVER_INTID(m, nullptr, 3, &blk);
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(get<int32_t>(reinterpret_cast<const uint8_t*>(ids)), 40);
    EXPECT_EQ(get<int32_t>(reinterpret_cast<const uint8_t*>(ids) + 4), 41);
    EXPECT_EQ(DUNAX_SERVER_TEMPLATE(m, nullptr, 3, &blk)->type, DUNAX_TYPE_REAL);
    EXPECT_STREQ(DUNAX_SERVER_DEVICE(m, &blk), "DEV1");
    EXPECT_EQ(DUNAX_SERVER_FREQUENCY(m, &blk), 9);
    DUNAX_SERVER_SET_FREQUENCY(m, 33);
    EXPECT_EQ(DUNAX_SERVER_FREQUENCY(m, &blk), 33);
    DUNAX_SERVER_SET_LISTID(m, 77, &blk);
    EXPECT_EQ(codes(blk), "");
    int32_t list = 0;
    DUNAX_SERVER_PARSE_GETREQ(m, nullptr, nullptr, &list, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, &blk);
    EXPECT_EQ(list, 77);
}

TEST(MessageAccessors, ValuesStatusesAndTimesOfReplies) {
    GetMessages g;
    DUNAX_ERRBLK blk;
    for (Msg* r : {&g.async_reply, &g.unsolicited}) {
        const DUNAX_TEMPLATE_ITEM* it = nullptr;
        auto* v = static_cast<uint8_t*>(DUNAX_SERVER_VALUE(r->msg(), nullptr, 3, &it, &blk));
        if (r == &g.unsolicited) {
            EXPECT_EQ(v, nullptr) << "VALUE does not take unsolicited data";
            EXPECT_EQ(codes(blk), "8:8023");
            EXPECT_EQ(DUNAX_SERVER_FREQUENCY(r->msg(), &blk), 9);
            EXPECT_EQ(DUNAX_SERVER_DEVICE(r->msg(), &blk), nullptr);
            EXPECT_EQ(codes(blk), "8:8023");
            EXPECT_STREQ(DUNAX_SERVER_TAG(r->msg(), nullptr, 1, &blk), "TAG1");
            continue;
        }
        ASSERT_NE(v, nullptr) << codes(blk);
        EXPECT_EQ(*v, 18) << "tag 3 lies at value offset 18";
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->type, DUNAX_TYPE_REAL);
    }
    for (Msg* r : {&g.async_reply, &g.sync_reply}) {
        const auto* st = reinterpret_cast<const uint8_t*>(DUNAX_SERVER_STATUS(r->msg(), nullptr, 2, &blk));
        ASSERT_NE(st, nullptr) << codes(blk);
        EXPECT_EQ(get<int32_t>(st + 4), 5);
        const auto* ts = reinterpret_cast<const uint8_t*>(DUNAX_SERVER_TIMESTAMP(r->msg(), nullptr, 3, &blk));
        ASSERT_NE(ts, nullptr);
        EXPECT_EQ(get<uint32_t>(ts + 4), 400u);
    }
    // A SYNC reply carries no template: its values are the requester's to
    // lay out, and it has no identifiers.
    const DUNAX_TEMPLATE_ITEM* it = nullptr;
    EXPECT_EQ(DUNAX_SERVER_VALUE(g.sync_reply.msg(), nullptr, 0, &it, &blk), nullptr);
    EXPECT_EQ(codes(blk), "8:8023");
    EXPECT_EQ(DUNAX_SERVER_INTID(g.sync_reply.msg(), nullptr, 0, &blk), nullptr);
    EXPECT_EQ(codes(blk), "");
}

TEST(MessageAccessors, Refusals) {
    GetMessages g;
    DUNAX_MESSAGE* rq = g.request.msg();
    DUNAX_MESSAGE* rep = g.async_reply.msg();
    // A body that does not hold together: the names end past the message.
    Msg cut = g.request;
    cut.hdr()->msgSize -= 12;
    char names[] = "AB\0CD";
    int32_t ids[2];
    DUNAX_TAG_STATUS st[1];
    const DUNAX_TEMPLATE_ITEM* tp = nullptr;
    char* out[8];
    DUNAX_ERRBLK blk;
    struct Refusal {
        const char* what;
        std::function<const void*()> call;
        const char* expected;  // newest first
    };
    const Refusal cases[] = {
        {"both given", [&] { return DUNAX_SERVER_TAG(rq, names, 0, &blk); }, "8:8027"},
        {"neither given", [&] { return DUNAX_SERVER_STATUS(nullptr, nullptr, 0, &blk); }, "8:8028"},
        {"index equal to numTags", [&] { return DUNAX_SERVER_TAG(rq, nullptr, 4, &blk); }, "8:8023"},
        {"negative index", [&] { return DUNAX_SERVER_INTID(rq, nullptr, -1, &blk); }, "8:8023"},
        {"TAGS beyond numTags", [&] { DUNAX_SERVER_TAGS(rq, nullptr, 5, out, &blk); return nullptr; }, "8:8023"},
        {"STATUS of a request", [&] { return DUNAX_SERVER_STATUS(rq, nullptr, 0, &blk); }, "8:8023"},
        {"OPTYPE of a GET reply", [&] { return DUNAX_SERVER_OPTYPE(rep, nullptr, 0, &blk); }, "8:8023"},
        {"DEADBAND of a GET request", [&] { return DUNAX_SERVER_DEADBAND(rq, nullptr, 0, &blk); }, "8:8023"},
        {"RECEIVER of a GET request", [&] { return DUNAX_SERVER_RECEIVER(rq, &blk); }, "8:8023"},
        {"DEVICE without a message", [&] { return DUNAX_SERVER_DEVICE(nullptr, &blk); }, "8:8028"},
        {"VALUE of values without a template", [&] { return DUNAX_SERVER_VALUE(nullptr, ids, 0, &tp, &blk); },
         "8:8028"},
        {"TAG of a body cut short", [&] { return DUNAX_SERVER_TAG(cut.msg(), nullptr, 0, &blk); },
         "8:8022 8:8015"},
        {"INTID of a body cut short", [&] { return DUNAX_SERVER_INTID(cut.msg(), nullptr, 0, &blk); },
         "8:8023 8:8015"},
        {"TIMESTAMP of a message of another kind",
         [&] {
             Msg other({S(1), L()}, Bytes(4, 0));
             return DUNAX_SERVER_TIMESTAMP(other.msg(), nullptr, 0, &blk);
         },
         "8:8023"},
    };
    for (const Refusal& c : cases) {
        EXPECT_EQ(c.call(), nullptr) << c.what;
        EXPECT_EQ(codes(blk), c.expected) << c.what;
    }
    (void)st;
    // SET_FREQUENCY leaves anything but a GET request or reply alone.
    Msg put = g.request;
    put.hdr()->transType = DUNAX_TT_PUT;
    const Bytes before = put.bytes;
    DUNAX_SERVER_SET_FREQUENCY(put.msg(), 5);
    EXPECT_EQ(put.bytes, before);
}

TEST(ArrayAccessors, ElementsAreTakenUncheckedAtTheirSize) {
    char names[] = "T0\0T1\0T2";
    int32_t ids[6] = {1, 2, 3, 4, 5, 6};
    uint8_t deadbands[24] = {};
    int32_t optypes[3] = {0, 1, 2};
    DUNAX_TAG_STATUS st[3] = {};
    DUNAX_TIMESTAMP ts[3] = {};
    DUNAX_ERRBLK blk;
    EXPECT_STREQ(DUNAX_SERVER_TAG(nullptr, names, 2, &blk), "T2");
    char* out[3];
    DUNAX_SERVER_TAGS(nullptr, names, 3, out, &blk);
    EXPECT_STREQ(out[1], "T1");
    EXPECT_EQ(DUNAX_SERVER_INTID(nullptr, ids, 2, &blk), ids + 4);
    EXPECT_EQ(DUNAX_SERVER_DEADBAND(nullptr, deadbands, 2, &blk), deadbands + 16);
    EXPECT_EQ(DUNAX_SERVER_OPTYPE(nullptr, optypes, 2, &blk), optypes + 2);
    EXPECT_EQ(DUNAX_SERVER_STATUS(nullptr, st, 1, &blk), st + 1);
    EXPECT_EQ(DUNAX_SERVER_TIMESTAMP(nullptr, ts, 2, &blk), ts + 2);
    EXPECT_EQ(DUNAX_SERVER_TEMPLATE(nullptr, kMixed.data(), 3, &blk), &kMixed[5]);
    uint8_t values[32];
    const DUNAX_TEMPLATE_ITEM* tpl = kMixed.data();
    EXPECT_EQ(DUNAX_SERVER_VALUE(nullptr, values, 2, &tpl, &blk), values + 8);
    EXPECT_EQ(codes(blk), "");
}

}  // namespace
}  // namespace dunax::test
