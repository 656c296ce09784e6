// The header check before DUNAX_SERVER_SEND and the report of a refused
// header.
#include <gtest/gtest.h>

#include <string>

#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/server/header_check.h"
#include "tests/server/server_test_util.h"
#include "tests/support/installation.h"

namespace dunax::server {
namespace {

using test::address;

// Returns a header by value that passes the check, so each test can spoil its own copy without
// affecting the others.
DUNAX_MSG_HEADER good_header() {
    auto m = test::plain_message(DUNAX_TT_GET, DUNAX_MT_REQUEST, 5, address("NODEA", "ME"),
                                 address("NODE1", "SVC1"));
    return test::header_of(m);
}

// Pairs one damaging change with the text it must produce. The lambdas in the table capture
// nothing, which is what lets them convert to a plain function pointer.
struct BadField {
    const char* field;
    void (*spoil)(DUNAX_MSG_HEADER&);
    const char* marked;  // the text that must carry the mark
};

// The values sit just outside the accepted ranges: 1 to 3 for the message type, 1 to 41 for the
// transaction type, 1 to 9 for the priority. The expected texts include the separator after the
// star, which pins the mark to the end of its own field. A priority of -1 is printed as unsigned,
// hence 4294967295.
const BadField kBadFields[] = {
    {"msgsig", [](DUNAX_MSG_HEADER& h) { h.msgsig = 0x1234; }, "MsgSig [0x1234]*,"},
    {"msgType 0", [](DUNAX_MSG_HEADER& h) { h.msgType = 0; }, "MsgType [UNKNOWN]*,"},
    {"msgType 4", [](DUNAX_MSG_HEADER& h) { h.msgType = 4; }, "MsgType [UNKNOWN]*,"},
    {"transType 0", [](DUNAX_MSG_HEADER& h) { h.transType = 0; }, "TransType [UNKNOWN]*\n"},
    {"transType 42", [](DUNAX_MSG_HEADER& h) { h.transType = 42; }, "TransType [UNKNOWN]*\n"},
    {"msgSize 0", [](DUNAX_MSG_HEADER& h) { h.msgSize = 0; }, "MsgSize 0*,"},
    {"transNum 0", [](DUNAX_MSG_HEADER& h) { h.transNum = 0; }, "TransNum 0*,"},
    {"priority 0", [](DUNAX_MSG_HEADER& h) { h.priority = 0; }, "Priority 0*\n"},
    {"priority 10", [](DUNAX_MSG_HEADER& h) { h.priority = 10; }, "Priority 10*\n"},
    {"priority -1", [](DUNAX_MSG_HEADER& h) { h.priority = -1; }, "Priority 4294967295*\n"},
};

TEST(HeaderCheck, EachBadFieldIsRefusedAndMarkedAlone) {
    // If the starting header were already refused, the cases below would prove nothing about the
    // field they spoil.
    ASSERT_TRUE(header_ok(good_header()));
    for (const auto& c : kBadFields) {
        DUNAX_MSG_HEADER h = good_header();
        c.spoil(h);
        EXPECT_FALSE(header_ok(h)) << c.field;
        const std::string text = bad_header_text(h);
        EXPECT_NE(text.find(c.marked), std::string::npos) << c.field << ": " << text;
        size_t marks = 0;
        // Counts every star in the report. Together with the search above, a count of one shows
        // that the spoiled field is marked and the good ones are not.
        for (size_t p = text.find('*'); p != std::string::npos; p = text.find('*', p + 1)) ++marks;
        EXPECT_EQ(marks, 1u) << c.field << ": " << text;
    }
}

TEST(HeaderCheck, EdgesOfTheGoodRangesPass) {
    // Type 41 is accepted here although it has no name of its own and is printed as UNKNOWN, so a
    // missing name alone does not make a header bad.
    for (int32_t tt : {1, 40, 41}) {
        DUNAX_MSG_HEADER h = good_header();
        h.transType = tt;
        EXPECT_TRUE(header_ok(h)) << tt;
    }
    for (int32_t p : {1, 9}) {
        DUNAX_MSG_HEADER h = good_header();
        h.priority = p;
        EXPECT_TRUE(header_ok(h)) << p;
    }
    DUNAX_MSG_HEADER big = good_header();
    big.msgSize = 10u * 1024 * 1024;  // the optional size limit is off
    // The 10 MiB size passes only while this switch is off, so the test states that condition
    // before relying on it.
    EXPECT_EQ(IsMessageSizeCheckEnabled(), 0);
    EXPECT_TRUE(header_ok(big));
}

TEST(HeaderCheck, ReportIsWrittenFieldByField) {
    DUNAX_MSG_HEADER h = good_header();
    h.priority = 0;
    // The template size is printed but carries no mark, which leaves the priority as the only
    // starred field.
    h.tplsize = 3;
    EXPECT_EQ(bad_header_text(h),
              "\n--------------Attempt to send message with bad header-------------"
              "\nMsgSig [0x5A5A], MsgType [REQ], TransType [GET]"
              "\nMsgSize 292, TransNum 5, TplSize 3, Priority 0*\n"
              "Message destination node   :  NODE1\n"
              "Message destination service:  SVC1\n");
    h = good_header();
    h.msgType = DUNAX_MT_NOTIFICATION;
    h.transType = DUNAX_TT_COLLAB_SOURCE_FWD_STATUS;
    // The zero number puts the mark on the second line of the report, so the first line can be
    // compared without stars.
    h.transNum = 0;
    EXPECT_NE(bad_header_text(h).find("MsgType [NOTIF], TransType [COLLAB_SOURCE_FWD_STATUS]\n"),
              std::string::npos);
}

TEST(HeaderCheck, CharacterDumpShowsPrintableBytesUpToTheFirstNul) {
    // The literal is split because C is a hex digit and would otherwise be read as part of the
    // \x7f escape. The length of 8 takes in the NUL and two of the Zs, yet the text stops before
    // the NUL.
    const char bytes[] = "AB\x01\x7f" "C\0ZZZ";
    // A row has 32 columns, and each missing one is padded with three spaces: 8 bytes leave 24, so
    // 72 spaces come before the text. The bytes 0x01 and 0x7f are shown as dots.
    EXPECT_EQ(ascii_dump("T", bytes, 8), "T:" + std::string(24 * 3, ' ') + "  AB..C\n");
    std::string full(32, 'x');
    EXPECT_EQ(ascii_dump("T", full.data(), 32), "T:  " + full + "\n");
    // 40 bytes make a full row of 32 and a second of 8. The label appears on the first row only,
    // and the short row gets the same 72 spaces of padding.
    std::string two(40, 'y');
    EXPECT_EQ(ascii_dump("T", two.data(), 40),
              "T:  " + std::string(32, 'y') + "\n" + std::string(24 * 3, ' ') + "  yyyyyyyy\n");
}

TEST(HeaderCheck, NamesOfTypes) {
    EXPECT_STREQ(msg_type_name(1), "REQ");
    EXPECT_STREQ(msg_type_name(2), "REPLY");
    EXPECT_STREQ(msg_type_name(3), "NOTIF");
    // Types 6 and 23 are gaps inside the numbered range, while -3 checks that a negative value
    // also gets a name back.
    EXPECT_STREQ(trans_type_name(6), "UNKNOWN");
    EXPECT_STREQ(trans_type_name(23), "UNKNOWN");
    EXPECT_STREQ(trans_type_name(24), "GET_SERVER_CONFIGURATION");
    EXPECT_STREQ(trans_type_name(41), "UNKNOWN");
    EXPECT_STREQ(trans_type_name(-3), "UNKNOWN");
}

// The exported send refuses the message before any connection is needed.
TEST(ServerSend, BadHeaderIsRefusedWith8076AndReported) {
    test::Installation inst;
    log::testing_reset();
    // The log and the application address are state outside this test, so both are set up here and
    // reset at the end.
    identity::set_application_address(address("NODEA", "SENDER"));
    // The transaction number 0 is the one thing wrong with this message, and the log must show it
    // marked.
    auto m = test::plain_message(DUNAX_TT_GET, DUNAX_MT_REQUEST, 0, address("NODEA", "SENDER"),
                                 address("NODEB", "DLGP7"));
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_SEND(10, reinterpret_cast<const DUNAX_MESSAGE*>(m.data()), &blk);
    EXPECT_EQ(test::pairs(blk), "8:8076");
    const std::string log = test::slurp(inst.log_dir() + "DUNAX_MSG.LOG");
    EXPECT_NE(log.find("Attempt to send message with bad header"), std::string::npos) << log;
    EXPECT_NE(log.find("TransNum 0*,"), std::string::npos) << log;
    EXPECT_NE(log.find("Message destination service:  DLGP7\n"), std::string::npos) << log;

    // A null message gives the same error as a bad header, but the log tells them apart by its
    // exception line. The file is read again because the earlier copy predates this call.
    DUNAX_SERVER_SEND(10, nullptr, &blk);
    EXPECT_EQ(test::pairs(blk), "8:8076");
    EXPECT_NE(test::slurp(inst.log_dir() + "DUNAX_MSG.LOG").find("DUNAX_SERVER_SEND: exception thrown, cause="),
              std::string::npos);
    // The checks above are expectations, which do not end the test, so a failed one still reaches
    // these resets.
    identity::reset();
    log::testing_reset();
}

}  // namespace
}  // namespace dunax::server
