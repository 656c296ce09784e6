// The management messages taken apart and built without a network: the
// reply readers against malformed replies, the answering side's parsers
// against short bodies, the builders' layouts, and the small pure pieces
// (decoders, derived service names, command buffers, command lines).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dunax/dunax.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/status.h"
#include "kernel/mgmt/collab.h"
#include "kernel/mgmt/command_line.h"
#include "kernel/mgmt/config.h"
#include "kernel/mgmt/conversation.h"
#include "kernel/mgmt/devices.h"
#include "kernel/mgmt/requests.h"
#include "kernel/mgmt/wire.h"

using namespace dunax;
using namespace dunax::mgmt;

namespace {

// Owns one complete message as raw bytes, so a test can overwrite fields that a builder would not
// get wrong. The views are casts into the vector's storage, so fetch them again after bytes is
// resized.
struct Msg {
    std::vector<uint8_t> bytes;
    const DUNAX_MESSAGE* m() const { return reinterpret_cast<const DUNAX_MESSAGE*>(bytes.data()); }
    DUNAX_MSG_HEADER& h() { return *reinterpret_cast<DUNAX_MSG_HEADER*>(bytes.data()); }
    // The template begins at byte 292, right after the header, with 12 bytes per item. The data
    // follows the last item, so a data offset depends on the item count: 292 + 12 * items.
    DUNAX_TEMPLATE_ITEM* items() { return reinterpret_cast<DUNAX_TEMPLATE_ITEM*>(bytes.data() + 292); }
    // The size comes from the vector and not from the header's msgSize. A test that changes the
    // length has to update msgSize as well if the two are to agree.
    Reply reply() const { return Reply{bytes.data(), static_cast<uint32_t>(bytes.size())}; }
};

// A message of body, with the transaction and message type given.
Msg message(const Body& body, int32_t trans_type, int32_t msg_type) {
    uint8_t* m = nullptr;
    uint32_t size = 0;
    DUNAX_ERRBLK blk = cleared_block();
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so need a
    // void function.
    EXPECT_EQ(assemble(body, &m, &size, &blk), Built::ok);
    Msg out;
    // The assembled message is a heap block that belongs to the caller. It is copied into the
    // vector and freed at once, so tests have nothing to release for the messages they make here.
    out.bytes.assign(m, m + size);
    std::free(m);
    // assemble is given no types, so they are written into the header of the copy. This lets one
    // body be sent under different types, which the type checks of the parsers rely on.
    out.h().transType = trans_type;
    out.h().msgType = msg_type;
    return out;
}

// The full status reply of a server with the given components.
Body status_reply_body(const char* service, int32_t status, const std::vector<std::pair<const char*, int32_t>>& comps,
                       bool v1) {
    Body b;
    // The outer structure counts its direct members: the status block, the server structure and
    // one structure per component. Two components give 4.
    b.structure(static_cast<int32_t>(comps.size()) + 2);
    b.status_block(cleared_block());
    // This structure holds just the service, the status and the component count. The components
    // follow it as siblings, not as its members. The status block takes template items 1 to 3, so
    // this is item 4, the service name item 5, and the first component starts at item 8.
    b.structure(3);
    b.text(service, false);
    b.long32(status);
    b.long32(static_cast<int32_t>(comps.size()));
    for (const auto& [name, st] : comps) {
        // The old form has two members per component and version 1 has three, so a component takes
        // 3 or 4 template items, its STRUCT included.
        b.structure(v1 ? 3 : 2);
        b.text(name, false);
        b.long32(st);
        // The value is derived from the status, so a reader that mixes up the two fields is
        // noticed: status 1 must come back with value 100.
        if (v1) b.long32(st * 100);
    }
    return b;
}

}  // namespace

TEST(StatusReply, ReadsEveryComponentOfBothForms) {
    for (bool v1 : {false, true}) {
        const Msg r = message(status_reply_body("DLGPSIM", DUNAX_SERVER_PARTIALLY_RUNNING,
                                                {{"DLGP", 1}, {"SCANNER", 0}}, v1),
                              DUNAX_TT_GET_SERVER_STATUS, DUNAX_MT_REPLY);
        DUNAX_DEVICE_STATUS* rec = nullptr;
        DUNAX_ERRBLK blk = cleared_block();
        read_device_status(r.reply(), v1, &rec, &blk);
        // These checks are fatal because the lines after them dereference the record. The same
        // goes for the count of 2 before the components are indexed.
        ASSERT_FALSE(failed(blk)) << blk.code[0];
        ASSERT_NE(rec, nullptr);
        EXPECT_STREQ(rec->service, "DLGPSIM");
        EXPECT_EQ(rec->status, DUNAX_SERVER_PARTIALLY_RUNNING);
        ASSERT_EQ(rec->componentCount, 2);
        EXPECT_STREQ(rec->components[0].name, "DLGP");
        EXPECT_EQ(rec->components[0].status, 1);
        EXPECT_STREQ(rec->components[1].name, "SCANNER");
        // The old form carries no value, so the reader has to supply 0 instead of leaving the
        // field unset.
        EXPECT_EQ(rec->components[0].value, v1 ? 100 : 0);
        free_device_status(rec);
    }
}

