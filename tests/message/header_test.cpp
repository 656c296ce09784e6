// Message header: transaction numbers, reply addressing, header fields and
// the generic message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dunax/dunax_server.h"
#include "kernel/foundation/clock.h"
#include "kernel/foundation/identity.h"
#include "kernel/message/message_block.h"
#include "kernel/message/header.h"

namespace {

// Checks the message header and the generic message: building and parsing, the accessors, the
// addressing of replies and the transaction numbers. The address, the server kind and the clock
// source are settings of the whole process, so the tests that change them put them back at the
// end. The generic message lies in a block of the calling thread, and a new build, even a refused
// one, frees the one before. Addresses are built zero-filled by addr so that same can compare them
// as plain bytes.
DUNAX_ADDRESS addr(const char* node, const char* service) {
    DUNAX_ADDRESS a;
    std::memset(&a, 0, sizeof a);
    std::strncpy(a.node, node, sizeof a.node - 1);
    std::strncpy(a.service, service, sizeof a.service - 1);
    return a;
}

// Compares the whole structure, including the bytes after the terminators. Both sides therefore
// need zero padding, which addr provides.
bool same(const DUNAX_ADDRESS& a, const DUNAX_ADDRESS& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class GenericMessage : public ::testing::Test {
protected:
    const DUNAX_ADDRESS self = addr("NODEA", "DLGPSIM");
    const DUNAX_ADDRESS dest = addr("NODEB", "CLIENT1");
    // Building a generic message needs a server address, which also becomes its sender. Without
    // this call the build is refused, as NotAServerIsRefused shows.
    void SetUp() override { dunax::identity::set_server_address(self); }
    void TearDown() override { dunax::identity::reset(); }
};

TEST_F(GenericMessage, TenBytesHaveTheDocumentedLayoutAndParseBack) {
    const char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_BLD_MSG(7, &dest, 10, data, &m, &blk);
    ASSERT_EQ(blk.code[0], -1);
    ASSERT_NE(m, nullptr);
    const DUNAX_MSG_HEADER& h = m->header;
    EXPECT_EQ(h.msgsig, 0x5A5A);
    // 292 bytes of header, 2 * 12 of template and 10 of data. The data therefore starts at 316,
    // the offset used below.
    EXPECT_EQ(h.msgSize, 326u);
    EXPECT_EQ(h.priority, 7);
    EXPECT_EQ(h.transType, DUNAX_TT_MSG);
    EXPECT_EQ(h.msgType, DUNAX_MT_NOTIFICATION);
    EXPECT_EQ(h.tplsize, 2);
    EXPECT_TRUE(same(h.reqSrc, self));
    EXPECT_TRUE(same(h.msgSrc, self));
    EXPECT_TRUE(same(h.msgDest, dest));
    // A notification expects no answer, so the reply address is blank.
    EXPECT_TRUE(same(h.replyDest, addr("", "")));
    EXPECT_EQ(h.checksum, 0);
    EXPECT_EQ(h.platformCode, 0);
    const DUNAX_TEMPLATE_ITEM* t = m->tpl;
    EXPECT_EQ(t[0].type, DUNAX_TYPE_STRUCT);
    EXPECT_EQ(t[0].dtype, 0);
    EXPECT_EQ(t[0].length, 1);
    EXPECT_EQ(t[0].count, 1);
    EXPECT_EQ(t[1].type, DUNAX_TYPE_ASCII);
    EXPECT_EQ(t[1].dtype, 0);
    EXPECT_EQ(t[1].length, 10);
    EXPECT_EQ(t[1].count, 1);
    EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(m) + 316, data, 10), 0);

    int32_t prio = 0;
    DUNAX_ADDRESS src;
    uint32_t len = 0;
    void* p = nullptr;
    DUNAX_SERVER_PARSE_MSG(m, &prio, &src, &len, &p, &blk);
    ASSERT_EQ(blk.code[0], -1);
    EXPECT_EQ(prio, 7);
    EXPECT_TRUE(same(src, self));
    EXPECT_EQ(len, 10u);
    // The parser returns a place inside the message and not a copy, so the data lives only as long
    // as the message does.
    EXPECT_EQ(p, reinterpret_cast<char*>(m) + 316);
}

struct BadBuild {
    bool no_dest, no_data, no_out;
    uint32_t length;
    int32_t code;
};

class GenericMessageBadBuild : public GenericMessage, public ::testing::WithParamInterface<BadBuild> {};

