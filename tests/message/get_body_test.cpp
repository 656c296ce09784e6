// GET request and reply bodies: the layouts byte for byte, the parsers, the
// per-thread reply and copies, and the request builder.
#include <gtest/gtest.h>

#include "dunax/dunax_server.h"
#include "kernel/message/get_body.h"
#include "kernel/message/message_check.h"
#include "kernel/message/template.h"
#include "kernel/message/wire.h"
#include "msg_fixtures.h"

namespace dunax::test {
namespace {

// Builds GET requests and replies and checks them byte by byte, through the parsers and against
// the expected error codes. Requests come from the fixtures' build_get_request; a reply is made
// from a request by DUNAX_SERVER_BLD_GETREPLY, and body_of finds the body from which the offsets
// in the tests are counted. The reply lies in a slot of the calling thread, so a later build may
// replace it or make it again in place, and pointers into an earlier reply must not be used after
// that. The tests of that reuse compare against new_reply, which calls the builder beneath the
// slot.
bool same_item(const DUNAX_TEMPLATE_ITEM& a, const DUNAX_TEMPLATE_ITEM& b) {
    return a.type == b.type && a.dtype == b.dtype && a.length == b.length && a.count == b.count;
}

// Reads as many items as want holds and does not look at the template's own size. Surplus items in
// got go unnoticed here, which is why the tests compare tplsize separately.
void expect_items(const DUNAX_TEMPLATE_ITEM* got, const Items& want) {
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(same_item(got[i], want[i]))
            << "item " << i << ": (" << got[i].type << ", " << got[i].dtype << ", " << got[i].length << ", "
            << got[i].count << ")";
    }
}

// Reply data for three tags, the number the default request asks for. The numbers in the status
// and timestamp rows differ from each other, so a row or member read from the wrong offset shows
// up as a wrong value.
struct Reply {
    DUNAX_ERRBLK status;
    std::vector<int32_t> values = {10, 20, 30};
    std::vector<DUNAX_TAG_STATUS> tag_status = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}};
    std::vector<DUNAX_TIMESTAMP> times = {{1, 100}, {2, 200}, {3, 300}};
    Reply() {
        status = cleared_block();
        status.facility[0] = 19;
        status.code[0] = 4;
    }
};

// The reply returned belongs to the thread's slot, so callers neither free it nor keep it past the
// next build. The outcome is in blk; the pointer alone does not tell, since a refused build can
// hand back the previous reply.
DUNAX_MESSAGE* build_reply(Msg& request, const Reply& r, DUNAX_ERRBLK* blk) {
    DUNAX_MESSAGE* out = nullptr;
    DUNAX_SERVER_BLD_GETREPLY(request.msg(), &r.status, r.values.data(), r.tag_status.data(), r.times.data(), &out,
                              blk);
    return out;
}

// The body follows the 292-byte header and 12 bytes for each template item. With the 20 items of a
// SYNC reply it starts at 292 + 240 = 532.
const uint8_t* body_of(const DUNAX_MESSAGE* m) {
    return reinterpret_cast<const uint8_t*>(m) + 292 + 12 * m->header.tplsize;
}

TEST(GetRequest, LayoutWithoutIdentifiers) {
    Msg rq = build_get_request({});
    // S(9) counts direct members only: seven fixed fields, the tag template and the names. The
    // four members of the inner S(4, 2) and item 0 itself bring the item count to 14.
    ASSERT_EQ(rq.hdr()->tplsize, 14);
    expect_items(rq.tpl(), {S(9), L(), L(), L(), A(32), L(), L(), L(), S(4, 2), H(), H(), L(), L(), A(9)});
    // 56 fixed + 24 template + 9 names.
    EXPECT_EQ(rq.size(), 292u + 14 * 12 + 56 + 24 + 9);
    const uint8_t* b = rq.data();
    EXPECT_EQ(get<int32_t>(b), 0) << "intidFlag";
    EXPECT_EQ(get<int32_t>(b + 8), 42);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 12), "DEV1");
    EXPECT_EQ(get<int32_t>(b + 48), 3);
    // The names start at 80, after 56 bytes of fixed fields and the two 12-byte items of the tag
    // template. Three names of width 3 take 9 bytes, terminators included.
    EXPECT_EQ(Bytes(b + 80, b + 89), Bytes({'A', 'B', 0, 'C', 'D', 0, 'E', 'F', 0}));
    EXPECT_EQ(rq.hdr()->transType, DUNAX_TT_GET);
    EXPECT_EQ(rq.hdr()->msgType, DUNAX_MT_REQUEST);
    EXPECT_EQ(rq.hdr()->transNum, 1234u);
    EXPECT_STREQ(rq.hdr()->msgDest.service, "DLGP");
    DUNAX_ERRBLK blk = cleared_block();
    EXPECT_TRUE(msg::check_received(rq.bytes.data(), rq.size(), &blk));
}