TEST(StatusReply, NoComponentsGivesNoArray) {
    const Msg r = message(status_reply_body("EMPTY", 0, {}, false), DUNAX_TT_GET_SERVER_STATUS, DUNAX_MT_REPLY);
    DUNAX_DEVICE_STATUS* rec = nullptr;
    DUNAX_ERRBLK blk = cleared_block();
    // With no components the reply ends after the count, at 8 template items. That is a valid
    // answer: there must be a record, with a null array instead of an allocation of zero elements.
    read_device_status(r.reply(), false, &rec, &blk);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->componentCount, 0);
    EXPECT_EQ(rec->components, nullptr);
    // Released through the exported function instead of free_device_status, which also shows that
    // it accepts a record whose component array is null.
    DUNAX_MGMT_FreeDeviceStatus(rec);
}

TEST(StatusReply, AFailureOfTheManagerLeavesTheRecordUntouched) {
    DUNAX_ERRBLK failure = cleared_block();
    push_raw(&failure, 15, 15030);
    // A failing reply holds nothing but its status block, so a reader that went on to the server
    // structure would find no items there.
    Body b;
    b.structure(1);
    b.status_block(failure);
    const Msg r = message(b, DUNAX_TT_GET_SERVER_STATUS, DUNAX_MT_REPLY);
    DUNAX_DEVICE_STATUS sentinel{};
    // The sentinel's address separates the two kinds of failure. When the reply itself reports a
    // failure the pointer stays as it was; when the layout is refused it becomes null, as the
    // malformed cases below expect.
    DUNAX_DEVICE_STATUS* rec = &sentinel;
    DUNAX_ERRBLK blk = cleared_block();
    read_device_status(r.reply(), false, &rec, &blk);
    EXPECT_EQ(rec, &sentinel);
    EXPECT_EQ(blk.facility[0], 15);
    EXPECT_EQ(blk.code[0], 15030);
}

// Replies that lie about their layout: each is refused with 4089 and no
// record, before anything is allocated from its counts.
TEST(StatusReply, MalformedRepliesAreRefused) {
    // Each case damages a reply that is otherwise valid. The lambdas capture nothing and therefore
    // convert to plain function pointers.
    struct Case {
        const char* what;
        void (*spoil)(Msg&);
    };
    const Case cases[] = {
        {"component count larger than the template", [](Msg& m) {
             // The count LONG is the last 4 bytes before the first component.
             const size_t at = 292 + 12 * 11 + 80 + 7 + 4;
             // The offset is 292 + 132 + 80 + 7 + 4 = 515: header, 11 items, status block, the 7
             // letters of the service name and the status. A count of 1000 would need 8 + 3 * 1000
             // = 3008 template items where there are 11.
             int32_t big = 1000;
             std::memcpy(&m.bytes[at], &big, 4);
         }},
        {"negative component count", [](Msg& m) {
             const size_t at = 292 + 12 * 11 + 80 + 7 + 4;
             // A check for too few items alone would let this through, since 8 + 3 * -1 = 5 is
             // less than the 11 items present. The sign has to be tested as well.
             int32_t neg = -1;
             std::memcpy(&m.bytes[at], &neg, 4);
         }},
        {"huge component count", [](Msg& m) {
             const size_t at = 292 + 12 * 11 + 80 + 7 + 4;
             // Multiplying this count by the 3 items of a component overflows 32 bits, so the
             // comparison with the template size must not be made on a wrapped product.
             int32_t huge = 0x7FFFFFFF;
             std::memcpy(&m.bytes[at], &huge, 4);
         }},
        {"component item not a STRUCT", [](Msg& m) { m.items()[8].type = DUNAX_TYPE_LONG; }},
        {"service item not ASCII", [](Msg& m) { m.items()[5].type = DUNAX_TYPE_LONG; }},
        {"service name longer than the reply", [](Msg& m) { m.items()[5].length = 100000; }},
        {"component name longer than the reply", [](Msg& m) { m.items()[9].length = 0x7FFFFFF0; }},
        {"component name of negative length", [](Msg& m) { m.items()[9].length = -5; }},
        {"reply cut short", [](Msg& m) {
             // Three bytes less leave one byte of the last component's status. msgSize is lowered
             // to match, so the header agrees with the buffer and the refusal has to come from the
             // items reaching past the end.
             m.bytes.resize(m.bytes.size() - 3);
             m.h().msgSize = static_cast<uint32_t>(m.bytes.size());
         }},
    };
    for (const Case& c : cases) {
        // A fresh reply per case, so the damage of one case cannot carry over into the next.
        Msg r = message(status_reply_body("DLGPSIM", 2, {{"DLGP", 1}}, false), DUNAX_TT_GET_SERVER_STATUS,
                        DUNAX_MT_REPLY);
        // Guards the fixed offsets and item indexes used by the cases. If the layout changes, this
        // stops the test before a case overwrites some other field.
        ASSERT_EQ(r.h().tplsize, 11);
        c.spoil(r);
        DUNAX_DEVICE_STATUS sentinel{};
        DUNAX_DEVICE_STATUS* rec = &sentinel;
        DUNAX_ERRBLK blk = cleared_block();
        read_device_status(r.reply(), false, &rec, &blk);
        EXPECT_EQ(rec, nullptr) << c.what;
        EXPECT_EQ(blk.code[0], err::MGMT_STATUS_BAD_LAYOUT.code) << c.what;
    }
}

