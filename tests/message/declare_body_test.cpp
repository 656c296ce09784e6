// DECLARE, unsolicited data and CANCEL bodies: layouts byte for byte, the
// parsers, the UNS addressing by server kind, and bodies that lie.
#include <gtest/gtest.h>

#include "body_fixtures.h"
#include "dunax/dunax_server.h"
#include "kernel/foundation/identity.h"
#include "kernel/message/declare_body.h"

namespace dunax::test {
namespace {

// Arguments for decl_request with defaults for a valid synchronous declare of two tags, so that a
// test changes only the fields it is about. The fields depend on each other: names, tagTemplate
// and deadbands must all describe numTags tags.
struct DeclArgs {
    int32_t access = msg::kAccessSync;
    uint32_t numTags = 2;
    // The length 8 is passed because the text holds NULs; built from the literal alone, the string
    // would end after "TG1".
    std::string names = std::string("TG1\0TG2\0", 8);
    // Two identifiers for each tag, so four for the default two tags. Left empty, the request is
    // built with a null pointer and carries no identifier part.
    std::vector<int32_t> intids;
    Items tagTemplate = {S(1), L(2)};
    std::vector<DUNAX_DEADBAND> deadbands = {{1, 1.0f}, {2, 0.5f}};
    DUNAX_ADDRESS receiver = address("NODE3", "SINK");
};

// Builds a DECLARE request from the arguments and hands it back as a Msg that owns its bytes. The
// spec only borrows pointers into a, which stays alive for the call even when it is a temporary. A
// failed build is reported without stopping the test, and take then turns the null message into an
// empty Msg.
Msg decl_request(const DeclArgs& a) {
    msg::DeclRequestSpec s{};
    s.head = client_head();
    s.accessType = a.access;
    s.listId = 7;
    s.unit = 2;
    s.frequency = 50;
    s.device = "DEV1";
    s.numTags = a.numTags;
    // No byte length goes with the names, so they must be numTags NUL-terminated strings laid back
    // to back.
    s.tagNames = a.names.data();
    s.intids = a.intids.empty() ? nullptr : a.intids.data();
    s.tagTemplate = a.tagTemplate.data();
    s.deadbands = a.deadbands.data();
    s.receiver = &a.receiver;
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk = cleared_block();
    EXPECT_EQ(msg::build_decl_request(s, &m, &blk), msg::BuildResult::ok);
    return take(m);
}

// The CANCEL counterpart of decl_request, with no frequency, tag template, deadbands or receiver.
// names must hold n NUL-terminated strings, and ids is either empty or holds 2 * n values.
Msg canc_request(int32_t access, uint32_t n, const std::string& names, const std::vector<int32_t>& ids = {}) {
    msg::CancRequestSpec s{};
    s.head = client_head();
    s.accessType = access;
    s.listId = 7;
    s.unit = 2;
    s.device = "DEV1";
    s.numTags = n;
    s.tagNames = names.data();
    s.intids = ids.empty() ? nullptr : ids.data();
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk = cleared_block();
    EXPECT_EQ(msg::build_canc_request(s, &m, &blk), msg::BuildResult::ok);
    return take(m);
}

// The nine values are all different, so a field read from the wrong place shows up. DECLARE
// replies for two tags take the first two entries (24 bytes), CANCEL replies for three tags take
// all of them (36 bytes).
const std::vector<DUNAX_TAG_STATUS> kStatus = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}};
const DUNAX_ERRBLK kReplyStatus = marked_block();

