// Collaborative source control without a peer: the node table of
// "Collaborative.cfg", the node test, the header rewrite, the pause-source
// request and the answering calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dunax/dunax.h"
#include "kernel/mgmt/collab.h"
#include "tests/support/installation.h"

namespace dunax::test {
namespace {

// Exercises the collaborative calls inside one process, with no server running. The table tests
// write a configuration file into a private installation, load it and look up node names in the
// result. The message tests build requests in memory and pass them straight to the calls under
// test, and a built reply goes straight into the reader of the requesting side. Names in the
// tables and headers have a fixed width and may fill it with no closing zero, so they are compared
// through a bounded copy.
std::string field(const char* f) { return std::string(f, strnlen(f, DUNAX_NAME_LEN)); }

class CollabTable : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv("DUNAXROOTQ");
        had_ = old != nullptr;
        // The value is copied before setenv runs, because the pointer from getenv may be invalid
        // once the variable changes.
        if (old) saved_ = old;
        setenv("DUNAXROOTQ", (inst.root() + "/").c_str(), 1);
    }
    void TearDown() override {
        // A variable that was unset is removed again, not set to an empty string, since getenv
        // tells the two apart.
        if (had_)
            setenv("DUNAXROOTQ", saved_.c_str(), 1);
        else
            unsetenv("DUNAXROOTQ");
    }
    Installation inst;
    bool had_ = false;
    std::string saved_;
};

TEST_F(CollabTable, LinesBecomeEntries) {
    // Nine lines give six entries: the empty line and the one with only separators add nothing,
    // and the second NODEA is dropped. Names come out in upper case, and a comma, blank or tab
    // ends a name.
    std::string file =
        "nodeA, partnerA\n"
        "nodeB\n"
        "\n"
        " ,\t \r\n"
        "NODEA other\n"                       // a repeated first name: the first entry stays
        "nodeC\tpartnerC extra words\r\n" +
        std::string(40, 'l') + " " + std::string(40, 's') + "\n" +  // names are cut to 32
        "long " + std::string(1100, 'x') + " tail\n" +              // the tail of a long line is no line
        "nodeD\n";
    inst.write_file("management/Collaborative.cfg", file);
    DUNAX_COLLAB_TABLE t;
    // The fill pattern makes anything the load leaves unwritten visible; without it the check that
    // entry 6 is clear could pass by luck.
    std::memset(&t, 0x5A, sizeof t);
    ASSERT_EQ(DUNAX_COLLAB_LOAD(&t), &t);
    EXPECT_EQ(t.state, 2);
    ASSERT_EQ(t.count, 6);
    const std::string xs(32, 'X');
    const char* want[][2] = {{"NODEA", "PARTNERA"}, {"NODEB", ""},        {"NODEC", "PARTNERC"},
                             {nullptr, nullptr},    {"LONG", xs.c_str()}, {"NODED", ""}};
    for (int i = 0; i < t.count; ++i) {
        // Entry 3 has a null row because both its names are cut from 40 characters to 32; it is
        // checked after the loop.
        if (!want[i][0]) continue;
        EXPECT_EQ(field(t.entries[i].firstName), want[i][0]) << i;
        EXPECT_EQ(field(t.entries[i].secondName), want[i][1]) << i;
    }
    EXPECT_EQ(field(t.entries[3].firstName), std::string(32, 'L'));
    EXPECT_EQ(field(t.entries[3].secondName), std::string(32, 'S'));
    EXPECT_EQ(t.entries[6].firstName[0], 0);  // the rest of the table is clear

    EXPECT_EQ(DUNAX_COLLAB_ISNODE(&t, "nodea"), 1);
    EXPECT_EQ(DUNAX_COLLAB_ISNODE(&t, "NODED"), 1);
    EXPECT_EQ(DUNAX_COLLAB_ISNODE(&t, "NODE"), 0);  // a prefix is no match
    EXPECT_EQ(DUNAX_COLLAB_ISNODE(&t, "NODEAX"), 0);
    EXPECT_EQ(DUNAX_COLLAB_ISNODE(&t, "PARTNERA"), 0);
    // A stored name of full width has no closing zero and still has to match. The 33-character
    // query must not be cut to 32 first, or it would match the same entry.
    EXPECT_EQ(DUNAX_COLLAB_ISNODE(&t, std::string(32, 'l').c_str()), 1);
    EXPECT_EQ(DUNAX_COLLAB_ISNODE(&t, std::string(33, 'l').c_str()), 0);
    EXPECT_EQ(DUNAX_COLLAB_ISNODE(nullptr, "NODEA"), 0);
    t.count = 1000;  // a table the caller spoilt is read no further than its entries
    EXPECT_EQ(DUNAX_COLLAB_ISNODE(&t, "NODED"), 1);
}