TEST_P(GenericMessageBadBuild, IsRefusedAndStillFreesThePreviousMessage) {
    const auto c = GetParam();
    const char data[4] = {1, 2, 3, 4};
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_BLD_MSG(1, &dest, 4, data, &m, &blk);
    // Makes sure the slot is filled, as otherwise finding it empty after the refused build would
    // prove nothing.
    ASSERT_NE(dunax::msg::thread_block()->genericMessage.get(), nullptr);
    DUNAX_MESSAGE* m2 = nullptr;
    DUNAX_SERVER_BLD_MSG(1, c.no_dest ? nullptr : &dest, c.length, c.no_data ? nullptr : data,
                         c.no_out ? nullptr : &m2, &blk);
    EXPECT_EQ(blk.facility[0], 8);
    EXPECT_EQ(blk.code[0], c.code);
    EXPECT_EQ(m2, nullptr);
    // The old message is gone although no new one took its place, so a caller may not go on using
    // m after a refused build.
    EXPECT_EQ(dunax::msg::thread_block()->genericMessage.get(), nullptr);
}

// Each row breaks one argument. The last is a length whose total passes 32 bits: 0xFFFFFFF0 + 316
// would wrap round to 300, a size that looks quite ordinary.
INSTANTIATE_TEST_SUITE_P(Table, GenericMessageBadBuild,
                         ::testing::Values(BadBuild{false, false, false, 0, 8057},
                                           BadBuild{true, false, false, 4, 8057},
                                           BadBuild{false, true, false, 4, 8057},
                                           BadBuild{false, false, true, 4, 8057},
                                           BadBuild{false, false, false, 0xFFFFFFF0u, 8057}));

TEST_F(GenericMessage, NotAServerIsRefused) {
    // Undoes the fixture's SetUp, so that the arguments are good and only the missing server
    // address can be the cause.
    dunax::identity::reset();
    const char data[1] = {'x'};
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_BLD_MSG(1, &dest, 1, data, &m, &blk);
    EXPECT_EQ(blk.code[0], 8058);
    // Without a status block only the previous message is freed.
    DUNAX_SERVER_BLD_MSG(1, &dest, 1, data, &m, nullptr);
}

TEST_F(GenericMessage, ParseRefusesMissingArgumentsAndShortMessages) {
    const char data[8] = {};
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_BLD_MSG(1, &dest, 8, data, &m, &blk);
    ASSERT_NE(m, nullptr);
    int32_t prio;
    DUNAX_ADDRESS src;
    uint32_t len = 99;
    void* p = nullptr;
    DUNAX_SERVER_PARSE_MSG(nullptr, &prio, &src, &len, &p, &blk);
    EXPECT_EQ(blk.code[0], 8060);
    DUNAX_SERVER_PARSE_MSG(m, nullptr, &src, &len, &p, &blk);
    EXPECT_EQ(blk.code[0], 8060);
    DUNAX_SERVER_PARSE_MSG(m, &prio, &src, &len, nullptr, &blk);
    EXPECT_EQ(blk.code[0], 8060);
    // msgSize smaller than header + template, and a negative template size.
    struct Case {
        uint32_t size;
        int32_t tplsize;
    } cases[] = {{315, 2}, {100, 0}, {316, -1}, {0xFFFFFFFFu, 0x7FFFFFFF}};
    // 315 is one byte short of 292 + 24, and 100 is less than the header alone. In the last row
    // the template size is so large that 292 + 12 * 0x7FFFFFFF in 32-bit arithmetic would wrap to
    // 280 and seem to fit, so the sum needs more bits.
    for (const auto& c : cases) {
        m->header.msgSize = c.size;
        m->header.tplsize = c.tplsize;
        // Set again for each case, to show that a refusal leaves the caller's length untouched.
        len = 99;
        DUNAX_SERVER_PARSE_MSG(m, &prio, &src, &len, &p, &blk);
        EXPECT_EQ(blk.facility[0], 8) << c.size;
        EXPECT_EQ(blk.code[0], 8060) << c.size;
        EXPECT_EQ(len, 99u);
    }
    // Exactly header + template: no data.
    m->header.msgSize = 316;
    m->header.tplsize = 2;
    DUNAX_SERVER_PARSE_MSG(m, &prio, &src, &len, &p, &blk);
    EXPECT_EQ(blk.code[0], -1);
    EXPECT_EQ(len, 0u);
}