// Pins the request layout at fixed offsets: fixed fields at 0, tag template at 56, deadbands at
// 80, receiver at 96, then the names at 160. Identifiers, when present, come between the receiver
// and the names.
TEST(DeclareRequest, LayoutAndDeadbandBytes) {
    Msg rq = decl_request({});
    expect_template(rq.msg(), {S(11), L(), L(), L(), A(32), L(), L(), L(), S(4, 2), H(), H(), L(), L(), S(2, 2), L(),
                               R(), S(2), A(32), A(32), A(8)});
    // The sum is fixed fields, two template items of 12 bytes, two deadbands of 8, node and
    // service of 32 each, and the names: 168 in all. A fatal failure inside expect_template leaves
    // only that helper, so the size is asserted here before raw offsets are read.
    ASSERT_EQ(body_size(rq.msg()), 56u + 24 + 16 + 64 + 8);
    const uint8_t* b = rq.data();
    EXPECT_EQ(get<int32_t>(b + 52), 50) << "frequency";
    // The second deadband starts at 80 + 8 = 88. The bytes are those of a little-endian host: type
    // 2 as a 32-bit integer, then 0.5f, which is 0x3F000000.
    EXPECT_EQ(Bytes(b + 88, b + 96), Bytes({2, 0, 0, 0, 0, 0, 0, 0x3F})) << "deadband {2, 0.5}";
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 96), "NODE3");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 128), "SINK");
    expect_travels(rq.msg());

    DeclArgs a;
    a.intids = {1, 2, 3, 4};
    Msg rqi = decl_request(a);
    // Identifiers add one structure item and its two LONG items to the 20 of the plain request,
    // giving 23. The outer structure gains a single member, so its length goes from 11 to 12.
    EXPECT_EQ(rqi.hdr()->tplsize, 23);
    EXPECT_EQ(rqi.tpl()[0].length, 12);
    // The receiver ends at 96 + 64 = 160, and the fourth identifier lies three 4-byte values
    // further on.
    EXPECT_EQ(get<int32_t>(rqi.data() + 160 + 12), 4) << "identifiers after the receiver";
    expect_travels(rqi.msg());

    int32_t freq = 0;
    const DUNAX_DEADBAND* db = nullptr;
    const DUNAX_ADDRESS* rcv = nullptr;
    const int32_t* ids = nullptr;
    const char* names = nullptr;
    DUNAX_ERRBLK blk;
    // Out arguments the caller does not want may be null; only the ones passed here are checked
    // below.
    DUNAX_SERVER_PARSE_DECLREQ(rqi.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &freq, nullptr, &db,
                               &rcv, &ids, &names, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(freq, 50);
    EXPECT_EQ(db[1].dbType, 2);
    EXPECT_EQ(db[1].dbValue, 0.5f);
    EXPECT_STREQ(rcv->service, "SINK");
    EXPECT_EQ(ids[2], 3);
    // Names are walked by their NULs: "TG1" and its NUL take four bytes, so the second name starts
    // at 4.
    EXPECT_STREQ(names + 4, "TG2");
}

// The wire fields are 32 bytes wide and may arrive full, with no room left for a NUL. Parsing
// still succeeds, and the copy in the view keeps 31 characters and a terminator, so it can be used
// as a C string.
TEST(DeclareRequest, AReceiverWithoutNulsIsBoundedInTheCopy) {
    Msg rq = decl_request({});
    std::memset(rq.data() + 96, 'N', 64);  // node and service fill their fields
    msg::DeclRequestView v;
    DUNAX_ERRBLK blk = cleared_block();
    ASSERT_TRUE(msg::parse_decl_request(rq.bytes.data(), &v, &blk));
    EXPECT_EQ(std::string(v.receiverCopy.node), std::string(31, 'N'));
    EXPECT_EQ(std::string(v.receiverCopy.service), std::string(31, 'N'));
}