TEST(GetRequest, LayoutWithIdentifiersAndCutNames) {
    GetRequestArgs a;
    a.access = msg::kAccessAsync;
    a.intids = {1, 2, 3, 4, 5, 6};
    // The width is the first name with its terminator, 3 bytes, and is used for all three tags.
    // The body therefore takes the first 3 * 3 = 9 bytes as they stand, giving "AB", "LON" and
    // "GER"; the "X" is never reached.
    a.names = std::string("AB\0LONGER\0X\0", 12);  // width 3 from the first name
    // Longer than the 32-byte device field, so 31 characters and the terminator remain.
    a.device = std::string(40, 'D');
    Msg rq = build_get_request(a);
    ASSERT_EQ(rq.hdr()->tplsize, 17);
    expect_items(rq.tpl(), {S(10), L(), L(), L(), A(32), L(), L(), L(), S(4, 2), H(), H(), L(), L(), S(2, 3), L(),
                            L(), A(9)});
    const uint8_t* b = rq.data();
    EXPECT_EQ(get<int32_t>(b), 1);
    EXPECT_EQ(get<int32_t>(b + 4), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 12)), std::string(31, 'D')) << "NUL-terminated";
    // The identifiers, two LONGs for each of three tags, lie between the tag template and the
    // names: 80 + 24 = 104. The last one is at 80 + 5 * 4 = 100.
    EXPECT_EQ(get<int32_t>(b + 80), 1);
    EXPECT_EQ(get<int32_t>(b + 100), 6);
    EXPECT_EQ(Bytes(b + 104, b + 113), Bytes({'A', 'B', 0, 'L', 'O', 'N', 'G', 'E', 'R'}));
    DUNAX_ERRBLK blk = cleared_block();
    EXPECT_TRUE(msg::check_received(rq.bytes.data(), rq.size(), &blk));
}

TEST(GetRequest, BuilderRefusals) {
    const struct {
        const char* name;
        uint32_t n;
        Items tpl;
        // The code expected at the next level of the error block, or -1 where the builder refuses
        // by itself and there is nothing beneath. An ASCII item of length 0 is refused by the
        // template check, whose 7180 then appears under 8003.
        int32_t code;
        int32_t below;
    } cases[] = {
        {"tags_disagree", 2, {S(1), L(3)}, 8003, -1},
        {"bad_tag_template", 3, {S(1), A(0)}, 8003, 7180},
        {"no_tags", 0, {S(1), L(0)}, 8005, -1},
    };
    for (const auto& c : cases) {
        GetRequestArgs a;
        a.numTags = c.n;
        a.tagTemplate = c.tpl;
        static const DUNAX_ADDRESS me = address("N", "S");
        msg::GetRequestSpec s{};
        // One address serves all four roles, because the refusals under test come from the tag
        // count and the tag template.
        s.reqSrc = s.replyDest = s.msgSrc = s.msgDest = &me;
        s.device = "D";
        s.numTags = c.n;
        s.tagNames = "A";
        s.tagTemplate = c.tpl.data();
        // A marker that is never dereferenced. It must still be there after the call, which shows
        // that a refused build leaves the caller's pointer alone.
        DUNAX_MESSAGE* m = reinterpret_cast<DUNAX_MESSAGE*>(0x1);
        DUNAX_ERRBLK blk = cleared_block();
        EXPECT_EQ(msg::build_get_request(s, &m, &blk), msg::BuildResult::bad_template) << c.name;
        EXPECT_EQ(m, reinterpret_cast<DUNAX_MESSAGE*>(0x1)) << c.name;
        EXPECT_EQ(blk.code[0], c.code) << c.name;
        EXPECT_EQ(blk.code[1], c.below) << c.name;
    }
}

