// Message records: the header block, the GET, CONNECT, stop and
// unstructured dumps, the pending GET table, the levels and filters, the
// refusal of messages the check does not accept, and the raw dumps.
#include <gtest/gtest.h>

#include "diag_fixture.h"
#include "dunax/dunax_diag.h"
#include "kernel/diag/files.h"
#include "kernel/transport/handshake.h"
#include "tests/message/msg_fixtures.h"

namespace dunax::test {
namespace {

using Dumps = DiagTest;

// A SYNC GET reply to r with LONG values 10, 20, 30.
Msg sync_reply(Msg& r, int32_t list_id = 42) {
    // The body is laid out by hand: 80 bytes for the error block, 12 for three LONGs, 32 for the
    // device, 12 for three more LONGs, 12 of values, 36 of status triples and 24 of timestamps.
    // That makes the 208 bytes the expected record shows as its data size. The error block is
    // copied over the first 80 bytes, so it must not be larger than that.
    Bytes body(80, 0);
    DUNAX_ERRBLK st = cleared_block();
    std::memcpy(body.data(), &st, sizeof st);
    for (int32_t v : {0, 0, list_id}) put(body, v);
    Bytes dev(32, 0);
    std::memcpy(dev.data(), "DEV1", 4);
    body.insert(body.end(), dev.begin(), dev.end());
    // Unit 2 and the tag count 3 come back in the expected content header as "Unit= 2" and "Num
    // Tags = 3". The count must agree with the values, triples and timestamps appended below.
    for (int32_t v : {2, 3, 0}) put(body, v);
    for (int32_t v : {10, 20, 30}) put(body, v);
    // The triples are stored tag by tag, not column by column. Only the second tag gets a facility
    // other than zero, so a dump that mixed up rows or columns would no longer match the expected
    // text.
    for (int i = 0; i < 3; ++i) {
        put(body, int32_t{0});      // status
        put(body, int32_t{i == 1 ? 4 : 0});  // facility
        put(body, int32_t{0});      // driver
    }
    // 1609459200 is 1 January 2021 00:00:00 UTC in seconds, and the first member holds the
    // milliseconds. The three rows therefore read 00:00:00.250, 00:00:01.250 and 00:00:02.250,
    // each with its own time.
    for (int i = 0; i < 3; ++i) put(body, DUNAX_TIMESTAMP{250, 1609459200u + static_cast<uint32_t>(i)});
    Msg m({S(1), A(static_cast<int32_t>(body.size()))}, body, DUNAX_TT_GET, DUNAX_MT_REPLY);
    // The reply carries the transaction number and request source of its request, with message
    // source and destination swapped. The dump relies on this kinship to find the remembered
    // request; a test below changes the transaction number alone and loses the value rows.
    m.hdr()->transNum = r.hdr()->transNum;
    m.hdr()->reqSrc = r.hdr()->reqSrc;
    m.hdr()->replyDest = r.hdr()->replyDest;
    m.hdr()->msgSrc = r.hdr()->msgDest;
    m.hdr()->msgDest = r.hdr()->msgSrc;
    m.hdr()->priority = 1;
    return m;
}

// A SYNC reply holds bare values without their types. Recording the request puts it into the
// pending table, and recording the reply looks it up there, reads the values as LONG and removes
// the entry, so the count goes from 1 back to 0. The order of the two calls matters.
TEST_F(Dumps, GetRequestAndItsSyncReplyTypedByTheRequest) {
    Msg r = build_get_request({});
    Msg y = sync_reply(r);
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-CONTENT-*-GET, ON\n");
    diag::record_message(r.bytes.data(), r.size());
    EXPECT_EQ(diag::pending_gets(), 1u);
    diag::record_message(y.bytes.data(), y.size());
    EXPECT_EQ(diag::pending_gets(), 0u);
    const std::string want =
        ""
        "\n<** 01-JAN-2021 00:00:00.250, MESSAGE Diagnostic   2241 by MYSERVICE on node TESTNODE: **>"
        "\n"
        "\n+------------------- Message Header ----------------------+"
        "\nMessage Type = REQ  Transaction type = GET Priority = 5 Trans no = 1234"
        "\nMessage Size = 549  Header Size = 292  Template Size = 168  Data Size = 89 "
        "\nMessage Source       Service = CLIENT                          Node = NODE1                         "
        "\nMessage Destination  Service = DLGP                            Node = NODE2                         "
        "\nRequest Source       Service = CLIENT                          Node = NODE1                         "
        "\nReply   Destination  Service = CLIENT                          Node = NODE1                         "
        "\n"
        "\n+------------------- Content Header ----------------------+"
        "\nListid = 42, Num Tags = 3,  Device= DEV1, Unit= 2, Acc Type = SYNC, Intid Flag = 0, Freq = 0"
        "\n"
        "\n+------------------- Message Content ---------------------+"
        "\n      Tag  IntID1  IntID2  Type   DType  Size"
        "\n----  ---  ------- ------- -----  -----  ----"
        "\n   1  AB      -       -    LONG   ?0?       4"
        "\n   2  CD      -       -    LONG   ?0?       4"
        "\n   3  EF      -       -    LONG   ?0?       4"
        "\n<** 01-JAN-2021 00:00:00.250, MESSAGE Diagnostic   2281 by MYSERVICE on node TESTNODE: **>"
        "\n"
        "\n+------------------- Message Header ----------------------+"
        "\nMessage Type = REPLY  Transaction type = GET Priority = 1 Trans no = 1234"
        "\nMessage Size = 524  Header Size = 292  Template Size = 24  Data Size = 208 "
        "\nMessage Source       Service = DLGP                            Node = NODE2                         "
        "\nMessage Destination  Service = CLIENT                          Node = NODE1                         "
        "\nRequest Source       Service = CLIENT                          Node = NODE1                         "
        "\nReply   Destination  Service = CLIENT                          Node = NODE1                         "
        "\n"
        "\n+------------------- Content Header ----------------------+"
        "\nListid = 42, Num Tags = 3,  Device= DEV1, Unit= 2, Acc Type = SYNC, Intid Flag = 0, Freq = 0"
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
        "\n"
        "\n"
        "\n+------------------- Message Content ---------------------+"
        "\n      Date/Time stamp          Facil      Status     Driver  Value        "
        "\n----  -----------------------  ------     ------     ------  -------------"
        "\n   1  01-JAN-2021 00:00:00.250     0          0          0           10"
        "\n   2  01-JAN-2021 00:00:01.250     4          0          0           20"
        "\n   3  01-JAN-2021 00:00:02.250     0          0          0           30";
    // The comparison covers both records in one text, so spacing and trailing blanks count too.
    // The sizes add up: 292 + 168 + 89 = 549 for the request and 292 + 24 + 208 = 524 for the
    // reply.
    EXPECT_EQ(diag_log(), want);
}

// The text is taken straight from message_text, without starting diagnostics, so it begins with
// the blank line before the message header and has no record header with time and category.
TEST_F(Dumps, LongNamesIntidsAndStructureMembers) {
    GetRequestArgs a;
    // The name is longer than the widest Tag column, so it is printed in full on a line of its own
    // and the remaining columns follow on the next line, still under their headings. The explicit
    // NUL ends the name in the packed list of names.
    a.names = std::string(100, 'N') + '\0';
    a.numTags = 1;
    // The one tag is a structure of a timestamp and six characters. Its row shows the size 14,
    // which is 8 + 6, and the two members follow as indented rows numbered from 1.
    a.tagTemplate = {S(1), S(2, 1), T(), A(6)};
    a.intids = {7, 8};
    Msg l = build_get_request(a);
    const std::string want =
        ""
        "\n"
        "\n+------------------- Message Header ----------------------+"
        "\nMessage Type = REQ  Transaction type = GET Priority = 5 Trans no = 1234"
        "\nMessage Size = 709  Header Size = 292  Template Size = 204  Data Size = 213 "
        "\nMessage Source       Service = CLIENT                          Node = NODE1                         "
        "\nMessage Destination  Service = DLGP                            Node = NODE2                         "
        "\nRequest Source       Service = CLIENT                          Node = NODE1                         "
        "\nReply   Destination  Service = CLIENT                          Node = NODE1                         "
        "\n"
        "\n+------------------- Content Header ----------------------+"
        "\nListid = 42, Num Tags = 1,  Device= DEV1, Unit= 2, Acc Type = SYNC, Intid Flag = 1, Freq = 0"
        "\n"
        "\n+------------------- Message Content ---------------------+"
        "\n      Tag                                                                              IntID1  IntID2  Type   DType  Size"
        "\n----  -------------------------------------------------------------------------------  ------- ------- -----  -----  ----"
        "\n   1  NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"
        "\n                                                                                             7       8 STRUCT ?0?      14"
        "\n      [   1]                                           TIME   ?0?        8"
        "\n      [   2]                                           ASCII  ?0?        6";
    EXPECT_EQ(diag::message_text(l.bytes.data(), l.size(), 2), want);
}

// The request is filtered out of the log but still enters the pending table, since remembering
// does not depend on recording. The reply then fails to match because of its transaction number,
// so its record keeps the content heading but has no typed rows.
TEST_F(Dumps, AReplyWithoutItsRequestHasNoValueRows) {
    Msg r = build_get_request({});
    Msg y = sync_reply(r);
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-CONTENT-REPLY-GET, ON\n");
    y.hdr()->transNum = 999;  // another transaction
    diag::record_message(r.bytes.data(), r.size());  // remembered, not recorded
    EXPECT_TRUE(diag_log().empty());
    diag::record_message(y.bytes.data(), y.size());
    const std::string log = diag_log();
    EXPECT_NE(log.find("Message Content"), std::string::npos);
    EXPECT_EQ(log.find("\n   1  01-JAN-2021"), std::string::npos);
}

// Each case pairs one configuration with the records it should let through. The request is known
// by number 2241 and its reply by 2281, and the content flag tells a header-only record from a
// full one.
TEST_F(Dumps, LevelsAndFilters) {
    Msg r = build_get_request({});
    Msg y = sync_reply(r);
    struct Case {
        const char* name;
        const char* cfg;
        bool request, reply;
        const char* marker;  // text the records must hold, or must not when absent
        bool content;
    } cases[] = {
        {"header only", "CATEGORY, MESSAGE-HEADER-*-*, ON\n", true, true, "Message Header", false},
        {"request content, reply off",
         "CATEGORY, MESSAGE-CONTENT-REQ-GET, ON\nCATEGORY, MESSAGE-CONTENT-REPLY-GET, OFF\n", true, false,
         "Message Content", true},
        {"list 42 off", "CATEGORY, MESSAGE-*-*-*, ON\nLID, 42, OFF\n", false, false, "", false},
        {"list 42 on alone", "LID, 42, ON\n", true, true, "Message Content", true},
        {"task on", "TASK, MYSERVICE, ON\n", true, true, "Message Content", true},
        {"task on, gets off", "TASK, MYSERVICE, ON\nID, 2241, OFF\n", false, true, "", true},
    };
    // Diagnostics state, pending requests and the log are all cleared before each case. Otherwise
    // settings or records of the case before would decide the outcome of the next one.
    for (const auto& c : cases) {
        diag::testing_reset();
        diag::testing_clear_pending();
        clear_diag_log();
        start(std::string("DIAGNOSTIC_LOGGING = ON\n") + c.cfg);
        diag::record_message(r.bytes.data(), r.size());
        const std::string after_request = diag_log();
        diag::record_message(y.bytes.data(), y.size());
        // The log only grows between the two calls, so cutting off the length it had after the
        // request leaves just what the reply added.
        const std::string after_reply = diag_log().substr(after_request.size());
        // The number is printed in a field of six after one blank, so a number of four digits has
        // three blanks before it.
        EXPECT_EQ(after_request.find("Diagnostic   2241") != std::string::npos, c.request) << c.name;
        EXPECT_EQ(after_reply.find("Diagnostic   2281") != std::string::npos, c.reply) << c.name;
        const std::string all = after_request + after_reply;
        // An empty marker means the case has no text to look for; searching for it would succeed
        // in any log and prove nothing.
        if (*c.marker) {
            EXPECT_NE(all.find(c.marker), std::string::npos) << c.name;
        }
        // The content flag says something only about records that exist. With list 42 off nothing
        // is written, and there is no record to examine.
        if (!all.empty()) {
            EXPECT_EQ(all.find("Content Header") != std::string::npos, c.content) << c.name;
        }
    }
}

// One structure with a member of each kind is sent as five tags, so each row shows how one type is
// printed. Request and reply are both needed, because the types come from the request's template.
TEST_F(Dumps, ValuesByType) {
    Items tpl = {S(5), R(), H(), A(8), T(), D()};
    Bytes values;
    put(values, 1.5f);
    put(values, int16_t{-3});
    // All eight characters are in use, so the dump has to stop at the item's length instead of
    // looking for a NUL. The blank inside the text must also survive, giving "ab cdefg".
    const char text[8] = {'a', 'b', ' ', 'c', 'd', 'e', 'f', 'g'};  // no NUL inside its item
    values.insert(values.end(), text, text + 8);
    // A timestamp sent as a value prints as its seconds, a backslash and its milliseconds, here
    // 5\250. It is not turned into a date as the row's own timestamp is.
    put(values, DUNAX_TIMESTAMP{250, 5});
    put(values, 2.25);
    GetRequestArgs a;
    a.numTags = 5;
    // The length 10 is given explicitly because the names are separated by NULs; without it the
    // string would end after "A" and four names would be lost.
    a.names = std::string("A\0B\0C\0D\0E\0", 10);
    a.tagTemplate = tpl;
    Msg r = build_get_request(a);
    // The SYNC reply: fixed fields, values, statuses, timestamps.
    Bytes body(80, 0);
    DUNAX_ERRBLK st = cleared_block();
    std::memcpy(body.data(), &st, sizeof st);
    for (int32_t v : {0, 0, 42}) put(body, v);
    body.resize(body.size() + 32, 0);
    for (int32_t v : {2, 5, 0}) put(body, v);
    body.insert(body.end(), values.begin(), values.end());
    // Each of the five tags has three LONGs of status, facility and driver, so 60 zero bytes stand
    // for them and those columns all read 0.
    body.resize(body.size() + 12 * 5, 0);
    for (int i = 0; i < 5; ++i) put(body, DUNAX_TIMESTAMP{0, 0});  // cannot be converted
    Msg y({S(1), A(static_cast<int32_t>(body.size()))}, body, DUNAX_TT_GET, DUNAX_MT_REPLY);
    // Of the request's header only the transaction number, the request source and the message
    // source are carried over. The rows expected below appear only if these are enough to find the
    // request.
    y.hdr()->transNum = r.hdr()->transNum;
    y.hdr()->reqSrc = r.hdr()->reqSrc;
    y.hdr()->msgDest = r.hdr()->msgSrc;
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-CONTENT-*-GET, ON\n");
    diag::record_message(r.bytes.data(), r.size());
    diag::record_message(y.bytes.data(), y.size());
    const std::string log = diag_log();
    const char* rows[] = {
        "\n   1  <------ Bad TimeStamp ----->     0          0          0           1.500000",
        "\n   2  <------ Bad TimeStamp ----->     0          0          0           -3",
        "\n   3  <------ Bad TimeStamp ----->     0          0          0           ab cdefg",
        "\n   4  <------ Bad TimeStamp ----->     0          0          0           5\\250",
        "\n   5  <------ Bad TimeStamp ----->     0          0          0           2.250000",
    };
    // Each row is searched for separately, so a failure names the type that is printed wrongly
    // instead of showing one long difference.
    for (const char* row : rows) EXPECT_NE(log.find(row), std::string::npos) << row;
}

// A CONNECT request carries the user name, the domain and the password. The user name and domain
// must appear in the dump, while the password is replaced by a mask.
TEST_F(Dumps, ConnectShowsTheAccountButNeverThePassword) {
    DUNAX_ADDRESS own = address("NODE1", "CLIENT");
    uint32_t size = 0;
    DUNAX_ERRBLK b = cleared_block();
    void* m = transport::build_connect_request(own, "NODE2", "DLGP", "operator", "PLANT", "s3cret!", &size, &b);
    ASSERT_NE(m, nullptr);
    // The message built above is freed right after this, and c is used to the end of the test, so
    // c must hold its own copy of the bytes.
    Msg c(m);
    std::free(m);
    // The platform code is set by hand so that the text does not depend on the machine running the
    // test: 2 prints as "Intel NT" and 0, used further down, as "Not Intel NT".
    c.hdr()->platformCode = 2;
    const std::string text = diag::message_text(c.bytes.data(), c.size(), 2);
    // The search leaves out the last character of the password, so a dump that cut it short by one
    // would be caught too. The mask has six asterisks for a password of seven characters and so
    // does not give away its length.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    const size_t at = text.find("\n\n+------------------- Content Header ----------------------+\nDunax Version= ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(",  Platform= Intel NT,  Security= OFF"
                        "\nUser Name= operator,  Domain= PLANT,  Encripted Password= ******"),
              std::string::npos)
        << text;
    // The reply carries no account.
    c.hdr()->msgType = DUNAX_MT_REPLY;
    // The same bytes are turned into a reply by changing the header only. The account data is
    // still in the body, yet the dump has to go by the message type and say that there is no
    // additional security information.
    c.hdr()->platformCode = 0;
    const std::string reply = diag::message_text(c.bytes.data(), c.size(), 1);
    EXPECT_NE(reply.find("Platform= Not Intel NT"), std::string::npos);
    EXPECT_NE(reply.find("\nNo additional security information in message"), std::string::npos);
}