// A synchronous reply carries only the statuses after the fixed fields. An asynchronous one also
// repeats the tag template, names and deadbands of the request, and its identifiers if there were
// any.
TEST(DeclareReply, SyncAndAsyncLayouts) {
    Msg rq = decl_request({});
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* rep = nullptr;
    DUNAX_SERVER_BLD_DECLREPLY(rq.msg(), &kReplyStatus, kStatus.data(), &rep, &blk);
    ASSERT_FALSE(failed(blk));
    expect_template(rep, {S(9), S(2), L(10), L(10), L(), L(), L(), A(32), L(), L(), L(), S(3, 2), L(), L(), L()});
    ASSERT_EQ(body_size(rep), 160u);
    // The reply status fills the first 80 bytes (two arrays of ten LONGs). The request's 56 fixed
    // bytes follow unchanged, so a field at offset n of the request is at 80 + n in the reply, and
    // the statuses start at 136.
    EXPECT_EQ(std::memcmp(body_of(rep) + 80, rq.data(), 56), 0);
    EXPECT_EQ(std::memcmp(body_of(rep) + 136, kStatus.data(), 24), 0);
    expect_travels(rep);

    DeclArgs a;
    a.access = msg::kAccessAsync;
    Msg arq = decl_request(a);
    DUNAX_SERVER_BLD_DECLREPLY(arq.msg(), &kReplyStatus, kStatus.data(), &rep, &blk);
    ASSERT_FALSE(failed(blk));
    expect_template(rep, {S(12), S(2), L(10), L(10), L(), L(), L(), A(32), L(), L(), L(), S(4, 2), H(), H(), L(), L(),
                          S(3, 2), L(), L(), L(), A(8), S(2, 2), L(), L()});
    // On top of the synchronous 160 bytes come the tag template (24), the names (8) and the
    // deadbands (16). The template sits before the statuses, which moves them from 136 to 160 and
    // puts the names at 184 and the deadbands at 192.
    ASSERT_EQ(body_size(rep), 160u + 24 + 8 + 16);
    const uint8_t* b = body_of(rep);
    EXPECT_EQ(std::memcmp(b + 136, arq.data() + 56, 24), 0) << "the tag template";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 184), 8), std::string("TG1\0TG2\0", 8));
    EXPECT_EQ(Bytes(b + 200, b + 208), Bytes({2, 0, 0, 0, 0, 0, 0, 0x3F}));
    expect_travels(rep);

    a.intids = {1, 2, 3, 4};
    Msg irq = decl_request(a);
    DUNAX_SERVER_BLD_DECLREPLY(irq.msg(), &kReplyStatus, kStatus.data(), &rep, &blk);
    ASSERT_FALSE(failed(blk));
    // The asynchronous reply has 24 template items, and the identifier structure adds three. As in
    // the request, the outer structure grows by one member, here from 12 to 13.
    EXPECT_EQ(rep->header.tplsize, 27);
    EXPECT_EQ(rep->tpl[0].length, 13);
    expect_travels(rep);

    // Parsing it: the deadbands are the thread's copy; statuses and
    // identifiers point into the message.
    Msg copy(rep);
    const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    const int32_t* ids = nullptr;
    const char* names = nullptr;
    const DUNAX_TAG_STATUS* st = nullptr;
    const DUNAX_DEADBAND* db = nullptr;
    int32_t freq = 0;
    DUNAX_SERVER_PARSE_DECLREP(copy.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &freq, &tpl,
                               &ids, &names, &st, &db, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(freq, 50);
    EXPECT_EQ(tpl[1].count, 2);
    EXPECT_EQ(ids[3], 4);
    EXPECT_STREQ(names, "TG1");
    // 80 bytes of reply status, 56 of fixed fields and 24 of tag template come before the
    // statuses.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(st), copy.data() + 160);
    EXPECT_EQ(st[1].driver, 5);
    EXPECT_FALSE(reinterpret_cast<const uint8_t*>(db) >= copy.bytes.data() &&
                 reinterpret_cast<const uint8_t*>(db) < copy.bytes.data() + copy.size());
    EXPECT_EQ(db[0].dbValue, 1.0f);
}

TEST(DeclareReply, ParseSyncGivesNulls) {
    Msg rq = decl_request({});
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* rep = nullptr;
    DUNAX_SERVER_BLD_DECLREPLY(rq.msg(), &kReplyStatus, kStatus.data(), &rep, &blk);
    // The out pointers start at a value that is neither null nor a real address. That tells a
    // parser that writes null for an absent part from one that leaves the argument alone.
    const auto bad = reinterpret_cast<const void*>(0x1);
    const DUNAX_TEMPLATE_ITEM* tpl = static_cast<const DUNAX_TEMPLATE_ITEM*>(bad);
    const int32_t* ids = static_cast<const int32_t*>(bad);
    const char* names = static_cast<const char*>(bad);
    const DUNAX_DEADBAND* db = static_cast<const DUNAX_DEADBAND*>(bad);
    const DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_SERVER_PARSE_DECLREP(rep, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &tpl, &ids,
                               &names, &st, &db, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(tpl, nullptr);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(st), body_of(rep) + 136);
}

// An unsolicited message of one LONG tag whose name makes it 845 bytes.
struct Uns {
    // The addresses have different service names, so the header checks can tell which one ended up
    // in msgDest, reqSrc and replyDest.
    DUNAX_ADDRESS src = address("NODE2", "DLGP");
    DUNAX_ADDRESS dest = address("NODE1", "CLIENT");
    DUNAX_ADDRESS req = address("NODE1", "REQUESTER");
    DUNAX_ADDRESS reply = address("NODE4", "SINK");
    Items tpl = {S(1), L(1)};
    int32_t value = 42;
    DUNAX_TAG_STATUS status = {0, 8, 1};
    DUNAX_TIMESTAMP time = {5, 1700000000};
    // 56 characters and a NUL make 57 bytes, the A(57) at the end of the message template.
    std::string name = std::string(56, 'T');