TEST(GetRequest, ParseWithoutIdentifiers) {
    Msg rq = build_get_request({});
    // Starting at -5, a value none of the fields has, makes an argument the parser failed to write
    // visible, above all where the expected value is 0.
    int32_t flag = -5, access = -5, list = -5, unit = -5, n = -5, freq = -5;
    const char* dev = nullptr;
    const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    // Starts as a non-null marker, since the parser has to write null for a request without
    // identifiers and not merely leave the pointer as it was.
    const int32_t* ids = reinterpret_cast<const int32_t*>(0x1);
    const char* names = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_PARSE_GETREQ(rq.msg(), &flag, &access, &list, &dev, &unit, &n, &freq, &tpl, &ids, &names, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(access, 0);
    EXPECT_EQ(list, 42);
    EXPECT_STREQ(dev, "DEV1");
    EXPECT_EQ(unit, 2);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(freq, 0);
    // The template pointer leads into the request body itself, so it is valid only as long as the
    // request is.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(tpl), rq.data() + 56);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(names), rq.data() + 56 + 24) << "names right after the template";
    // Every out argument may be absent.
    DUNAX_SERVER_PARSE_GETREQ(rq.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, &blk);
    EXPECT_FALSE(failed(blk));
}

TEST(GetReply, SyncLayout) {
    Msg rq = build_get_request({});
    Reply r;
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* rep = build_reply(rq, r, &blk);
    ASSERT_FALSE(failed(blk));
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->header.tplsize, 20);
    // The eleven members of item 0 are the status block, the seven fixed request fields, the
    // values, the tag statuses and the timestamps. The request's own tag template {S(1), L(3)} is
    // placed as the values member.
    expect_items(rep->tpl, {S(11), S(2), L(10), L(10), L(), L(), L(), A(32), L(), L(), L(), S(1), L(3), S(3, 3), L(),
                            L(), L(), S(2, 3), L(), L()});
    // The 208 bytes are 80 of status, 56 of fixed fields, 3 * 4 of values, 3 * 12 of tag statuses
    // and 3 * 8 of timestamps. The offsets 136, 148 and 184 below are the running sums.
    EXPECT_EQ(rep->header.msgSize, 292u + 20 * 12 + 208);
    EXPECT_EQ(rep->header.msgType, DUNAX_MT_REPLY);
    EXPECT_EQ(rep->header.transNum, 1234u);
    EXPECT_EQ(rep->header.priority, 1);
    EXPECT_STREQ(rep->header.msgSrc.service, "DLGP") << "answers in the name it was addressed by";
    const uint8_t* b = body_of(rep);
    EXPECT_EQ(std::memcmp(b, &r.status, 80), 0);
    EXPECT_EQ(std::memcmp(b + 80, rq.data(), 56), 0) << "the request's fixed fields";
    EXPECT_EQ(get<int32_t>(b + 136), 10);
    EXPECT_EQ(get<int32_t>(b + 144), 30);
    EXPECT_EQ(std::memcmp(b + 148, r.tag_status.data(), 36), 0);
    EXPECT_EQ(std::memcmp(b + 184, r.times.data(), 24), 0);
    DUNAX_ERRBLK chk = cleared_block();
    EXPECT_TRUE(msg::check_received(rep, rep->header.msgSize, &chk));
}