// These three messages have no dump of tags. A message without a body gets a fixed sentence, one
// of a general type only its size, and a stop message its three fields. Matching the end of the
// text leaves open what comes before.
TEST_F(Dumps, UnstructuredAndStopMessages) {
    Msg ping({}, {}, DUNAX_TT_PING, DUNAX_MT_REQUEST);
    EXPECT_NE(diag::message_text(ping.bytes.data(), ping.size(), 2).find(
                  "Data Size = 0 \n"),
              std::string::npos);
    EXPECT_TRUE(diag::message_text(ping.bytes.data(), ping.size(), 1).ends_with(
        "\n\nMessage contains no additional content"));
    // The 34 bytes counted are the template and the body together: 24 for the template of two
    // entries, as in the SYNC reply above, and 10 for the characters.
    Msg generic({S(1), A(10)}, Bytes(10, 'z'), DUNAX_TT_MSG, DUNAX_MT_NOTIFICATION);
    EXPECT_TRUE(diag::message_text(generic.bytes.data(), generic.size(), 1)
                    .ends_with("\n\nMessage contains 34 bytes of additional non structured content"));
    // The body is built to fit the template below: a LONG with the list id 17, 32 characters of
    // device name and a LONG with the unit 3. The device is filled up with NULs, which the dump
    // must not print.
    Bytes stop;
    put(stop, int32_t{17});
    Bytes dev(32, 0);
    std::memcpy(dev.data(), "PLANT1", 6);
    stop.insert(stop.end(), dev.begin(), dev.end());
    put(stop, int32_t{3});
    Msg sg({S(3), L(), A(32), L()}, stop, DUNAX_TT_STOPGET, DUNAX_MT_NOTIFICATION);
    EXPECT_TRUE(diag::message_text(sg.bytes.data(), sg.size(), 1)
                    .ends_with("\n\n+------------------- Content Header ----------------------+"
                               "\nListid = 17, Device= PLANT1, Unit= 3"));
}