TEST(Header, GettersAndSetters) {
    std::vector<uint8_t> buf(400, 0);
    auto* m = reinterpret_cast<DUNAX_MESSAGE*>(buf.data());
    m->header.msgType = 2;
    m->header.transType = DUNAX_TT_GET;
    // A number above 2^31, like the negative priority below, shows whether a getter returns the
    // field with the right sign.
    m->header.transNum = 0xDEADBEEF;
    m->header.msgSize = 400;
    m->header.priority = -3;
    EXPECT_EQ(DUNAX_SERVER_MSGTYPE(m), 2);
    EXPECT_EQ(DUNAX_SERVER_TRANSTYPE(m), DUNAX_TT_GET);
    EXPECT_EQ(DUNAX_SERVER_TRANSNUM(m), 0xDEADBEEFu);
    EXPECT_EQ(DUNAX_SERVER_MSGSIZE(m), 400u);
    EXPECT_EQ(DUNAX_SERVER_PRIORITY(m), -3);
    const DUNAX_ADDRESS a = addr("N1", "S1"), b = addr("N2", "S2"), c = addr("N3", "S3");
    DUNAX_SERVER_SET_MSGSRC(m, &a);
    DUNAX_SERVER_SET_MSGDEST(m, &b);
    DUNAX_SERVER_SET_REPDEST(m, &c);
    DUNAX_SERVER_SET_TRANSNUM(m, 17);
    // The getters return the address of the field in the header, while the setters copy the
    // caller's address into it.
    EXPECT_EQ(DUNAX_SERVER_MSGSRC(m), &m->header.msgSrc);
    EXPECT_TRUE(same(*DUNAX_SERVER_MSGSRC(m), a));
    EXPECT_TRUE(same(*DUNAX_SERVER_MSGDEST(m), b));
    EXPECT_TRUE(same(*DUNAX_SERVER_REPDEST(m), c));
    EXPECT_EQ(DUNAX_SERVER_REQSRC(m), &m->header.reqSrc);
    EXPECT_EQ(DUNAX_SERVER_TRANSNUM(m), 17u);
    // An absent message reads as zero and is not written.
    EXPECT_EQ(DUNAX_SERVER_MSGSIZE(nullptr), 0u);
    EXPECT_EQ(DUNAX_SERVER_MSGSRC(nullptr), nullptr);
    DUNAX_SERVER_SET_MSGSRC(nullptr, &a);
    DUNAX_SERVER_SET_MSGSRC(m, nullptr);
    DUNAX_SERVER_SET_TRANSNUM(nullptr, 1);
}

// The server kind and whether a server of that kind answers to the request's replyDest or to its
// msgSrc.
struct ReplyCase {
    int32_t kind;
    bool to_reply_dest;
};

class ReplyAddressing : public ::testing::TestWithParam<ReplyCase> {
protected:
    void TearDown() override { dunax::identity::reset(); }
};

TEST_P(ReplyAddressing, GoesToReplyDestForKinds1And4ElseToTheSender) {
    dunax::identity::set_server_kind(GetParam().kind);
    DUNAX_MSG_HEADER req;
    // Fills the request with bytes other than zero. The zero checksum, platform code and body
    // encoding of the reply, as well as its priority 1, must then come from address_reply and
    // cannot be copied from the request.
    std::memset(&req, 0xEE, sizeof req);
    req.transNum = 4242;
    req.transType = DUNAX_TT_GET;
    req.reqSrc = addr("CN", "APP");
    req.replyDest = addr("CN", "APPREPLY");
    req.msgSrc = addr("CN", "SCANNER");
    req.msgDest = addr("SN", "DLGP");
    DUNAX_MSG_HEADER rep;
    dunax::msg::address_reply(req, 500, 3, &rep);
    EXPECT_EQ(rep.msgsig, 0x5A5A);
    EXPECT_EQ(rep.msgSize, 500u);
    EXPECT_EQ(rep.transNum, 4242u);
    EXPECT_EQ(rep.priority, 1);
    EXPECT_EQ(rep.transType, DUNAX_TT_GET);
    EXPECT_EQ(rep.msgType, DUNAX_MT_REPLY);
    EXPECT_EQ(rep.tplsize, 3);
    EXPECT_EQ(rep.checksum, 0);
    EXPECT_EQ(rep.platformCode, 0);
    EXPECT_EQ(rep.bodyEncoding, 0);
    EXPECT_TRUE(same(rep.reqSrc, req.reqSrc));
    EXPECT_TRUE(same(rep.replyDest, req.replyDest));
    // The reply comes from the name the request was sent to, while reqSrc and replyDest are
    // carried over unchanged.
    EXPECT_TRUE(same(rep.msgSrc, req.msgDest));
    EXPECT_TRUE(same(rep.msgDest, GetParam().to_reply_dest ? req.replyDest : req.msgSrc));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplyAddressing,
                         ::testing::Values(ReplyCase{0, false}, ReplyCase{1, true},
                                           ReplyCase{2, false}, ReplyCase{3, false},
                                           ReplyCase{4, true}));

// Counted in units of 100 ns, 10,000 to the millisecond. It is a global because the clock source
// is a plain function without arguments.
int64_t g_units = 0;
int64_t fake_clock() { return g_units; }

