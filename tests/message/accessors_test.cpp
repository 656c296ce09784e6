// The field accessors: a tag's template item and value in a tag template,
// the template accessors, and every accessor on messages of each kind
// (GET, PUT, DECLARE, CANCEL, history, unsolicited), bodies that lie
// included, and on bare arrays.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "body_fixtures.h"
#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
#include "kernel/foundation/status.h"
#include "kernel/message/accessors.h"
#include "kernel/message/declare_body.h"
#include "kernel/message/history_body.h"
#include "kernel/message/put_body.h"
#include "msg_fixtures.h"

namespace dunax::test {
namespace {

// (STRUCT, 3), (LONG, 4, 2), (STRUCT, length 2, count 1), (SHORT), (DOUBLE), (REAL):
// tags 0 and 1 are LONG at 0 and 4, tag 2 the structure at 8, tag 3 REAL at 18.
const Items kMixed = {S(3), L(2), S(2, 1), H(), D(), R()};

// One lookup in kMixed: a tag index, the position of the template item that must cover it, and the
// byte offset of its value. Item and tag positions drift apart because an item can cover several
// tags and a structure's members take up items without being tags.
struct Case {
    int32_t index;
    int item;
    uint64_t offset;
};

class TagLookup : public ::testing::TestWithParam<Case> {};

// Looks up the same tag twice, once for its template item and once for its value. Both calls walk
// the same template, so a disagreement between them shows up for a single index.
TEST_P(TagLookup, FindsTheCoveringItemAndTheValueOffset) {
    const Case c = GetParam();
    DUNAX_ERRBLK blk;
    const DUNAX_TEMPLATE_ITEM* it = DUNAX_CLIENT_TEMPLATE(kMixed.data(), c.index, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(it, &kMixed[c.item]);
    uint8_t values[64] = {};
    // DUNAX_CLIENT_VALUE takes the template through a pointer to a pointer, so it needs a variable
    // of its own instead of kMixed.data() directly.
    const DUNAX_TEMPLATE_ITEM* tpl = kMixed.data();
    void* v = DUNAX_CLIENT_VALUE(values, c.index, &tpl, &blk);
    ASSERT_FALSE(failed(blk));
    // The result is compared as a distance from the start of the buffer. The values end at byte
    // 22, well inside the 64 bytes reserved.
    EXPECT_EQ(static_cast<uint8_t*>(v) - values, static_cast<ptrdiff_t>(c.offset));
}

// Tags 0 and 1 share item 1, a LONG with count 2, so tag 1 lies at 1 * 4 = 4. Tag 3 is item 5,
// because items 3 and 4 are members of the structure; its offset is 8 + 2 + 8 = 18.
INSTANTIATE_TEST_SUITE_P(Mixed, TagLookup,
                         ::testing::Values(Case{0, 1, 0}, Case{1, 1, 4}, Case{2, 2, 8}, Case{3, 5, 18}));

TEST(TagLookup, RepeatedStructureIsSizedOnceAndMultiplied) {
    // Tag 0: a structure of one LONG repeated 1000 million times; tag 1
    // lies behind all of it, found without walking the repetitions.
    const Items tpl = {S(2), S(1, 1000000000), L(), R()};
    // The internal msg functions are handed a block that is already cleared, while the public
    // DUNAX calls in these tests get an uninitialised one and must set it up themselves.
    DUNAX_ERRBLK blk = cleared_block();
    msg::TagPosition p;
    // The item count goes in along with the template, which lets the lookup stop at the end of the
    // array instead of relying on the member counts inside it.
    ASSERT_TRUE(msg::locate_tag(tpl.data(), static_cast<uint32_t>(tpl.size()), 1, &p, &blk));
    EXPECT_EQ(p.item, &tpl[3]);
    // 1000000000 repetitions of one 4-byte LONG give 4000000000, which is more than a signed
    // 32-bit integer can hold. The offset therefore has to be kept in a wider or unsigned type.
    EXPECT_EQ(p.offset, 4000000000ULL);
    // A template that ends before its members do is not read past its end.
    EXPECT_FALSE(msg::locate_tag(tpl.data(), 3, 1, &p, &blk));
}

// Checks the code of each refused lookup at index 0, where the newest entry stands, so the same
// block can be reused from call to call.
TEST(TagLookup, Refusals) {
    DUNAX_ERRBLK blk;
    EXPECT_EQ(DUNAX_CLIENT_TEMPLATE(nullptr, 0, &blk), nullptr);
    EXPECT_EQ(blk.facility[0], 8);
    EXPECT_EQ(blk.code[0], 8028);
    // The limit is the number of tags, not of items: kMixed has six items but four tags, so 3 is
    // the last valid index and 4 is refused.
    EXPECT_EQ(DUNAX_CLIENT_TEMPLATE(kMixed.data(), 4, &blk), nullptr);
    EXPECT_EQ(blk.code[0], 8023) << "index equal to the number of tags";
    EXPECT_EQ(DUNAX_CLIENT_TEMPLATE(kMixed.data(), -1, &blk), nullptr);
    EXPECT_EQ(blk.code[0], 8023);
    const Items bad = {S(2), S(1, 1), item(9, 4, 1), L()};  // a structure with a member of no type
    // Tag 1 is a valid LONG, but its place depends on the size of the structure before it. That
    // size cannot be worked out with a member of type 9, so the lookup fails with 8022 although
    // the requested tag itself is sound.
    EXPECT_EQ(DUNAX_CLIENT_TEMPLATE(bad.data(), 1, &blk), nullptr);
    EXPECT_EQ(blk.code[0], 8022);
    uint8_t values[8];
    // A missing template has two forms here, a null pointer to the pointer and a pointer to a null
    // pointer. Both must give null and 8028.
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

// Turns an error block into text such as "8:8029 8:8009", facility before code, so that one string
// comparison checks the codes, their number and their order. The first code of -1 ends the list,
// and an empty string means that no error was recorded. The index is tested before the entry is
// read, so a full block is not read past its end.
std::string codes(const DUNAX_ERRBLK& b) {
    std::string s;
    for (int i = 0; i < DUNAX_ERRBLK_ENTRIES && b.code[i] != -1; ++i)
        s += (s.empty() ? "" : " ") + std::to_string(b.facility[i]) + ":" + std::to_string(b.code[i]);
    return s;  // newest first
}

// The mixed template with device data types 11..15 on its members.
Items mixed_with_dtypes() {
    // Works on a copy, since kMixed is shared by the other tests and has to keep its own device
    // data types.
    Items t = kMixed;
    // Starts at 1 because item 0 is the outer structure, which is no tag. Item 1 gets 11 and item
    // 5 gets 15, so the device data type tells which item an accessor picked.
    for (size_t i = 1; i < t.size(); ++i) t[i].dtype = static_cast<int16_t>(10 + i);
    return t;
}

// Asks for each tag's type, length and device data type one at a time, then for all tags at once,
// and holds both answers against the same expected tables.
TEST(TemplateAccessors, TypesLengthsAndStructuresOfEachTag) {
    const Items tpl = mixed_with_dtypes();
    DUNAX_ERRBLK blk;
    // Tags: LONG, LONG, the structure (SHORT + DOUBLE: 10 bytes), REAL.
    const int32_t types[] = {DUNAX_TYPE_LONG, DUNAX_TYPE_LONG, DUNAX_TYPE_STRUCT, DUNAX_TYPE_REAL};
    // The length of a structure tag is its size in bytes, 2 + 8 = 10, and not the 2 in the item's
    // length field, which counts its members.
    const int32_t lengths[] = {4, 4, 10, 4};
    // Tags 0 and 1 are both covered by item 1 and share 11. The structure members' 13 and 14 must
    // not appear, since members are not tags.
    const int32_t dtypes[] = {11, 11, 12, 15};
    for (int32_t i = 0; i < 4; ++i) {
        // No tag has a length of -5, so a call that leaves the length unwritten is noticed.
        int32_t len = -5;
        EXPECT_EQ(DUNAX_SERVER_DATATYPE(tpl.data(), i, &len, &blk), types[i]) << i;
        EXPECT_EQ(len, lengths[i]) << i;
        EXPECT_EQ(DUNAX_SERVER_DEVICE_DATATYPE(tpl.data(), i, &blk), dtypes[i]) << i;
        EXPECT_EQ(codes(blk), "");
    }
    // The plural calls are told no array size. The caller must provide one slot for each tag of
    // the template, four in this case.
    int32_t all_types[4], all_lengths[4], all_dtypes[4];
    DUNAX_SERVER_DATATYPES(tpl.data(), all_types, all_lengths, &blk);
    EXPECT_EQ(codes(blk), "");
    DUNAX_SERVER_DEVICE_DATATYPES(tpl.data(), all_dtypes, &blk);
    EXPECT_EQ(codes(blk), "");
    // The slots start out non-null so that the null expected for plain tags can only come from the
    // call itself.
    const DUNAX_TEMPLATE_ITEM* structs[4] = {&tpl[0], &tpl[0], &tpl[0], &tpl[0]};
    // The return value is the number of structures found, while the array still has one slot per
    // tag: null for a plain tag, the structure's item for tag 2.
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
    // The index is valid here and only the type is refused, so 8029 stands alone. A bad index or
    // template puts a second code with the cause beneath it, as the next test shows.
    EXPECT_EQ(DUNAX_SERVER_DATATYPE(odd.data(), 1, &len, &blk), -1);
    EXPECT_EQ(codes(blk), "8:8029");
}

// Runs every refusal of the template accessors from a table and compares the whole error block,
// not just its newest entry.
TEST(TemplateAccessors, Refusals) {
    // An outer structure with zero members: a template that is present but has no tag at all, so
    // even index 0 is out of reach.
    const Items empty = {S(0)};
    // Starts with a structure whose member has type 9. Its size is unknown, and so is the position
    // of the LONG behind it.
    const Items unsizable = {S(2), S(1, 1), item(9, 4, 1), L()};
    int32_t len = 0, a[8], b[8];
    const DUNAX_TEMPLATE_ITEM* items[8];
    DUNAX_ERRBLK blk;
    // One refused call with the codes it must leave. The call's return value is dropped, so the
    // outcome is judged by the error block alone.
    struct Refusal {
        const char* what;
        std::function<void()> call;
        const char* expected;  // newest first
    };
    // The singular accessors report 8029 on top of a code for the cause, the plural ones a single
    // code of their own. DUNAX_SERVER_STRUCTURES shares 8065 and 8066 with DUNAX_SERVER_DATATYPES
    // for an empty template and one that cannot be sized.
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
    // The calls all write to the same block. Codes left over from the row before would lengthen
    // the string and fail the comparison, so this also checks that each call starts its block
    // afresh.
    for (const Refusal& c : cases) {
        c.call();
        EXPECT_EQ(codes(blk), c.expected) << c.what;
    }
}

// An ASYNC GET request of the mixed template's four tags with identifiers,
// and its replies built by the library.
struct GetMessages {
    // These are filled in by the constructor. The replies depend on the request, and the
    // unsolicited message is made from the ASYNC reply.
    Msg request, async_reply, sync_reply, unsolicited;
    // 22 bytes is the size of one set of values for kMixed: 4 + 4 for the LONGs, 10 for the
    // structure and 4 for the REAL.
    std::vector<uint8_t> values = std::vector<uint8_t>(22, 0);
    std::vector<DUNAX_TAG_STATUS> statuses = {{0, 0, 0}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    std::vector<DUNAX_TIMESTAMP> stamps = {{1, 100}, {2, 200}, {3, 300}, {4, 400}};

    // Builds the ASYNC request first, then its reply, and reuses the same arguments with only the
    // access type changed for the SYNC pair.
    GetMessages() {
        GetRequestArgs a;
        a.access = msg::kAccessAsync;
        a.numTags = 4;
        // The length of 20 is needed because the text holds NUL bytes: four names of 4 characters,
        // each with its terminator. Without it the string would end after "TAG0".
        a.names = std::string("TAG0\0TAG1\0TAG2\0TAG3\0", 20);
        // Each tag has two identifiers, so tag i owns the entries 2 * i and 2 * i + 1; tag 3 owns
        // 40 and 41.
        a.intids = {10, 11, 20, 21, 30, 31, 40, 41};
        a.tagTemplate = kMixed;
        a.frequency = 9;
        request = build_get_request(a);
        // Every byte holds its own offset, so reading the first byte of a value reveals where the
        // accessor pointed.
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i);
        async_reply = reply_to(request);
        // An unsolicited message is the ASYNC reply with another transaction type in its header
        // and an unchanged body. Whatever the accessors answer differently for it comes from that
        // type alone.
        unsolicited = async_reply;
        unsolicited.hdr()->transType = DUNAX_TT_UNS;
        a.access = msg::kAccessSync;
        sync_reply = reply_to(build_get_request(a));
    }
    // Takes the request by value, so it accepts the temporary built for the SYNC case and leaves
    // the caller's request alone.
    Msg reply_to(Msg rq) {
        // Two blocks with different roles: the cleared status goes into the reply as its outcome,
        // while blk receives errors from building it.
        DUNAX_ERRBLK status = cleared_block(), blk;
        DUNAX_MESSAGE* r = nullptr;
        DUNAX_SERVER_BLD_GETREPLY(rq.msg(), &status, values.data(), statuses.data(), stamps.data(), &r, &blk);
        // A failed build gives an empty Msg instead of wrapping a null pointer.
        return r ? Msg(r) : Msg();
    }
};

// Reads the fields of a GET request through the message form of the accessors, with null in place
// of the bare array, then changes two fields and reads them back.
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
    // Tag 3's pair begins at entry 6 of the identifiers. It is read through get on bytes because a
    // field inside a message need not be aligned for an int32_t.
    EXPECT_EQ(get<int32_t>(reinterpret_cast<const uint8_t*>(ids)), 40);
    EXPECT_EQ(get<int32_t>(reinterpret_cast<const uint8_t*>(ids) + 4), 41);
    EXPECT_EQ(DUNAX_SERVER_TEMPLATE(m, nullptr, 3, &blk)->type, DUNAX_TYPE_REAL);
    EXPECT_STREQ(DUNAX_SERVER_DEVICE(m, &blk), "DEV1");
    EXPECT_EQ(DUNAX_SERVER_FREQUENCY(m, &blk), 9);
    // This setter has no error block to report through, so reading the frequency back is the way
    // to see that it took effect.
    DUNAX_SERVER_SET_FREQUENCY(m, 33);
    EXPECT_EQ(DUNAX_SERVER_FREQUENCY(m, &blk), 33);
    DUNAX_SERVER_SET_LISTID(m, 77, &blk);
    EXPECT_EQ(codes(blk), "");
    int32_t list = 0;
    // Unwanted outputs may be passed as null to the parser. It serves as an independent reader of
    // the list id that the setter has just written.
    DUNAX_SERVER_PARSE_GETREQ(m, nullptr, nullptr, &list, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, &blk);
    EXPECT_EQ(list, 77);
}

// Shows which per-tag fields the GET replies give out: values from the ASYNC reply but not from
// the SYNC or unsolicited one, statuses and times from both kinds of reply.
TEST(MessageAccessors, ValuesStatusesAndTimesOfReplies) {
    GetMessages g;
    DUNAX_ERRBLK blk;
    for (Msg* r : {&g.async_reply, &g.unsolicited}) {
        const DUNAX_TEMPLATE_ITEM* it = nullptr;
        auto* v = static_cast<uint8_t*>(DUNAX_SERVER_VALUE(r->msg(), nullptr, 3, &it, &blk));
        // The body is the same as in the ASYNC reply, yet VALUE and DEVICE refuse the unsolicited
        // type while FREQUENCY and TAG accept it.
        if (r == &g.unsolicited) {
            EXPECT_EQ(v, nullptr) << "VALUE does not take unsolicited data";
            EXPECT_EQ(codes(blk), "8:8023");
            EXPECT_EQ(DUNAX_SERVER_FREQUENCY(r->msg(), &blk), 9);
            EXPECT_EQ(DUNAX_SERVER_DEVICE(r->msg(), &blk), nullptr);
            EXPECT_EQ(codes(blk), "8:8023");
            EXPECT_STREQ(DUNAX_SERVER_TAG(r->msg(), nullptr, 1, &blk), "TAG1");
            // The checks below need a value pointer, which is null for the unsolicited message.
            continue;
        }
        ASSERT_NE(v, nullptr) << codes(blk);
        EXPECT_EQ(*v, 18) << "tag 3 lies at value offset 18";
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->type, DUNAX_TYPE_REAL);
    }
    // Statuses and timestamps do not depend on the access type, so both replies must give the same
    // elements.
    for (Msg* r : {&g.async_reply, &g.sync_reply}) {
        const auto* st = reinterpret_cast<const uint8_t*>(DUNAX_SERVER_STATUS(r->msg(), nullptr, 2, &blk));
        ASSERT_NE(st, nullptr) << codes(blk);
        // A status is three 4-byte fields. Tag 2 was given {4, 5, 6}, so the field at byte 4 is 5.
        EXPECT_EQ(get<int32_t>(st + 4), 5);
        const auto* ts = reinterpret_cast<const uint8_t*>(DUNAX_SERVER_TIMESTAMP(r->msg(), nullptr, 3, &blk));
        ASSERT_NE(ts, nullptr);
        // Tag 3 was given the timestamp {4, 400}, and its second 4-byte field holds the 400.
        EXPECT_EQ(get<uint32_t>(ts + 4), 400u);
    }
    // A SYNC reply carries no template: its values are the requester's to
    // lay out, and it has no identifiers.
    const DUNAX_TEMPLATE_ITEM* it = nullptr;
    EXPECT_EQ(DUNAX_SERVER_VALUE(g.sync_reply.msg(), nullptr, 0, &it, &blk), nullptr);
    EXPECT_EQ(codes(blk), "8:8023");
    // Null has two meanings. Here the block stays empty, because identifiers are an optional field
    // that this message lacks; for VALUE above, null comes with 8023 because the request for it is
    // refused. Callers have to look at the block to tell them apart.
    EXPECT_EQ(DUNAX_SERVER_INTID(g.sync_reply.msg(), nullptr, 0, &blk), nullptr);
    EXPECT_EQ(codes(blk), "");
}

// Runs the refusals of the message accessors, from contradictory arguments to a body that does not
// fit its message, and ends with a setter that must not write.
TEST(MessageAccessors, Refusals) {
    GetMessages g;
    DUNAX_MESSAGE* rq = g.request.msg();
    DUNAX_MESSAGE* rep = g.async_reply.msg();
    // A body that does not hold together: the names end past the message.
    Msg cut = g.request;
    // Only the size in the header shrinks; the bytes stay in place. An accessor that ignored the
    // size would still find the names and wrongly succeed.
    cut.hdr()->msgSize -= 12;
    char names[] = "AB\0CD";
    int32_t ids[2];
    DUNAX_TAG_STATUS st[1];
    const DUNAX_TEMPLATE_ITEM* tp = nullptr;
    char* out[8];
    DUNAX_ERRBLK blk;
    struct Refusal {
        const char* what;
        // Returns a pointer so that each row can be checked for null. DUNAX_SERVER_TAGS returns
        // nothing, so its lambda returns nullptr itself.
        std::function<const void*()> call;
        const char* expected;  // newest first
    };
    // Exactly one of message and array may be given: both give 8027, neither gives 8028. For a
    // broken body the parser's 8015 lies beneath the accessor's own code, which is 8022 for TAG
    // and 8023 for INTID.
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
        // Runs the call, and has to come before the next line, which reads the block that the call
        // fills.
        EXPECT_EQ(c.call(), nullptr) << c.what;
        EXPECT_EQ(codes(blk), c.expected) << c.what;
    }
    (void)st;
    // SET_FREQUENCY leaves anything but a GET request or reply alone.
    Msg put = g.request;
    put.hdr()->transType = DUNAX_TT_PUT;
    // The setter reports nothing, so the whole message is compared with a copy to show that no
    // byte was written.
    const Bytes before = put.bytes;
    DUNAX_SERVER_SET_FREQUENCY(put.msg(), 5);
    EXPECT_EQ(put.bytes, before);
}

// Uses the bare-array form: a null message and an array whose length is not passed. The accessor
// cannot check the index against anything, so staying in range is up to the caller.
TEST(ArrayAccessors, ElementsAreTakenUncheckedAtTheirSize) {
    // Names are packed one after another with a NUL between them, and the literal's own terminator
    // closes the last.
    char names[] = "T0\0T1\0T2";
    int32_t ids[6] = {1, 2, 3, 4, 5, 6};
    DUNAX_DEADBAND deadbands[3] = {};
    int32_t optypes[3] = {0, 1, 2};
    DUNAX_TAG_STATUS st[3] = {};
    DUNAX_TIMESTAMP ts[3] = {};
    DUNAX_ERRBLK blk;
    EXPECT_STREQ(DUNAX_SERVER_TAG(nullptr, names, 2, &blk), "T2");
    char* out[3];
    DUNAX_SERVER_TAGS(nullptr, names, 3, out, &blk);
    EXPECT_STREQ(out[1], "T1");
    // Identifiers come in pairs, so tag 2 starts at entry 2 * 2 = 4, while the deadband, output
    // type, status and timestamp arrays have one element per tag.
    EXPECT_EQ(DUNAX_SERVER_INTID(nullptr, ids, 2, &blk), ids + 4);
    EXPECT_EQ(DUNAX_SERVER_DEADBAND(nullptr, deadbands, 2, &blk), deadbands + 2);
    EXPECT_EQ(DUNAX_SERVER_OPTYPE(nullptr, optypes, 2, &blk), optypes + 2);
    EXPECT_EQ(DUNAX_SERVER_STATUS(nullptr, st, 1, &blk), st + 1);
    EXPECT_EQ(DUNAX_SERVER_TIMESTAMP(nullptr, ts, 2, &blk), ts + 2);
    // A template is the exception among the arrays: tag 3 is found by walking the items, not by
    // adding 3, and lands on item 5.
    EXPECT_EQ(DUNAX_SERVER_TEMPLATE(nullptr, kMixed.data(), 3, &blk), &kMixed[5]);
    uint8_t values[32];
    const DUNAX_TEMPLATE_ITEM* tpl = kMixed.data();
    // Tag 2 is the structure, which starts behind the two LONGs at 2 * 4 = 8.
    EXPECT_EQ(DUNAX_SERVER_VALUE(nullptr, values, 2, &tpl, &blk), values + 8);
    EXPECT_EQ(codes(blk), "");
}

}  // namespace
}  // namespace dunax::test