TEST(GetReply, AsyncLayoutWithIdentifiers) {
    GetRequestArgs a;
    a.access = msg::kAccessAsync;
    a.intids = {1, 2, 3, 4, 5, 6};
    a.names = std::string("TAG1\0TAG2\0TAG3\0", 15);
    Msg rq = build_get_request(a);
    Reply r;
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* rep = build_reply(rq, r, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(rep->header.tplsize, 29);
    // An ASYNC reply has three more members than the SYNC one when the request carries
    // identifiers: the tag template as data, before the values, and the identifiers and names at
    // the end. Item 0 thus grows from 11 to 14.
    expect_items(rep->tpl, {S(14), S(2), L(10), L(10), L(), L(), L(), A(32), L(), L(), L(), S(4, 2), H(), H(), L(), L(),
                            S(1), L(3), S(3, 3), L(), L(), L(), S(2, 3), L(), L(), S(2, 3), L(), L(), A(15)});
    EXPECT_EQ(rep->header.msgSize, 292u + 29 * 12 + 208 + 24 + 24 + 15);
    const uint8_t* b = body_of(rep);
    EXPECT_EQ(std::memcmp(b + 136, rq.data() + 56, 24), 0) << "the tag template as data";
    EXPECT_EQ(get<int32_t>(b + 160), 10);
    // The template data moves the values to 160, the statuses to 172 and the timestamps to 208.
    // The identifiers follow at 232 and the names at 256.
    const uint8_t* ids = b + 160 + 12 + 36 + 24;
    EXPECT_EQ(get<int32_t>(ids), 1);
    EXPECT_EQ(get<int32_t>(ids + 20), 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ids + 24), 15), std::string("TAG1\0TAG2\0TAG3\0", 15));

    // Parsing it back gives everything, identifiers and names included.
    const DUNAX_ERRBLK* st = nullptr;
    int32_t flag = 0, access = 0, list = 0, unit = 0, n = 0, freq = 0;
    const char *dev = nullptr, *names = nullptr;
    const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    const int32_t* pids = nullptr;
    const void* values = nullptr;
    const DUNAX_TAG_STATUS* ts = nullptr;
    const DUNAX_TIMESTAMP* times = nullptr;
    DUNAX_SERVER_PARSE_GETREP(rep, &st, &flag, &access, &list, &dev, &unit, &n, &freq, &tpl, &pids, &names, &values, &ts,
                              &times, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(st->code[0], 4);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(access, 1);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(tpl), b + 136);
    EXPECT_EQ(static_cast<const uint8_t*>(values), b + 160);
    // The sixth LONG is the second identifier of the third tag, as the identifiers are stored tag
    // by tag in pairs.
    EXPECT_EQ(pids[5], 6);
    // Names are 5 bytes wide here, so the third starts at 10.
    EXPECT_STREQ(names + 10, "TAG3");
    EXPECT_EQ(ts[2].driver, 8);
    EXPECT_EQ(times[1].seconds, 200u);
}