// A damaged message must not stop the record from being written. Its header is still dumped, but
// nothing is read from the template or body, where the damaged sizes and counts could lead beyond
// the buffer.
TEST_F(Dumps, MessagesTheCheckRefusesShowTheirHeaderOnly) {
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-*-*-*, ON\n");
    Msg r = build_get_request({});
    // Each case damages one thing in an otherwise valid request. The tag count is overwritten with
    // the bytes ff ff ff 7f, which a little-endian machine reads as 2147483647, far more tags than
    // the body can hold.
    struct Case {
        const char* name;
        void (*spoil)(Msg&);
    } cases[] = {
        {"template beyond the message", [](Msg& m) { m.hdr()->tplsize = 1000000; }},
        {"negative template size", [](Msg& m) { m.hdr()->tplsize = -3; }},
        {"size disagrees with the buffer", [](Msg& m) { m.hdr()->msgSize += 100; }},
        {"tag count beyond the body", [](Msg& m) { std::memcpy(m.data() + 48, "\xff\xff\xff\x7f", 4); }},
        {"unknown member type", [](Msg& m) { m.tpl()[1].type = 99; }},
    };
    for (const auto& c : cases) {
        // The damage is done to a fresh copy, so the cases do not add up and each refusal comes
        // from its own fault alone.
        Msg bad = r;
        c.spoil(bad);
        clear_diag_log();
        diag::record_message(bad.bytes.data(), bad.size());
        const std::string log = diag_log();
        EXPECT_NE(log.find("Message Header"), std::string::npos) << c.name;
        EXPECT_EQ(log.find("Content Header"), std::string::npos) << c.name;
    }
    // The message log is not emptied between the cases, so this asks for at least one such line
    // from the whole loop, not one for each case.
    EXPECT_NE(message_log().find("Failed parsing message. Type = 1 Transaction Type = 1\n"), std::string::npos);
}

