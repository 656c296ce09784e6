// History bodies: the request layout, the scaling of a tag template to the
// delivered counts, the reply layouts and parser, and bodies that lie.
#include <gtest/gtest.h>

#include "body_fixtures.h"
#include "dunax/dunax_server.h"
#include "kernel/message/history_body.h"

namespace dunax::test {
namespace {

// Defaults for one request over two tags; a test overrides just the fields it is about. The
// per-tag vectors must stay in step with numTags, because hist_request passes on their data
// pointers without lengths. The template {S(1), R(2)} covers the two tags with one REAL member of
// count 2.
struct HistArgs {
    int32_t access = msg::kAccessSync;
    uint32_t numTags = 2;
    // The explicit length 8 keeps the embedded NULs, which the plain literal constructor would
    // stop at. Each name takes 4 bytes with its NUL, so the second starts at offset 4.
    std::string names = std::string("TG1\0TG2\0", 8);
    // Two identifiers per tag when filled, so four for the default two tags. Left empty, the
    // request carries no identifier member at all.
    std::vector<int32_t> intids;
    Items tagTemplate = {S(1), R(2)};
    std::vector<int32_t> maxima = {10, 20};
    std::vector<DUNAX_TIMESTAMP> from = {{0, 1000}, {0, 2000}};
    std::vector<DUNAX_TIMESTAMP> to = {{0, 1100}, {0, 2200}};
};

// The spec only borrows pointers into a, so a has to live until build_hist_request returns. A
// temporary such as hist_request({}) does, since it lasts to the end of the full expression.
Msg hist_request(const HistArgs& a) {
    msg::HistRequestSpec s{};
    s.head = client_head();
    s.accessType = a.access;
    s.unit = 2;
    s.device = "HIST1";
    s.numTags = a.numTags;
    s.valueCounts = a.maxima.data();
    s.startTimes = a.from.data();
    s.endTimes = a.to.data();
    s.tagNames = a.names.data();
    // Null is how the spec says "no identifiers"; the data pointer of an empty vector need not be
    // null, so it is not passed on.
    s.intids = a.intids.empty() ? nullptr : a.intids.data();
    s.tagTemplate = a.tagTemplate.data();
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk = cleared_block();
    EXPECT_EQ(msg::build_hist_request(s, &m, &blk), msg::BuildResult::ok);
    return take(m);
}

// What a history server delivers for a request.
struct Delivery {
    std::vector<int32_t> counts;
    Bytes values;
    std::vector<DUNAX_TAG_STATUS> status;
    std::vector<DUNAX_TIMESTAMP> times;
    // Same ranges as the HistArgs defaults, but sent separately: the reply carries the times the
    // server states here.
    std::vector<DUNAX_TIMESTAMP> from = {{0, 1000}, {0, 2000}};
    std::vector<DUNAX_TIMESTAMP> to = {{0, 1100}, {0, 2200}};
    // Builds one status and one timestamp per delivered value, over all tags together. Counts {3,
    // 5} give 8 of each, with driver and seconds derived from the running index, so element 7 has
    // driver 7 and seconds 1007. value_bytes has to match the scaled template: 8 REALs of 4 bytes
    // are 32.
    Delivery(std::vector<int32_t> c, size_t value_bytes) : counts(std::move(c)) {
        for (size_t i = 0; i < value_bytes; ++i) values.push_back(static_cast<uint8_t>(i + 1));
        int32_t total = 0;
        for (int32_t v : counts) total += v;
        for (int32_t i = 0; i < total; ++i) {
            status.push_back({0, 8, i});
            times.push_back({static_cast<uint32_t>(i), 1000u + static_cast<uint32_t>(i)});
        }
        status.push_back({});  // never empty
        times.push_back({});
    }
    // A non-null result does not prove success: after a refusal the builder hands back the reply
    // already in the slot. Callers therefore look at blk first.
    DUNAX_MESSAGE* reply(Msg& rq, DUNAX_ERRBLK* blk) const {
        const DUNAX_ERRBLK rs = marked_block();
        DUNAX_MESSAGE* out = nullptr;
        DUNAX_SERVER_BLD_GETHISTREPLY(rq.msg(), &rs, values.data(), status.data(), times.data(), counts.data(),
                                      from.data(), to.data(), &out, blk);
        return out;
    }
};

TEST(HistoryRequest, Layout) {
    Msg rq = hist_request({});
    // The top level has 10 members: five fixed fields, the counts, the two time arrays, the tag
    // template as data, and the names. With the members of the nested structures that makes 19
    // items.
    expect_template(rq.msg(), {S(10), L(), L(), A(32), L(), L(), L(2), S(2, 2), L(), L(), S(2, 2), L(), L(), S(4, 2),
                               H(), H(), L(), L(), A(8)});
    // 48 bytes of fixed fields, then 8 of counts and 2 x 16 of times, 24 for the two template
    // items of 12 bytes each, and 8 of names: 120 in all.
    ASSERT_EQ(body_size(rq.msg()), 48u + 40 + 24 + 8);
    const uint8_t* b = rq.data();
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 8), "HIST1");
    EXPECT_EQ(get<int32_t>(b + 44), 2);
    EXPECT_EQ(get<int32_t>(b + 52), 20) << "value counts";
    // Start times begin at 48 + 8 = 56; skipping one timestamp of 8 bytes and the 4 bytes before
    // its seconds gives 68, the second tag's seconds.
    EXPECT_EQ(get<uint32_t>(b + 48 + 8 + 12), 2000u) << "start times";
    EXPECT_EQ(get<uint32_t>(b + 48 + 24 + 4), 1100u) << "end times";
    EXPECT_EQ(get<int32_t>(b + 88 + 12 + 8), 2) << "tag template";
    expect_travels(rq.msg());

