// Template messages, STOPGET and STOPPUT notifications and the server-status
// notification and reply.
#include <gtest/gtest.h>

#include "body_fixtures.h"
#include "dunax/dunax_server.h"
#include "kernel/foundation/identity.h"
#include "kernel/message/misc_body.h"

namespace dunax::test {
namespace {

// Runs with a server identity, as a device server would.
class AsServer : public ::testing::Test {
protected:
    // The identity set here outlives a single test, so the old one is kept and put back in
    // TearDown. That also covers the test that blanks the identity halfway through.
    void SetUp() override {
        saved_ = identity::server_address();
        identity::set_server_address(address("NODE2", "DLGP"));
    }
    void TearDown() override { identity::set_server_address(saved_); }
    DUNAX_ADDRESS saved_{};
};

// Builds a message from a sender's template, checks its header and layout, then parses it back.
// The builder puts one more structure item in front of the sender's two, so the message carries
// three.
TEST_F(AsServer, TemplateMessageRoundTrip) {
    const Items tpl = {S(1), L(2)};
    const int32_t data[2] = {11, 22};
    const DUNAX_ADDRESS dest = address("NODE1", "CLIENT");
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_BLD_TPL_MSG(4, &dest, tpl.data(), data, &m, &blk);
    ASSERT_FALSE(failed(blk));
    expect_template(m, {S(1), S(1), L(2)});
    // 292 header bytes, 3 items of 12 bytes and 2 LONGs of 4 bytes: 292 + 36 + 8 = 336.
    EXPECT_EQ(m->header.msgSize, 336u);
    EXPECT_EQ(m->header.transType, DUNAX_TT_MSG);
    EXPECT_EQ(m->header.msgType, DUNAX_MT_NOTIFICATION);
    // The caller passes no source address. Both source fields come from the server identity that
    // SetUp installed.
    EXPECT_STREQ(m->header.msgSrc.service, "DLGP");
    EXPECT_STREQ(m->header.reqSrc.service, "DLGP");
    EXPECT_STREQ(m->header.msgDest.service, "CLIENT");
    expect_travels(m);

    int32_t priority = 0;
    DUNAX_ADDRESS src{};
    const DUNAX_TEMPLATE_ITEM* t = nullptr;
    uint32_t length = 0;
    const void* d = nullptr;
    DUNAX_SERVER_PARSE_TPL_MSG(m, &priority, &src, &t, &length, &d, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(priority, 4);
    EXPECT_STREQ(src.service, "DLGP");
    // The parser hands out a pointer into the message, past the 292-byte header and the 12-byte
    // item the builder added: 304. It shows the sender's own template and is good only as long as
    // the message is.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(t), reinterpret_cast<const uint8_t*>(m) + 304);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(static_cast<const int32_t*>(d)[1], 22);

    // A sender's item 0 with another count: the message still describes
    // exactly its data.
    const Items five = {S(1, 5), L(2)};
    // The root structure says five repetitions, yet the size stays 336. Had the count been taken
    // over, the template would describe 5 * 8 = 40 data bytes while only 8 are there.
    DUNAX_SERVER_BLD_TPL_MSG(4, &dest, five.data(), data, &m, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(m->header.msgSize, 336u);
    expect_travels(m);
}

// Covers what the builder and the parser turn down, and what each leaves in the caller's variables
// when it does.
TEST_F(AsServer, TemplateMessageRefusals) {
    const DUNAX_ADDRESS dest = address("NODE1", "CLIENT");
    const Items good = {S(1), L(1)};
    const int32_t v = 1;
    DUNAX_MESSAGE* first = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_BLD_TPL_MSG(1, &dest, good.data(), &v, &first, &blk);
    ASSERT_NE(first, nullptr);
    // An ASCII item of length 0 does not pass template sizing. The sizing code 7180 ends up second
    // in the block, under the builder's own 8003.
    const Items bad = {S(1), A(0)};
    // It starts null, so finding it equal to first afterwards proves that the refused build wrote
    // the pointer of the last good message.
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_SERVER_BLD_TPL_MSG(1, &dest, bad.data(), &v, &m, &blk);
    EXPECT_EQ(blk.code[0], 8003);
    EXPECT_EQ(blk.code[1], 7180);
    EXPECT_EQ(m, first) << "the previous message stays";
    DUNAX_SERVER_BLD_TPL_MSG(1, nullptr, good.data(), &v, &m, &blk);
    EXPECT_EQ(blk.code[0], 8057);

    // Parsing: a template area without a sender's template, or beyond the
    // message; then no server name.
    Msg copy(first);
    int32_t priority = 0;
    DUNAX_ADDRESS src{};
    const DUNAX_TEMPLATE_ITEM* t = nullptr;
    // 77 is a marker. A refused parse must leave it standing, which the loop checks for each bad
    // template size.
    uint32_t length = 77;
    const void* d = nullptr;
    // With 1 there is just the builder's own item and nothing of the sender's; 0 and -1 hold not
    // even that. With 1000 the items alone would take 12000 bytes of a message that has 332.
    for (int32_t tplsize : {1, 0, -1, 1000}) {
        copy.hdr()->tplsize = tplsize;
        DUNAX_SERVER_PARSE_TPL_MSG(copy.msg(), &priority, &src, &t, &length, &d, &blk);
        EXPECT_EQ(blk.code[0], 8060) << tplsize;
        EXPECT_EQ(length, 77u);
    }
    // The length pointer is required: leaving it out gives the same code as a bad template area,
    // although the message itself is good.
    DUNAX_SERVER_PARSE_TPL_MSG(first, &priority, &src, &t, nullptr, &d, &blk);
    EXPECT_EQ(blk.code[0], 8060);
    // Kept for the end, because from here on the test has no identity. The message and the
    // pointers are good, so 8061 can come from the missing name alone.
    identity::set_server_address(DUNAX_ADDRESS{});
    DUNAX_SERVER_PARSE_TPL_MSG(first, &priority, &src, &t, &length, &d, &blk);
    EXPECT_EQ(blk.code[0], 8061);
}

// A notification sent on behalf of TASKB: the request source names the
// task, the reply destination the sending program itself.
Msg stop(int32_t trans_type, const char* device = "D1") {
    const DUNAX_ADDRESS me = address("NODE1", "CLIENT");
    const DUNAX_ADDRESS task = address("NODE1", "TASKB");
    const DUNAX_ADDRESS dlgp = address("NODE2", "DLGP");
    // The members are filled by position: transaction number 1234, priority 3, request source,
    // reply destination, message source, message destination, list 7, unit 2, device. Four of them
    // are address pointers of one type, so a swapped pair would compile and show up only in the
    // header comparison.
    msg::StopSpec s{1234, 3, &task, &me, &me, &dlgp, 7, 2, device};
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk = cleared_block();
    // A non-fatal check, since the fatal gtest macros can be used only in functions that return
    // void.
    EXPECT_EQ(msg::build_stop(s, trans_type, &m, &blk), msg::BuildResult::ok);
    return take(m);
}

// The header bytes a notification must carry, field by field.
Bytes stop_header(int32_t trans_type) {
    // Written out by hand and not through the header structure, so that a moved or resized field
    // shows as a difference. The parts add up to 24 + 64 + 64 + 4 + 64 + 64 + 8 = 292 bytes.
    Bytes h;
    // Numbers are laid down low byte first, whatever the byte order of the machine running the
    // test.
    auto u16 = [&](uint16_t v) { h.insert(h.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    auto u32 = [&](uint32_t v) { h.insert(h.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); };
    auto name = [&](const char* text) {
        // Names take 32 bytes padded with zeros. As the whole field is compared, the builder must
        // clear the rest of it and not just end the text.
        Bytes f(32, 0);
        std::memcpy(f.data(), text, std::strlen(text));
        h.insert(h.end(), f.begin(), f.end());
    };
    u16(0x5A5A);
    u16(0);     // checksum: the transport's
    u32(380);   // msgSize
    u32(1234);  // transNum
    u32(3);     // priority
    u32(0);     // platformCode: the transport's
    u32(0);     // bodyEncoding: the transport's
    name("NODE1"), name("TASKB");   // reqSrc
    name("NODE1"), name("CLIENT");  // replyDest
    u32(static_cast<uint32_t>(trans_type));
    name("NODE1"), name("CLIENT");  // msgSrc
    name("NODE2"), name("DLGP");    // msgDest
    u32(DUNAX_MT_NOTIFICATION);
    u32(4);  // tplsize
    return h;
}

// Checks the STOPGET message byte by byte, then both parsers on good messages, on the wrong kind
// and on a short one. The size is 292 + 4 * 12 + 40 = 380.
TEST(Stop, NotificationBytesAndParsers) {
    Msg g = stop(DUNAX_TT_STOPGET);
    ASSERT_EQ(g.size(), 380u);
    EXPECT_EQ(Bytes(g.bytes.begin(), g.bytes.begin() + DUNAX_HEADER_SIZE), stop_header(DUNAX_TT_STOPGET));
    expect_template(g.msg(), {S(3), L(), A(32), L()});
    Bytes want = {7, 0, 0, 0, 'D', '1'};
    // Pads the device to its full 32 bytes after the 4-byte list number, so that the unit lands at
    // offset 36.
    want.resize(4 + 32);
    want.insert(want.end(), {2, 0, 0, 0});
    EXPECT_EQ(Bytes(g.data(), g.data() + 40), want);
    expect_travels(g.msg());

    int32_t list = 0, unit = 0;
    const char* dev = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_PARSE_STOPGETREQ(g.msg(), &list, &dev, &unit, &blk);
    ASSERT_FALSE(failed(blk));
    EXPECT_EQ(list, 7);
    EXPECT_STREQ(dev, "D1");
    EXPECT_EQ(unit, 2);
    Msg p = stop(DUNAX_TT_STOPPUT, std::string(40, 'X').c_str());
    EXPECT_EQ(Bytes(p.bytes.begin(), p.bytes.begin() + DUNAX_HEADER_SIZE), stop_header(DUNAX_TT_STOPPUT));
    DUNAX_SERVER_PARSE_STOPPUTREQ(p.msg(), &list, &dev, &unit, &blk);
    ASSERT_FALSE(failed(blk));
    // The field has 32 bytes and the last one is kept for the NUL, so 31 of the 40 characters
    // survive.
    EXPECT_EQ(std::string(dev), std::string(31, 'X')) << "device cut to 31 characters";

    // A marker that must survive the three refused parses that follow.
    list = -9;
    // g is a STOPGET message. Its body has the same layout as a STOPPUT one, so only the
    // transaction type tells them apart. A null message gives the same code.
    DUNAX_SERVER_PARSE_STOPPUTREQ(g.msg(), &list, &dev, &unit, &blk);
    EXPECT_EQ(blk.code[0], 8016);
    DUNAX_SERVER_PARSE_STOPGETREQ(nullptr, &list, &dev, &unit, &blk);
    EXPECT_EQ(blk.code[0], 8016);
    Exact shorter(g);
    // One byte less than the 380 that the template describes. The kind is still right, so the code
    // is 8015 and not 8016.
    shorter.hdr()->msgSize = 379;
    DUNAX_SERVER_PARSE_STOPGETREQ(shorter.msg(), &list, &dev, &unit, &blk);
    EXPECT_EQ(blk.code[0], 8015);
    EXPECT_EQ(list, -9) << "nothing written on failure";
}

TEST(ServerStatus, NotificationAndReply) {
    DUNAX_UADEVICE_STATUS rec{};
    std::memset(rec.firstName, 'F', 32);  // fills its field, no NUL
    std::strcpy(rec.secondName, "SECOND");
    rec.status = 2;
    const DUNAX_ADDRESS own = address("NODE2", "DLGP");
    const DUNAX_ADDRESS mgr = address("NODE2", "DUNAXManager");
    // Must start null or hold an earlier notification, because the builder frees what it finds
    // here before it stores the new one.
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_BLD_UADEVICE_STATUS(&m, &own, &mgr, &rec, &blk);
    ASSERT_FALSE(failed(blk));
    // The body is two 32-byte names and one LONG, 68 bytes: 292 + 4 * 12 + 68 = 408.
    ASSERT_EQ(m->header.msgSize, 408u);
    expect_template(m, {S(3), A(32), A(32), L()});
    EXPECT_EQ(m->header.transType, DUNAX_TT_NOTIFY_SERVER_STATUS);
    EXPECT_EQ(m->header.msgType, DUNAX_MT_NOTIFICATION);
    EXPECT_EQ(m->header.priority, 1);
    EXPECT_STREQ(m->header.reqSrc.service, "DLGP");
    EXPECT_STREQ(m->header.msgDest.service, "DUNAXManager");
    const uint8_t* b = body_of(m);
    // Compared with an explicit length, because the field has no NUL and a plain string comparison
    // would run on into the second name.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 32), std::string(32, 'F'));
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 32), "SECOND");
    EXPECT_EQ(get<int32_t>(b + 64), 2);
    expect_travels(m);
    // The same pointer again: the first notification is freed (the leak
    // checker of the sanitizer build sees it otherwise).
    DUNAX_SERVER_BLD_UADEVICE_STATUS(&m, &own, &mgr, &rec, &blk);
    ASSERT_FALSE(failed(blk));
    DUNAX_SERVER_BLD_UADEVICE_STATUS(&m, nullptr, &mgr, &rec, &blk);
    EXPECT_EQ(blk.code[0], 4084);
    // Unlike the template message builder, which keeps the previous message after a failure, this
    // one leaves the caller with nothing to free.
    EXPECT_EQ(m, nullptr) << "freed and cleared even on failure";

    // The reply goes to the request's replyDest, whatever the server kind.
    Msg rq({S(1), A(32)}, Bytes(32, 0), DUNAX_TT_GET_SERVER_STATUS, DUNAX_MT_REQUEST);
    // Differs from the request's message source, so a reply sent back to the sender instead of the
    // reply destination would fail the check below.
    rq.hdr()->replyDest = address("NODE9", "ASKER");
    DUNAX_ERRBLK bad = cleared_block();
    push_raw(&bad, 8, 8016);
    DUNAX_MESSAGE* r = nullptr;
    DUNAX_SERVER_BLD_UADEVICESTATUSREPLY(rq.msg(), &bad, &rec, &r, &blk);
    ASSERT_FALSE(failed(blk));
    // A failed status travels alone: the block is two arrays of 10 LONGs, 80 bytes, and the device
    // record is left out although it was passed.
    expect_template(r, {S(1), S(2), L(10), L(10)});
    EXPECT_EQ(body_size(r), 80u);
    EXPECT_EQ(r->header.msgType, DUNAX_MT_REPLY);
    EXPECT_EQ(r->header.transType, DUNAX_TT_GET_SERVER_STATUS);
    EXPECT_EQ(r->header.transNum, 77u);
    EXPECT_STREQ(r->header.msgDest.service, "ASKER");
    EXPECT_STREQ(r->header.msgSrc.service, "DST");
    expect_travels(r);
    const DUNAX_ERRBLK good = cleared_block();
    DUNAX_SERVER_BLD_UADEVICESTATUSREPLY(rq.msg(), &good, &rec, &r, &blk);
    ASSERT_FALSE(failed(blk));
    // With a good status a second structure holding one LONG follows the block. That makes 84
    // bytes, with the record's status 2 at offset 80.
    expect_template(r, {S(2), S(2), L(10), L(10), S(1), L()});
    ASSERT_EQ(body_size(r), 84u);
    EXPECT_EQ(get<int32_t>(body_of(r) + 80), 2);
    expect_travels(r);
    DUNAX_SERVER_BLD_UADEVICESTATUSREPLY(rq.msg(), &good, nullptr, &r, &blk);
    EXPECT_EQ(blk.code[0], 8019);
    // A good status without a record cannot be answered. The reply pointer is cleared here,
    // whereas the PUT reply builder hands back its previous reply.
    EXPECT_EQ(r, nullptr);
}

}  // namespace
}  // namespace dunax::test