TEST(TransactionNumbers, AreTheMillisecondClockAndWrap) {
    dunax::clk::set_source(fake_clock);
    // 4294967.295 s after 1970 is the last millisecond before the wrap.
    const int64_t wrap_ms = 4294967294LL;  // 4294967.294 s
    // Earlier numbers of this process may lie anywhere; walk the fake clock
    // once round the 32-bit circle in quarter steps so that it is ahead of
    // them when it arrives at the value under test.
    for (int64_t k = 1; k <= 7; ++k) {
        // 2^30 ms is a quarter of the 32-bit circle, and a step of that size still counts as
        // forward. After seven steps the clock is three quarters past wrap_ms on the circle, so
        // the value under test is one more quarter ahead.
        g_units = (wrap_ms + k * (1LL << 30)) * 10000;
        (void)DUNAX_SERVER_GENERATE_TRANSNUM();
    }
    g_units = 4294967LL * 10000000 + 2940000;  // .294
    uint32_t before = DUNAX_SERVER_GENERATE_TRANSNUM();
    EXPECT_EQ(before, 4294967294u);
    // Two milliseconds on from 2^32 - 2 is 2^32, whose low 32 bits are 0. The number after the
    // wrap is thus smaller than the one before it, and comparing two numbers with < does not give
    // their age.
    g_units += 20000;  // +2 ms
    uint32_t after = DUNAX_SERVER_GENERATE_TRANSNUM();
    EXPECT_EQ(after, 0u);
    EXPECT_LT(after, before);
    // Same millisecond: the next number, never the same one twice.
    EXPECT_EQ(dunax::msg::new_transnum(), after + 1);
    EXPECT_EQ(dunax::msg::new_transnum(), after + 2);
    // Takes the fake clock out again so that later tests do not run on it. The checks above are
    // EXPECTs, so a failing one does not skip this line.
    dunax::clk::set_source(nullptr);
}

struct TransnumCase {
    const char* what;
    // False while no number has been given out; last then means nothing. Measured from a last of
    // 0, a clock at 0x90000000 lies more than half the circle ahead and could not be told from one
    // set back.
    bool issued;
    uint32_t last, now, expected;
};

class TransnumRule : public ::testing::TestWithParam<TransnumCase> {};

// Tests the rule as a pure function of its arguments, without the process's clock or its last
// number.
TEST_P(TransnumRule, FollowsTheClockAndNeverRepeats) {
    const TransnumCase& c = GetParam();
    EXPECT_EQ(dunax::msg::next_transnum(c.issued, c.last, c.now), c.expected) << c.what;
}

// The clock's value is taken when it is ahead of the last number on the circle, as 3 is five ahead
// of 0xFFFFFFFE. Otherwise the last number plus one is used: a clock 16 ms behind 0x90000000 gives
// 0x90000001, and 0xFFFFFFFF is followed by 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransnumRule,
    ::testing::Values(
        TransnumCase{"first number, clock below 2^31", false, 0, 1000u, 1000u},
        TransnumCase{"first number, clock above 2^31", false, 0, 0x90000000u, 0x90000000u},
        TransnumCase{"first number, clock at 0", false, 0, 0u, 0u},
        TransnumCase{"clock moved on", true, 0x90000000u, 0x90000005u, 0x90000005u},
        TransnumCase{"same millisecond", true, 0x90000000u, 0x90000000u, 0x90000001u},
        TransnumCase{"clock set back a little", true, 0x90000000u, 0x8FFFFFF0u, 0x90000001u},
        TransnumCase{"clock wrapped", true, 0xFFFFFFFEu, 3u, 3u},
        TransnumCase{"same millisecond at the wrap", true, 0xFFFFFFFFu, 0xFFFFFFFFu, 0u}),
    [](const ::testing::TestParamInfo<TransnumCase>& p) { return "case" + std::to_string(p.index); });

TEST(TransactionNumbers, FirstNumbersOfAProcessAboveHalfTheCircleAreClockReadings) {
    // 2415919.104 s after 1970: the 32-bit millisecond count is 0x90000000.
    dunax::clk::set_source(fake_clock);
    // Earlier tests have already drawn numbers in this process. They have to be forgotten for the
    // next one to be treated as the first.
    dunax::msg::forget_transnums_for_tests();
    g_units = (2415919LL * 1000 + 104) * 10000;
    const uint32_t first = DUNAX_SERVER_GENERATE_TRANSNUM();
    EXPECT_EQ(first, 0x90000000u);
    EXPECT_EQ(DUNAX_SERVER_GENERATE_TRANSNUM(), 0x90000001u) << "same millisecond";
    g_units += 70000;  // +7 ms
    // The number drawn in between does not shift the later ones: once the clock is ahead again,
    // its reading of 7 ms past the start is used as it is.
    EXPECT_EQ(DUNAX_SERVER_GENERATE_TRANSNUM(), 0x90000007u);
    dunax::clk::set_source(nullptr);
}

}  // namespace