TEST_F(CollabTable, AtMostOneHundredEntriesAndAMissingFileIsEmpty) {
    std::string file;
    // The names are all different, so N0 to N99 take the 100 places and N100 is the first one
    // lost.
    for (int i = 0; i < 120; ++i) file += "N" + std::to_string(i) + "\n";
    inst.write_file("management/Collaborative.cfg", file);
    DUNAX_COLLAB_TABLE t;
    DUNAX_COLLAB_LOAD(&t);
    EXPECT_EQ(t.count, 100);
    EXPECT_EQ(field(t.entries[99].firstName), "N99");
    EXPECT_EQ(DUNAX_COLLAB_ISNODE(&t, "N100"), 0);

    std::remove(inst.path("management/Collaborative.cfg").c_str());
    // The table still holds the 100 entries of the first load, N1 among them, so this load has to
    // reset it even though there is no file to read.
    DUNAX_COLLAB_LOAD(&t);
    EXPECT_EQ(t.state, 0);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(DUNAX_COLLAB_ISNODE(&t, "N1"), 0);
    EXPECT_EQ(DUNAX_COLLAB_LOAD(nullptr), nullptr);
}

DUNAX_ADDRESS addr(const char* n, const char* s) {
    DUNAX_ADDRESS a{};
    // strncpy pads the rest of the field with zeros and adds no closing zero to a name that fills
    // it, which suits these fixed-width fields.
    std::strncpy(a.node, n, sizeof a.node);
    std::strncpy(a.service, s, sizeof a.service);
    return a;
}

TEST(Collab, PauseSourceRequestAndHeaderRewrite) {
    const DUNAX_ADDRESS own = addr("HERE", "TOOL"), target = addr("THERE", "DLGP1");
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK b;
    DUNAX_MGMT_BLD_COLLAB_PAUSESOURCE(&own, &target, &m, &b);
    // A positive first code means failure; zero or less is success, so the test is not for
    // equality with 0.
    ASSERT_LE(b.code[0], 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->header.msgsig, DUNAX_MSG_SIGNATURE);
    EXPECT_EQ(m->header.msgSize, 304u);
    EXPECT_EQ(m->header.transType, 41);
    EXPECT_EQ(m->header.msgType, DUNAX_MT_REQUEST);
    EXPECT_EQ(m->header.priority, 1);
    EXPECT_EQ(m->header.tplsize, 1);
    EXPECT_NE(m->header.transNum, 0u);
    DUNAX_TEMPLATE_ITEM item;
    // The template follows the header directly. It is copied out so that the check does not depend
    // on the alignment of the buffer.
    std::memcpy(&item, reinterpret_cast<uint8_t*>(m) + DUNAX_HEADER_SIZE, sizeof item);
    EXPECT_EQ(item.type, DUNAX_TYPE_STRUCT);
    EXPECT_EQ(item.length, 0);
    EXPECT_EQ(item.count, 1);
    EXPECT_EQ(field(m->header.reqSrc.node), "HERE");
    EXPECT_EQ(field(m->header.msgDest.service), "DLGP1");

    // Only the node names of the requester, the reply destination and the message destination are
    // replaced; services and the message source must stay as they were.
    DUNAX_COLLAB_MSG_HEADER_UPDATE(m, "PARTNERNODE");
    EXPECT_EQ(field(m->header.reqSrc.node), "PARTNERNODE");
    EXPECT_EQ(field(m->header.replyDest.node), "PARTNERNODE");
    EXPECT_EQ(field(m->header.msgDest.node), "PARTNERNODE");
    EXPECT_EQ(field(m->header.msgSrc.node), "HERE");  // unchanged
    EXPECT_EQ(field(m->header.reqSrc.service), "TOOL");
    EXPECT_EQ(field(m->header.msgDest.service), "DLGP1");
    // The 40 characters are cut to the 32 of the field, and the service name must survive the long
    // copy.
    DUNAX_COLLAB_MSG_HEADER_UPDATE(m, std::string(40, 'q').c_str());
    EXPECT_EQ(field(m->header.msgDest.node), std::string(32, 'q'));
    EXPECT_EQ(field(m->header.msgDest.service), "DLGP1");
    // The builder allocates the message and the caller releases it with free.
    std::free(m);
}