TEST(GetReply, ParseSyncReply) {
    Msg rq = build_get_request({});
    Reply r;
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* rep = build_reply(rq, r, &blk);
    const DUNAX_ERRBLK* st = nullptr;
    // A SYNC reply carries no tag template, identifiers or names. The markers prove that the
    // parser sets these three to null; a pointer left over from an earlier call would otherwise
    // pass for data.
    const DUNAX_TEMPLATE_ITEM* tpl = reinterpret_cast<const DUNAX_TEMPLATE_ITEM*>(0x1);
    const int32_t* ids = reinterpret_cast<const int32_t*>(0x1);
    const char* names = reinterpret_cast<const char*>(0x1);
    const void* values = nullptr;
    const DUNAX_TAG_STATUS* ts = nullptr;
    const DUNAX_TIMESTAMP* times = nullptr;
    DUNAX_SERVER_PARSE_GETREP(rep, &st, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &tpl, &ids, &names,
                              &values, &ts, &times, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(tpl, nullptr);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(static_cast<const uint8_t*>(values), body_of(rep) + 136);
    EXPECT_EQ(static_cast<const int32_t*>(values)[2], 30);
    // The statuses and timestamps are the thread's copies, not the message.
    const uint8_t* lo = reinterpret_cast<const uint8_t*>(rep);
    const uint8_t* hi = lo + rep->header.msgSize;
    EXPECT_FALSE(reinterpret_cast<const uint8_t*>(ts) >= lo && reinterpret_cast<const uint8_t*>(ts) < hi);
    EXPECT_EQ(ts[1].facility, 4);
    EXPECT_EQ(times[2].milliseconds, 3u);
}

TEST(GetReply, MixedTagTemplateAndItemZeroCount) {
    // The values of a structure tag and two REALs; the request carried a
    // count of 0 in item 0 (not used there).
    GetRequestArgs a;
    // The three tags are the structure, which counts as one, and the two REALs. Their values are
    // packed without padding: 2 + 8 + 2 * 4 = 18 bytes.
    a.tagTemplate = {S(2, 0), S(2, 1), H(), D(), R(2)};
    a.access = msg::kAccessAsync;
    Msg rq = build_get_request(a);
    Reply r;
    const Bytes values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* rep = nullptr;
    DUNAX_SERVER_BLD_GETREPLY(rq.msg(), &r.status, values.data(), r.tag_status.data(), r.times.data(), &rep, &blk);
    ASSERT_FALSE(failed(blk));
    // Index 16 follows item 0, three items of status block, seven fixed fields and the five items
    // describing the tag template as data. The 0 from the request would give the values no bytes
    // here, so it has to become 1.
    EXPECT_EQ(rep->tpl[16].count, 1) << "the tag template's item 0 repeats once in the reply template";
    DUNAX_ERRBLK chk = cleared_block();
    EXPECT_TRUE(msg::check_received(rep, rep->header.msgSize, &chk));
    // The tag template has five items, so as data it takes 60 bytes between the fixed fields and
    // the values.
    EXPECT_EQ(std::memcmp(body_of(rep) + 136 + 60, values.data(), 18), 0);
    // Wire round trip: the SHORT, DOUBLE and REALs turned and restored.
    Msg copy(rep);
    ASSERT_EQ(msg::convert_for_send(copy.bytes.data(), copy.size(), -1, &chk), msg::SendConversion::ok);
    // The offset is written out with 29 items and does not go through the header, which is turned
    // back only below. Bytes 1, 2 are the SHORT and 3 to 10 the DOUBLE, so reversing each gives 2,
    // 1, 10, 9 at the front.
    const uint8_t* v = copy.bytes.data() + 292 + 12 * 29 + 136 + 60;
    EXPECT_EQ(Bytes(v, v + 4), Bytes({2, 1, 10, 9}));
    // The header is restored by a call of its own and has to come first; convert_received then
    // handles the rest of the message.
    msg::header_from_wire(copy.hdr());
    ASSERT_TRUE(msg::convert_received(copy.bytes.data(), copy.size(), &chk));
    EXPECT_EQ(std::memcmp(copy.data() + 136 + 60, values.data(), 18), 0);
}

TEST(GetReply, FailuresAndThePerThreadSlot) {
    Msg rq = build_get_request({});
    Reply r;
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* first = build_reply(rq, r, &blk);
    ASSERT_NE(first, nullptr);

    // A request that is not a GET: the previous reply is handed back.
    Msg not_get = rq;
    not_get.hdr()->transType = DUNAX_TT_PUT;
    DUNAX_MESSAGE* out = nullptr;
    DUNAX_SERVER_BLD_GETREPLY(not_get.msg(), &r.status, r.values.data(), r.tag_status.data(), r.times.data(), &out, &blk);
    EXPECT_EQ(blk.facility[0], 8);
    EXPECT_EQ(blk.code[0], 8019);
    EXPECT_EQ(blk.code[1], 8016);
    EXPECT_EQ(out, first);

    // Missing caller arrays.
    DUNAX_SERVER_BLD_GETREPLY(rq.msg(), &r.status, nullptr, r.tag_status.data(), r.times.data(), &out, &blk);
    EXPECT_EQ(blk.code[0], 8019);
    DUNAX_SERVER_BLD_GETREPLY(rq.msg(), nullptr, r.values.data(), r.tag_status.data(), r.times.data(), &out, &blk);
    EXPECT_EQ(blk.code[0], 8019);

    // A second reply replaces the first in the slot; values may come from
    // the previous reply itself.
    const void* old_values = body_of(first) + 136;
    DUNAX_SERVER_BLD_GETREPLY(rq.msg(), &r.status, old_values, r.tag_status.data(), r.times.data(), &out, &blk);
    ASSERT_FALSE(failed(blk));
    ASSERT_NE(out, nullptr);
    // Read through out, because first is no longer to be used once the slot has a new reply.
    EXPECT_EQ(get<int32_t>(body_of(out) + 140), 20);
}

// Where the arrays of a reply lie in it: values, tag statuses, timestamps.
struct Places {
    uint8_t *values, *status, *stamps;
};

// Takes the places from the view of parse_get_reply, which point into the message. The statuses
// and timestamps of DUNAX_SERVER_PARSE_GETREP would not do: they are copies, and writing to them
// would leave the reply unchanged.
Places places_in(DUNAX_MESSAGE* rep) {
    msg::GetReplyView v;
    DUNAX_ERRBLK blk = cleared_block();
    EXPECT_TRUE(msg::parse_get_reply(rep, &v, &blk));
    return {const_cast<uint8_t*>(v.values), const_cast<uint8_t*>(v.tagStatus), const_cast<uint8_t*>(v.timestamps)};
}

// The reply the builder makes anew, without a held reply, as bytes.
Bytes new_reply(Msg& rq, const DUNAX_ERRBLK& status, const Bytes& values, const Bytes& statuses, const Bytes& stamps) {
    // This builder hands over an allocated block that the caller frees with std::free. The bytes
    // are copied out first, so the result does not depend on the thread's slot; a failed build
    // gives an empty result.
    uint8_t* m = nullptr;
    DUNAX_ERRBLK blk = cleared_block();
    EXPECT_EQ(msg::build_get_reply(rq.msg(), &status, values.data(),
                                   reinterpret_cast<const DUNAX_TAG_STATUS*>(statuses.data()),
                                   reinterpret_cast<const DUNAX_TIMESTAMP*>(stamps.data()), &m, &blk),
              msg::ReplyBuild::built);
    if (!m) return {};
    Bytes out(m, m + msg::header(m)->msgSize);
    std::free(m);
    return out;
}

// Bytes rise by 7 and wrap at 256: seed 1 gives 1, 8, 15. Patterns with seeds 1 and 4 differ by 3
// at every index, so a byte left over from the first reply cannot pass for one of the second.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// A caller that writes the next reply's values, tag statuses and times into
// the reply it holds gets that reply back, made again in place, and its
// bytes are those of a new reply: header and fixed fields of the new
// request, template and echoed parts restored where the caller wrote over
// them. For SYNC and ASYNC replies, with and without identifiers, of mixed
// tag templates and of one item of count n.
TEST(GetReply, AReplyMadeAgainInPlaceIsANewReplyByteForByte) {
    GetRequestArgs sync_items;
    sync_items.tagTemplate = {S(3), L(), R(), A(5)};
    GetRequestArgs async_ids;
    async_ids.access = msg::kAccessAsync;
    async_ids.intids = {1, 2, 3, 4, 5, 6};
    async_ids.tagTemplate = {S(2, 0), S(2, 1), H(), D(), R(2)};
    GetRequestArgs async_count;
    async_count.access = msg::kAccessAsync;
    GetRequestArgs sync_ids;
    sync_ids.intids = {9, 8, 7, 6, 5, 4};
    sync_ids.tagTemplate = {S(2), D(2), A(3)};
    const GetRequestArgs cases[] = {GetRequestArgs{}, sync_items, async_ids, async_count, sync_ids};
    for (size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(c);
        Msg rq = build_get_request(cases[c]);
        ASSERT_GT(rq.size(), 0u);
        msg::GetRequestView v;
        DUNAX_ERRBLK blk = cleared_block();
        // The parsed view supplies the size of the values, which depends on the tag template: 12
        // bytes for the default one and 18 for the mixed one.
        ASSERT_TRUE(msg::parse_get_request(rq.msg(), &v, &blk));
        const size_t n = static_cast<size_t>(v.numTags);
        const Bytes values1 = pattern(v.valuesSize, 1), status1 = pattern(12 * n, 2), stamps1 = pattern(8 * n, 3);
        const Bytes values2 = pattern(v.valuesSize, 4), status2 = pattern(12 * n, 5), stamps2 = pattern(8 * n, 6);
        Reply r;
        DUNAX_MESSAGE* first = nullptr;
        DUNAX_SERVER_BLD_GETREPLY(rq.msg(), &r.status, values1.data(),
                                  reinterpret_cast<const DUNAX_TAG_STATUS*>(status1.data()),
                                  reinterpret_cast<const DUNAX_TIMESTAMP*>(stamps1.data()), &first, &blk);
        ASSERT_FALSE(failed(blk)) << c;
        ASSERT_EQ(Bytes(reinterpret_cast<uint8_t*>(first), reinterpret_cast<uint8_t*>(first) + first->header.msgSize),
                  new_reply(rq, r.status, values1, status1, stamps1));

        // The next request: other numbers; the caller writes the next
        // arrays in place, and over parts that are the builder's.
        rq.hdr()->transNum = 4321;
        rq.hdr()->msgSrc.service[0] = 'X';
        // The LONG 7 in little-endian order, at offset 8 of the fixed fields. The reply echoes
        // these fields, so an old list number would show in the comparison.
        std::memcpy(rq.data() + 8, "\x07\x00\x00\x00", 4);  // listId
        const Places p = places_in(first);
        std::memcpy(p.values, values2.data(), values2.size());
        std::memcpy(p.status, status2.data(), status2.size());
        std::memcpy(p.stamps, stamps2.data(), stamps2.size());
        uint8_t* body = const_cast<uint8_t*>(body_of(first));
        // Kept before msgSize is overwritten, since the last names byte is located from it below.
        const uint32_t size = first->header.msgSize;
        first->header.msgSize = 5;
        first->tpl[first->header.tplsize - 1].count = 99;
        // Item 12 is the first item under the values' structure in a SYNC reply and part of the
        // tag template's description in an ASYNC one. Both kinds of reply thus have a damaged item
        // inside the template as well as at its end.
        first->tpl[12].length = 77;
        // Byte 92 is the first of the device: 80 bytes of status block and 12 of the three LONGs
        // before it.
        body[92] = 'Z';  // the device
        // Only ASYNC replies carry these two parts. The tag template starts at 136, and the names
        // end the message, so size - 2 is the last letter before the final terminator.
        if (v.accessType == msg::kAccessAsync) {
            body[137] ^= 0xFF;                                  // the tag template as data
            reinterpret_cast<uint8_t*>(first)[size - 2] ^= 0xFF;  // the names
        }
        // A status that differs from the first one shows that the block is copied again too, and
        // not kept from the held reply.
        DUNAX_ERRBLK status = r.status;
        status.code[1] = 99;
        DUNAX_MESSAGE* again = nullptr;
        DUNAX_SERVER_BLD_GETREPLY(rq.msg(), &status, p.values, reinterpret_cast<const DUNAX_TAG_STATUS*>(p.status),
                                  reinterpret_cast<const DUNAX_TIMESTAMP*>(p.stamps), &again, &blk);
        ASSERT_FALSE(failed(blk));
        EXPECT_EQ(again, first) << "made in the held reply";
        // Built from the separate second arrays and not from p, so the expected bytes owe nothing
        // to the reply that was made again.
        const Bytes want = new_reply(rq, status, values2, status2, stamps2);
        ASSERT_EQ(again->header.msgSize, want.size());
        const uint8_t* got = reinterpret_cast<const uint8_t*>(again);
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "byte " << i;
    }
}

// A held reply is made again only for the same layout and with all its
// arrays in place; otherwise the reply is a new one, built from the arrays
// where they are (in the held reply too).
TEST(GetReply, AnotherLayoutOrArraysElsewhereGetANewReply) {
    Msg sync_rq = build_get_request({});
    GetRequestArgs a;
    a.access = msg::kAccessAsync;
    Msg async_rq = build_get_request(a);
    const Bytes values = pattern(12, 1), statuses = pattern(36, 2), stamps = pattern(24, 3), other = pattern(36, 9);
    struct Case {
        Msg* request;
        bool statuses_in_place;
    };
    // The first case keeps all arrays in place but asks for an ASYNC layout; the second keeps the
    // layout but takes the statuses from elsewhere. Each breaks just one of the two conditions for
    // reuse.
    const Case cases[] = {{&async_rq, true}, {&sync_rq, false}};
    for (size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(c);
        Reply r;
        DUNAX_ERRBLK blk = cleared_block();
        DUNAX_MESSAGE* held = nullptr;
        DUNAX_SERVER_BLD_GETREPLY(sync_rq.msg(), &r.status, values.data(),
                                  reinterpret_cast<const DUNAX_TAG_STATUS*>(statuses.data()),
                                  reinterpret_cast<const DUNAX_TIMESTAMP*>(stamps.data()), &held, &blk);
        ASSERT_FALSE(failed(blk));
        const Places p = places_in(held);
        const uint8_t* status_from = cases[c].statuses_in_place ? p.status : other.data();
        // Worked out before the call that replaces the held reply. The arrays in that reply equal
        // the local patterns, so these can stand in for them.
        const Bytes want = new_reply(*cases[c].request, r.status, values,
                                     cases[c].statuses_in_place ? statuses : other, stamps);
        DUNAX_MESSAGE* out = nullptr;
        DUNAX_SERVER_BLD_GETREPLY(cases[c].request->msg(), &r.status, p.values,
                                  reinterpret_cast<const DUNAX_TAG_STATUS*>(status_from),
                                  reinterpret_cast<const DUNAX_TIMESTAMP*>(p.stamps), &out, &blk);
        ASSERT_FALSE(failed(blk));
        // The held reply must outlive the copying of its arrays, so both exist at once and their
        // addresses differ.
        EXPECT_NE(out, held) << "a new reply";
        EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + out->header.msgSize), want);
    }
}