    // The integers after the device are unit 2, list 7, frequency 50 and one tag. ids is null for
    // a message without identifiers, otherwise it points to two values. The message is not freed
    // by the tests; those that need it for longer copy it into a Msg.
    DUNAX_MESSAGE* build(const int32_t* ids, DUNAX_ERRBLK* blk) const {
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_SERVER_BLD_UNSREPLY(&src, &dest, &req, &reply, "DEV1", 2, 7, 50, 1, name.c_str(), ids, tpl.data(),
                                  &value, &status, &time, &m, blk);
        return m;
    }
};

// The same message is built under server kinds 2 and 1, because the kind decides whether msgDest
// is taken from the message destination or the reply destination. The second build also carries
// identifiers and is then parsed back.
TEST(Unsolicited, LayoutAndAddressingByServerKind) {
    Uns u;
    DUNAX_ERRBLK blk;
    identity::set_server_kind(2);
    DUNAX_MESSAGE* m = u.build(nullptr, &blk);
    ASSERT_FALSE(failed(blk));
    expect_template(m, {S(13), S(2), L(10), L(10), L(), L(), L(), A(32), L(), L(), L(), S(4, 2), H(), H(), L(), L(),
                        S(1), L(1), S(3, 1), L(), L(), L(), S(2, 1), L(), L(), A(57)});
    // 292 bytes of header, 26 template items of 12 bytes (312) and a body of 241: 136 fixed, 24 of
    // tag template, 4 of value, 12 of status, 8 of time and 57 of name.
    EXPECT_EQ(m->header.msgSize, 845u);
    EXPECT_EQ(m->header.transType, DUNAX_TT_UNS);
    EXPECT_EQ(m->header.msgType, DUNAX_MT_REPLY);
    EXPECT_EQ(m->header.priority, 1);
    EXPECT_STREQ(m->header.msgDest.service, "CLIENT") << "kind 2: the message destination";
    EXPECT_STREQ(m->header.reqSrc.service, "REQUESTER");
    EXPECT_STREQ(m->header.replyDest.service, "SINK");
    const uint8_t* b = body_of(m);
    const DUNAX_ERRBLK cleared = cleared_block();
    EXPECT_EQ(std::memcmp(b, &cleared, 80), 0) << "a cleared replyStatus";
    EXPECT_EQ(get<int32_t>(b + 80), 0) << "no identifiers";
    EXPECT_EQ(get<int32_t>(b + 84), 1) << "ASYNC";
    EXPECT_EQ(get<int32_t>(b + 88), 7);
    EXPECT_EQ(get<int32_t>(b + 132), 50);
    // The value follows the tag template directly, at 136 + 24.
    EXPECT_EQ(get<int32_t>(b + 160), 42);
    expect_travels(m);

    identity::set_server_kind(1);
    const int32_t ids[2] = {9, 10};
    m = u.build(ids, &blk);
    // The kind is put back before the next assertion, which could leave the test early and pass
    // kind 1 on to later tests.
    identity::set_server_kind(0);
    ASSERT_FALSE(failed(blk));
    EXPECT_STREQ(m->header.msgDest.service, "SINK") << "kind 1: the reply destination";
    EXPECT_EQ(m->header.tplsize, 29);
    EXPECT_EQ(get<int32_t>(body_of(m) + 80), 1);

    Msg copy(m);
    const DUNAX_ERRBLK* st = nullptr;
    int32_t flag = 0, access = 0, n = 0, freq = 0;
    const int32_t* pids = nullptr;
    const void* values = nullptr;
    const DUNAX_TAG_STATUS* ts = nullptr;
    const DUNAX_TIMESTAMP* times = nullptr;
    const char* names = nullptr;
    DUNAX_SERVER_PARSE_UNSREP(copy.msg(), &st, &flag, &access, nullptr, nullptr, nullptr, &n, &freq, nullptr, &pids,
                              &names, &values, &ts, &times, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_FALSE(failed(st));
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(access, 1);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(freq, 50);
    EXPECT_EQ(pids[1], 10);
    EXPECT_EQ(*static_cast<const int32_t*>(values), 42);
    EXPECT_EQ(ts[0].facility, 8);
    EXPECT_EQ(times[0].seconds, 1700000000u);
    EXPECT_EQ(std::string(names), u.name);
}

// A message may claim far more data than it holds. The parser must refuse it from the sizes alone,
// without reading past the 845 bytes, writing an out argument or disturbing the results of the
// previous parse.
TEST(Unsolicited, AMillionTagsInEightHundredBytesIsRefused) {
    Uns u;
    DUNAX_ERRBLK blk;
    Msg good(u.build(nullptr, &blk));
    ASSERT_EQ(good.size(), 845u);
    // Earlier results of this thread.
    const DUNAX_TAG_STATUS* st0 = nullptr;
    DUNAX_SERVER_PARSE_UNSREP(good.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, &st0, nullptr, &blk);
    ASSERT_FALSE(failed(blk));

    const struct {
        const char* name;
        bool template_too;
    } cases[] = {{"numTags only", false}, {"numTags and the tag template", true}};
    for (const auto& c : cases) {
        // Each case edits a fresh copy whose allocation ends with the message, so no edit carries
        // over to the next one.
        Exact e(good);
        put_at<int32_t>(e.data() + 128, 1000000);
        // The tag template starts at 136. Skipping its structure item (12) and the type, dtype and
        // length of the LONG item (8) reaches that item's count.
        if (c.template_too) put_at<int32_t>(e.data() + 136 + 12 + 8, 1000000);
        int32_t n = -77;
        const DUNAX_TAG_STATUS* st = st0;
        DUNAX_SERVER_PARSE_UNSREP(e.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, &st, nullptr, &blk);
        EXPECT_EQ(blk.facility[0], 8) << c.name;
        EXPECT_EQ(blk.code[0], 8017) << c.name;
        EXPECT_EQ(n, -77) << c.name;
        EXPECT_EQ(st, st0) << c.name;
        EXPECT_EQ(st0[0].facility, 8) << "the previous copy stays";
    }
}

// CANCEL has no frequency, so its fixed part is 52 bytes, and the optional identifiers and the
// names follow it. In the reply the same 52 bytes come after the 80 of status, which puts the
// statuses at 132.
TEST(Cancel, RequestAndReplyLayouts) {
    const std::string names3("T1\0T2\0T3\0", 9);
    Msg rq = canc_request(msg::kAccessSync, 3, names3);
    expect_template(rq.msg(), {S(7), L(), L(), L(), A(32), L(), L(), A(9)});
    ASSERT_EQ(body_size(rq.msg()), 52u + 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rq.data() + 52), 9), names3);
    expect_travels(rq.msg());
    Msg rqi = canc_request(msg::kAccessAsync, 3, names3, {1, 2, 3, 4, 5, 6});
    expect_template(rqi.msg(), {S(8), L(), L(), L(), A(32), L(), L(), S(2, 3), L(), L(), A(9)});
    // The sixth identifier, after five values of 4 bytes; the names then start at 52 + 24 = 76.
    EXPECT_EQ(get<int32_t>(rqi.data() + 52 + 20), 6);

    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* rep = nullptr;
    DUNAX_SERVER_BLD_CANCREPLY(rq.msg(), &kReplyStatus, kStatus.data(), &rep, &blk);
    ASSERT_FALSE(failed(blk));
    expect_template(rep, {S(8), S(2), L(10), L(10), L(), L(), L(), A(32), L(), L(), S(3, 3), L(), L(), L()});
    ASSERT_EQ(body_size(rep), 168u);
    EXPECT_EQ(std::memcmp(body_of(rep) + 80, rq.data(), 52), 0);
    EXPECT_EQ(std::memcmp(body_of(rep) + 132, kStatus.data(), 36), 0);
    expect_travels(rep);
    // As in the DECLARE test, the non-null start values show that the parser itself writes null
    // for the parts a synchronous reply lacks.
    const auto bad = reinterpret_cast<const void*>(0x1);
    const int32_t* ids = static_cast<const int32_t*>(bad);
    const char* names = static_cast<const char*>(bad);
    const DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_SERVER_PARSE_CANCREP(rep, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &ids, &names, &st,
                               &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(st[2].driver, 8);

    DUNAX_SERVER_BLD_CANCREPLY(rqi.msg(), &kReplyStatus, kStatus.data(), &rep, &blk);
    ASSERT_FALSE(failed(blk));
    expect_template(rep, {S(10), S(2), L(10), L(10), L(), L(), L(), A(32), L(), L(), S(3, 3), L(), L(), L(), S(2, 3),
                          L(), L(), A(9)});
    expect_travels(rep);
    DUNAX_SERVER_PARSE_CANCREP(rep, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &ids, &names, &st,
                               &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(ids[5], 6);
    // Each name takes three bytes with its NUL, so the third starts at 6.
    EXPECT_STREQ(names + 6, "T3");
    Msg ar = canc_request(msg::kAccessAsync, 3, names3);
    DUNAX_SERVER_BLD_CANCREPLY(ar.msg(), &kReplyStatus, kStatus.data(), &rep, &blk);
    // Asynchronous but without identifiers: the 14 items of the synchronous reply and one more for
    // the names.
    EXPECT_EQ(rep->header.tplsize, 15);

    int32_t flag = -1, n = 0;
    DUNAX_SERVER_PARSE_CANCREQ(rqi.msg(), &flag, nullptr, nullptr, nullptr, nullptr, &n, &ids, &names, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(n, 3);
    // The identifiers are handed out in place, so they are valid only as long as the request
    // itself.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(ids), rqi.data() + 52);
    EXPECT_STREQ(names + 3, "T2");
}

// Bodies edited to lie, for each parser: refused with the parser's code,
// no out argument written.
struct Lie {
    const char* name;
    int which;  // 0 DECL request, 1 DECL reply, 2 CANC request, 3 CANC reply, 4 UNS
    // Changes the copy in place. An edit that cuts the message only lowers msgSize; the allocation
    // keeps its full length.
    std::function<void(Exact&)> edit;
    // Expected in the first entry of the block: 8015 for the two request parsers, 8017 for the
    // three reply parsers.
    int32_t code;
};

// The base messages are asynchronous or unsolicited and carry identifiers, so every optional part
// is there to be cut or overwritten. Their template sizes (23 items for the DECL request, 11 for
// the CANC request, 18 for the CANC reply) are written into the edits below and must change with
// the layouts.
TEST(DeclareCancelUns, LyingBodiesAreRefused) {
    DeclArgs a;
    a.access = msg::kAccessAsync;
    a.intids = {1, 2, 3, 4};
    Msg drq = decl_request(a);
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* out = nullptr;
    DUNAX_SERVER_BLD_DECLREPLY(drq.msg(), &kReplyStatus, kStatus.data(), &out, &blk);
    // Copied at once, since out is used again for the CANCEL reply.
    Msg drep(out);
    Msg crq = canc_request(msg::kAccessAsync, 2, std::string("T1\0T2\0", 6), {1, 2, 3, 4});
    DUNAX_SERVER_BLD_CANCREPLY(crq.msg(), &kReplyStatus, kStatus.data(), &out, &blk);
    Msg crep(out);
    Uns u;
    const int32_t ids[2] = {1, 2};
    Msg uns(u.build(ids, &blk));
    // The order must match Lie::which and the cases of the switch.
    const Msg* base[] = {&drq, &drep, &crq, &crep, &uns};

    // Cuts stop inside a part: 40 of the receiver's 64 bytes, 12 of 16 identifier bytes, 51 of the
    // 52 fixed bytes, 20 of 24 status bytes. The huge counts are chosen to strain size arithmetic:
    // 1 << 30 tags with 8 bytes of identifiers each need 2^33 bytes, which is 0 in 32 bits, so a
    // wrapped product would seem to fit.
    const std::vector<Lie> lies = {
        {"DECL numTags negative", 0, [](Exact& e) { put_at<int32_t>(e.data() + 48, -1); }, 8015},
        {"DECL numTags huge", 0, [](Exact& e) { put_at<int32_t>(e.data() + 48, 1 << 30); }, 8015},
        {"DECL receiver cut", 0, [](Exact& e) { e.hdr()->msgSize = 292 + 12 * 23 + 56 + 24 + 16 + 40; }, 8015},
        {"DECL names without NUL", 0, [](Exact& e) { std::memset(e.p + e.size - 8, 'x', 8); }, 8015},
        {"DECL reply deadbands cut", 1, [](Exact& e) { e.hdr()->msgSize -= 1; }, 8017},
        {"DECL reply names run into deadbands", 1, [](Exact& e) { std::memset(e.p + e.size - 24, 'x', 8); }, 8017},
        {"DECL reply numTags negative", 1, [](Exact& e) { put_at<int32_t>(e.data() + 128, -5); }, 8017},
        {"CANC numTags negative", 2, [](Exact& e) { put_at<int32_t>(e.data() + 48, INT32_MIN); }, 8015},
        {"CANC numTags huge", 2, [](Exact& e) { put_at<int32_t>(e.data() + 48, INT32_MAX); }, 8015},
        {"CANC identifiers cut", 2, [](Exact& e) { e.hdr()->msgSize = 292 + 12 * 11 + 52 + 12; }, 8015},
        {"CANC fixed fields cut", 2, [](Exact& e) { e.hdr()->msgSize = 292 + 12 * 11 + 51; }, 8015},
        {"CANC reply statuses cut", 3, [](Exact& e) { e.hdr()->msgSize = 292 + 12 * 18 + 132 + 20; }, 8017},
        {"CANC reply names without NUL", 3, [](Exact& e) { std::memset(e.p + e.size - 6, 'x', 6); }, 8017},
        {"CANC reply numTags huge", 3, [](Exact& e) { put_at<int32_t>(e.data() + 128, 1 << 28); }, 8017},
        {"UNS tplsize beyond the message", 4, [](Exact& e) { e.hdr()->tplsize = 1000; }, 8017},
        {"UNS tag template not a structure", 4, [](Exact& e) { put_at<int16_t>(e.data() + 136, 4); }, 8017},
        {"UNS names cut off", 4, [](Exact& e) { e.hdr()->msgSize -= 57; }, 8017},
    };
    for (const Lie& l : lies) {
        SCOPED_TRACE(l.name);
        Exact e(*base[l.which]);
        l.edit(e);
        // No message holds this count, so finding it unchanged after the call shows that the
        // parser wrote nothing before refusing.
        int32_t n = -77;
        switch (l.which) {
        case 0:
            DUNAX_SERVER_PARSE_DECLREQ(e.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, &blk);
            break;
        case 1:
            DUNAX_SERVER_PARSE_DECLREP(e.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, &blk);
            break;
        case 2:
            DUNAX_SERVER_PARSE_CANCREQ(e.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr,
                                       &blk);
            break;
        case 3:
            DUNAX_SERVER_PARSE_CANCREP(e.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr,
                                       nullptr, nullptr, &blk);
            break;
        default:
            DUNAX_SERVER_PARSE_UNSREP(e.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &blk);
        }
        // The block is reused for every lie, yet the error is expected in entry 0, so each call
        // has to start the block afresh and not append to it.
        EXPECT_EQ(blk.facility[0], 8);
        EXPECT_EQ(blk.code[0], l.code);
        EXPECT_EQ(n, -77);
    }

    // Messages of another kind, and reply builders on them.
    DUNAX_SERVER_PARSE_DECLREQ(crq.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, &blk);
    // A wrong kind of message has its own code, apart from a damaged body: 8016 from a request
    // parser, 8018 from a reply parser.
    EXPECT_EQ(blk.code[0], 8016);
    DUNAX_SERVER_PARSE_CANCREP(drep.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, &blk);
    EXPECT_EQ(blk.code[0], 8018);
    DUNAX_SERVER_PARSE_UNSREP(drep.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &blk);
    EXPECT_EQ(blk.code[0], 8018);
    DUNAX_MESSAGE* prev = nullptr;
    DUNAX_SERVER_BLD_CANCREPLY(crq.msg(), &kReplyStatus, kStatus.data(), &prev, &blk);
    DUNAX_SERVER_BLD_CANCREPLY(drq.msg(), &kReplyStatus, kStatus.data(), &out, &blk);
    EXPECT_EQ(blk.code[0], 8019);
    // The block lists the builder's own error first and the cause under it. 8016 is the code the
    // DECLARE request parser gave above for a request of another kind.
    EXPECT_EQ(blk.code[1], 8016);
    EXPECT_EQ(out, prev) << "the previous CANCEL reply is handed back";
}

// The builder checks the caller's tag template against the number of tags. Value is a single
// 4-byte field, so copying by a template of two LONGs would read 8 bytes from it.
TEST(Unsolicited, BuilderRefusesATemplateThatDisagrees) {
    Uns u;
    u.tpl = {S(1), L(2)};  // two tags, one name
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* m = u.build(nullptr, &blk);
    EXPECT_EQ(blk.code[0], 8019);
    // As with the refused CANCEL reply, the cause stands in the second entry, here 8003 for the
    // mismatch.
    EXPECT_EQ(blk.code[1], 8003);
    (void)m;
}

}  // namespace
}  // namespace dunax::test