// The two messages cover one bad field each: the first has transaction type 6 with a valid message
// type, the second message type 4 with a valid transaction type. Unlike a damaged body, a bad type
// leaves no record at all, not even the header, and the refusal goes to the message log instead.
TEST_F(Dumps, InvalidTypesAreRefused) {
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-*-*-*, ON\n");
    Msg m({}, {}, 6, DUNAX_MT_REQUEST);
    diag::record_message(m.bytes.data(), m.size());
    Msg n({}, {}, DUNAX_TT_GET, 4);
    diag::record_message(n.bytes.data(), n.size());
    EXPECT_TRUE(diag_log().empty());
    const std::string log = message_log();
    EXPECT_NE(log.find("DUNAX_DIAG_LOGMSG - Invalid message Type = 1 Transaction Type = 6\n"), std::string::npos);
    EXPECT_NE(log.find("DIAG_MESSAGE_RECORD_REFUSED"), std::string::npos);
    EXPECT_NE(log.find("DIAG_BAD_MESSAGE_TYPE"), std::string::npos);
}

// The program has no device of its own at first, so the DEVICE filter matches nothing. With the
// switch on, the first message supplies DEV1, and this has to happen before the filters are
// applied, since that same message must already be recorded.
TEST_F(Dumps, TheServerTakesItsDeviceFromTheFirstMessage) {
    start("DIAGNOSTIC_LOGGING = ON\nDEVICE, DEV1, ON\n");
    diag::take_device_from_messages(true);
    Msg r = build_get_request({});
    diag::record_message(r.bytes.data(), r.size());
    EXPECT_EQ(diag::state().program[diag::kDevice], "DEV1");
    EXPECT_NE(diag_log().find("Diagnostic   2241"), std::string::npos);
}