// A reply whose status block reports no failure but has every entry taken
// (notes of the management service, say) and nothing after it: each
// reader's refusal still lands on top, instead of finding no room and
// leaving a block that reads as success beside no result.
TEST(ReplyStatusBlock, AFullBlockWithoutFailureStillCarriesTheReadersRefusal) {
    DUNAX_ERRBLK notes = cleared_block();
    // Codes of zero and below do not count as failures, as the assertion after the loop confirms.
    // The newest entry lies at index 0, so after the loop the top code is -(DUNAX_ERRBLK_ENTRIES -
    // 1) and the oldest, 0, is at the bottom.
    for (int i = 0; i < DUNAX_ERRBLK_ENTRIES; ++i) push_raw(&notes, 4, -i);
    ASSERT_FALSE(failed(notes));
    Body b;
    b.structure(1);
    b.status_block(notes);
    const Msg r = message(b, DUNAX_TT_GET_SERVER_STATUS, DUNAX_MT_REPLY);
    // The three readers have different results, so each is wrapped in a function that returns true
    // when it delivered nothing. The loop below can then treat them alike.
    const struct {
        const char* what;
        Code expected;
        bool (*read)(const Reply&, DUNAX_ERRBLK*);
    } readers[] = {
        {"status", err::MGMT_STATUS_BAD_LAYOUT,
         [](const Reply& rp, DUNAX_ERRBLK* blk) {
             // Starting from a non-null pointer makes the check meaningful: the reader itself has
             // to set it to null.
             DUNAX_DEVICE_STATUS sentinel{};
             DUNAX_DEVICE_STATUS* rec = &sentinel;
             read_device_status(rp, false, &rec, blk);
             return rec == nullptr;
         }},
        {"configuration", err::MGMTFILE_SRV_CFG_BAD_LAYOUT,
         [](const Reply& rp, DUNAX_ERRBLK* blk) {
             DUNAX_SERVER_CONFIG cfg{};
             Reader rd(rp.msg, rp.size);
             read_config_body(rd, &cfg, blk);
             // Worked out before free_config, which resets the record and would hide anything the
             // reader had filled in.
             const bool empty = cfg.name == nullptr && cfg.componentCount == 0;
             free_config(&cfg);
             return empty;
         }},
        {"value", Code{4, 5006},
         [](const Reply& rp, DUNAX_ERRBLK* blk) {
             // An arbitrary pattern that the reader must leave in place. The refusal code is an
             // argument of this reader, so the expected code of this row is the one passed in
             // here.
             int32_t v = 0x5A5A5A5A;
             read_value_reply(rp, Code{4, 5006}, &v, blk);
             return v == 0x5A5A5A5A;
         }},
    };
    for (const auto& c : readers) {
        DUNAX_ERRBLK blk = cleared_block();
        EXPECT_TRUE(c.read(r.reply(), &blk)) << c.what;
        EXPECT_TRUE(failed(blk)) << c.what;
        EXPECT_EQ(blk.facility[0], c.expected.facility) << c.what;
        EXPECT_EQ(blk.code[0], c.expected.code) << c.what;
        // The newest notes of the reply are kept below it.
        EXPECT_EQ(blk.facility[1], 4) << c.what;
        // The refusal went in at index 0 and moved the notes down by one, so the newest note is
        // now at index 1 and the oldest has dropped out.
        EXPECT_EQ(blk.code[1], -(DUNAX_ERRBLK_ENTRIES - 1)) << c.what;
    }
}

TEST(StatusReply, AVersion1ReplyIsNotReadAsTheOldForm) {
    const Msg r = message(status_reply_body("DLGPSIM", 2, {{"DLGP", 1}}, true), DUNAX_TT_GET_SERVER_STATUS_V1,
                          DUNAX_MT_REPLY);
    DUNAX_DEVICE_STATUS* rec = nullptr;
    DUNAX_ERRBLK blk = cleared_block();
    // The flag selects the form, whatever the transaction type in the header says. One version 1
    // component makes 12 template items where the old form expects 11, and the reply is refused
    // instead of being read with its fields shifted.
    read_device_status(r.reply(), false, &rec, &blk);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(blk.code[0], err::MGMT_STATUS_BAD_LAYOUT.code);
}