// The reply's size is worked out from the request: where the reply's
// template could not be sized, the reply is refused with the codes that
// sizing gives. A tag template nested as deeply as a template may be nests
// one level deeper in the reply; an ASYNC reply of no tags would carry a
// names member of no bytes. One level less, or a SYNC reply of no tags, is
// built, and its size is that of its own template.
TEST(GetReply, RepliesWhoseTemplateCannotBeSizedAreRefusedWithItsCodes) {
    // Makes the given number of one-member structures inside each other around a single LONG,
    // which still describes one tag.
    auto nested = [](uint32_t levels) {
        GetRequestArgs a;
        a.numTags = 1;
        a.names = std::string("AB\0", 3);
        a.tagTemplate.clear();
        for (uint32_t i = 0; i < levels; ++i) a.tagTemplate.push_back(S(1));
        a.tagTemplate.push_back(L());
        return build_get_request(a);
    };
    // The builder refuses a request without tags, so a valid one for a single tag is built and its
    // counts are then set to 0 in the bytes.
    auto no_tags = [](int32_t access) {
        GetRequestArgs a;
        a.access = access;
        a.numTags = 1;
        a.names = std::string("AB\0", 3);
        a.tagTemplate = {S(1), L(1)};
        Msg m = build_get_request(a);
        std::memset(m.data() + 48, 0, 4);                 // numTags
        // The tag template starts at 56; its second item is 12 bytes further, and the count is at
        // offset 8 in the item.
        std::memset(m.data() + 56 + 12 + 8, 0, 4);        // the LONG's count
        return m;
    };
    struct Case {
        Msg request;
        int32_t cause;  // 0: built
    };
    // 7180 is also what the request builder reports for an ASCII item of length 0, here the names
    // of 0 tags. 7181 is the nesting limit, passed by the one level the reply adds.
    Case cases[] = {{nested(msg::kMaxNesting), 7181},
                    {nested(msg::kMaxNesting - 1), 0},
                    {no_tags(msg::kAccessAsync), 7180},
                    {no_tags(msg::kAccessSync), 0}};
    for (size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(c);
        Msg& rq = cases[c].request;
        ASSERT_GT(rq.size(), 0u);
        Reply r;
        DUNAX_ERRBLK blk;
        DUNAX_MESSAGE* out = nullptr;
        DUNAX_SERVER_BLD_GETREPLY(rq.msg(), &r.status, r.values.data(), r.tag_status.data(), r.times.data(), &out, &blk);
        if (cases[c].cause) {
            EXPECT_EQ(blk.code[0], 8019);
            EXPECT_EQ(blk.code[1], 8005);
            EXPECT_EQ(blk.facility[2], 7);
            EXPECT_EQ(blk.code[2], cases[c].cause);
            continue;
        }
        ASSERT_FALSE(failed(blk));
        ASSERT_NE(out, nullptr);
        DUNAX_ERRBLK chk = cleared_block();
        EXPECT_TRUE(msg::check_received(out, out->header.msgSize, &chk));
        msg::TemplateSize ts;
        uint32_t size = 0;
        // Sizes the reply from its own template. This has to agree with msgSize, which the builder
        // worked out from the request without that template.
        ASSERT_TRUE(msg::message_size(out->tpl, &ts, &size, &chk, static_cast<uint32_t>(out->header.tplsize)));
        EXPECT_EQ(size, out->header.msgSize);
    }
}

TEST(GetReply, ARequestDescribingHugeValuesIsRefusedBeforeAllocating) {
    // One tag whose value is a structure of one DOUBLE repeated 100 million
    // times: a request of a few hundred bytes asking for an 800 MB reply.
    GetRequestArgs a;
    a.numTags = 1;
    a.names = std::string("AB\0", 3);
    // The repeated structure still counts as one tag, so numTags is right and the request itself
    // is accepted. The size of the values is 100,000,000 * 8 bytes.
    a.tagTemplate = {S(1), S(1, 100000000), D()};
    Msg rq = build_get_request(a);
    ASSERT_GT(rq.size(), 0u);
    Reply r;
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* out = nullptr;
    // The values passed are only 12 bytes long, so the refusal must also come before anything is
    // copied from them.
    DUNAX_SERVER_BLD_GETREPLY(rq.msg(), &r.status, r.values.data(), r.tag_status.data(), r.times.data(), &out, &blk);
    EXPECT_TRUE(failed(blk));
    EXPECT_EQ(blk.facility[0], 8);
    EXPECT_EQ(blk.code[1], 8020);
}

}  // namespace
}  // namespace dunax::test