    HistArgs a;
    a.intids = {1, 2, 3, 4};
    Msg rqi = hist_request(a);
    // Identifiers add one top-level member, 10 to 11, but three items, 19 to 22.
    EXPECT_EQ(rqi.hdr()->tplsize, 22);
    EXPECT_EQ(rqi.tpl()[0].length, 11);
    const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    const int32_t *ids = nullptr, *counts = nullptr;
    const DUNAX_TIMESTAMP *from = nullptr, *to = nullptr;
    const char* names = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_PARSE_GETHISTREQ(rqi.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, &tpl, &ids, &names, &counts,
                                  &from, &to, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(counts[0], 10);
    EXPECT_EQ(from[1].seconds, 2000u);
    EXPECT_EQ(to[0].seconds, 1100u);
    EXPECT_EQ(tpl[1].count, 2);
    EXPECT_EQ(ids[3], 4);
    EXPECT_STREQ(names + 4, "TG2");
}

TEST(HistoryScaling, CountsReplaceTheMembersCounts) {
    // An elementary member of count n stands for n tags and gets the sum of their counts: R(2)
    // with {3, 5} becomes R(8). A structure stands for one tag whatever its own count: S(1, 2)
    // with {0, 3} becomes S(1, 0) and leaves the 3 to the next member. Members inside a structure
    // keep their counts. In the last case L(2) takes 1 + 2, the structure 3 and the REAL 4.
    const struct {
        const char* name;
        Items tpl;
        std::vector<int32_t> counts;
        Items want;
        uint32_t data;
    } cases[] = {
        {"two REAL tags", {S(1), R(2)}, {3, 5}, {S(1), R(8)}, 32},
        {"a LONG and a structure", {S(2), L(1), S(1, 1), D(1)}, {2, 4}, {S(2), L(2), S(1, 4), D(1)}, 40},
        {"a tag without values", {S(1), R(2)}, {0, 5}, {S(1), R(5)}, 20},
        {"a structure tag without values", {S(2), S(1, 2), L(1), H(1)}, {0, 3}, {S(2), S(1, 0), L(1), H(3)}, 6},
        {"members around a structure", {S(3), L(2), S(2, 1), H(1), H(1), R(1)}, {1, 2, 3, 4},
         {S(3), L(3), S(2, 3), H(1), H(1), R(4)}, 12 + 12 + 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scaling changes counts and never the number of items, so the output is as long as the
        // input.
        Items out(c.tpl.size());
        DUNAX_ERRBLK blk = cleared_block();
        ASSERT_TRUE(msg::scale_tag_template(c.tpl.data(), static_cast<uint32_t>(c.tpl.size()), c.counts.size(),
                                            c.counts.data(), out.data(), &blk));
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_TRUE(same_items(out[i], c.want[i])) << "item " << i;
        msg::TemplateSize ts;
        // Sizing the result again shows that it is still a valid template and that its data length
        // follows the new counts, zero counts included.
        ASSERT_TRUE(msg::size_template(out.data(), static_cast<uint32_t>(out.size()), msg::kMaxDataSize, &ts, &blk));
        EXPECT_EQ(ts.data, c.data);
    }

    // Counts {3, -1} add up to a harmless looking 2, so each count has to be checked and not just
    // the sum. INT32_MAX + 1 is the smallest sum that no longer fits the 32-bit count of an item.
    const struct {
        const char* name;
        std::vector<int32_t> counts;
    } refused[] = {
        {"a negative count", {3, -1}},
        {"a sum beyond 32 bits", {INT32_MAX, 1}},
    };
    const Items tpl = {S(1), R(2)};
    for (const auto& r : refused) {
        Items out(2);
        DUNAX_ERRBLK blk = cleared_block();
        EXPECT_FALSE(msg::scale_tag_template(tpl.data(), 2, 2, r.counts.data(), out.data(), &blk)) << r.name;
        EXPECT_EQ(blk.code[0], 8046) << r.name;
    }
    Items out(2);
    DUNAX_ERRBLK blk = cleared_block();
    // R(2) covers two tags, so the third count finds no member to go to.
    const int32_t three[3] = {1, 1, 1};
    EXPECT_FALSE(msg::scale_tag_template(tpl.data(), 2, 3, three, out.data(), &blk)) << "more tags than the template";
    EXPECT_EQ(blk.code[0], 8046);
    // One count of 1 is acceptable here, so the refusal comes from the template itself and carries
    // 8021 instead of 8046.
    const Items broken = {S(1), A(0)};
    EXPECT_FALSE(msg::scale_tag_template(broken.data(), 2, 1, three, out.data(), &blk));
    EXPECT_EQ(blk.code[0], 8021);
}

TEST(HistoryReply, SyncLayoutWithCountsThreeAndFive) {
    Msg rq = hist_request({});
    Delivery d({3, 5}, 32);
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* rep = d.reply(rq, &blk);
    ASSERT_FALSE(failed(blk));
    // The sync reply puts the scaled tag template straight into the message template: S(1), R(8)
    // describes the values. The two arrays after it have one element per value, 8, and not one per
    // tag.
    expect_template(rep, {S(12), S(2), L(10), L(10), L(), L(), A(32), L(), L(), L(2), S(2, 2), L(), L(), S(2, 2), L(),
                          L(), S(1), R(8), S(3, 8), L(), L(), L(), S(2, 8), L(), L()});
    // 80 bytes of status block and the 48 fixed bytes of the request make 128. Counts and times
    // add 40, the values 32, and each of the 8 values brings a 12-byte status and an 8-byte
    // timestamp: 360 in all.
    ASSERT_EQ(body_size(rep), 128u + 40 + 32 + 8 * 20);
    const uint8_t* b = body_of(rep);
    EXPECT_EQ(std::memcmp(b + 80, rq.data(), 48), 0) << "the request's fixed fields";
    EXPECT_EQ(get<int32_t>(b + 128), 3);
    EXPECT_EQ(get<int32_t>(b + 132), 5);
    EXPECT_EQ(get<uint32_t>(b + 136 + 12), 2000u);
    EXPECT_EQ(std::memcmp(b + 168, d.values.data(), 32), 0);
    // Values end at 168 + 32 = 200, where the statuses start; 8 of them take 96 bytes, so the
    // timestamps start at 296.
    EXPECT_EQ(get<int32_t>(b + 200 + 12 * 7 + 8), 7) << "the eighth tag status";
    EXPECT_EQ(get<uint32_t>(b + 200 + 96 + 8 * 7 + 4), 1007u) << "the eighth timestamp";
    expect_travels(rep);

    // Parsed back: copies of the counts, times, statuses and timestamps;
    // the values are what the per-value arrays leave.
    Msg copy(rep);
    // The out pointers for template, identifiers and names start non-null, so the null checks
    // below prove that the parser clears them for a sync reply, which carries none of the three.
    const DUNAX_TEMPLATE_ITEM* tpl = reinterpret_cast<const DUNAX_TEMPLATE_ITEM*>(0x1);
    const int32_t *counts = nullptr, *ids = reinterpret_cast<const int32_t*>(0x1);
    const char* names = reinterpret_cast<const char*>(0x1);
    const DUNAX_TIMESTAMP *from = nullptr, *to = nullptr, *times = nullptr;
    const void* values = nullptr;
    const DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_SERVER_PARSE_GETHISTREP(copy.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &tpl, &ids, &names,
                                  &counts, &from, &to, &values, &st, &times, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(tpl, nullptr);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(counts[1], 5);
    EXPECT_EQ(from[1].seconds, 2000u);
    EXPECT_EQ(to[1].seconds, 2200u);
    // Unlike the arrays, the values are not copied: the pointer leads into the message and is
    // valid only as long as that buffer is.
    EXPECT_EQ(static_cast<const uint8_t*>(values), copy.data() + 168);
    EXPECT_EQ(st[7].driver, 7);
    EXPECT_EQ(times[7].seconds, 1007u);
}

// With both counts zero the body ends after the times, at 128 + 40 = 168. The parser still reports
// two tags and gives a non-null status pointer, although there is no status to read through it.
TEST(HistoryReply, NoValuesAtAll) {
    Msg rq = hist_request({});
    Delivery d({0, 0}, 0);
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* rep = d.reply(rq, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(body_size(rep), 168u);
    EXPECT_EQ(rep->tpl[17].count, 0) << "the REAL member describes no values";
    expect_travels(rep);
    const DUNAX_TAG_STATUS* st = nullptr;
    int32_t n = 0;
    DUNAX_SERVER_PARSE_GETHISTREP(rep, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, &st, nullptr, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(n, 2);
    EXPECT_NE(st, nullptr);
}

TEST(HistoryReply, AsyncWithIdentifiers) {
    HistArgs a;
    a.access = msg::kAccessAsync;
    a.intids = {1, 2, 3, 4};
    a.tagTemplate = {S(2), L(1), S(1, 1), D(1)};
    Msg rq = hist_request(a);
    Delivery d({2, 4}, 40);
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* rep = d.reply(rq, &blk);
    ASSERT_FALSE(failed(blk));
    // 23 items for the fixed fields, counts, times, statuses and timestamps, 5 for the template as
    // data, 3 for the identifiers and 1 for the names make 32; the scaled tag template adds its
    // own 4.
    ASSERT_EQ(rep->header.tplsize, 32 + 4);
    EXPECT_EQ(rep->tpl[0].length, 15);
    const uint8_t* b = body_of(rep);
    // The scaled template as data, then the values.
    EXPECT_EQ(get<int32_t>(b + 168 + 12 + 8), 2) << "LONG count 2";
    EXPECT_EQ(get<int32_t>(b + 168 + 24 + 8), 4) << "inner structure count 4";
    // The four template items take 48 bytes, so the values start at 216. They are 2 LONGs and 4
    // doubles: 8 + 32 = 40 bytes.
    EXPECT_EQ(std::memcmp(b + 168 + 48, d.values.data(), 40), 0);
    expect_travels(rep);

    Msg copy(rep);
    const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    const int32_t* ids = nullptr;
    const char* names = nullptr;
    const void* values = nullptr;
    const DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_SERVER_PARSE_GETHISTREP(copy.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &tpl, &ids, &names,
                                  nullptr, nullptr, nullptr, &values, &st, nullptr, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(tpl[2].count, 4);
    EXPECT_EQ(static_cast<const uint8_t*>(values), copy.data() + 168 + 48);
    EXPECT_EQ(st[5].driver, 5);
    EXPECT_EQ(ids[2], 3);
    EXPECT_STREQ(names + 4, "TG2");
}

TEST(HistoryReply, BuilderRefusesCountsThatDoNotFit) {
    Msg rq = hist_request({});
    DUNAX_ERRBLK blk;
    Delivery good({1, 1}, 8);
    DUNAX_MESSAGE* first = good.reply(rq, &blk);
    ASSERT_NE(first, nullptr);
    Delivery negative({3, 5}, 32);
    // Changed after construction, so that the arrays are still sized for eight values and the
    // count alone is wrong.
    negative.counts[1] = -5;
    DUNAX_MESSAGE* out = negative.reply(rq, &blk);
    // The causes are stacked from the outermost to the innermost: 8046 is the code
    // scale_tag_template gives on its own for a bad count.
    EXPECT_EQ(blk.code[0], 8019);
    EXPECT_EQ(blk.code[1], 8045);
    EXPECT_EQ(blk.code[2], 8046);
    EXPECT_EQ(out, first) << "the previous reply stays in the slot";
}

// edit works on an Exact, a private copy of a good reply, so no lie carries over into the next
// one.
struct Lie {
    const char* name;
    bool async;
    std::function<void(Exact&)> edit;
};

TEST(HistoryReply, LyingBodiesAreRefusedAndLeaveEarlierResults) {
    Msg rq = hist_request({});
    HistArgs a;
    a.access = msg::kAccessAsync;
    Msg arq = hist_request(a);
    Delivery d({3, 5}, 32);
    DUNAX_ERRBLK blk;
    Msg sync(d.reply(rq, &blk));
    Msg async(d.reply(arq, &blk));
    // Offsets are those of the reply body: numTags at 80 + 44 = 124, counts from 128, and in the
    // async form the tag template at 168. With 1 << 29 tags, 8 bytes of timestamp each come to
    // 2^32, which a 32-bit product would turn into 0. The cut message has 292 bytes of header and
    // 25 items, and leaves 158 bytes of body, 6 bytes into the end times.
    const std::vector<Lie> lies = {
        {"numTags negative", false, [](Exact& e) { put_at<int32_t>(e.data() + 124, -1); }},
        {"numTags huge", false, [](Exact& e) { put_at<int32_t>(e.data() + 124, 1 << 29); }},
        {"a negative value count", false, [](Exact& e) { put_at<int32_t>(e.data() + 128, -3); }},
        {"counts beyond the message", false, [](Exact& e) { put_at<int32_t>(e.data() + 128, 1000000); }},
        {"counts summing past 32 bits", false,
         [](Exact& e) {
             // Neither count is negative, but together they are 4294967294, which is -2 in 32
             // signed bits.
             put_at<int32_t>(e.data() + 128, INT32_MAX);
             put_at<int32_t>(e.data() + 132, INT32_MAX);
         }},
        {"times cut", false, [](Exact& e) { e.hdr()->msgSize = 292 + 12 * 25 + 128 + 30; }},
        {"async template broken", true, [](Exact& e) { put_at<int16_t>(e.data() + 168, 9); }},
        {"async values beyond the message", true, [](Exact& e) { put_at<int32_t>(e.data() + 168 + 12 + 8, 1 << 20); }},
        {"async names without NUL", true, [](Exact& e) { std::memset(e.p + e.size - 8, 'x', 8); }},
    };
    for (const Lie& l : lies) {
        SCOPED_TRACE(l.name);
        const int32_t* c0 = nullptr;
        const DUNAX_TAG_STATUS* st0 = nullptr;
        // A good parse first, in every round, so that c0 and st0 point at the parser's own copies
        // before the lying body arrives.
        DUNAX_SERVER_PARSE_GETHISTREP(sync.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, &c0, nullptr, nullptr, nullptr, &st0, nullptr, &blk);
        ASSERT_FALSE(failed(blk));
        Exact e(l.async ? async : sync);
        l.edit(e);
        int32_t n = -77;
        // Seeding the out arguments with the earlier results shows two things at once: the
        // pointers are not rewritten, and the copies behind them are not overwritten by a
        // half-done parse.
        const int32_t* c = c0;
        const DUNAX_TAG_STATUS* st = st0;
        DUNAX_SERVER_PARSE_GETHISTREP(e.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr,
                                      nullptr, &c, nullptr, nullptr, nullptr, &st, nullptr, &blk);
        EXPECT_EQ(blk.facility[0], 8);
        EXPECT_EQ(blk.code[0], 8017);
        EXPECT_EQ(n, -77);
        EXPECT_EQ(c, c0);
        EXPECT_EQ(st, st0);
        EXPECT_EQ(c0[1], 5) << "the previous copies stay";
        EXPECT_EQ(st0[7].driver, 7);
    }
    // The wrong kind of message has codes of its own: 8018 for the reply parser and 8016 for the
    // request parser. A body that lies gives 8017 and 8015.
    DUNAX_SERVER_PARSE_GETHISTREP(rq.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &blk);
    EXPECT_EQ(blk.code[0], 8018);
    DUNAX_SERVER_PARSE_GETHISTREQ(sync.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, &blk);
    EXPECT_EQ(blk.code[0], 8016);
    Exact cut(rq);
    // 1 << 30 counts of 4 bytes are 2^32 bytes, again a product that is 0 in 32 bits.
    put_at<int32_t>(cut.data() + 44, 1 << 30);
    DUNAX_SERVER_PARSE_GETHISTREQ(cut.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, &blk);
    EXPECT_EQ(blk.code[0], 8015);
}

}  // namespace
}  // namespace dunax::test