TEST(StatusReplyBuilder, LayoutFollowsTheComponentCount) {
    const Msg req = message(Body{}, DUNAX_TT_GET_SERVER_STATUS_V1, DUNAX_MT_REQUEST);
    // The casts are needed because the record's fields are plain char pointers while literals are
    // const. The value 42 must travel in version 1 and be left out of the old form.
    DUNAX_COMPONENT_STATUS comps[2] = {{const_cast<char*>("DLGP"), 1, 42}, {const_cast<char*>("SC"), 0, 0}};
    DUNAX_DEVICE_STATUS rec{const_cast<char*>("DLGPSIM"), 2, 2, comps};
    const DUNAX_ERRBLK ok = cleared_block();
    for (bool v1 : {false, true}) {
        DUNAX_MESSAGE* reply = nullptr;
        DUNAX_ERRBLK blk = cleared_block();
        if (v1)
            DUNAX_MGMT_BLD_GETDEVSTATREPLY_V1(req.m(), &ok, &rec, &reply, &blk);
        else
            DUNAX_MGMT_BLD_GETDEVSTATREPLY(req.m(), &ok, &rec, &reply, &blk);
        ASSERT_FALSE(failed(blk));
        ASSERT_NE(reply, nullptr);
        // Eight items come before the components, then 3 or 4 for each of the two: 14 in the old
        // form and 16 in version 1.
        EXPECT_EQ(reply->header.tplsize, 8 + (v1 ? 4 : 3) * 2);
        EXPECT_EQ(reply->header.msgType, DUNAX_MT_REPLY);
        EXPECT_EQ(reply->tpl[0].length, 4);  // count + 2 members
        EXPECT_EQ(reply->tpl[5].type, DUNAX_TYPE_ASCII);
        EXPECT_EQ(reply->tpl[5].length, 7);  // the name, without terminator
        // Status block, service name, status, count, the letters of both component names, then a
        // LONG per component or two in version 1. That is 109 or 117 bytes, so the whole message
        // is 569 or 601 bytes.
        const uint32_t data = 80 + 7 + 4 + 4 + (4 + 2) + 2 * (4 + (v1 ? 4 : 0));
        EXPECT_EQ(reply->header.msgSize, 292 + 12 * static_cast<uint32_t>(reply->header.tplsize) + data);
        // Read back with the reader of the requesting side.
        DUNAX_DEVICE_STATUS* back = nullptr;
        // A block of its own for the reader, so its outcome is not mixed with that of the builder.
        DUNAX_ERRBLK rb = cleared_block();
        read_device_status(Reply{reinterpret_cast<uint8_t*>(reply), reply->header.msgSize}, v1, &back, &rb);
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back->components[1].name, "SC");
        EXPECT_EQ(back->components[0].value, v1 ? 42 : 0);
        free_device_status(back);
        // The builder hands over a heap block that the caller releases with free. The record read
        // back holds copies, so the two are freed separately.
        std::free(reply);
    }
}

TEST(StatusReplyBuilder, FailureAndEmptyNames) {
    const Msg req = message(Body{}, DUNAX_TT_GET_SERVER_STATUS, DUNAX_MT_REQUEST);
    DUNAX_ERRBLK failure = cleared_block();
    push_raw(&failure, 15, 15030);
    DUNAX_MESSAGE* reply = nullptr;
    DUNAX_ERRBLK blk = cleared_block();
    // With a failing status the record may be null, because the reply ends after the status block:
    // 4 items and 80 bytes of data.
    DUNAX_MGMT_BLD_GETDEVSTATREPLY(req.m(), &failure, nullptr, &reply, &blk);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->header.tplsize, 4);
    EXPECT_EQ(reply->header.msgSize, 292u + 48u + 80u);
    // An empty name cannot be sized: 8019, and the old reply is gone.
    DUNAX_DEVICE_STATUS rec{const_cast<char*>(""), 0, 0, nullptr};
    const DUNAX_ERRBLK ok = cleared_block();
    // The variable still holds the first reply when this call is made. After the failed build it
    // must be null, so a caller cannot mistake the earlier reply for the new one.
    DUNAX_MGMT_BLD_GETDEVSTATREPLY(req.m(), &ok, &rec, &reply, &blk);
    EXPECT_EQ(blk.code[0], err::MSG_REPLY_BUILD_FAILED.code);
    EXPECT_EQ(reply, nullptr);
}

TEST(RequestParsers, TypesAndShortBodies) {
    char service[32];
    // Left uninitialised on purpose of the checks below: a parser resets the block before it
    // reports. The successful version 1 parse also follows a failed one in the same block and must
    // read as a success.
    DUNAX_ERRBLK blk;
    const char name[32] = "DLGPSIM";
    const Msg start = message(name_body(name), DUNAX_TT_START_SERVER, DUNAX_MT_REQUEST);
    DUNAX_MGMT_PARSE_STARTDEVREQ(start.m(), service, &blk);
    EXPECT_FALSE(failed(blk));
    EXPECT_STREQ(service, "DLGPSIM");
    // Wrong transaction or message type: 8016.
    DUNAX_MGMT_PARSE_STOPDEVREQ(start.m(), service, &blk);
    EXPECT_EQ(blk.code[0], err::MSG_NOT_THAT_REQUEST.code);
    DUNAX_MGMT_PARSE_GETDEVSTATREQ(start.m(), service, &blk);
    EXPECT_EQ(blk.code[0], err::MSG_NOT_THAT_REQUEST.code);
    const Msg v1 = message(name_body(name), DUNAX_TT_GET_SERVER_STATUS_V1, DUNAX_MT_REQUEST);
    // The status parser takes both status transactions, since the two requests have the same body
    // and differ only in the form of reply they ask for.
    DUNAX_MGMT_PARSE_GETDEVSTATREQ(v1.m(), service, &blk);
    EXPECT_FALSE(failed(blk));
    // A null message is reported as a wrong request, not dereferenced.
    DUNAX_MGMT_PARSE_STARTDEVREQ(nullptr, service, &blk);
    EXPECT_EQ(blk.code[0], err::MSG_NOT_THAT_REQUEST.code);

    // A body shorter than its 32-byte name: 8015 and nothing copied.
    Body shortb;
    // The body has the right shape, one structure with one text, but just 3 data bytes. The
    // parsers therefore get past the type check and fail on the length.
    shortb.structure(1);
    shortb.ascii("ABC", 3);
    struct Parser {
        int32_t type;
        void (*parse)(const DUNAX_MESSAGE*, char*, DUNAX_ERRBLK*);
    };
    // These five requests begin with the same 32-byte service name and their parsers share one
    // signature, so a single loop covers them.
    const Parser parsers[] = {
        {DUNAX_TT_START_SERVER, DUNAX_MGMT_PARSE_STARTDEVREQ},
        {DUNAX_TT_STOP_SERVER, DUNAX_MGMT_PARSE_STOPDEVREQ},
        {DUNAX_TT_GET_SERVER_STATUS, DUNAX_MGMT_PARSE_GETDEVSTATREQ},
        {DUNAX_TT_GET_SERVER_CONFIGURATION, DUNAX_MGMT_PARSE_GETSERVCONFREQ},
        {DUNAX_TT_REMOVE_SERVER, DUNAX_MGMT_PARSE_REMOVESRVREQ},
    };
    for (const Parser& p : parsers) {
        const Msg m = message(shortb, p.type, DUNAX_MT_REQUEST);
        // The fill shows whether a parser wrote to the caller's buffer before it had checked the
        // length.
        std::memset(service, 'Z', sizeof service);
        p.parse(m.m(), service, &blk);
        EXPECT_EQ(blk.code[0], err::MSG_BAD_REQUEST_BODY.code) << p.type;
        EXPECT_EQ(service[0], 'Z') << p.type;
    }
    DUNAX_LOGICAL_DEVICE_RECORD rec;
    // The type is a deletion while the parser called is the one for setting. Both types are
    // accepted by it, so the error is about the body and not about the type.
    const Msg ld = message(shortb, DUNAX_TT_DEL_LOGICAL_DEVICE, DUNAX_MT_REQUEST);
    DUNAX_MGMT_PARSE_SETLOGDEVREQ(ld.m(), &rec, &blk);
    EXPECT_EQ(blk.code[0], err::MSG_BAD_REQUEST_BODY.code);
    int32_t a = 0, b = 0;
    const Msg params = message(shortb, DUNAX_TT_SET_MGMT_PARAMS, DUNAX_MT_REQUEST);
    DUNAX_MGMT_PARSE_SETMGMTCONFREQ(params.m(), &a, &b, &blk);
    EXPECT_EQ(blk.code[0], err::MSG_BAD_REQUEST_BODY.code);
}