// ---- PUT, DECLARE, CANCEL and history messages --------------------------------

namespace dunax::test {
namespace {

// What an accessor handed back, as text: "null", or the element read
// unaligned from where the pointer points.
std::string text(const char* p) { return p ? std::string(p) : "null"; }
// Joins two 4-byte integers with a blank, so the identifiers of tag 1 read "20 21".
std::string pair_at(const void* p) {
    if (!p) return "null";
    const auto* b = static_cast<const uint8_t*>(p);
    return std::to_string(get<int32_t>(b)) + " " + std::to_string(get<int32_t>(b + 4));
}
// Formats the integer and the float behind it. %g drops trailing zeros, so {2, 0.5f} reads "2 0.5"
// and {2, 2.0f} reads "2 2", which the expected strings rely on.
std::string deadband_at(const DUNAX_DEADBAND* p) {
    if (!p) return "null";
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    char s[32];
    std::snprintf(s, sizeof s, "%d %g", get<int32_t>(b), static_cast<double>(get<float>(b + 4)));
    return s;
}
// Three 4-byte integers in order, so the status of tag 2 reads "4 5 6".
std::string status_at(const DUNAX_TAG_STATUS* p) {
    if (!p) return "null";
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    return std::to_string(get<int32_t>(b)) + " " + std::to_string(get<int32_t>(b + 4)) + " " +
           std::to_string(get<int32_t>(b + 8));
}
// Reads both fields as unsigned, so a large time does not turn into a negative number in the text.
std::string stamp_at(const DUNAX_TIMESTAMP* p) {
    if (!p) return "null";
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    return std::to_string(get<uint32_t>(b)) + " " + std::to_string(get<uint32_t>(b + 4));
}
// Gives the type's name and the raw length field. For a structure that field is the member count,
// so the structure in kMixed reads "STRUCT 2" although its values take 10 bytes.
std::string item_at(const DUNAX_TEMPLATE_ITEM* p) {
    if (!p) return "null";
    DUNAX_TEMPLATE_ITEM it;
    // The item is copied out before its fields are used, because inside a message it may lie at an
    // address not aligned for the struct.
    std::memcpy(&it, p, sizeof it);
    // The position in the table is the type number, so the order must not change. Entry 0 is a
    // filler that the range check below keeps out of use.
    static const char* const kNames[] = {"?", "REAL", "SHORT", "ASCII", "LONG", "DOUBLE", "TIME", "STRUCT"};
    const std::string type = it.type >= 1 && it.type <= 7 ? kNames[it.type] : std::to_string(it.type);
    return type + " " + std::to_string(it.length);
}
// Output types are single integers, one per tag, so one unaligned read is enough.
std::string optype_at(const int32_t* p) {
    return p ? std::to_string(get<int32_t>(reinterpret_cast<const uint8_t*>(p))) : "null";
}

// Requests of every kind over the mixed template's four tags, ASYNC with
// identifiers, and their ASYNC replies; SYNC requests without identifiers
// and their replies. Built by the library's own builders.
struct TagMessages {
    // The arrays below are the inputs of every builder. Keeping them as members lets the specs
    // point to them while a message is being built.
    std::string names = std::string("TAG0\0TAG1\0TAG2\0TAG3\0", 20);
    std::vector<int32_t> ids = {10, 11, 20, 21, 30, 31, 40, 41};
    Bytes values = Bytes(22, 0);
    std::vector<int32_t> optypes = {0, 1, 2, 3};
    std::vector<DUNAX_DEADBAND> deadbands = {{1, 0.25f}, {2, 0.5f}, {1, 1.0f}, {2, 2.0f}};
    DUNAX_ADDRESS sink = address("NODE3", "SINK");
    std::vector<DUNAX_TAG_STATUS> statuses = {{0, 0, 0}, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    std::vector<DUNAX_TIMESTAMP> stamps = {{1, 100}, {2, 200}, {3, 300}, {4, 400}};
    // One value per tag, so the 22 bytes in values are also enough for the history reply.
    std::vector<int32_t> counts = {1, 1, 1, 1};
    DUNAX_ERRBLK reply_status = cleared_block();

    Msg put_rq, put_rep, put_sync_rq, put_sync_rep;
    Msg decl_rq, decl_rep, decl_sync_rq, decl_sync_rep;
    Msg canc_rq, canc_rep, canc_sync_rq, canc_sync_rep;
    Msg hist_rq, hist_rep;

    // The order matters: the values are filled before the PUT requests that carry them are built,
    // and each request exists before its reply is made from it.
    TagMessages() {
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i);
        put_rq = put(msg::kAccessAsync, true);
        put_sync_rq = put(msg::kAccessSync, false);
        decl_rq = decl(msg::kAccessAsync, true);
        decl_sync_rq = decl(msg::kAccessSync, false);
        canc_rq = canc(msg::kAccessAsync, true);
        canc_sync_rq = canc(msg::kAccessSync, false);
        hist_rq = hist();
        DUNAX_ERRBLK blk = cleared_block();
        uint8_t* m = nullptr;
        // Each pair holds the addresses of a request and of the member that takes its reply, so
        // assigning through rep fills the fixture itself.
        for (auto [rq, rep] : {std::pair{&put_rq, &put_rep}, std::pair{&put_sync_rq, &put_sync_rep}}) {
            EXPECT_EQ(msg::build_put_reply(rq->msg(), &reply_status, statuses.data(), stamps.data(), &m, &blk),
                      msg::ReplyBuild::built);
            *rep = own(m);
        }
        for (auto [rq, rep] : {std::pair{&decl_rq, &decl_rep}, std::pair{&decl_sync_rq, &decl_sync_rep}}) {
            EXPECT_EQ(msg::build_decl_reply(rq->msg(), &reply_status, statuses.data(), &m, &blk),
                      msg::ReplyBuild::built);
            *rep = own(m);
        }
        for (auto [rq, rep] : {std::pair{&canc_rq, &canc_rep}, std::pair{&canc_sync_rq, &canc_sync_rep}}) {
            EXPECT_EQ(msg::build_canc_reply(rq->msg(), &reply_status, statuses.data(), &m, &blk),
                      msg::ReplyBuild::built);
            *rep = own(m);
        }
        // The same stamps serve as value times and as the start and end times, and counts gives
        // one value for each tag.
        EXPECT_EQ(msg::build_hist_reply(hist_rq.msg(), &reply_status, values.data(), statuses.data(), stamps.data(),
                                        counts.data(), stamps.data(), stamps.data(), &m, &blk),
                  msg::ReplyBuild::built);
        hist_rep = own(m);
    }
    // The reply builders hand back bytes where the request builders hand back a DUNAX_MESSAGE. The
    // cast lets both go through take.
    static Msg own(uint8_t* m) { return take(reinterpret_cast<DUNAX_MESSAGE*>(m)); }

