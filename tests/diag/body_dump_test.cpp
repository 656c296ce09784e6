// Body dumps of the history, PUT, DECLARE, CANCEL, unsolicited and
// management messages: whole records, the extended ASCII option, refused
// bodies, masked passwords, and the device a server takes from its first
// message.
#include <gtest/gtest.h>

#include "diag_fixture.h"
#include "kernel/diag/dump_bodies.h"
#include "kernel/message/declare_body.h"
#include "kernel/message/history_body.h"
#include "kernel/message/put_body.h"
#include "tests/message/msg_fixtures.h"

namespace dunax::test {
namespace {

using BodyDumps = DiagTest;

// The three addresses sit on different nodes, so a source, destination or receiver printed in the
// wrong place shows up in the expected text. Client and device server fill the ordinary header
// lines; the receiver appears only as the DECLARE's reply receiver and as the reply destination of
// the unsolicited message.
const DUNAX_ADDRESS kClient = address("NODE1", "CLIENT");
const DUNAX_ADDRESS kDlgp = address("NODE2", "DLGP");
const DUNAX_ADDRESS kReceiver = address("NODE3", "RECEIVER");

// Transaction number 1234 and priority 5 are the values every request header in the expected texts
// shows. The head holds pointers to the namespace constants above, not to locals, so it stays
// usable after the return.
msg::RequestHead request_head() { return msg::RequestHead{1234, 5, &kClient, &kClient, &kClient, &kDlgp}; }

// Takes over a buffer from one of the message builders: the bytes go into a Msg first and the
// buffer is freed afterwards, so the caller must not use or free the pointer again. The void
// pointer lets request builders, which give a DUNAX_MESSAGE, and reply builders, which give bytes,
// share it.
Msg take(void* m) {
    Msg out(m);
    std::free(m);
    return out;
}

// Two tags: a LONG and an ASCII item of 6; names of width 4.
const Items kTwoTags = {S(2), L(), A(6)};
// The explicit length of 8 keeps the NULs inside the string; built from the literal alone it would
// end after T01. Each name takes 4 bytes including its NUL, so the second begins at offset 4.
const std::string kTwoNames("T01\0T02\0", 8);

// The values lie packed in the order of kTwoTags: 4 bytes for the LONG, then 6 for the text, 10 in
// all. The text has a NUL at its fourth byte with x and y behind it, so a dump that ran on to the
// full item length would show them and fail the comparisons.
Bytes two_values() {
    Bytes v;
    put(v, int32_t{-7});
    const char text[6] = {'H', 'I', ' ', 0, 'x', 'y'};
    v.insert(v.end(), text, text + 6);
    return v;
}

// The initializers give status, facility and driver, while the dump prints facility first: {5, 4,
// 9} comes out as 4, 5, 9. Three different numbers make exchanged columns visible.
const DUNAX_TAG_STATUS kStatuses[2] = {{0, 0, 0}, {5, 4, 9}};
// Milliseconds come first, then seconds since 1970 in UTC. 1609459200 is 01-JAN-2021 00:00:00, and
// the other two lie 61 and 122 seconds later, which gives 00:01:01.000 and 00:02:02.999. The
// two-tag messages use the first two stamps, the history reply all three.
const DUNAX_TIMESTAMP kStamps[3] = {{250, 1609459200u}, {0, 1609459261u}, {999, 1609459322u}};

// Only the first of the ten slots is filled, the rest stay at -1. The dump then prints 8 and 8016
// in row 1, nine rows marked Not Used, and below the table the message text that belongs to the
// code.
DUNAX_ERRBLK failed_block() {
    DUNAX_ERRBLK b = cleared_block();
    b.facility[0] = 8;
    b.code[0] = 8016;
    return b;
}

// The spec only points at the values and optypes, so these locals have to live until the build
// call is done. Optype 0 prints as GOOD; 7 has no name and is there to bring out the ?7? form. No
// integer ids are set, which the dump shows as Intid Flag = 0 and dashes in both id columns.
Msg put_request(int32_t access = msg::kAccessSync) {
    const Bytes values = two_values();
    const int32_t optypes[2] = {0, 7};
    msg::PutRequestSpec s{};
    s.head = request_head();
    s.accessType = access;
    s.listId = 42;
    s.unit = 2;
    s.device = "DEV1";
    s.numTags = 2;
    s.tagNames = kTwoNames.data();
    s.tagTemplate = kTwoTags.data();
    s.values = values.data();
    s.optypes = optypes;
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK b = cleared_block();
    // A failed EXPECT lets the helper go on to its return, which an ASSERT could not do here: the
    // fatal gtest macros work only in functions that return void. The other builders below use
    // EXPECT for the same reason.
    EXPECT_EQ(msg::build_put_request(s, &m, &b), msg::BuildResult::ok);
    return take(m);
}

// The reply is built from the bytes of the request, which is how list id, device, unit and
// transaction number 1234 turn up in it again without being passed here. The error block reports a
// failure, while the two tags keep their own statuses and times.
Msg put_reply(Msg& rq) {
    const DUNAX_ERRBLK st = failed_block();
    uint8_t* m = nullptr;
    DUNAX_ERRBLK b = cleared_block();
    EXPECT_EQ(msg::build_put_reply(rq.bytes.data(), &st, kStatuses, kStamps, &m, &b), msg::ReplyBuild::built);
    return take(m);
}

// Integer ids come in pairs, one pair for each tag: 11 and 12 belong to T01, 21 and 22 to T02.
// Giving them turns the Intid Flag to 1. The deadbands are laid out as a 4-byte type and a float;
// type 1 prints as ABS, and type 3, which has no name, as ?3?.
Msg decl_request(int32_t access) {
    const int32_t intids[4] = {11, 12, 21, 22};
    struct {
        int32_t type;
        float value;
    } deadbands[2] = {{1, 0.5f}, {3, 2.0f}};
    msg::DeclRequestSpec s{};
    s.head = request_head();
    s.accessType = access;
    s.listId = 9;
    s.unit = 1;
    s.frequency = 10;
    s.device = "DEV2";
    s.numTags = 2;
    s.tagNames = kTwoNames.data();
    s.intids = intids;
    s.tagTemplate = kTwoTags.data();
    s.deadbands = deadbands;
    s.receiver = &kReceiver;
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK b = cleared_block();
    EXPECT_EQ(msg::build_decl_request(s, &m, &b), msg::BuildResult::ok);
    return take(m);
}

// What comes back depends on the access type of the request passed in: for the ASYNC request of
// the test below, the reply repeats the tag table with ids and types in front of the statuses.
Msg decl_reply(Msg& rq) {
    const DUNAX_ERRBLK st = cleared_block();
    uint8_t* m = nullptr;
    DUNAX_ERRBLK b = cleared_block();
    EXPECT_EQ(msg::build_decl_reply(rq.bytes.data(), &st, kStatuses, &m, &b), msg::ReplyBuild::built);
    return take(m);
}

Msg canc_reply(Msg& rq) {
    const DUNAX_ERRBLK st = cleared_block();
    uint8_t* m = nullptr;
    DUNAX_ERRBLK b = cleared_block();
    EXPECT_EQ(msg::build_canc_reply(rq.bytes.data(), &st, kStatuses, &m, &b), msg::ReplyBuild::built);
    return take(m);
}

// A CANCEL is given names only, without template or deadbands, so its dump has a tag table that
// ends after the id columns.
Msg canc_request(int32_t access) {
    msg::CancRequestSpec s{};
    s.head = request_head();
    s.accessType = access;
    s.listId = 9;
    s.unit = 1;
    s.device = "DEV2";
    s.numTags = 2;
    s.tagNames = kTwoNames.data();
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK b = cleared_block();
    EXPECT_EQ(msg::build_canc_request(s, &m, &b), msg::BuildResult::ok);
    return take(m);
}

// Unlike the replies, this message is built from a spec alone, with no request behind it, so all
// four addresses are set here. The reply destination is the receiver rather than the client, which
// is why header_block takes an optional last argument.
Msg uns_message() {
    const Bytes values = two_values();
    msg::UnsSpec s{};
    s.msgSrc = &kDlgp;
    s.msgDest = &kClient;
    s.reqSrc = &kClient;
    s.replyDest = &kReceiver;
    s.device = "DEV3";
    s.unit = 4;
    s.listId = 77;
    s.frequency = 30;
    s.numTags = 2;
    s.tagNames = kTwoNames.data();
    s.tagTemplate = kTwoTags.data();
    s.values = values.data();
    s.tagStatus = kStatuses;
    s.timestamps = kStamps;
    uint8_t* m = nullptr;
    DUNAX_ERRBLK b = cleared_block();
    EXPECT_EQ(msg::build_uns(s, &m, &b), msg::ReplyBuild::built);
    Msg out = take(m);
    out.hdr()->transNum = 555;  // fresh numbers come from the clock
    return out;
}

// History of two REAL tags: counts {1, 2}.
const Items kTwoReals = {S(1), R(2)};
// The counts say how the flat arrays of the history reply are divided among the tags: the first
// value belongs to tag 1, the next two to tag 2. Their sum, 3, must match the lengths of the
// values, statuses and stamps in hist_reply, as the builder gets no other length.
const int32_t kCounts[2] = {1, 2};
const DUNAX_TIMESTAMP kStarts[2] = {{0, 1609459200u}, {500, 1609459200u}};
// The first range ends 3600 seconds after its start, at 01:00:00. The second end has all bits of
// its seconds set, which the dump shows as a bad time stamp instead of a date.
const DUNAX_TIMESTAMP kEnds[2] = {{0, 1609462800u}, {0, 0xffffffffu}};

// The request asks for 10 and 20 values, while the reply delivers 1 and 2. The numbers differ on
// purpose of the comparison: the same column shows the wanted counts in the request and the
// delivered ones in the reply.
Msg hist_request(int32_t access) {
    const int32_t wanted[2] = {10, 20};
    msg::HistRequestSpec s{};
    s.head = request_head();
    s.accessType = access;
    s.unit = 3;
    s.device = "HIST1";
    s.numTags = 2;
    s.valueCounts = wanted;
    s.startTimes = kStarts;
    s.endTimes = kEnds;
    s.tagNames = kTwoNames.data();
    s.tagTemplate = kTwoReals.data();
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK b = cleared_block();
    EXPECT_EQ(msg::build_hist_request(s, &m, &b), msg::BuildResult::ok);
    return take(m);
}

// The three values are exact in binary, so six decimals print them without rounding: 1.500000,
// 2.500000 and -3.000000. The single nonzero status belongs to the middle value and must show in
// the first row of tag 2.
Msg hist_reply(Msg& rq) {
    const float values[3] = {1.5f, 2.5f, -3.0f};
    const DUNAX_TAG_STATUS st[3] = {{0, 0, 0}, {1, 2, 3}, {0, 0, 0}};
    const DUNAX_ERRBLK status = cleared_block();
    uint8_t* m = nullptr;
    DUNAX_ERRBLK b = cleared_block();
    EXPECT_EQ(msg::build_hist_reply(rq.bytes.data(), &status, values, st, kStamps, kCounts, kStarts, kEnds, &m, &b),
              msg::ReplyBuild::built);
    return take(m);
}

// The header block of a message between the client and the device server.
std::string header_block(const char* type, const char* trans, int priority, unsigned trans_no, int size,
                         int tpl, int data, bool reply, const char* reply_dest = nullptr) {
    // The runs of blanks belong to the expected text: service and node are padded to fixed widths,
    // and the comparison covers every blank up to the end of the line.
    const char* client = "Service = CLIENT                          Node = NODE1                         ";
    const char* dlgp = "Service = DLGP                            Node = NODE2                         ";
    char b[1200];
    // For a reply the message source and destination change places, while the request source stays
    // the client in both directions. The three sizes are passed separately and not added up here,
    // so each caller must keep them consistent: the PUT request has 292 + 204 + 114 = 610.
    std::snprintf(b, sizeof b,
                  "\n"
                  "\n+------------------- Message Header ----------------------+"
                  "\nMessage Type = %s  Transaction type = %s Priority = %d Trans no = %u"
                  "\nMessage Size = %d  Header Size = 292  Template Size = %d  Data Size = %d "
                  "\nMessage Source       %s"
                  "\nMessage Destination  %s"
                  "\nRequest Source       %s"
                  "\nReply   Destination  %s",
                  type, trans, priority, trans_no, size, tpl, data, reply ? dlgp : client, reply ? client : dlgp,
                  client, reply_dest ? reply_dest : client);
    return b;
}

// This is what a block from cleared_block() looks like: ten slots of -1, each marked Not Used, and
// no message text after the table. The texts for replies without an error, and for the unsolicited
// message, contain it whole.
const std::string kClearBlock =
    "\n"
    "\n+------------------- Reply Error Block -------------------+"
    "\n    Facil      Code"
    "\n--  ------     ------"
    "\n 1  -1          -1          Not Used"
    "\n 2  -1          -1          Not Used"
    "\n 3  -1          -1          Not Used"
    "\n 4  -1          -1          Not Used"
    "\n 5  -1          -1          Not Used"
    "\n 6  -1          -1          Not Used"
    "\n 7  -1          -1          Not Used"
    "\n 8  -1          -1          Not Used"
    "\n 9  -1          -1          Not Used"
    "\n10  -1          -1          Not Used"
    "\n";

// The two headings mark the levels of message_text: level 0 ends before the content header, level
// 1 before the message content, and level 2 goes on to the tag rows.
const std::string kContentHeader = "\n\n+------------------- Content Header ----------------------+";
const std::string kContent = "\n\n+------------------- Message Content ---------------------+";

// Pointers avoid a copy of each message in the list. They are recorded from left to right, so
// diag_log() holds the request before its reply, and the expected texts are joined in that order.
void record(std::initializer_list<Msg*> ms) {
    for (Msg* m : ms) diag::record_message(m->bytes.data(), m->size());
}

// The category names level, message type and transaction type; the star lets both request and
// reply through. Record numbers follow the transaction type: PUT is 3, giving 2240 + 3 = 2243 for
// the request and 2280 + 3 = 2283 for the reply. The same sums give the numbers in the tests
// below.
TEST_F(BodyDumps, PutRequestAndReply) {
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-CONTENT-*-PUT, ON\n");
    Msg rq = put_request();
    Msg rp = put_reply(rq);
    record({&rq, &rp});
    // The request shows tags, types and values; the reply to this SYNC request shows only times
    // and statuses, with no tag table. The reply also has priority 1 instead of the 5 of the
    // request, but keeps its transaction number.
    const std::string want =
        head("MESSAGE", 2243) + header_block("REQ", "PUT", 5, 1234, 610, 204, 114, false) + kContentHeader +
        "\nListid = 42, Num Tags = 2,  Device= DEV1, Unit= 2, Acc Type = SYNC, Intid Flag = 0" + kContent +
        "\n      Tag  IntID1  IntID2  Type   DType  Size"
        "\n----  ---  ------- ------- -----  -----  ----"
        "\n   1  T01     -       -    LONG   ?0?       4"
        "\n   2  T02     -       -    ASCII  ?0?       6"
        "\n      Optype   Value"
        "\n----  -------  -------------"
        "\n   1  GOOD     -7"
        "\n   2  ?7?      HI" +
        head("MESSAGE", 2283) + header_block("REPLY", "PUT", 1, 1234, 668, 204, 172, true) + kContentHeader +
        "\nListid = 42, Num Tags = 2,  Device= DEV1, Unit= 2, Acc Type = SYNC, Intid Flag = 0"
        "\n"
        "\n+------------------- Reply Error Block -------------------+"
        "\n    Facil      Code"
        "\n--  ------     ------"
        "\n 1  8           8016        "
        "\n 2  -1          -1          Not Used"
        "\n 3  -1          -1          Not Used"
        "\n 4  -1          -1          Not Used"
        "\n 5  -1          -1          Not Used"
        "\n 6  -1          -1          Not Used"
        "\n 7  -1          -1          Not Used"
        "\n 8  -1          -1          Not Used"
        "\n 9  -1          -1          Not Used"
        "\n10  -1          -1          Not Used"
        "\n"
        "\nDUNAX_KERNEL_MSG_NOT_THAT_REQUEST, The message is not a request of the expected transaction type" +
        kContent +
        "\n      Date/Time stamp          Facil      Status     Driver"
        "\n----  -----------------------  ------     ------     ------"
        "\n   1  01-JAN-2021 00:00:00.250     0          0          0"
        "\n   2  01-JAN-2021 00:01:01.000     4          5          9";
    EXPECT_EQ(diag_log(), want);
}

// With a star for the level as well, the records still go down to the full content. The tag table
// and the field line are shared by both expected texts, because an ASYNC reply repeats them; the
// receiver and the deadbands appear in the request alone.
TEST_F(BodyDumps, DeclareRequestAndAsyncReply) {
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-*-*-DECL, ON\n");
    Msg rq = decl_request(msg::kAccessAsync);
    Msg rp = decl_reply(rq);
    record({&rq, &rp});
    const std::string tags =
        "\n      Tag  IntID1  IntID2  Type   DType  Size"
        "\n----  ---  ------- ------- -----  -----  ----"
        "\n   1  T01       11      12 LONG   ?0?       4"
        "\n   2  T02       21      22 ASCII  ?0?       6";
    // There is no comma before Freq in a DECLARE, while the unsolicited message has one. The texts
    // are compared character by character, so the two must not be brought into line here without
    // the dump code changing too.
    const std::string fields =
        "\nListid = 9, Num Tags = 2,  Device= DEV2, Unit= 1, Acc Type = ASYNC, Intid Flag = 1 Freq = 10";
    const std::string want =
        head("MESSAGE", 2244) + header_block("REQ", "DECL", 5, 1234, 764, 276, 196, false) + kContentHeader +
        fields + "\nReply Receiver       Service = RECEIVER                        Node = NODE3                         " +
        kContent + tags +
        "\n      DB Type  DB Value"
        "\n----  -------  -------------"
        "\n   1  ABS      0.500000"
        "\n   2  ?3?      2.000000" +
        head("MESSAGE", 2284) + header_block("REPLY", "DECL", 1, 1234, 852, 324, 236, true) + kContentHeader +
        fields + kClearBlock + kContent + tags +
        "\n      Facil      Status     Driver"
        "\n----  ------     ------     ------"
        "\n   1  0          0          0"
        "\n   2  4          5          9";
    EXPECT_EQ(diag_log(), want);
}

// A SYNC reply to a CANCEL leaves out the tag table, so its statuses are tied to the tags only by
// their row numbers: row 2 is T02.
TEST_F(BodyDumps, CancelRequestAndReply) {
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-*-*-CANC, ON\n");
    Msg rq = canc_request(msg::kAccessSync);
    Msg rp = canc_reply(rq);
    record({&rq, &rp});
    const std::string fields =
        "\nListid = 9, Num Tags = 2,  Device= DEV2, Unit= 1, Acc Type = SYNC, Intid Flag = 0";
    const std::string want =
        head("MESSAGE", 2245) + header_block("REQ", "CANC", 5, 1234, 448, 96, 60, false) + kContentHeader + fields +
        kContent +
        "\n      Tag  IntID1  IntID2"
        "\n----  ---  ------- -------"
        "\n   1  T01     -       -   "
        "\n   2  T02     -       -   " +
        head("MESSAGE", 2285) + header_block("REPLY", "CANC", 1, 1234, 616, 168, 156, true) + kContentHeader +
        fields + kClearBlock + kContent +
        "\n      Facil      Status     Driver"
        "\n----  ------     ------     ------"
        "\n   1  0          0          0"
        "\n   2  4          5          9";
    EXPECT_EQ(diag_log(), want);
}

// Unsolicited data counts as a REPLY, so the category asks for that type, and the number is 2280 +
// 11 = 2291. The spec sets neither access type nor status block; the dump still shows ASYNC and a
// clear block. Time, status and value share one row for each tag here.
TEST_F(BodyDumps, UnsolicitedData) {
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-CONTENT-REPLY-UNS, ON\n");
    Msg u = uns_message();
    record({&u});
    const std::string want =
        head("MESSAGE", 2291) +
        header_block("REPLY", "UNS", 1, 555, 846, 324, 230, true,
                     "Service = RECEIVER                        Node = NODE3                         ") +
        kContentHeader +
        "\nListid = 77, Num Tags = 2,  Device= DEV3, Unit= 4, Acc Type = ASYNC, Intid Flag = 0, Freq = 30" +
        kClearBlock + kContent +
        "\n      Tag  IntID1  IntID2  Type   DType  Size"
        "\n----  ---  ------- ------- -----  -----  ----"
        "\n   1  T01     -       -    LONG   ?0?       4"
        "\n   2  T02     -       -    ASCII  ?0?       6"
        "\n      Date/Time stamp          Facil      Status     Driver  Value        "
        "\n----  -----------------------  ------     ------     ------  -------------"
        "\n   1  01-JAN-2021 00:00:00.250     0          0          0           -7"
        "\n   2  01-JAN-2021 00:01:01.000     4          5          9           HI";
    EXPECT_EQ(diag_log(), want);
}

TEST_F(BodyDumps, HistoryRequestAndReplies) {
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-CONTENT-*-GETHIST, ON\n");
    Msg rq = hist_request(msg::kAccessAsync);
    Msg rp = hist_reply(rq);
    record({&rq, &rp});
    // The lambda is called on the spot with the wanted counts, already padded to the six-character
    // column. The reply cannot reuse the result, since its rows show 1 and 2, and spells them out
    // below.
    const std::string ranges = [](const char* c1, const char* c2) {
        return std::string("\n      Values  Start Date/Time stamp        End Date/Time stamp"
                           "\n----  ------  ---------------------------  ---------------------------"
                           "\n   1  ") + c1 + "  01-JAN-2021 00:00:00.000     01-JAN-2021 01:00:00.000"
                           "\n   2  " + c2 + "  01-JAN-2021 00:00:00.500     <------ Bad TimeStamp ----->";
    }("    10", "    20");
    const std::string fields = "\nNum Tags = 2,  Device= HIST1, Unit= 3, Acc Type = ASYNC, Intid Flag = 0";
    // In the value rows of the reply the first column is the tag number, not a running number:
    // with counts 1 and 2 the rows are headed 1, 2, 2.
    const std::string want =
        head("MESSAGE", 2242) + header_block("REQ", "GETHIST", 5, 1234, 640, 228, 120, false) + kContentHeader +
        fields + kContent +
        "\n      Tag  IntID1  IntID2  Type   DType  Size"
        "\n----  ---  ------- ------- -----  -----  ----"
        "\n   1  T01     -       -    REAL   ?0?       4"
        "\n   2  T02     -       -    REAL   ?0?       4" +
        ranges + head("MESSAGE", 2282) + header_block("REPLY", "GETHIST", 1, 1234, 936, 372, 272, true) +
        kContentHeader + fields + kClearBlock + kContent +
        "\n      Tag  IntID1  IntID2"
        "\n----  ---  ------- -------"
        "\n   1  T01     -       -   "
        "\n   2  T02     -       -   "
        "\n      Values  Start Date/Time stamp        End Date/Time stamp"
        "\n----  ------  ---------------------------  ---------------------------"
        "\n   1       1  01-JAN-2021 00:00:00.000     01-JAN-2021 01:00:00.000"
        "\n   2       2  01-JAN-2021 00:00:00.500     <------ Bad TimeStamp ----->"
        "\n      Date/Time stamp          Facil      Status     Driver  Value        "
        "\n----  -----------------------  ------     ------     ------  -------------"
        "\n   1  01-JAN-2021 00:00:00.250     0          0          0           1.500000"
        "\n   2  01-JAN-2021 00:01:01.000     2          1          3           2.500000"
        "\n   2  01-JAN-2021 00:02:02.999     0          0          0           -3.000000";
    EXPECT_EQ(diag_log(), want);

    // A SYNC reply carries no template: its values cannot be typed, the
    // timestamps and statuses still show under their tags.
    Msg srq = hist_request(msg::kAccessSync);
    Msg srp = hist_reply(srq);
    const std::string text = diag::message_text(srp.bytes.data(), srp.size(), 2);
    EXPECT_TRUE(text.ends_with("\n   1  01-JAN-2021 00:00:00.250     0          0          0           "
                               "\n   2  01-JAN-2021 00:01:01.000     2          1          3           "
                               "\n   2  01-JAN-2021 00:02:02.999     0          0          0           "))
        << text;
    // Tag rows follow the item test: tag 2 alone.
    diag::testing_reset();
    // The item filter works on message_text as well as on recorded messages. With only item 2
    // switched on, no table of the reply may have a row headed 1, neither names, ranges nor
    // values, while the last value of tag 2 must still be there.
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-CONTENT-*-GETHIST, ON\nOID, 2, ON\n");
    const std::string only2 = diag::message_text(rp.bytes.data(), rp.size(), 2);
    EXPECT_EQ(only2.find("\n   1  "), std::string::npos) << only2;
    EXPECT_NE(only2.find("\n   2  01-JAN-2021 00:02:02.999"), std::string::npos) << only2;
}

TEST_F(BodyDumps, ExtendedAsciiValues) {
    // The first three cases must log nothing about the option. A missing key and a zero switch it
    // off, and the number 2 switches it on just as 1 does in later tests. A value that is text
    // instead of a number counts as off too, but leaves a line in the message log.
    struct Case {
        const char* name;
        const char* registry;  // nullptr: no key at all
        bool on;
        const char* logged;    // message log line, or ""
    } cases[] = {
        {"no key", nullptr, false, ""},
        {"switched on", "[SOFTWARE\\Corvane\\DUNAX]\n\"ExtendAsciiValuePrintOption\"=dword:00000002\n", true, ""},
        {"switched off", "[SOFTWARE\\Corvane\\DUNAX]\n\"ExtendAsciiValuePrintOption\"=dword:00000000\n", false, ""},
        {"not a number", "[SOFTWARE\\Corvane\\DUNAX]\n\"ExtendAsciiValuePrintOption\"=\"yes\"\n", false,
         "ReadExtendAsciiValueOption, Querying value=[Software\\Corvane\\DUNAX\\ExtendAsciiValuePrintOption], "
         "assuming = [0=FALSE]\n"},
    };
    Msg rq = put_request();
    for (const auto& c : cases) {
        log::testing_reset();
        DUNAX_ERRBLK b = cleared_block();
        log::start("MYSERVICE", &b);
        inst_->write_registry(c.registry ? c.registry : "");
        // The option is read once and then kept, so it has to be forgotten after the registry has
        // been written and before the next dump. Without this call the second case would still run
        // with the off state found by the first.
        diag::bodies::testing_reset_extend_ascii();
        const std::string text = diag::message_text(rq.bytes.data(), rq.size(), 2);
        // "HI " and its NUL; the bytes after the NUL stay out.
        const std::string extended = "\n   2  ?7?      HI"
                                     "\n      48492000"
                                     "\n      .0....3";
        // The hex line has two digits for each byte including the NUL, so the trailing blank
        // missing from the HI line shows up as 20. Below it, the ruler puts the length 3 at column
        // 2 * 3 = 6, under the NUL. The comparison with c.on checks both directions: present when
        // on, absent when off.
        EXPECT_EQ(text.ends_with(extended), c.on) << c.name << text;
        if (!c.on) {
            EXPECT_TRUE(text.ends_with("\n   2  ?7?      HI")) << c.name;
        }
        if (*c.logged) {
            EXPECT_NE(message_log().find(c.logged), std::string::npos) << c.name << message_log();
        } else {
            EXPECT_EQ(message_log().find("ReadExtendAsciiValueOption"), std::string::npos) << c.name;
        }
    }
    // Read once: a later change of the value is not seen.
    inst_->write_registry("[SOFTWARE\\Corvane\\DUNAX]\n\"ExtendAsciiValuePrintOption\"=dword:00000001\n");
    // The last case left the option off, and nothing resets it after the write, so the new value 1
    // must have no effect.
    EXPECT_TRUE(diag::message_text(rq.bytes.data(), rq.size(), 2).ends_with("\n   2  ?7?      HI"));
}

// Each character takes two columns of hex, so position n starts at column 2n. The mark for 10 has
// its digit in column 21, the one for 20 in column 41, and the length 23 fills columns 46 and 47
// under the 00 of the NUL. Hex line and ruler are both 48 characters long.
TEST_F(BodyDumps, RulerMarksEveryTenthPosition) {
    // A 23-character value: marks .0 .1 .2 at 0, 10, 20 and the length at the end.
    const Items tpl = {S(1), A(24)};
    const std::string value = "ABCDEFGHIJKLMNOPQRSTUVW";
    const std::string names("V\0", 2);
    const int32_t optype = 0;
    msg::PutRequestSpec s{};
    s.head = request_head();
    s.listId = 1;
    s.device = "D";
    s.numTags = 1;
    s.tagNames = names.data();
    s.tagTemplate = tpl.data();
    // The item is 24 bytes long and the string 23 characters, so the terminating NUL from c_str()
    // supplies the last byte.
    s.values = value.c_str();
    s.optypes = &optype;
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK b = cleared_block();
    ASSERT_EQ(msg::build_put_request(s, &m, &b), msg::BuildResult::ok);
    Msg rq = take(m);
    inst_->write_registry("[SOFTWARE\\Corvane\\DUNAX]\n\"ExtendAsciiValuePrintOption\"=dword:00000001\n");
    diag::bodies::testing_reset_extend_ascii();
    const std::string text = diag::message_text(rq.bytes.data(), rq.size(), 2);
    EXPECT_TRUE(text.ends_with("\n   1  GOOD     ABCDEFGHIJKLMNOPQRSTUVW"
                               "\n      4142434445464748494A4B4C4D4E4F505152535455565700"
                               "\n      .0...................1...................2....23"))
        << text;
    // The switch is kept for the whole program and not for one test. Leaving it on would add the
    // hex and ruler lines to ASCII values in tests that run later in the same process.
    diag::bodies::testing_reset_extend_ascii();
}

// Management messages built item by item as their senders lay them out.
Bytes status_bytes(const DUNAX_ERRBLK& b) {
    // The block is copied as it lies in memory, two arrays of ten 4-byte numbers, 80 bytes.
    // kStatusItems describes just this layout and has to change together with it.
    Bytes out(sizeof b);
    std::memcpy(out.data(), &b, sizeof b);
    return out;
}
// The name is padded with zeros to fill an A(32) item. It may have at most 32 characters, because
// the copy goes by the length of the name and would otherwise run past the buffer.
Bytes name32(const char* s) {
    Bytes out(32, 0);
    std::memcpy(out.data(), s, std::strlen(s));
    return out;
}
// Nothing is padded or terminated, so the string must have exactly the length of its item: PLANT
// for A(5). Where the item includes a NUL, the caller passes the length explicitly, as in
// std::string("operator", 9) for A(9).
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes i32(int32_t v) {
    Bytes out;
    put(out, v);
    return out;
}
const Items kStatusItems = {S(2), L(10), L(10)};
// Joins the parts into one flat template. The S item at the front counts members, with a nested
// structure as one: in S(3) followed by status, server and component, each of the three is a
// structure with its own S item.
Items join(std::initializer_list<Items> parts) {
    Items out;
    for (const Items& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A server configuration with one component, as the GET reply carries it
// (status block first); the password is "s3cret!".
Msg configuration_message(int32_t trans_type, int32_t msg_type) {
    // S(15) covers the server fields from A(5) to the last L before S(6), and that last number is
    // the component count, here 1 for the single S(6) that follows. A second component needs
    // another S(6) group, a count of 2 and S(4) at the front.
    const Items tpl = join({{S(3)}, kStatusItems,
                            {S(15), A(5), A(32), L(), A(32), L(), L(), L(), A(9), A(8), L(), A(10), L(), L(), L(),
                             L(), S(6), A(4), A(32), L(), A(13), A(3), L()}});
    // The parts stand in the order of the template items, and nothing but their lengths ties them
    // together, so a field added in one list must be added at the same place in the other.
    const Bytes body = concat({status_bytes(cleared_block()), text("PLANT"), name32("DLGP1"), i32(5001),
                               name32("HDLGP1"), i32(5002), i32(1), i32(0), text(std::string("operator", 9)),
                               text(std::string("s3cret!", 8)), i32(1), text(std::string("/var/sf/x", 10)),
                               i32(6001), i32(6002), i32(6003), i32(1), text("MAIN"), name32("DLGP1MAIN"),
                               i32(7001), text(std::string("/opt/bin/dl2", 13)), text(std::string("-v", 3)),
                               i32(0)});
    return Msg(tpl, body, trans_type, msg_type);
}

TEST_F(BodyDumps, ManagementMessages) {
    DUNAX_ERRBLK failed = failed_block();
    // The password shows as six stars although it has seven characters, so not even its length can
    // be read from the dump. The same lines serve the GET reply and the add request, as both carry
    // this body.
    const std::string config_lines =
        "\nHistorical Dlgp Service = HDLGP1"
        "\nHistorical Service Port = 5002"
        "\nStartup Status          = RUN_AT_STARTUP"
        "\nTo be checked flag      = 0"
        "\nUser Name               = operator"
        "\nEncoded Password        = ******"
        "\nStore and Forward Usage = SERVER_STORE_FORWARD"
        "\nStore file path         = /var/sf/x"
        "\nScanner Service Port    = 6001"
        "\nStore Service Port      = 6002"
        "\nForward Service Port    = 6003"
        "\nRequested Server status = UNKNOWN"
        "\nCurrent Server status   = UNKNOWN"
        "\nNumber of Components    = 1"
        "\n"
        "\nComponent   1 - Name           = MAIN"
        "\n              - Service        = DLGP1MAIN"
        "\n              - Service  Port  = 7001"
        "\n              - Executable     = /opt/bin/dl2"
        "\n              - Arguments      = -v"
        "\n              - Auto generated = 0";
    // The header and the status block are expected from level 1 on, the rows only at level 2.
    // Component states 0 and 1 print as STOPPED and RUNNING, 7 as ?7?. In the V1 status reply each
    // component has one more number, 99 here, which must not appear. The add request carries a
    // status block too, but the dump leaves it out.
    struct Case {
        const char* name;
        Msg m;
        std::string header;  // content header lines
        bool status;         // a clear status block follows
        std::string rows;    // item rows at CONTENT
    } cases[] = {
        {"start request", Msg({S(1), A(32)}, name32("DLGP1"), 20, DUNAX_MT_REQUEST), "\nDlgp Service = DLGP1",
         false, ""},
        {"stop reply", Msg(join({{S(1)}, kStatusItems}), status_bytes(cleared_block()), 21, DUNAX_MT_REPLY), "",
         true, ""},
        {"status request V1", Msg({S(1), A(32)}, name32("DLGP1"), 36, DUNAX_MT_REQUEST), "\nDlgp Service = DLGP1",
         false, ""},
        {"status reply",
         Msg(join({{S(4)}, kStatusItems, {S(3), A(5), L(), L(), S(2), A(4), L(), S(2), A(6), L()}}),
             concat({status_bytes(cleared_block()), text("DLGP1"), i32(1), i32(2), text("MAIN"), i32(1),
                     text("HELPER"), i32(7)}),
             22, DUNAX_MT_REPLY),
         "\nService = DLGP1  Status = PARTIALLY_RUNNING  Number Components = 2", true,
         "\n      Component Name                           Status"
         "\n----  --------------                           ------"
         "\n   1  MAIN                                     RUNNING "
         "\n   2  HELPER                                   ?7? "},
        {"status reply V1",
         Msg(join({{S(3)}, kStatusItems, {S(3), A(5), L(), L(), S(3), A(4), L(), L()}}),
             concat({status_bytes(cleared_block()), text("DLGP1"), i32(0), i32(1), text("MAIN"), i32(0), i32(99)}),
             36, DUNAX_MT_REPLY),
         "\nService = DLGP1  Status = STOPPED  Number Components = 1", true,
         "\n      Component Name                           Status"
         "\n----  --------------                           ------"
         "\n   1  MAIN                                     STOPPED "},
        {"configuration request", Msg({S(1), A(32)}, name32("DLGP1"), 24, DUNAX_MT_REQUEST),
         "\nDlgp Service = DLGP1", false, ""},
        {"configuration reply", configuration_message(24, DUNAX_MT_REPLY),
         "\nName = PLANT  Dlgp Service = DLGP1   Dlgp Service Port = 5001", true, config_lines},
        {"add server request", configuration_message(25, DUNAX_MT_REQUEST), "\nDlgp Service = DLGP1", false,
         config_lines},
        {"modify server reply",
         Msg(join({{S(2)}, kStatusItems, {L()}}), concat({status_bytes(cleared_block()), i32(3)}), 26,
             DUNAX_MT_REPLY),
         "", true, "\nError Component Index = 3"},
        {"remove with option", Msg({S(2), A(32), L()}, concat({name32("DLGP1"), i32(1)}), 33, DUNAX_MT_REQUEST),
         "\nDlgp Service = DLGP1", false, ""},
        {"logical device",
         Msg({S(4), A(32), A(32), A(32), A(32)},
             concat({name32("PLANT7"), name32("NODE2"), name32("DLGP1"), name32("HDLGP1")}), 28, DUNAX_MT_REQUEST),
         "\nDevice = PLANT7  Node = NODE2\nDlgp Service = DLGP1  Hist Dlgp Service = HDLGP1", false, ""},
        {"parameters reply", Msg({S(2), L(), L()}, concat({i32(30), i32(60)}), 29, DUNAX_MT_REPLY),
         "\nConnect Timeout = 30  Server Check Period = 60", false, ""},
        {"parameters set", Msg({S(2), L(), L()}, concat({i32(5), i32(6)}), 30, DUNAX_MT_REQUEST),
         "\nConnect Timeout = 5  Server Check Period = 6", false, ""},
    };
    for (auto& c : cases) {
        std::string want = kContentHeader + c.header;
        if (c.status) want += kClearBlock;
        const std::string full = diag::message_text(c.m.bytes.data(), c.m.size(), 2);
        const std::string content_header = diag::message_text(c.m.bytes.data(), c.m.size(), 1);
        const std::string header_only = diag::message_text(c.m.bytes.data(), c.m.size(), 0);
        // Each level must begin with the text of the level below. This has to hold before the
        // substr calls, which cut the header off by its length and would throw if the text were
        // shorter.
        ASSERT_TRUE(content_header.starts_with(header_only)) << c.name;
        EXPECT_EQ(content_header.substr(header_only.size()), want) << c.name;
        // Without rows, level 2 must give the same text as level 1, with no empty Message Content
        // heading.
        if (!c.rows.empty()) want += kContent + c.rows;
        EXPECT_EQ(full.substr(header_only.size()), want) << c.name;
        EXPECT_EQ(full.find("s3cret"), std::string::npos) << c.name;
    }
    // A configuration reply that reports a failure carries the block alone.
    Msg failure(join({{S(1)}, kStatusItems}), status_bytes(failed), 24, DUNAX_MT_REPLY);
    EXPECT_NE(diag::message_text(failure.bytes.data(), failure.size(), 2).find("\n 1  8           8016"),
              std::string::npos);
    // The request without a body.
    Msg params({}, {}, 29, DUNAX_MT_REQUEST);
    EXPECT_TRUE(diag::message_text(params.bytes.data(), params.size(), 1)
                    .ends_with("\n\nMessage contains no additional content"));
}

TEST_F(BodyDumps, LyingBodiesAreRefused) {
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-*-*-*, ON\n");
    // The message comes in by value, so the change is made to a copy. The originals have to stay
    // intact, as the reply cases are built from the same requests and only then get their own
    // wrong count.
    auto with_count = [](Msg m, uint64_t at, int32_t n) {
        std::memcpy(m.data() + at, &n, 4);
        return m;
    };
    Msg put_rq = put_request();
    Msg decl_rq = decl_request(msg::kAccessAsync);
    Msg canc_rq = canc_request(msg::kAccessSync);
    Msg hist_rq = hist_request(msg::kAccessAsync);
    Msg config = configuration_message(24, DUNAX_MT_REPLY);
    // Two LONGs take 8 bytes like the text they replace, so the sizes still agree and only the
    // type of the item is wrong. The dump has to refuse the body because of that and must not
    // print the password while doing so.
    config.tpl()[13].type = DUNAX_TYPE_LONG;  // the password item
    config.tpl()[13].length = 4;
    config.tpl()[13].count = 2;
    // Eight LONGs are as long as the 32-byte name, so again only the item type can give the body
    // away.
    Msg status_rq({S(1), L(8)}, Bytes(32, 'A'), 22, DUNAX_MT_REQUEST);  // a number where the name goes
    // The body claims 1000 components, but the template ends after the server fields. A loop that
    // trusted the count would run past the last item.
    Msg components(join({{S(2)}, kStatusItems, {S(3), A(5), L(), L()}}),
                   concat({status_bytes(cleared_block()), text("DLGP1"), i32(1), i32(1000)}), 22, DUNAX_MT_REPLY);
    // The messages really hold two tags; the counts written over them are a little too large, far
    // too large or negative. In PUT, DECL and CANC the number at offset 48 of a request is at 128
    // in the reply, behind the 80-byte status block. The last case has a sound body but the wrong
    // message type, which gives a different log line.
    struct Case {
        const char* name;
        Msg m;
        const char* logged;
    } cases[] = {
        {"PUT request", with_count(put_rq, 48, 5), "log_put_msg - Failed parsing message. Type = 1 Transaction Type = 3\n"},
        {"PUT reply", with_count(put_reply(put_rq), 128, 900), "log_put_msg - Failed parsing message. Type = 2 Transaction Type = 3\n"},
        {"DECL request", with_count(decl_rq, 48, 3), "log_decl_msg - Failed parsing message. Type = 1 Transaction Type = 4\n"},
        {"DECL reply", with_count(decl_reply(decl_rq), 128, 1 << 20), "log_decl_msg - Failed parsing message. Type = 2 Transaction Type = 4\n"},
        {"CANC request", with_count(canc_rq, 48, 1000), "log_canc_msg - Failed parsing message. Type = 1 Transaction Type = 5\n"},
        {"CANC reply", with_count(canc_reply(canc_rq), 128, -1), "log_canc_msg - Failed parsing message. Type = 2 Transaction Type = 5\n"},
        {"UNS", with_count(uns_message(), 128, 3), "log_uns_msg - Failed parsing message. Type = 2 Transaction Type = 11\n"},
        {"GETHIST request", with_count(hist_rq, 44, 7), "log_gethist_msg - Failed parsing message. Type = 1 Transaction Type = 2\n"},
        {"GETHIST reply counts", with_count(hist_reply(hist_rq), 128, 500), "log_gethist_msg - Failed parsing message. Type = 2 Transaction Type = 2\n"},
        {"configuration reply", config, "log_servergetcfg_msg - Failed parsing message. Type = 2 Transaction Type = 24\n"},
        {"status request", status_rq, "log_serverstatus_msg - Failed parsing message. Type = 1 Transaction Type = 22\n"},
        {"status reply with more components than items", components,
         "log_serverstatus_msg - Failed parsing message. Type = 2 Transaction Type = 22\n"},
        {"UNS as a request", [&] { Msg u = uns_message(); u.hdr()->msgType = DUNAX_MT_REQUEST; return u; }(),
         "log_uns_msg - Invalid message.  Type = 1 Transaction Type = 11\n"},
    };
    for (auto& c : cases) {
        // Both logs start afresh for each case; several cases expect similar lines, and one left
        // from an earlier case could hide that the current one logged nothing.
        log::testing_reset();
        DUNAX_ERRBLK b = cleared_block();
        log::start("MYSERVICE", &b);
        clear_diag_log();
        diag::record_message(c.m.bytes.data(), c.m.size());
        // A refused body costs only its content: the message header is still recorded, no content
        // header follows, and the reason goes to the message log rather than into the record.
        const std::string rec = diag_log();
        EXPECT_NE(rec.find("Message Header"), std::string::npos) << c.name;
        EXPECT_EQ(rec.find("Content Header"), std::string::npos) << c.name << rec;
        EXPECT_EQ(rec.find("s3cret"), std::string::npos) << c.name;
        EXPECT_NE(message_log().find(c.logged), std::string::npos) << c.name << message_log();
    }
}

// The order of the three messages is the point: the ping has no body and so names no device, the
// DECLARE names DEV2 and sets it, and the PUT for DEV1 must not replace it. As the filter lets
// only DEV2 through, the ping goes unrecorded while the DECLARE that set the device is recorded
// itself.
TEST_F(BodyDumps, TheServerTakesItsDeviceFromTheFirstMessageThatNamesOne) {
    start("DIAGNOSTIC_LOGGING = ON\nDEVICE, DEV2, ON\n");
    diag::take_device_from_messages(true);
    Msg ping({}, {}, DUNAX_TT_PING, DUNAX_MT_NOTIFICATION);  // names none
    Msg decl = decl_request(msg::kAccessSync);
    Msg put = put_request();  // DEV1: too late
    record({&ping, &decl, &put});
    EXPECT_EQ(diag::state().program[diag::kDevice], "DEV2");
    const std::string summary =
        "Dunax diagnostic filter DEVICE defined. The following filters are defined for this program"
        "\nTask=MYSERVICE  Device=DEV2  Application=Not Defined\n";
    const std::string log = message_log();
    ASSERT_NE(log.find(summary), std::string::npos) << log;
    // First and last occurrence being the same means that the summary is logged once, when the
    // device becomes known, and not again for the PUT.
    EXPECT_EQ(log.find(summary), log.rfind(summary));
    const std::string records = diag_log();
    EXPECT_NE(records.find("Diagnostic   2244"), std::string::npos);
    EXPECT_EQ(records.find("Diagnostic   2339"), std::string::npos);  // before the device was known
}

}  // namespace
}  // namespace dunax::test