TEST(RequestParsers, RemovalOptionsAndLogicalDevices) {
    const char name[32] = "DLGPSIM";
    DUNAX_ERRBLK blk;
    char service[32];
    // An unlikely start value, so that 5 and later 0 can only have been written by the parser.
    int32_t option = -7;
    const Msg sf = message(name_option_body(name, 5), DUNAX_TT_REMOVE_SF_SERVICES, DUNAX_MT_REQUEST);
    DUNAX_MGMT_PARSE_REMOVESRVREQ2(sf.m(), service, &option, &blk);
    EXPECT_FALSE(failed(blk));
    EXPECT_EQ(option, 5);
    // The parser without an option argument refuses a request that carries one, so the option
    // cannot get lost unnoticed.
    DUNAX_MGMT_PARSE_REMOVESRVREQ(sf.m(), service, &blk);
    EXPECT_EQ(blk.code[0], err::MSG_NOT_THAT_REQUEST.code);
    // A plain REMOVE_SERVER carries no option.
    const Msg plain = message(name_body(name), DUNAX_TT_REMOVE_SERVER, DUNAX_MT_REQUEST);
    DUNAX_MGMT_PARSE_REMOVESRVREQ2(plain.m(), service, &option, &blk);
    EXPECT_FALSE(failed(blk));
    // The variable held 5 from the call before, so the parser must store 0 explicitly when the
    // request has no option.
    EXPECT_EQ(option, 0);

    DUNAX_LOGICAL_DEVICE_RECORD in{"REACTOR3", "NODE1", "DLGPSIM", "HISTSIM"}, out{};
    const Msg set = message(logical_device_body(in), DUNAX_TT_SET_LOGICAL_DEVICE, DUNAX_MT_REQUEST);
    DUNAX_MGMT_PARSE_DELLOGDEVREQ(set.m(), &out, &blk);  // either call takes either type
    EXPECT_FALSE(failed(blk));
    // Comparing whole records also covers the bytes behind the terminators. These are zero in the
    // input, because the initialiser clears the rest of each array.
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
}

TEST(Notification, NamesKeep32BytesAndTheStatusIsReadWhereItLies) {
    Body b;
    b.structure(3);
    // Longer than the 32-byte field on purpose. The second name then starts at data byte 40 and
    // the status at 46, so the parser has to advance by the item lengths in the message and not by
    // the size of its own fields.
    const std::string first(40, 'A');
    b.ascii(first.data(), first.size());
    b.ascii("SECOND", 6);
    b.long32(2);
    Msg n = message(b, DUNAX_TT_NOTIFY_SERVER_STATUS, DUNAX_MT_NOTIFICATION);
    DUNAX_UADEVICE_STATUS st{};
    DUNAX_ERRBLK blk;
    DUNAX_MGMT_PARSE_UADEVICE_STATUS(n.m(), &st, &blk);
    ASSERT_FALSE(failed(blk));
    // A name that fills the field has no room for a terminator, so it is compared by length. The
    // shorter second name can be read as a C string.
    EXPECT_EQ(std::string(st.firstName, 32), std::string(32, 'A'));
    EXPECT_STREQ(st.secondName, "SECOND");
    EXPECT_EQ(st.status, 2);
    n.h().msgType = DUNAX_MT_REQUEST;
    DUNAX_MGMT_PARSE_UADEVICE_STATUS(n.m(), &st, &blk);
    EXPECT_EQ(blk.code[0], err::MSG_NOT_THAT_REQUEST.code);
}