    // Builds a PUT request. The access type and the presence of identifiers are the two things
    // that vary between the fixture's requests; a null intids builds one without them.
    Msg put(int32_t access, bool with_ids) {
        // The braces zero the spec, so a field not set below is zero or null instead of random.
        // The other builders here depend on the same thing.
        msg::PutRequestSpec s{};
        s.head = client_head();
        s.accessType = access;
        s.listId = 7;
        s.unit = 2;
        s.device = "DEV1";
        s.numTags = 4;
        s.tagNames = names.data();
        s.intids = with_ids ? ids.data() : nullptr;
        s.tagTemplate = kMixed.data();
        s.values = values.data();
        s.optypes = optypes.data();
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_ERRBLK blk = cleared_block();
        EXPECT_EQ(msg::build_put_request(s, &m, &blk), msg::BuildResult::ok);
        return take(m);
    }
    // Like put, but without values and output types and with deadbands, a frequency of 50 and a
    // receiver, which the DECLARE rows read back.
    Msg decl(int32_t access, bool with_ids) {
        msg::DeclRequestSpec s{};
        s.head = client_head();
        s.accessType = access;
        s.listId = 7;
        s.unit = 2;
        s.frequency = 50;
        s.device = "DEV1";
        s.numTags = 4;
        s.tagNames = names.data();
        s.intids = with_ids ? ids.data() : nullptr;
        s.tagTemplate = kMixed.data();
        s.deadbands = deadbands.data();
        s.receiver = &sink;
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_ERRBLK blk = cleared_block();
        EXPECT_EQ(msg::build_decl_request(s, &m, &blk), msg::BuildResult::ok);
        return take(m);
    }
    // A CANCEL names its tags without describing them: no template is set, which is why TEMPLATE
    // is refused for it later.
    Msg canc(int32_t access, bool with_ids) {
        msg::CancRequestSpec s{};
        s.head = client_head();
        s.accessType = access;
        s.listId = 7;
        s.unit = 2;
        s.device = "DEV1";
        s.numTags = 4;
        s.tagNames = names.data();
        s.intids = with_ids ? ids.data() : nullptr;
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_ERRBLK blk = cleared_block();
        EXPECT_EQ(msg::build_canc_request(s, &m, &blk), msg::BuildResult::ok);
        return take(m);
    }
    // A history request has no list id, and instead of values it gives a count and a start and end
    // time for each tag. Its own device name, HIST1, sets it apart from the other messages.
    Msg hist() {
        msg::HistRequestSpec s{};
        s.head = client_head();
        s.accessType = msg::kAccessAsync;
        s.unit = 2;
        s.device = "HIST1";
        s.numTags = 4;
        s.valueCounts = counts.data();
        s.startTimes = stamps.data();
        s.endTimes = stamps.data();
        s.tagNames = names.data();
        s.intids = ids.data();
        s.tagTemplate = kMixed.data();
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_ERRBLK blk = cleared_block();
        EXPECT_EQ(msg::build_hist_request(s, &m, &blk), msg::BuildResult::ok);
        return take(m);
    }
};

// One accessor call held back until check runs it, the text it must give and the codes it must
// leave. Both are needed because a null can come with or without an error.
struct Row {
    const char* what;
    std::function<std::string()> got;
    const char* want;
    const char* codes;  // newest first
};

// Runs the rows in order. The block passed in must be the one the rows' lambdas write to, or the
// codes compared would not belong to the call.
void check(const std::vector<Row>& rows, const DUNAX_ERRBLK& blk) {
    for (const Row& r : rows) {
        // Calls the accessor. The codes on the next line are those of this row only because the
        // call is a separate statement before it.
        EXPECT_EQ(r.got(), r.want) << r.what;
        EXPECT_EQ(codes(blk), r.codes) << r.what;
    }
}

// Tries the per-tag accessors on every kind of message the fixture builds, so that each field is
// seen both where it is carried and where it is refused.
TEST(TransactionAccessors, PerTagElementsOfEveryKind) {
    TagMessages t;
    DUNAX_ERRBLK blk;
    // Each of these helpers returns a call to be made later. The index is captured by value
    // because the helper's parameter is gone by then; the message and the block are captured by
    // reference and must outlive the rows.
    auto tag = [&](Msg& m, int32_t i) { return [&m, i, &blk] { return text(DUNAX_SERVER_TAG(m.msg(), nullptr, i, &blk)); }; };
    auto intid = [&](Msg& m, int32_t i) { return [&m, i, &blk] { return pair_at(DUNAX_SERVER_INTID(m.msg(), nullptr, i, &blk)); }; };
    auto deadband = [&](Msg& m, int32_t i) {
        return [&m, i, &blk] { return deadband_at(DUNAX_SERVER_DEADBAND(m.msg(), nullptr, i, &blk)); };
    };
    auto tpl = [&](Msg& m, int32_t i) {
        return [&m, i, &blk] { return item_at(DUNAX_SERVER_TEMPLATE(m.msg(), nullptr, i, &blk)); };
    };
    // The first value byte of the tag (the values are 0, 1, 2, ...: the
    // byte is the offset) and the type of the item that covers it.
    auto value = [&](Msg& m, int32_t i) {
        return [&m, i, &blk] {
            // Receives the item that covers the value. It starts as null because the message form
            // takes the template from the message, not from the caller.
            const DUNAX_TEMPLATE_ITEM* it = nullptr;
            const auto* v = static_cast<const uint8_t*>(DUNAX_SERVER_VALUE(m.msg(), nullptr, i, &it, &blk));
            return v ? std::to_string(*v) + " " + item_at(it) : "null";
        };
    };
    auto optype = [&](Msg& m, int32_t i) { return [&m, i, &blk] { return optype_at(DUNAX_SERVER_OPTYPE(m.msg(), nullptr, i, &blk)); }; };
    auto status = [&](Msg& m, int32_t i) { return [&m, i, &blk] { return status_at(DUNAX_SERVER_STATUS(m.msg(), nullptr, i, &blk)); }; };
    auto stamp = [&](Msg& m, int32_t i) {
        return [&m, i, &blk] { return stamp_at(DUNAX_SERVER_TIMESTAMP(m.msg(), nullptr, i, &blk)); };
    };
    // A wanted "null" without a code marks an optional field that this message leaves out, such as
    // the names in a SYNC reply. A "null" with 8:8023 marks a field that the kind of message does
    // not offer, or an index out of range.
    const std::vector<Row> rows = {
        // PUT request: names, identifiers, template, values and output types.
        {"PUT request TAG", tag(t.put_rq, 3), "TAG3", ""},
        {"PUT request INTID", intid(t.put_rq, 1), "20 21", ""},
        {"PUT request TEMPLATE of the structure", tpl(t.put_rq, 2), "STRUCT 2", ""},
        {"PUT request VALUE behind the structure", value(t.put_rq, 3), "18 REAL 4", ""},
        {"PUT request OPTYPE", optype(t.put_rq, 3), "3", ""},
        {"PUT request STATUS", status(t.put_rq, 0), "null", "8:8023"},
        {"PUT request DEADBAND", deadband(t.put_rq, 0), "null", "8:8023"},
        {"PUT request index equal to numTags", optype(t.put_rq, 4), "null", "8:8023"},
        // PUT replies: statuses and times always; the rest only ASYNC.
        {"ASYNC PUT reply STATUS", status(t.put_rep, 2), "4 5 6", ""},
        {"ASYNC PUT reply TIMESTAMP", stamp(t.put_rep, 3), "4 400", ""},
        {"ASYNC PUT reply VALUE", value(t.put_rep, 1), "4 LONG 4", ""},
        {"ASYNC PUT reply OPTYPE", optype(t.put_rep, 2), "2", ""},
        {"ASYNC PUT reply INTID", intid(t.put_rep, 3), "40 41", ""},
        {"ASYNC PUT reply TAG", tag(t.put_rep, 0), "TAG0", ""},
        {"SYNC PUT reply STATUS", status(t.put_sync_rep, 1), "1 2 3", ""},
        {"SYNC PUT reply TIMESTAMP", stamp(t.put_sync_rep, 0), "1 100", ""},
        {"SYNC PUT reply OPTYPE", optype(t.put_sync_rep, 0), "null", ""},
        {"SYNC PUT reply TAG", tag(t.put_sync_rep, 0), "null", ""},
        {"SYNC PUT reply VALUE", value(t.put_sync_rep, 0), "null", "8:8023"},
        {"SYNC PUT reply TEMPLATE", tpl(t.put_sync_rep, 0), "null", "8:8023"},
        {"SYNC PUT request INTID without identifiers", intid(t.put_sync_rq, 0), "null", ""},
        // DECLARE: deadbands in the request and the ASYNC reply.
        {"DECL request DEADBAND", deadband(t.decl_rq, 1), "2 0.5", ""},
        {"DECL request TEMPLATE", tpl(t.decl_rq, 3), "REAL 4", ""},
        {"DECL request INTID", intid(t.decl_rq, 2), "30 31", ""},
        {"DECL request TAG", tag(t.decl_rq, 1), "TAG1", ""},
        {"DECL request VALUE", value(t.decl_rq, 0), "null", "8:8023"},
        {"DECL request STATUS", status(t.decl_rq, 0), "null", "8:8023"},
        {"ASYNC DECL reply DEADBAND", deadband(t.decl_rep, 3), "2 2", ""},
        {"ASYNC DECL reply STATUS", status(t.decl_rep, 3), "7 8 9", ""},
        {"ASYNC DECL reply TEMPLATE", tpl(t.decl_rep, 0), "LONG 4", ""},
        {"ASYNC DECL reply TAG", tag(t.decl_rep, 2), "TAG2", ""},
        {"ASYNC DECL reply INTID", intid(t.decl_rep, 0), "10 11", ""},
        {"ASYNC DECL reply TIMESTAMP", stamp(t.decl_rep, 0), "null", "8:8023"},
        {"SYNC DECL reply STATUS", status(t.decl_sync_rep, 0), "0 0 0", ""},
        {"SYNC DECL reply DEADBAND", deadband(t.decl_sync_rep, 0), "null", ""},
        {"SYNC DECL reply index equal to numTags", status(t.decl_sync_rep, 4), "null", "8:8023"},
        // CANCEL: names and identifiers, statuses in the reply.
        {"CANC request TAG", tag(t.canc_rq, 3), "TAG3", ""},
        {"CANC request INTID", intid(t.canc_rq, 3), "40 41", ""},
        {"CANC request TEMPLATE", tpl(t.canc_rq, 0), "null", "8:8023"},
        {"ASYNC CANC reply STATUS", status(t.canc_rep, 1), "1 2 3", ""},
        {"ASYNC CANC reply TAG", tag(t.canc_rep, 1), "TAG1", ""},
        {"ASYNC CANC reply INTID", intid(t.canc_rep, 1), "20 21", ""},
        {"SYNC CANC reply STATUS", status(t.canc_sync_rep, 2), "4 5 6", ""},
        {"SYNC CANC reply TAG", tag(t.canc_sync_rep, 2), "null", ""},
        {"CANC reply index equal to numTags", tag(t.canc_rep, 4), "null", "8:8023"},
        // History: the request's names, identifiers and template; its reply
        // counts values, not tags, and gives none of them out per tag.
        {"GETHIST request TAG", tag(t.hist_rq, 2), "TAG2", ""},
        {"GETHIST request INTID", intid(t.hist_rq, 2), "30 31", ""},
        {"GETHIST request TEMPLATE", tpl(t.hist_rq, 3), "REAL 4", ""},
        {"GETHIST request VALUE", value(t.hist_rq, 0), "null", "8:8023"},
        {"GETHIST reply TAG", tag(t.hist_rep, 0), "null", "8:8023"},
        {"GETHIST reply STATUS", status(t.hist_rep, 0), "null", "8:8023"},
        {"GETHIST reply INTID", intid(t.hist_rep, 0), "null", "8:8023"},
    };
    // Nothing has been called up to this point; the rows above only describe the calls.
    check(rows, blk);

    char* out[4] = {};
    DUNAX_SERVER_TAGS(t.decl_rep.msg(), nullptr, 4, out, &blk);
    EXPECT_EQ(codes(blk), "");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(text(out[i]), "TAG" + std::to_string(i));
    // Five names are asked for while out has four slots, so the count must be refused before a
    // fifth pointer is stored.
    DUNAX_SERVER_TAGS(t.canc_rq.msg(), nullptr, 5, out, &blk);
    EXPECT_EQ(codes(blk), "8:8023") << "TAGS beyond numTags";
}

// Covers the fields that belong to a whole message: first the reads by kind, then the two setters,
// checking both that they write and that they touch nothing else.
TEST(TransactionAccessors, DeviceReceiverFrequencyAndListId) {
    TagMessages t;
    DUNAX_ERRBLK blk;
    auto device = [&](Msg& m) { return [&m, &blk] { return text(DUNAX_SERVER_DEVICE(m.msg(), &blk)); }; };
    // A refused frequency comes back as 0, which could also be a real value, so the code beside it
    // decides.
    auto frequency = [&](Msg& m) { return [&m, &blk] { return std::to_string(DUNAX_SERVER_FREQUENCY(m.msg(), &blk)); }; };
    auto receiver = [&](Msg& m) {
        return [&m, &blk] {
            const DUNAX_ADDRESS* a = DUNAX_SERVER_RECEIVER(m.msg(), &blk);
            return a ? std::string(a->node) + " " + std::string(a->service) : "null";
        };
    };
    // The device is given by every kind listed, the frequency by the DECLARE messages alone, and
    // the receiver by the DECLARE request but not by its reply.
    const std::vector<Row> rows = {
        {"PUT request DEVICE", device(t.put_rq), "DEV1", ""},
        {"SYNC PUT reply DEVICE", device(t.put_sync_rep), "DEV1", ""},
        {"DECL reply DEVICE", device(t.decl_rep), "DEV1", ""},
        {"CANC request DEVICE", device(t.canc_rq), "DEV1", ""},
        {"SYNC CANC reply DEVICE", device(t.canc_sync_rep), "DEV1", ""},
        {"GETHIST request DEVICE", device(t.hist_rq), "HIST1", ""},
        {"GETHIST reply DEVICE", device(t.hist_rep), "HIST1", ""},
        {"DECL request RECEIVER", receiver(t.decl_rq), "NODE3 SINK", ""},
        {"DECL reply RECEIVER", receiver(t.decl_rep), "null", "8:8023"},
        {"PUT request RECEIVER", receiver(t.put_rq), "null", "8:8023"},
        {"DECL request FREQUENCY", frequency(t.decl_rq), "50", ""},
        {"ASYNC DECL reply FREQUENCY", frequency(t.decl_rep), "50", ""},
        {"SYNC DECL reply FREQUENCY", frequency(t.decl_sync_rep), "50", ""},
        {"PUT request FREQUENCY", frequency(t.put_rq), "0", "8:8023"},
        {"CANC request FREQUENCY", frequency(t.canc_rq), "0", "8:8023"},
        {"GETHIST request FREQUENCY", frequency(t.hist_rq), "0", "8:8023"},
    };
    check(rows, blk);

    // SET_LISTID writes the field the body's own parser reads.
    auto list_of = [](Msg& m) {
        // Most of the attempts below fail by design. Their errors go to a separate block, so they
        // cannot disturb the one under test.
        DUNAX_ERRBLK own = cleared_block();
        const void* p = m.msg();
        // Tries one parser after another until one accepts the message, which works because each
        // takes only its own kind. The -1 at the end means that none did, and it cannot be
        // mistaken for an id used below.
        if (msg::PutRequestView v; msg::parse_put_request(p, &v, &own)) return v.listId;
        if (msg::PutReplyView v; msg::parse_put_reply(p, &v, &own)) return v.listId;
        if (msg::DeclRequestView v; msg::parse_decl_request(p, &v, &own)) return v.listId;
        if (msg::DeclReplyView v; msg::parse_decl_reply(p, &v, &own)) return v.listId;
        if (msg::CancRequestView v; msg::parse_canc_request(p, &v, &own)) return v.listId;
        if (msg::CancReplyView v; msg::parse_canc_reply(p, &v, &own)) return v.listId;
        return -1;
    };
    // Counted up before each use, so the nine messages get 101 to 109. None of these equals the 7
    // they were built with, and a stale id from another message would be noticed.
    int32_t id = 100;
    for (Msg* m : {&t.put_rq, &t.put_rep, &t.put_sync_rep, &t.decl_rq, &t.decl_rep, &t.decl_sync_rep, &t.canc_rq,
                   &t.canc_rep, &t.canc_sync_rep}) {
        const Bytes before = m->bytes;
        DUNAX_SERVER_SET_LISTID(m->msg(), ++id, &blk);
        EXPECT_EQ(codes(blk), "") << id;
        EXPECT_EQ(list_of(*m), id) << id;
        // Counts the bytes that differ from the copy. The limit is 4, the size of the id, and
        // fewer is normal: going from 7 to 101 changes a single byte.
        size_t changed = 0;
        for (size_t i = 0; i < before.size(); ++i) changed += before[i] != m->bytes[i];
        EXPECT_LE(changed, 4u) << "nothing but the list id is written";
    }
    // History messages have no list id; SET_FREQUENCY leaves a DECLARE alone.
    for (Msg* m : {&t.hist_rq, &t.hist_rep, &t.decl_rq}) {
        // The copy is taken before both setters, so the comparison at the end covers the two of
        // them together for the history messages.
        const Bytes before = m->bytes;
        DUNAX_SERVER_SET_LISTID(m->msg(), 5, &blk);
        if (m != &t.decl_rq) {
            EXPECT_EQ(codes(blk), "8:8023");
        }
        DUNAX_SERVER_SET_FREQUENCY(m->msg(), 5);
        if (m == &t.decl_rq) {
            // The DECLARE request does have a list id, which was just overwritten, so its bytes
            // may differ from the copy. Only its frequency is checked, still the 50 it was built
            // with.
            EXPECT_EQ(DUNAX_SERVER_FREQUENCY(m->msg(), &blk), 50);
        } else {
            EXPECT_EQ(m->bytes, before);
        }
    }
}

// A message copied into a buffer of exactly its (perhaps shortened) size.
Msg shortened(const Msg& m, uint32_t by) {
    Msg c = m;
    // Drops bytes from the end, where the last fields of the body lie. The amount must not exceed
    // the size of the message, since the subtraction is unsigned.
    c.bytes.resize(c.bytes.size() - by);
    // Header and buffer are brought back into agreement, so the message is consistent on the
    // outside and just its body claims more than there is.
    c.hdr()->msgSize = c.size();
    return c;
}

// Damages one field or the length of a good message per row and checks that the accessors refuse
// it with their own code on top of the parser's.
TEST(TransactionAccessors, LyingBodiesAreRefusedWithTheParsersCodes) {
    TagMessages t;
    // numTags sits at body offset 48 in PUT, DECLARE and CANCEL requests, 44
    // in history requests, 128 in their replies and 124 in history replies.
    struct Lie {
        // One damaged message. The base is a pointer into the fixture, so the loop can also use
        // its address to tell which kind of message it has.
        const char* what;
        const Msg* base;
        std::function<void(Msg&)> lie;
        const char* under;  // the parser's code under the accessor's
    };
    // Returns a function that overwrites the tag count at the given offset. The offset and the
    // number are captured by value, as they are gone when the function runs.
    auto tags_at = [](uint32_t off, int32_t n) { return [off, n](Msg& m) { put_at<int32_t>(m.data() + off, n); }; };
    auto cut = [](uint32_t by) { return [by](Msg& m) { m = shortened(m, by); }; };
    // Overwrites the integer right behind the tag count at 124 with a million, far more values
    // than the body can hold.
    auto counts_beyond = [](Msg& m) { put_at<int32_t>(m.data() + 128, 1000000); };
    // Requests fail with 8015 and replies with 8017. A tag count must match the template exactly,
    // so both 5 and 3 are refused for four tags. INT32_MAX tries the size arithmetic: times a
    // 12-byte status it passes 32 bits.
    const Lie lies[] = {
        {"PUT request with more tags than its template", &t.put_rq, tags_at(48, 5), "8:8015"},
        {"PUT request with a negative tag count", &t.put_rq, tags_at(48, -1), "8:8015"},
        {"PUT request whose names end past the message", &t.put_rq, cut(3), "8:8015"},
        {"ASYNC PUT reply with more tags than its template", &t.put_rep, tags_at(128, 5), "8:8017"},
        {"SYNC PUT reply whose timestamps end past the message", &t.put_sync_rep, cut(1), "8:8017"},
        {"SYNC PUT reply with a huge tag count", &t.put_sync_rep, tags_at(128, INT32_MAX), "8:8017"},
        {"DECL request whose names end past the message", &t.decl_rq, cut(2), "8:8015"},
        {"DECL request with fewer tags than its template", &t.decl_rq, tags_at(48, 3), "8:8015"},
        {"ASYNC DECL reply whose deadbands end past the message", &t.decl_rep, cut(8), "8:8017"},
        {"SYNC DECL reply with a huge tag count", &t.decl_sync_rep, tags_at(128, INT32_MAX), "8:8017"},
        {"CANC request with a huge tag count", &t.canc_rq, tags_at(48, INT32_MAX), "8:8015"},
        {"CANC request with a negative tag count", &t.canc_rq, tags_at(48, -4), "8:8015"},
        {"ASYNC CANC reply whose names end past the message", &t.canc_rep, cut(1), "8:8017"},
        {"GETHIST request with a huge tag count", &t.hist_rq, tags_at(44, INT32_MAX), "8:8015"},
        {"GETHIST reply whose value counts exceed the body", &t.hist_rep, counts_beyond, "8:8017"},
        {"GETHIST reply whose names end past the message", &t.hist_rep, cut(2), "8:8017"},
    };
    for (const Lie& l : lies) {
        // Each row damages a fresh copy, so the fixture's message stays intact for the other rows
        // that use it.
        Msg m = *l.base;
        l.lie(m);
        Exact x(m);
        DUNAX_ERRBLK blk;
        // TAG is taken by every kind here but the history reply; DEVICE by all.
        const bool hist_reply = l.base == &t.hist_rep;
        // The history reply gives out no names in any state, so a refusal of TAG would say nothing
        // about its damaged body.
        if (!hist_reply) {
            EXPECT_EQ(DUNAX_SERVER_TAG(x.msg(), nullptr, 0, &blk), nullptr) << l.what;
            // TAG puts 8022 above the parser's code, whereas DEVICE and SET_LISTID put 8023 there.
            // A single shared expectation for all three would fail.
            EXPECT_EQ(codes(blk), std::string("8:8022 ") + l.under) << l.what;
        }
        EXPECT_EQ(DUNAX_SERVER_DEVICE(x.msg(), &blk), nullptr) << l.what;
        EXPECT_EQ(codes(blk), std::string("8:8023 ") + l.under) << l.what;
        // History messages are left out because they have no list id and are refused even when
        // intact. The rows based on the CANCEL request end with the DEVICE check.
        if (!hist_reply && l.base != &t.canc_rq && l.base != &t.hist_rq) {
            DUNAX_SERVER_SET_LISTID(x.msg(), 9, &blk);
            EXPECT_EQ(codes(blk), std::string("8:8023 ") + l.under) << l.what;
        }
    }
}

}  // namespace
}  // namespace dunax::test
