// PUT request and reply bodies: the layouts byte for byte, the parsers with
// their per-thread copies, the reply slot, and bodies that lie.
#include <gtest/gtest.h>

#include "body_fixtures.h"
#include "dunax/dunax_server.h"
#include "kernel/message/put_body.h"

namespace dunax::test {
namespace {

// The defaults describe one consistent request of two tags: two names of 4 bytes, two SHORTs with
// 4 value bytes and one output type per tag. Whoever changes the number of tags must change all of
// these together.
struct PutArgs {
    int32_t access = msg::kAccessSync;
    uint32_t numTags = 2;
    std::string names = std::string("TG1\0TG2\0", 8);
    std::vector<int32_t> intids;
    Items tagTemplate = {S(1), H(2)};
    Bytes values = {0x11, 0x22, 0x33, 0x44};
    std::vector<int32_t> optypes = {0, 3};
    int32_t listId = 7, unit = 2;
};

Msg put_request(const PutArgs& a) {
    msg::PutRequestSpec s{};
    s.head = client_head();
    s.accessType = a.access;
    s.listId = a.listId;
    s.unit = a.unit;
    s.device = "DEV1";
    s.numTags = a.numTags;
    s.tagNames = a.names.data();
    // An empty list becomes a null pointer, which selects the layout without identifiers.
    s.intids = a.intids.empty() ? nullptr : a.intids.data();
    s.tagTemplate = a.tagTemplate.data();
    s.values = a.values.data();
    s.optypes = a.optypes.data();
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk = cleared_block();
    EXPECT_EQ(msg::build_put_request(s, &m, &blk), msg::BuildResult::ok);
    return take(m);
}

// The result of a write of two tags. The numbers differ from each other, so a value read from a
// wrong offset is recognised.
struct Outcome {
    DUNAX_ERRBLK status = marked_block();
    std::vector<DUNAX_TAG_STATUS> tag_status = {{0, 1, 2}, {3, 4, 5}};
    std::vector<DUNAX_TIMESTAMP> times = {{1, 100}, {2, 200}};
};

// The reply is handed out from the library's reply slot and is not freed here. A test that wants
// its own copy wraps the result in a Msg.
DUNAX_MESSAGE* put_reply(Msg& rq, const Outcome& o, DUNAX_ERRBLK* blk) {
    DUNAX_MESSAGE* out = nullptr;
    DUNAX_SERVER_BLD_PUTREPLY(rq.msg(), &o.status, o.tag_status.data(), o.times.data(), &out, blk);
    return out;
}

TEST(PutRequest, TwoShortTagsByteForByte) {
    Msg rq = put_request({});
    // Item 7 is the tag template sent as data: S(4, 2) stands for two items of two SHORTs and two
    // LONGs, 12 bytes each. The plain S(1), H(2) after it describes the values themselves.
    expect_template(rq.msg(), {S(10), L(), L(), L(), A(32), L(), L(), S(4, 2), H(), H(), L(), L(), S(1), H(2), L(2),
                               A(8)});
    // 52 bytes of fixed fields, 24 of tag template, 4 of values, 8 of output types and 8 of names
    // make 96.
    ASSERT_EQ(body_size(rq.msg()), 96u);
    Bytes want;
    put<int32_t>(want, 0);   // intidFlag
    put<int32_t>(want, 0);   // SYNC
    put<int32_t>(want, 7);   // listId
    want.insert(want.end(), {'D', 'E', 'V', '1'});
    // Fills the device up to 32 bytes: 4 characters and 28 zeros.
    want.resize(want.size() + 28);
    put<int32_t>(want, 2);   // unit
    put<int32_t>(want, 2);   // numTags
    for (auto it : {S(1), H(2)}) put(want, it);
    want.insert(want.end(), {0x11, 0x22, 0x33, 0x44});
    put<int32_t>(want, 0);
    put<int32_t>(want, 3);
    want.insert(want.end(), {'T', 'G', '1', 0, 'T', 'G', '2', 0});
    EXPECT_EQ(Bytes(rq.data(), rq.data() + 96), want);
    EXPECT_EQ(rq.hdr()->transType, DUNAX_TT_PUT);
    EXPECT_EQ(rq.hdr()->msgType, DUNAX_MT_REQUEST);
    expect_travels(rq.msg());

    PutArgs ids;
    // Each tag has two identifiers, so two tags need four numbers. They add one structure to the
    // template, and the root goes from 10 members to 11.
    ids.intids = {1, 2, 3, 4};
    Msg rqi = put_request(ids);
    expect_template(rqi.msg(), {S(11), L(), L(), L(), A(32), L(), L(), S(4, 2), H(), H(), L(), L(), S(1), H(2), L(2),
                                S(2, 2), L(), L(), A(8)});
    EXPECT_EQ(get<int32_t>(rqi.data()), 1);
    // 52 + 24 + 4 + 8 = 88 is where the identifiers start, and 12 bytes further lies the fourth
    // one.
    EXPECT_EQ(get<int32_t>(rqi.data() + 52 + 24 + 4 + 8 + 12), 4) << "the identifiers follow the output types";
    expect_travels(rqi.msg());
}

// The parser returns two sorts of pointers. The tag template and the values point into the request
// and live as long as it does, while the output types and identifiers are copies held apart from
// it.
TEST(PutRequest, ParseHandsOutCopiesOfOptypesAndIdentifiers) {
    PutArgs a;
    a.intids = {1, 2, 3, 4};
    Msg rq = put_request(a);
    int32_t flag = -5, access = -5, list = -5, unit = -5, n = -5;
    const char *dev = nullptr, *names = nullptr;
    const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    const void* values = nullptr;
    const int32_t *opt = nullptr, *ids = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_PARSE_PUTREQ(rq.msg(), &flag, &access, &list, &dev, &unit, &n, &tpl, &values, &opt, &ids, &names,
                              &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(list, 7);
    EXPECT_STREQ(dev, "DEV1");
    EXPECT_EQ(unit, 2);
    EXPECT_EQ(n, 2);
    // The tag template starts after the 52 fixed bytes, and the values follow its 24 bytes at
    // offset 76.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(tpl), rq.data() + 52);
    EXPECT_EQ(static_cast<const uint8_t*>(values), rq.data() + 76);
    EXPECT_STREQ(names + 4, "TG2");
    const uint8_t* lo = rq.bytes.data();
    const uint8_t* hi = lo + rq.size();
    // Both must lie outside the request's bytes. A pointer into the body would pass the value
    // checks below, so the address is tested on its own.
    for (const void* p : {static_cast<const void*>(opt), static_cast<const void*>(ids)}) {
        EXPECT_FALSE(p >= static_cast<const void*>(lo) && p < static_cast<const void*>(hi)) << "a copy";
    }
    EXPECT_EQ(opt[1], 3);
    EXPECT_EQ(ids[3], 4);

    // Without identifiers the identifier pointer is null.
    Msg plain = put_request({});
    // Any result the caller does not want may be null. Since ids still holds the pointer from the
    // first parse, finding it null proves that the parser wrote it.
    DUNAX_SERVER_PARSE_PUTREQ(plain.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &opt, &ids, nullptr, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(opt[0], 0);
}

// A synchronous reply carries only the outcome. An asynchronous one also repeats the tag template,
// values, names and output types of the request.
TEST(PutReply, SyncAndAsyncLayouts) {
    Msg rq = put_request({});
    Outcome o;
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* rep = put_reply(rq, o, &blk);
    ASSERT_FALSE(failed(blk));
    expect_template(rep, {S(9), S(2), L(10), L(10), L(), L(), L(), A(32), L(), L(), S(3, 2), L(), L(), L(), S(2, 2),
                          L(), L()});
    // The status block takes 80 bytes, the fixed fields 52, two tag states of 3 LONGs 24 and two
    // times of 2 LONGs 16: 172 in all.
    ASSERT_EQ(body_size(rep), 172u);
    const uint8_t* b = body_of(rep);
    EXPECT_EQ(std::memcmp(b, &o.status, 80), 0);
    EXPECT_EQ(std::memcmp(b + 80, rq.data(), 52), 0) << "the request's fixed fields";
    // The tag states start at 80 + 52 = 132 and the times 24 bytes later, at 156.
    EXPECT_EQ(std::memcmp(b + 132, o.tag_status.data(), 24), 0);
    EXPECT_EQ(std::memcmp(b + 156, o.times.data(), 16), 0);
    EXPECT_EQ(rep->header.transNum, 1234u);
    EXPECT_EQ(rep->header.msgType, DUNAX_MT_REPLY);
    EXPECT_STREQ(rep->header.msgSrc.service, "DLGP");
    expect_travels(rep);

    PutArgs a;
    a.access = msg::kAccessAsync;
    Msg arq = put_request(a);
    rep = put_reply(arq, o, &blk);
    ASSERT_FALSE(failed(blk));
    expect_template(rep, {S(13), S(2), L(10), L(10), L(), L(), L(), A(32), L(), L(), S(4, 2), H(), H(), L(), L(), S(1),
                          H(2), S(3, 2), L(), L(), L(), S(2, 2), L(), L(), A(8), L(2)});
    // The additions are 24 bytes of tag template, 4 of values, 8 of names and 8 of output types,
    // 216 together. In order: template at 132, values at 156, tag states at 160, times at 184,
    // names at 200, output types at 208.
    ASSERT_EQ(body_size(rep), 172u + 24 + 4 + 8 + 8);
    b = body_of(rep);
    EXPECT_EQ(std::memcmp(b + 132, arq.data() + 52, 24), 0) << "the tag template";
    EXPECT_EQ(Bytes(b + 156, b + 160), Bytes({0x11, 0x22, 0x33, 0x44})) << "the values as written";
    EXPECT_EQ(std::memcmp(b + 160, o.tag_status.data(), 24), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 200), 8), std::string("TG1\0TG2\0", 8));
    // The request has its output types before the names, the reply has them after, so the two
    // layouts cannot share offsets. 212 is the second of the two.
    EXPECT_EQ(get<int32_t>(b + 212), 3) << "the output types last";
    expect_travels(rep);

    a.intids = {1, 2, 3, 4};
    Msg irq = put_request(a);
    rep = put_reply(irq, o, &blk);
    ASSERT_FALSE(failed(blk));
    // Identifiers add a structure item and its two LONGs to the 26 items of the asynchronous
    // layout, and one member to the 13 of the root.
    EXPECT_EQ(rep->header.tplsize, 29);
    EXPECT_EQ(rep->tpl[0].length, 14);
    expect_travels(rep);
}

// The parts that a synchronous reply lacks must come back as null and not be left as the caller
// had them.
TEST(PutReply, ParseSyncGivesNullsAndCopies) {
    Msg rq = put_request({});
    Outcome o;
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* rep = put_reply(rq, o, &blk);
    const DUNAX_ERRBLK* st = nullptr;
    // A non-null marker that is only compared and not followed. With pointers that started null
    // the test could not tell a written null from an untouched variable.
    const auto bad = reinterpret_cast<const void*>(0x1);
    const DUNAX_TEMPLATE_ITEM* tpl = static_cast<const DUNAX_TEMPLATE_ITEM*>(bad);
    const int32_t* ids = static_cast<const int32_t*>(bad);
    const int32_t* opt = static_cast<const int32_t*>(bad);
    const char* names = static_cast<const char*>(bad);
    const void* values = bad;
    const DUNAX_TAG_STATUS* ts = nullptr;
    const DUNAX_TIMESTAMP* times = nullptr;
    int32_t list = 0, access = -5;
    DUNAX_SERVER_PARSE_PUTREP(rep, &st, nullptr, &list, &access, nullptr, nullptr, nullptr, &tpl, &ids, &names,
                              &values, &ts, &times, &opt, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(list, 7);
    EXPECT_EQ(access, 0);
    // The block from the Outcome, found again at the start of the reply body.
    EXPECT_EQ(st->code[0], 4);
    EXPECT_EQ(tpl, nullptr);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(opt, nullptr);
    EXPECT_EQ(ts[1].driver, 5);
    EXPECT_EQ(times[1].seconds, 200u);
}

// The reply parser takes the list number before the access type, while the body and the request
// parser have them the other way round. Both are plain int32_t pointers, so the compiler does not
// catch a swap.
TEST(PutReply, ParseAsyncHandsOutListIdBeforeAccessType) {
    PutArgs a;
    a.access = msg::kAccessAsync;
    a.intids = {1, 2, 3, 4};
    // Chosen to differ from the access type 1, so that exchanged results show.
    a.listId = 99;
    Msg rq = put_request(a);
    Outcome o;
    DUNAX_ERRBLK blk;
    // Copied out of the reply slot, so the pointers parsed below refer to the test's own bytes.
    Msg rep(put_reply(rq, o, &blk));
    int32_t flag = 0, list = 0, access = 0, unit = 0, n = 0;
    const DUNAX_ERRBLK* st = nullptr;
    const char *dev = nullptr, *names = nullptr;
    const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    const int32_t *ids = nullptr, *opt = nullptr;
    const void* values = nullptr;
    const DUNAX_TAG_STATUS* ts = nullptr;
    const DUNAX_TIMESTAMP* times = nullptr;
    DUNAX_SERVER_PARSE_PUTREP(rep.msg(), &st, &flag, &list, &access, &dev, &unit, &n, &tpl, &ids, &names, &values, &ts,
                              &times, &opt, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(list, 99);
    EXPECT_EQ(access, 1);
    EXPECT_EQ(flag, 1);
    EXPECT_STREQ(dev, "DEV1");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(tpl[1].count, 2);
    EXPECT_EQ(static_cast<const uint8_t*>(values)[3], 0x44);
    EXPECT_EQ(ids[2], 3);
    EXPECT_STREQ(names + 4, "TG2");
    EXPECT_EQ(opt[1], 3);
    EXPECT_EQ(ts[0].facility, 1);
}

// The new reply replaces the old one only when it has been built. After a failure the out pointer
// still gets the previous reply.
TEST(PutReply, FailuresKeepThePreviousReply) {
    Msg rq = put_request({});
    Outcome o;
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* first = put_reply(rq, o, &blk);
    ASSERT_NE(first, nullptr);

    Msg not_put = rq;
    not_put.hdr()->transType = DUNAX_TT_GET;
    DUNAX_MESSAGE* out = nullptr;
    DUNAX_SERVER_BLD_PUTREPLY(not_put.msg(), &o.status, o.tag_status.data(), o.times.data(), &out, &blk);
    // The builder's own code lies on top, with the reason below it: the request is not a PUT.
    EXPECT_EQ(blk.code[0], 8019);
    EXPECT_EQ(blk.code[1], 8016);
    EXPECT_EQ(out, first);
    DUNAX_SERVER_BLD_PUTREPLY(rq.msg(), &o.status, nullptr, o.times.data(), &out, &blk);
    EXPECT_EQ(blk.code[0], 8019);
    EXPECT_EQ(out, first);

    // The arrays may come from the previous reply itself.
    const auto* old_status = reinterpret_cast<const DUNAX_TAG_STATUS*>(body_of(first) + 132);
    // The tag states are read from the very reply that is about to be replaced. The builder must
    // therefore be done with its inputs before it gives up or overwrites the old reply.
    DUNAX_SERVER_BLD_PUTREPLY(rq.msg(), &o.status, old_status, o.times.data(), &out, &blk);
    ASSERT_FALSE(failed(blk));
    // 12 bytes past the first tag state lies the second, whose first number was 3 in the Outcome.
    EXPECT_EQ(get<int32_t>(body_of(out) + 132 + 12), 3);
}

TEST(PutBody, OptypeLabels) {
    // Known labels are padded to seven characters so that columns line up. Other values appear as
    // the number between question marks, without padding.
    const std::pair<int32_t, const char*> cases[] = {{0, "GOOD   "}, {1, "NAN    "}, {2, "NO OUT "}, {3, "SUSPECT"},
                                                     {4, "POSINF "}, {5, "NEGINF "}, {6, "BAD    "}, {7, "?7?"},
                                                     {-1, "?-1?"}};
    for (const auto& [v, want] : cases) {
        char buf[msg::kTypeLabelSize];
        EXPECT_STREQ(msg::optype_label(v, buf), want);
    }
}

// A body edited to lie about its sizes: the parser refuses it with its code,
// writes no out argument and leaves the thread's previous copies as they were.
struct Lie {
    const char* name;
    // Chooses the body to edit, and with it the parser to call and the code to expect: 8017 for a
    // reply, 8015 for a request.
    bool reply;
    std::function<void(Exact&)> edit;
};

// Uses asynchronous messages with identifiers, so that every optional part is there to be damaged.
// Each round first parses the good messages, then a damaged copy, and checks that the first
// results still hold.
TEST(PutBody, LyingBodiesAreRefusedAndLeaveEarlierResults) {
    PutArgs a;
    a.access = msg::kAccessAsync;
    a.intids = {1, 2, 3, 4};
    Msg rq = put_request(a);
    Outcome o;
    DUNAX_ERRBLK blk;
    Msg rep(put_reply(rq, o, &blk));
    // The number of tags is at 4 + 4 + 4 + 32 + 4 = 48 in a request and, behind the 80-byte
    // status, at 128 in a reply. The names are the last 8 bytes of a request, but in a reply 8
    // bytes of output types follow them. The request has 19 template items, so the cut in the
    // fixed fields leaves 40 of their 52 bytes.
    const std::vector<Lie> lies = {
        {"request numTags negative", false, [](Exact& e) { std::memcpy(e.data() + 48, "\xff\xff\xff\xff", 4); }},
        {"request numTags huge", false, [](Exact& e) { put_at<int32_t>(e.data() + 48, 1000000); }},
        {"request template count huge", false,
         [](Exact& e) {
             // Both counts are raised together, the number of tags and the count in the second
             // template item. They agree with each other, so only a comparison with the real size
             // of the body can expose them.
             put_at<int32_t>(e.data() + 48, 1000000);
             put_at<int32_t>(e.data() + 52 + 12 + 8, 1000000);
         }},
        {"request names without NUL", false, [](Exact& e) { std::memset(e.p + e.size - 8, 'x', 8); }},
        {"request cut short", false, [](Exact& e) { e.hdr()->msgSize -= 5; }},
        {"request fixed fields cut", false, [](Exact& e) { e.hdr()->msgSize = 292 + 12 * 19 + 40; }},
        {"reply numTags negative", true, [](Exact& e) { put_at<int32_t>(e.data() + 128, -2); }},
        {"reply numTags huge", true, [](Exact& e) { put_at<int32_t>(e.data() + 128, 1000000); }},
        {"reply optypes cut", true, [](Exact& e) { e.hdr()->msgSize -= 1; }},
        {"reply names run into optypes", true, [](Exact& e) { std::memset(e.p + e.size - 16, 'x', 8); }},
        {"reply tag template broken", true, [](Exact& e) { put_at<int32_t>(e.data() + 132, 50); }},
    };
    for (const Lie& l : lies) {
        SCOPED_TRACE(l.name);
        // Earlier results of this thread.
        const int32_t* opt0 = nullptr;
        const DUNAX_TAG_STATUS* st0 = nullptr;
        DUNAX_SERVER_PARSE_PUTREQ(rq.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  &opt0, nullptr, nullptr, &blk);
        ASSERT_FALSE(failed(blk));
        DUNAX_SERVER_PARSE_PUTREP(rep.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, &st0, nullptr, nullptr, &blk);
        ASSERT_FALSE(failed(blk));

        // Edits go to a copy, because the next round needs the good messages again.
        Exact e(l.reply ? rep : rq);
        l.edit(e);
        int32_t n = -77;
        // Start from the earlier pointers, so that equality afterwards means the parser did not
        // store new ones.
        const int32_t* opt = opt0;
        const DUNAX_TAG_STATUS* st = st0;
        if (l.reply) {
            DUNAX_SERVER_PARSE_PUTREP(e.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr,
                                      nullptr, nullptr, nullptr, &st, nullptr, &opt, &blk);
            EXPECT_EQ(blk.code[0], 8017);
        } else {
            DUNAX_SERVER_PARSE_PUTREQ(e.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, &opt,
                                      nullptr, nullptr, &blk);
            EXPECT_EQ(blk.code[0], 8015);
        }
        EXPECT_EQ(blk.facility[0], 8);
        EXPECT_EQ(n, -77) << "no out argument written";
        EXPECT_EQ(opt, opt0);
        EXPECT_EQ(st, st0);
        // The pointers being equal is not enough. The contents are read as well, since a parser
        // that filled its copies before finding the damage would have overwritten them.
        EXPECT_EQ(opt0[1], 3) << "the previous copies are intact";
        EXPECT_EQ(st0[1].driver, 5);
    }

    // A message of another kind.
    DUNAX_SERVER_PARSE_PUTREQ(rep.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, &blk);
    // A well-formed message of the wrong kind has its own code, apart from the one for a damaged
    // body. For the reply parser it is 8018, which a null message gives too.
    EXPECT_EQ(blk.code[0], 8016);
    DUNAX_SERVER_PARSE_PUTREP(rq.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &blk);
    EXPECT_EQ(blk.code[0], 8018);
    DUNAX_SERVER_PARSE_PUTREP(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &blk);
    EXPECT_EQ(blk.code[0], 8018);
}

TEST(PutRequest, BuilderRefusals) {
    // In the first case the template describes 2 tags and the caller says 3. In the third both
    // agree on 0, so it is the lack of tags that is refused and not a mismatch.
    const struct {
        const char* name;
        uint32_t n;
        Items tpl;
        bool optypes;
        int32_t code;
    } cases[] = {
        {"tags disagree", 3, {S(1), H(2)}, true, 8003},
        {"bad tag template", 2, {S(1), A(0, 2)}, true, 8003},
        {"no tags", 0, {S(1), H(0)}, true, 8005},
        {"no output types", 2, {S(1), H(2)}, false, 8005},
    };
    for (const auto& c : cases) {
        PutArgs a;
        msg::PutRequestSpec s{};
        s.head = client_head();
        s.device = "D";
        s.numTags = c.n;
        s.tagNames = "A";
        s.tagTemplate = c.tpl.data();
        s.values = a.values.data();
        s.optypes = c.optypes ? a.optypes.data() : nullptr;
        // A marker that must come back untouched. After a refusal the out pointer says nothing, so
        // callers have to go by the result.
        DUNAX_MESSAGE* m = reinterpret_cast<DUNAX_MESSAGE*>(0x1);
        DUNAX_ERRBLK blk = cleared_block();
        // The result is the same for all four cases. Only the code in the block tells a template
        // problem, 8003, from missing tags or output types, 8005.
        EXPECT_EQ(msg::build_put_request(s, &m, &blk), msg::BuildResult::bad_template) << c.name;
        EXPECT_EQ(m, reinterpret_cast<DUNAX_MESSAGE*>(0x1)) << c.name;
        EXPECT_EQ(blk.code[0], c.code) << c.name;
    }
}

}  // namespace
}  // namespace dunax::test