// The 34 bytes fill one row of 32 and leave two for a second row, which starts at offset 0020
// because offsets are in hexadecimal.
TEST(RawDumps, HexCharacterAndByteDumps) {
    std::string bytes;
    // Byte 0 is a capital A, byte 1 a NUL and the rest run through the alphabet by position: byte
    // 3 is d, byte 26 is a again and byte 33 is h. Byte 2 is replaced below by 7f, a second
    // character that cannot be printed.
    for (int i = 0; i < 34; ++i) bytes += static_cast<char>(i == 0 ? 'A' : i == 1 ? 0 : 'a' + i % 26);
    bytes[2] = '\x7f';
    char out[DUNAX_DAL_HEXDUMP_SIZE(34)];
    DUNAX_DAL_HEXDUMP("T", bytes.data(), 34, out, sizeof out);
    // Both unprintable bytes show as dots in the text column. In the second row 30 bytes are
    // absent at three columns each, so 90 blanks keep its text under that of the first row.
    EXPECT_EQ(std::string(out),
                 "\nT:\n"
                 "  0000  41 00 7f 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 71 72 73 74 75 76 77 78 79 7a 61 62 63 64 65 66"
                 "  A..defghijklmnopqrstuvwxyzabcdef\n"
                 "  0020  67 68" + std::string(90, ' ') + "  gh\n");
    DUNAX_DAL_ASCDUMP("T", bytes.data(), 34, out, sizeof out);
    // The character dump does not replace the NUL by a dot: the text of the first row ends there,
    // after the A. The second row still follows, indented by the same 90 blanks.
    EXPECT_STREQ(out, ("T:  A\n" + std::string(90, ' ') + "  gh\n").c_str());
    char small[8];
    // Without a title the title line is left out. The eight bytes hold a line feed, two blanks,
    // the four digits of the offset and the final NUL, so the dump is cut before its first byte
    // value.
    DUNAX_DAL_HEXDUMP(nullptr, bytes.data(), 34, small, sizeof small);
    EXPECT_STREQ(small, "\n  0000");  // cut to the buffer, ended
}

}  // namespace
}  // namespace dunax::test