namespace {

// Fills the caller's vectors and returns a record that points into them. They must outlive the
// record and must not grow afterwards, and table must be empty on entry because it is appended to.
// The texts are literals, so this record must not be passed to the release functions.
DUNAX_SERVER_CONFIG sample_config(std::vector<DUNAX_SERVER_COMPONENT>& comps,
                                  std::vector<DUNAX_SERVER_COMPONENT*>& table) {
    DUNAX_SERVER_CONFIG c{};
    c.name = const_cast<char*>("REACTOR_SIM");
    std::strcpy(c.dlgpService, "DLGPSIM");
    c.dlgpServicePort = 4100;
    std::strcpy(c.histDlgpService, "HISTSIM");
    c.startupStatus = DUNAX_RUN_AT_STARTUP;
    // One character, an ordinary text and an empty path: with their terminators they travel as 2,
    // 7 and 1 bytes, which the offsets in the malformed cases count on.
    c.userName = const_cast<char*>("u");
    c.encodedPassword = const_cast<char*>("s3cr3t");
    c.storeFilePath = const_cast<char*>("");
    c.forwardServicePort = 7;
    comps = {{const_cast<char*>("DLGP"), "DLGPSIM", 4100, const_cast<char*>("/opt/bin/sim"),
              const_cast<char*>("DLGPSIM \"a b\""), 0},
             {const_cast<char*>("SCANNER"), "DLGPSIM_SC", 0, const_cast<char*>("/opt/bin/sc"), const_cast<char*>(""),
              1}};
    // Runs after comps has its final contents, since the table keeps the addresses of its
    // elements. table.data() is likewise taken after the last push.
    for (auto& p : comps) table.push_back(&p);
    c.componentCount = 2;
    c.components = table.data();
    return c;
}

}  // namespace

TEST(ConfigBody, TravelsWholeAndReadsBack) {
    std::vector<DUNAX_SERVER_COMPONENT> comps;
    std::vector<DUNAX_SERVER_COMPONENT*> table;
    const DUNAX_SERVER_CONFIG c = sample_config(comps, table);
    const Msg m = message(config_body(&c, cleared_block()), DUNAX_TT_ADD_SERVER, DUNAX_MT_REQUEST);
    const DUNAX_MESSAGE* msg = m.m();
    // Twenty items for the status block and the server's own fields, then 7 per component: its
    // STRUCT, name, service, port, executable, arguments and generated flag. Two components make
    // 34.
    EXPECT_EQ(msg->header.tplsize, 20 + 7 * 2);
    EXPECT_EQ(msg->tpl[12].length, 2);  // a one-character user name travels with its NUL
    EXPECT_EQ(msg->tpl[13].length, 7);
    EXPECT_EQ(msg->tpl[5].length, 11);  // the name without
    char service[32];
    // Neither 0 nor 1, so the check proves that the parser set the flag: 1 for an addition, 0 for
    // a modification.
    uint8_t add = 9;
    DUNAX_SERVER_CONFIG back{};
    DUNAX_ERRBLK blk;
    // The separate service name is taken from the configuration's dlgpService, not from its name
    // REACTOR_SIM.
    DUNAX_MGMT_PARSE_SETSERVCONFREQ(msg, service, &add, &back, &blk);
    ASSERT_FALSE(failed(blk)) << blk.code[0];
    EXPECT_EQ(add, 1);
    EXPECT_STREQ(service, "DLGPSIM");
    EXPECT_STREQ(back.name, "REACTOR_SIM");
    EXPECT_STREQ(back.encodedPassword, "s3cr3t");
    EXPECT_EQ(back.dlgpServicePort, 4100);
    EXPECT_EQ(back.forwardServicePort, 7);
    ASSERT_EQ(back.componentCount, 2);
    // Quotes and spaces in the arguments travel untouched; splitting them is left to
    // split_command_line.
    EXPECT_STREQ(back.components[0]->arguments, "DLGPSIM \"a b\"");
    EXPECT_STREQ(back.components[1]->service, "DLGPSIM_SC");
    EXPECT_EQ(back.components[1]->autoGenerated, 1);
    DUNAX_MGMT_FreeSrvCfg(&back);
    // Releasing also clears the pointers, so the record does not keep addresses of freed memory.
    EXPECT_EQ(back.name, nullptr);
    EXPECT_EQ(back.components, nullptr);
}

TEST(ConfigBody, NoComponentsTravelsAs20Items) {
    std::vector<DUNAX_SERVER_COMPONENT> comps;
    std::vector<DUNAX_SERVER_COMPONENT*> table;
    DUNAX_SERVER_CONFIG c = sample_config(comps, table);
    c.componentCount = 0;
    c.components = nullptr;
    const Msg m = message(config_body(&c, cleared_block()), DUNAX_TT_MODIFY_SERVER_CONFIGURATION, DUNAX_MT_REQUEST);
    EXPECT_EQ(m.m()->header.tplsize, 20);
    DUNAX_SERVER_CONFIG back{};
    uint8_t add = 9;
    DUNAX_ERRBLK blk;
    // The service name is optional: null skips it while the rest of the message is still parsed.
    DUNAX_MGMT_PARSE_SETSERVCONFREQ(m.m(), nullptr, &add, &back, &blk);
    EXPECT_FALSE(failed(blk));
    EXPECT_EQ(add, 0);
    EXPECT_EQ(back.componentCount, 0);
    EXPECT_EQ(back.components, nullptr);
    DUNAX_MGMT_FreeSrvCfg(&back);
}