// A request as a device server receives it: a body of STRUCT of 1 and LONG.
std::vector<uint8_t> refresh_request(int32_t type, int32_t msg_type, int32_t value, bool with_data = true) {
    const DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}};
    // Without data the template still announces a LONG, but no bytes follow it. The size in the
    // header matches the shortened buffer, so the absent value is the only thing wrong. The vector
    // starts zeroed, which leaves every header field not set below at 0.
    std::vector<uint8_t> m(DUNAX_HEADER_SIZE + sizeof tpl + (with_data ? 4 : 0));
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(m.data());
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = static_cast<uint32_t>(m.size());
    h->transType = type;
    h->msgType = msg_type;
    h->tplsize = 2;
    std::memcpy(m.data() + DUNAX_HEADER_SIZE, tpl, sizeof tpl);
    if (with_data) std::memcpy(m.data() + DUNAX_HEADER_SIZE + sizeof tpl, &value, 4);
    return m;
}

TEST(Collab, AnsweringSide) {
    struct Case {
        const char* what;
        std::vector<uint8_t> m;
        int32_t code;
        int32_t value;
    };
    // Each refused case differs from the accepted one in a single point: the request type, the
    // message type or the missing value.
    const Case cases[] = {
        {"a refresh", refresh_request(37, DUNAX_MT_REQUEST, 42), 0, 42},
        {"another type", refresh_request(38, DUNAX_MT_REQUEST, 42), 8016, -1},
        {"a reply", refresh_request(37, DUNAX_MT_REPLY, 42), 8016, -1},
        {"no data", refresh_request(37, DUNAX_MT_REQUEST, 42, false), 8015, -1},
    };
    for (const Case& c : cases) {
        // Starting at -1 shows that a refused request leaves the output alone.
        int32_t v = -1;
        DUNAX_ERRBLK b;
        DUNAX_MGMT_PARSE_REFRESH_COLLABREQ(reinterpret_cast<const DUNAX_MESSAGE*>(c.m.data()), &v, &b);
        EXPECT_EQ(b.code[0] > 0 ? b.code[0] : 0, c.code) << c.what;
        EXPECT_EQ(v, c.value) << c.what;
    }

    // The five-item reply carries the status block, then the value, and the
    // requesting side's reader takes them back.
    const auto req = refresh_request(38, DUNAX_MT_REQUEST, 0);
    DUNAX_ERRBLK status;
    DUNAX_SERVER_INITBLK(&status);
    DUNAX_MESSAGE* reply = nullptr;
    DUNAX_ERRBLK b;
    DUNAX_MGMT_BLD_COLLAB_CHANGETYPE_REPLY(reinterpret_cast<const DUNAX_MESSAGE*>(req.data()), &status, 1234, &reply,
                                           &b);
    ASSERT_LE(b.code[0], 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->header.tplsize, 5);
    EXPECT_EQ(reply->header.msgType, DUNAX_MT_REPLY);
    int32_t v = 0;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(reply);
    // The code pair passed in is what the reader reports for a reply it cannot take, as the
    // shortened reply below shows with 5006.
    mgmt::read_value_reply(mgmt::Reply{bytes, reply->header.msgSize}, Code{4, 5006}, &v, &b);
    EXPECT_LE(b.code[0], 0);
    EXPECT_EQ(v, 1234);
    // A reply cut short before its value is refused, the value untouched.
    v = 7;
    mgmt::read_value_reply(mgmt::Reply{bytes, reply->header.msgSize - 4}, Code{4, 5006}, &v, &b);
    EXPECT_EQ(b.code[0], 5006);
    EXPECT_EQ(v, 7);
    // A failure in the block: no value.
    DUNAX_SERVER_LDBLK(15, 15036, &status);
    DUNAX_MGMT_GET_COLLAB_SRC_FWD_STS_REPLY(reinterpret_cast<const DUNAX_MESSAGE*>(req.data()), &status, 99, &reply,
                                            &b);
    ASSERT_NE(reply, nullptr);
    mgmt::read_value_reply(mgmt::Reply{reinterpret_cast<const uint8_t*>(reply), reply->header.msgSize},
                           Code{4, 5018}, &v, &b);
    // The code carried in the reply's status block wins over the 5018 passed in, and the 99 is not
    // handed out: v keeps its 7.
    EXPECT_EQ(b.code[0], 15036);
    EXPECT_EQ(v, 7);
    std::free(reply);
    reply = nullptr;
    // With no request to answer, the builder reports 8019.
    DUNAX_MGMT_BLD_RESUME_COLLABREPLY(nullptr, &status, &reply, &b);
    EXPECT_EQ(b.code[0], 8019);
}

}  // namespace
}  // namespace dunax::test
