// Messages that lie: the receive guard and the GET parsers refuse them with
// their codes, never read past msgSize, and write no out argument.
#include <gtest/gtest.h>

#include <ostream>

#include <functional>

#include "dunax/dunax_server.h"
#include "kernel/message/get_body.h"
#include "kernel/message/message_check.h"
#include "kernel/message/wire.h"
#include "msg_fixtures.h"

namespace dunax::test {
namespace {

// Copies a message into a buffer of exactly msgSize bytes, so that the
// address sanitizer sees any read past it.
struct Exact {
    // The size is that of the byte buffer and not the header's msgSize, so a case may falsify
    // msgSize without changing the allocation. The bytes are copied as they are, spoilt or not.
    explicit Exact(const Msg& m) : size(m.size()), p(static_cast<uint8_t*>(std::malloc(m.size()))) {
        std::memcpy(p, m.bytes.data(), size);
    }
    ~Exact() { std::free(p); }
    // The struct owns its malloc block; a copy would free it a second time.
    Exact(const Exact&) = delete;
    Exact& operator=(const Exact&) = delete;
    DUNAX_MESSAGE* msg() const { return reinterpret_cast<DUNAX_MESSAGE*>(p); }
    uint32_t size;
    uint8_t* p;
};

struct GuardCase {
    // Doubles as the gtest parameter name, so it must be unique within the suite and made of
    // letters, digits and underscores.
    const char* name;
    // A factory and not a message, because the test needs two fresh ones: convert_received may
    // change the buffer it is given.
    std::function<Msg()> make;
    int32_t code;  // 0: passes
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the type.
// Failures then show the case name.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

// Three items and 12 bytes of data: two LONGs and four characters. The fit is exact, so one
// changed field is enough to make the message wrong.
Msg plain() { return Msg({S(2), L(2), A(4)}, Bytes(12, 1)); }

class Guard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guard, RefusesWithItsCode) {
    const GuardCase& c = GetParam();
    Exact e(c.make());
    DUNAX_ERRBLK blk = cleared_block();
    const bool ok = msg::check_received(e.p, e.size, &blk);
    // Both directions are checked: good messages must pass, and bad ones fail with the expected
    // code on top.
    EXPECT_EQ(ok, c.code == 0);
    if (c.code) {
        EXPECT_EQ(blk.facility[0], 7);
        EXPECT_EQ(blk.code[0], c.code);
    }
    // The receive path (as sent by this platform) gives the same verdict.
    Exact r(c.make());
    // Set on a second copy, after any spoiling by the case. Only the verdict is compared on this
    // path, not the code.
    r.msg()->header.platformCode = 2;
    r.msg()->header.bodyEncoding = 0;
    EXPECT_EQ(msg::convert_received(r.p, r.size, &blk), c.code == 0);
}

// levels must be at least 1, as t[0] is set without a check. Each level doubles the data except
// the outermost, whose count goes back to 1: 10 levels give 2^9 = 512 LONGs, or 2048 bytes, which
// is 4 << 9.
Msg nested(int levels) {
    Items t;
    for (int i = 0; i < levels; ++i) t.push_back(S(1, 2));
    t[0].count = 1;
    t.push_back(L());
    return Msg(t, Bytes(size_t{4} << (levels - 1), 0));
}

// Each case breaks one rule. tplsize 5 asks for 60 bytes of items where 36 + 12 follow the header;
// tplsize 2 leaves the structure one member short; L(3) needs 16 data bytes of 12. Two nested
// counts of 2000000000 come to 1.6e19 bytes, beyond a signed 64-bit size. The tower of 5000
// structures describes its 4 data bytes correctly, so depth is the only thing wrong with it.
INSTANTIATE_TEST_SUITE_P(
    Received, Guard,
    ::testing::Values(
        GuardCase{"plain", plain, 0},
        GuardCase{"header_only", [] { return Msg({}, {}); }, 0},
        GuardCase{"tplsize_negative", [] { Msg m = plain(); m.hdr()->tplsize = -1; return m; }, 7181},
        GuardCase{"tplsize_beyond_message", [] { Msg m = plain(); m.hdr()->tplsize = 5; return m; }, 7181},
        GuardCase{"tplsize_huge", [] { Msg m = plain(); m.hdr()->tplsize = 0x7FFFFFFF; return m; }, 7181},
        GuardCase{"msgsize_not_the_buffer", [] { Msg m = plain(); m.hdr()->msgSize += 100; return m; }, 7181},
        GuardCase{"data_without_template", [] { return Msg({}, Bytes(8, 0)); }, 7181},
        GuardCase{"members_beyond_tplsize", [] { Msg m = plain(); m.tpl()[0].length = 3; return m; }, 7181},
        GuardCase{"template_cut_short", [] { Msg m = plain(); m.hdr()->tplsize = 2; return m; }, 7181},
        GuardCase{"data_beyond_message", [] { Msg m = plain(); m.tpl()[1].count = 3; return m; }, 7181},
        GuardCase{"ascii_length_negative", [] { Msg m = plain(); m.tpl()[2].length = -4; return m; }, 7180},
        GuardCase{"unknown_type", [] { Msg m = plain(); m.tpl()[1].type = 12; return m; }, 7182},
        GuardCase{"negative_count", [] { Msg m = plain(); m.tpl()[1].count = -3; return m; }, 7182},
        GuardCase{"count_two_thousand_million",
                  [] { return Msg({S(1), S(1, 2000000000), S(1, 2000000000), L()}, Bytes(16, 0)); }, 7181},
        GuardCase{"deep_but_allowed", [] { return nested(10); }, 0},
        GuardCase{"too_deep", [] { Items tower(5000, S(1)); tower.push_back(L()); return Msg(tower, Bytes(4, 0)); }, 7181}),
    [](const auto& p) { return std::string(p.param.name); });

// Sentinels in every out argument of the GET request parser.
struct ReqOuts {
    // The sentinels are values the good request does not hold. The 0x77 pointers are only ever
    // compared, never followed.
    int32_t flag = -77, access = -77, list = -77, unit = -77, n = -77, freq = -77;
    const char* dev = reinterpret_cast<const char*>(0x77);
    const DUNAX_TEMPLATE_ITEM* tpl = reinterpret_cast<const DUNAX_TEMPLATE_ITEM*>(0x77);
    const int32_t* ids = reinterpret_cast<const int32_t*>(0x77);
    const char* names = reinterpret_cast<const char*>(0x77);
    bool untouched() const {
        // Compares with a fresh instance, so the sentinel values stand in one place. A new out
        // argument needs a line here as well, or a write to it goes unnoticed.
        const ReqOuts fresh;
        return flag == fresh.flag && access == fresh.access && list == fresh.list && unit == fresh.unit &&
               n == fresh.n && freq == fresh.freq && dev == fresh.dev && tpl == fresh.tpl && ids == fresh.ids &&
               names == fresh.names;
    }
};

struct BodyCase {
    const char* name;
    // Runs on the Msg before Exact copies it, so a case may also shorten the bytes.
    std::function<void(Msg&)> spoil;
    int32_t code, below;  // below: the facility-7 cause, or -1
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

// GET request with identifiers: body 0..55 fixed, 56 template (24), 80 ids
// (24), 104 names (9).
Msg async_request() {
    GetRequestArgs a;
    a.access = msg::kAccessAsync;
    // Two identifiers for each of the three tags, 6 x 4 = 24 bytes. They are what moves the names
    // to offset 104.
    a.intids = {1, 2, 3, 4, 5, 6};
    return build_get_request(a);
}

// Offsets count from the start of the body. memcpy avoids any demand on alignment; m.data()
// depends on tplsize, so a case that changes the header as well would write somewhere else.
void set_i32(Msg& m, size_t body_off, int32_t v) { std::memcpy(m.data() + body_off, &v, 4); }

class RequestBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RequestBody, RefusedWithNothingWritten) {
    const BodyCase& c = GetParam();
    Msg m = async_request();
    c.spoil(m);
    Exact e(m);
    ReqOuts o;
    // Handed over without clearing: the parser has to fill the block itself, including the -1 in
    // code[1] when there is no deeper cause.
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_PARSE_GETREQ(e.msg(), &o.flag, &o.access, &o.list, &o.dev, &o.unit, &o.n, &o.freq, &o.tpl, &o.ids,
                              &o.names, &blk);
    EXPECT_EQ(blk.facility[0], 8);
    EXPECT_EQ(blk.code[0], c.code);
    EXPECT_EQ(blk.code[1], c.below);
    EXPECT_TRUE(o.untouched());
    // Building a reply on it fails before allocating.
    DUNAX_ERRBLK rs = cleared_block();
    DUNAX_MESSAGE* rep = nullptr;
    int32_t values[8] = {};
    DUNAX_TAG_STATUS st[3] = {};
    DUNAX_TIMESTAMP ts[3] = {};
    // The reply builder reads the same request and must reach the same verdict: its own 8019 on
    // top and the parser's code below it.
    DUNAX_SERVER_BLD_GETREPLY(e.msg(), &rs, values, st, ts, &rep, &blk);
    EXPECT_EQ(blk.code[0], 8019);
    EXPECT_EQ(blk.code[1], c.code);
}

// The body is 113 bytes, the fixed part 56. Raising tplsize by 5 moves the start of the body 60
// bytes on and leaves 53, just short of the fixed part. Three tags fit the tag template, so 4
// disagrees with it. A broken tag template also reports its facility-7 cause in second place; the
// other cases have none.
INSTANTIATE_TEST_SUITE_P(
    GetRequest, RequestBody,
    ::testing::Values(
        BodyCase{"not_a_request", [](Msg& m) { m.hdr()->msgType = DUNAX_MT_REPLY; }, 8016, -1},
        BodyCase{"not_a_get", [](Msg& m) { m.hdr()->transType = DUNAX_TT_DECL; }, 8016, -1},
        BodyCase{"num_tags_negative", [](Msg& m) { set_i32(m, 48, -3); }, 8015, -1},
        BodyCase{"num_tags_disagree", [](Msg& m) { set_i32(m, 48, 4); }, 8015, -1},
        BodyCase{"tag_template_not_struct", [](Msg& m) { set_i32(m, 56, 4); }, 8015, 7181},
        BodyCase{"tag_template_past_body", [](Msg& m) { set_i32(m, 60, 1000); }, 8015, 7181},
        BodyCase{"tag_template_unknown_type", [](Msg& m) { set_i32(m, 68, 0x00000009); }, 8015, 7182},
        BodyCase{"tplsize_negative", [](Msg& m) { m.hdr()->tplsize = -2; }, 8015, -1},
        BodyCase{"tplsize_past_message", [](Msg& m) { m.hdr()->tplsize = 400; }, 8015, -1},
        BodyCase{"body_shorter_than_fixed", [](Msg& m) { m.hdr()->tplsize = m.hdr()->tplsize + 5; }, 8015, -1},
        BodyCase{"names_without_nul",
                 [](Msg& m) {
                     // Overwrites all 9 bytes of names, so no NUL is left before the end of the
                     // body. The width of a name is found by that NUL, and the search has to stop
                     // at the body's end.
                     for (int i = 104; i < 113; ++i) m.data()[i] = 'x';
                 },
                 8015, -1},
        BodyCase{"names_past_body", [](Msg& m) { m.data()[106] = 'x'; }, 8015, -1},  // width 6 x 3 > 9
        BodyCase{"intids_past_body",
                 [](Msg& m) {
                     // Claims 3 tags of identifiers, the message ends inside them.
                     m.bytes.resize(m.bytes.size() - 20);
                     // msgSize is brought into line with the shortened buffer, so the message is
                     // honest about its length and only the body is wrong. 113 - 20 = 93 bytes end
                     // inside the identifiers, which run from 80 to 104.
                     m.hdr()->msgSize = m.size();
                 },
                 8015, -1}),
    [](const auto& p) { return std::string(p.param.name); });

// Same scheme as ReqOuts, for the reply parser, which also returns the status block, the values
// and the two per-tag arrays.
struct RepOuts {
    const DUNAX_ERRBLK* st = reinterpret_cast<const DUNAX_ERRBLK*>(0x77);
    int32_t flag = -77, access = -77, list = -77, unit = -77, n = -77, freq = -77;
    const char* dev = reinterpret_cast<const char*>(0x77);
    const DUNAX_TEMPLATE_ITEM* tpl = reinterpret_cast<const DUNAX_TEMPLATE_ITEM*>(0x77);
    const int32_t* ids = reinterpret_cast<const int32_t*>(0x77);
    const char* names = reinterpret_cast<const char*>(0x77);
    const void* values = reinterpret_cast<const void*>(0x77);
    const DUNAX_TAG_STATUS* ts = reinterpret_cast<const DUNAX_TAG_STATUS*>(0x77);
    const DUNAX_TIMESTAMP* times = reinterpret_cast<const DUNAX_TIMESTAMP*>(0x77);
    bool untouched() const {
        const RepOuts f;
        return st == f.st && flag == f.flag && access == f.access && list == f.list && unit == f.unit && n == f.n &&
               freq == f.freq && dev == f.dev && tpl == f.tpl && ids == f.ids && names == f.names &&
               values == f.values && ts == f.ts && times == f.times;
    }
};

// The arrays hold three entries, so the request has to be for three LONG tags, as those of
// async_request are. The argument is taken by value because the builder needs a non-const message
// and callers pass temporaries.
Msg reply_to(Msg rq) {
    DUNAX_ERRBLK rs = cleared_block();
    int32_t values[3] = {1, 2, 3};
    DUNAX_TAG_STATUS st[3] = {};
    DUNAX_TIMESTAMP ts[3] = {};
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* rep = nullptr;
    DUNAX_SERVER_BLD_GETREPLY(rq.msg(), &rs, values, st, ts, &rep, &blk);
    return Msg(rep);
}

struct ReplyCase {
    const char* name;
    // Selects which reply is spoilt. Only the async one carries template, identifiers and names in
    // its body, so offsets from 136 on mean different things in the two forms.
    bool async;
    std::function<void(Msg&)> spoil;
    int32_t code, below;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyBody : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyBody, RefusedWithNothingWritten) {
    const ReplyCase& c = GetParam();
    Msg m = c.async ? reply_to(async_request()) : reply_to(build_get_request({}));
    c.spoil(m);
    Exact e(m);
    RepOuts o;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_PARSE_GETREP(e.msg(), &o.st, &o.flag, &o.access, &o.list, &o.dev, &o.unit, &o.n, &o.freq, &o.tpl,
                              &o.ids, &o.names, &o.values, &o.ts, &o.times, &blk);
    EXPECT_EQ(blk.facility[0], 8);
    EXPECT_EQ(blk.code[0], c.code);
    EXPECT_EQ(blk.code[1], c.below);
    EXPECT_TRUE(o.untouched());
}

// The request's fixed part follows 80 bytes of status block, so numTags is at 80 + 48 = 128 and
// the async tag template at 136. In a sync reply numTags alone places the arrays behind it. In an
// async one it must also agree with the template, hence the case with 2 tags against 3.
INSTANTIATE_TEST_SUITE_P(
    GetReply, ReplyBody,
    ::testing::Values(
        ReplyCase{"not_a_reply", false, [](Msg& m) { m.hdr()->msgType = DUNAX_MT_REQUEST; }, 8018, -1},
        ReplyCase{"not_a_get", false, [](Msg& m) { m.hdr()->transType = DUNAX_TT_UNS; }, 8018, -1},
        ReplyCase{"sync_tags_beyond_body", false, [](Msg& m) { set_i32(m, 128, 100); }, 8017, -1},
        ReplyCase{"sync_tags_huge", false, [](Msg& m) { set_i32(m, 128, 0x7FFFFFFF); }, 8017, -1},
        ReplyCase{"num_tags_negative", false, [](Msg& m) { set_i32(m, 128, -1); }, 8017, -1},
        ReplyCase{"body_shorter_than_fixed", false, [](Msg& m) { m.hdr()->tplsize = m.hdr()->tplsize + 7; }, 8017, -1},
        ReplyCase{"async_template_bad", true, [](Msg& m) { set_i32(m, 140, -1); }, 8017, 7181},
        ReplyCase{"async_tags_disagree", true, [](Msg& m) { set_i32(m, 128, 2); }, 8017, -1},
        ReplyCase{"async_values_beyond_body", true,
                  [](Msg& m) {
                      set_i32(m, 156, 1000);  // LONG count of the tag template
                      // Both are changed together so that the two agree; what has to catch the lie
                      // is the size, 4000 bytes of values in a much smaller body.
                      set_i32(m, 128, 1000);  // and numTags to match it
                  },
                  8017, -1},
        ReplyCase{"async_names_without_nul",
                  true,
                  [](Msg& m) {
                      uint8_t* end = m.bytes.data() + m.bytes.size();
                      // The names are the last 9 bytes of the body, so they can be reached from
                      // the end without knowing the length of the arrays before them.
                      for (int i = 1; i <= 9; ++i) end[-i] = 'x';
                  },
                  8017, -1},
        ReplyCase{"async_ids_cut",
                  true,
                  [](Msg& m) {
                      m.bytes.resize(m.bytes.size() - 20);
                      m.hdr()->msgSize = m.size();
                  },
                  8017, -1}),
    [](const auto& p) { return std::string(p.param.name); });

// A null message gets the same code as a message of the wrong kind, and the out arguments stay
// untouched here too.
TEST(Hostile, MissingMessage) {
    DUNAX_ERRBLK blk;
    ReqOuts o;
    DUNAX_SERVER_PARSE_GETREQ(nullptr, &o.flag, &o.access, &o.list, &o.dev, &o.unit, &o.n, &o.freq, &o.tpl, &o.ids,
                              &o.names, &blk);
    EXPECT_EQ(blk.code[0], 8016);
    EXPECT_TRUE(o.untouched());
    RepOuts r;
    DUNAX_SERVER_PARSE_GETREP(nullptr, &r.st, &r.flag, &r.access, &r.list, &r.dev, &r.unit, &r.n, &r.freq, &r.tpl,
                              &r.ids, &r.names, &r.values, &r.ts, &r.times, &blk);
    EXPECT_EQ(blk.code[0], 8018);
    EXPECT_TRUE(r.untouched());
    // 292 is the size of a bare header, so the size alone would be acceptable and the null pointer
    // has to cause the refusal.
    EXPECT_FALSE(msg::check_received(nullptr, 292, &blk));
}

// Every message the library builds passes the guard, and survives the trip
// to the wire and back for every peer format.
TEST(Hostile, BuiltMessagesPassTheGuard) {
    std::vector<Msg> built = {build_get_request({}), async_request(), reply_to(build_get_request({})),
                              reply_to(async_request())};
    for (Msg& m : built) {
        DUNAX_ERRBLK blk = cleared_block();
        ASSERT_TRUE(msg::check_received(m.bytes.data(), m.size(), &blk));
        for (int32_t peer : {-1, 1, 2}) {
            // A fresh copy per peer, because the conversions work in place and m is needed as the
            // reference.
            Msg wire = m;
            ASSERT_EQ(msg::convert_for_send(wire.bytes.data(), wire.size(), peer, &blk), msg::SendConversion::ok);
            // Has to come before convert_received, which works on a header already back in host
            // form, as the Guard test passes it.
            msg::header_from_wire(wire.hdr());
            ASSERT_TRUE(msg::convert_received(wire.bytes.data(), wire.size(), &blk));
            // These two header fields may differ after the trip, so they are set back before
            // comparing. Every other byte, body and template included, must come back as it was.
            wire.hdr()->platformCode = m.hdr()->platformCode;
            wire.hdr()->bodyEncoding = m.hdr()->bodyEncoding;
            EXPECT_EQ(wire.bytes, m.bytes) << peer;
        }
    }
}

}  // namespace
}  // namespace dunax::test