TEST(ConfigBody, MalformedBodiesGive15024AndWhatWasFilledIsReleased) {
    // Shared by cases that fail at different depths, from the server's STRUCT to the second
    // component, so that the record is released with different amounts already filled in.
    struct Case {
        const char* what;
        void (*spoil)(Msg&);
    };
    const Case cases[] = {
        {"count beyond the template", [](Msg& m) {
             // The component count: after the status block and the server's
             // fields (name 11, names 32 + 32, ports and flags, user 2,
             // password 7, path 1).
             const size_t at = 292 + 12 * 34 + 80 + 11 + 32 + 4 + 32 + 4 + 4 + 4 + 2 + 7 + 4 + 1 + 12;
             // The offset comes to 897, where the count of 2 lies. Three components would need 20
             // + 7 * 3 = 41 template items and the message has 34.
             int32_t three = 3;
             std::memcpy(&m.bytes[at], &three, 4);
         }},
        {"count of a million", [](Msg& m) {
             const size_t at = 292 + 12 * 34 + 80 + 11 + 32 + 4 + 32 + 4 + 4 + 4 + 2 + 7 + 4 + 1 + 12;
             // Far more than the template could describe, so the count has to be checked before a
             // component table is sized from it.
             int32_t many = 1000000;
             std::memcpy(&m.bytes[at], &many, 4);
         }},
        {"executable item of another type", [](Msg& m) { m.items()[20 + 7 + 4].type = DUNAX_TYPE_LONG; }},
        {"a text longer than the message", [](Msg& m) { m.items()[20 + 4].length = 0x7FFFFFFF; }},
        {"password longer than the message", [](Msg& m) { m.items()[13].length = 1 << 30; }},
        {"server item not a STRUCT", [](Msg& m) { m.items()[4].type = DUNAX_TYPE_ASCII; }},
    };
    std::vector<DUNAX_SERVER_COMPONENT> comps;
    std::vector<DUNAX_SERVER_COMPONENT*> table;
    const DUNAX_SERVER_CONFIG c = sample_config(comps, table);
    for (const Case& k : cases) {
        Msg m = message(config_body(&c, cleared_block()), DUNAX_TT_ADD_SERVER, DUNAX_MT_REQUEST);
        k.spoil(m);
        DUNAX_SERVER_CONFIG back{};
        DUNAX_ERRBLK blk;
        // The order of the damage matters for the release below. A bad item 20 + 7 + 4 is the
        // second component's executable, reached when the first component is already complete,
        // whereas a bad item 4 is met before any server field is read.
        DUNAX_MGMT_PARSE_SETSERVCONFREQ(m.m(), nullptr, nullptr, &back, &blk);
        EXPECT_EQ(blk.facility[0], 15) << k.what;
        EXPECT_EQ(blk.code[0], err::MGMTFILE_SRV_CFG_BAD_LAYOUT.code) << k.what;
        DUNAX_MGMT_FreeSrvCfg(&back);  // releases the half-filled record
        EXPECT_EQ(back.name, nullptr) << k.what;
    }
}

TEST(ConfigBody, ComponentExecutableReplacement) {
    std::vector<DUNAX_SERVER_COMPONENT> comps;
    std::vector<DUNAX_SERVER_COMPONENT*> table;
    const DUNAX_SERVER_CONFIG c = sample_config(comps, table);
    const Msg m = message(config_body(&c, cleared_block()), DUNAX_TT_ADD_SERVER, DUNAX_MT_REQUEST);
    DUNAX_SERVER_CONFIG back{};
    DUNAX_ERRBLK blk;
    DUNAX_MGMT_PARSE_SETSERVCONFREQ(m.m(), nullptr, nullptr, &back, &blk);
    // Replaces the executable path received in the message with a new buffer of 64 bytes. The
    // buffer belongs to the record and is released with it, so exe must not be freed here.
    char* exe = DUNAX_MGMT_MallocCompExe(&back, 1, 64);
    ASSERT_NE(exe, nullptr);
    std::strcpy(exe, "/new/path");
    EXPECT_STREQ(back.components[1]->executable, "/new/path");
    // Valid indexes run from 0 to componentCount - 1. With two components, 2 is the first one past
    // the end, and a negative index is refused too.
    EXPECT_EQ(DUNAX_MGMT_MallocCompExe(&back, 2, 64), nullptr);
    EXPECT_EQ(DUNAX_MGMT_MallocCompExe(&back, -1, 64), nullptr);
    // The pointer is cleared along with the memory, which lets the full release afterwards pass
    // over this component's executable.
    DUNAX_MGMT_FreeCompExe(&back, 0);
    EXPECT_EQ(back.components[0]->executable, nullptr);
    DUNAX_MGMT_FreeSrvCfg(&back);
}

TEST(Decoders, KnownValuesAndUnknown) {
    EXPECT_STREQ(DUNAX_MGMT_DecodeMT(2), "REPLY");
    EXPECT_STREQ(DUNAX_MGMT_DecodeMT(3), "NOTIFICATION");
    EXPECT_STREQ(DUNAX_MGMT_DecodeMT(0), "Unknown");
    EXPECT_STREQ(DUNAX_MGMT_DecodeTT(2), "Unknown");
    EXPECT_STREQ(DUNAX_MGMT_DecodeTT(18), "STOPPUT");
    EXPECT_STREQ(DUNAX_MGMT_DecodeTT(7), "SHUTDOWN");
    EXPECT_STREQ(DUNAX_MGMT_DecodeSFCommand(0), "Unknown");
    EXPECT_STREQ(DUNAX_MGMT_DecodeSFCommand(5), "DUNAX_CMD_CLEAN_UP_STORE_FILE");
    // Constant texts: a later call never changes what an earlier one gave.
    const char* first = DUNAX_MGMT_DecodeTT(1);
    DUNAX_MGMT_DecodeTT(15);
    EXPECT_STREQ(first, "GET");
}

// The results are service names for 16-byte buffers. A store-forward suffix takes 3 characters and
// the terminator one, which leaves 12 for the base name. The longest OPC UA suffix has 5, which
// leaves 10.
TEST(DerivedNames, StoreForwardAndOpcUa) {
    struct Case {
        const char* service;
        const char *sc, *st, *fw;
    };
    // A base of up to 12 characters is kept. A longer one loses its first 3 and then keeps at most
    // 12: 13 characters shrink to 10, and 19 lose 3 in front and 4 at the end.
    const Case sf[] = {
        {"ABCDEFGHIJKL", "ABCDEFGHIJKL_SC", "ABCDEFGHIJKL_ST", "ABCDEFGHIJKL_FW"},  // 12: whole
        {"ABCDEFGHIJKLM", "DEFGHIJKLM_SC", "DEFGHIJKLM_ST", "DEFGHIJKLM_FW"},       // 13: from the 4th
        {"ABCDEFGHIJKLMNOPQRS", "DEFGHIJKLMNO_SC", "DEFGHIJKLMNO_ST", "DEFGHIJKLMNO_FW"},
        {"S", "S_SC", "S_ST", "S_FW"},
    };
    for (const Case& c : sf) {
        char a[16], b[16], d[16];
        DUNAX_MGMT_GetStoFwdServ(c.service, a, b, d);
        EXPECT_STREQ(a, c.sc) << c.service;
        EXPECT_STREQ(b, c.st) << c.service;
        EXPECT_STREQ(d, c.fw) << c.service;
    }
    char r[16], w[16], u[16];
    // The 16 characters are cut to 10, so 10 + 5 for WRITE + the terminator fill the buffer
    // exactly.
    DUNAX_MGMT_GetOPCUAServ("0123456789ABCDEF", r, w, u);  // 16: characters 6 to 15
    EXPECT_STREQ(r, "56789ABCDEREAD");
    EXPECT_STREQ(w, "56789ABCDEWRITE");
    DUNAX_MGMT_GetOPCUAServ("UASRV", r, w, u);
    EXPECT_STREQ(u, "UASRVUNSOL");
}

TEST(CommandBuffer, WordsFitOrAreRefused) {
    uint8_t buf[kCommandBytes];
    ASSERT_TRUE(command_buffer({"GetSNFEnabledFlag", "DLGPSIM"}, buf));
    // The words are laid end to end, each with its terminator: 17 + 1 + 7 + 1 = 26 bytes.
    EXPECT_EQ(std::memcmp(buf, "GetSNFEnabledFlag\0DLGPSIM\0", 26), 0);
    // The buffer was not initialised here, so the zero far behind the last word shows that the
    // unused rest is cleared.
    EXPECT_EQ(buf[63], 0);
    // The total counts, terminators included: 19 + 33 + 2 + 2 = 56 bytes fit. With a 43-character
    // name it is 67, and the command is refused instead of being cut.
    EXPECT_TRUE(command_buffer({"SetHealthCheckFlag", std::string(32, 'S'), "1", "1"}, buf));
    EXPECT_FALSE(command_buffer({"SetHealthCheckFlag", std::string(43, 'S'), "1", "1"}, buf));
    // The length 8 is 2 + 3 + 3 and leaves out the terminator that the compiler adds to the
    // literal, so the last word really ends without one.
    const std::vector<std::string> words = reply_words(reinterpret_cast<const uint8_t*>("A\0BB\0CCC"), 8);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[2], "CCC");  // a last word without terminator ends at the data's end
}

TEST(CommandLine, SplitsByTheQuotingRules) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // The expected texts are C literals, so a doubled backslash below is one character. An empty
    // pair of quotes yields one empty argument while an empty line yields none. In the row with 4
    // backslashes the quote that follows opens a quoted part, which is why the space before c does
    // not split. Shell characters such as $( and | are ordinary text: the line is split at blanks
    // and nothing is expanded.
    const Case cases[] = {
        {"a b", {"a", "b"}},
        {"  a\t\tb  ", {"a", "b"}},
        {"\"a b\" c", {"a b", "c"}},
        {"\"\"", {""}},
        {"a\\\\b", {"a\\\\b"}},                  // backslashes alone are literal
        {"\"a\\\"b\"", {"a\"b"}},                // \" is a quote
        {"a\\\\\\\\\"b c\"", {"a\\\\b c"}},      // 4 backslashes + quote: 2 and a quote mark
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},  // "" inside quotes
        {"$(rm -rf /) `x` ;|&>", {"$(rm", "-rf", "/)", "`x`", ";|&>"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
}
