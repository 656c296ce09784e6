// What READ and RECEIVE do with one received message: unsolicited data and
// replies the library built, taken apart into the thread's buffers; and the
// messages they refuse, each with its code and with the caller's previous
// results left as they were.
#include "kernel/client/receive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dunax/dunax_server.h"
#include "kernel/foundation/status.h"

namespace {

using Bytes = std::vector<uint8_t>;
using dunax::cleared_block;

// The address starts zeroed and strncpy stops one byte short of each field, so both strings end in
// a NUL even when the input is cut.
DUNAX_ADDRESS address(const char* node, const char* service) {
    DUNAX_ADDRESS a{};
    std::strncpy(a.node, node, sizeof a.node - 1);
    std::strncpy(a.service, service, sizeof a.service - 1);
    return a;
}

// The sender of the built messages, and also the address that read_one hands to take_read.
const DUNAX_ADDRESS kDlgp = address("NODE2", "DLGP");
const DUNAX_ADDRESS kClient = address("NODE1", "CLIENT");

// Unsolicited data for three LONG tags with the values 10, 20, 30.
Bytes uns_message(const char* device = "PLANT1") {
    // A structure holding one item of three LONGs, to match the three values below.
    const DUNAX_TEMPLATE_ITEM tpl[] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 3}};
    const int32_t values[] = {10, 20, 30};
    const DUNAX_TAG_STATUS st[3] = {};
    const DUNAX_TIMESTAMP ts[3] = {{1, 1700000000}, {2, 1700000000}, {3, 1700000000}};
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK b;
    DUNAX_SERVER_BLD_UNSREPLY(&kDlgp, &kClient, &kClient, &kClient, device, 4, 21, 0, 3, "TAG1\0TAG2\0TAG3", nullptr,
                              tpl, values, st, ts, &m, &b);
    EXPECT_EQ(b.code[0], -1);
    const auto* p = reinterpret_cast<const uint8_t*>(m);
    // Copied into a vector of exactly msgSize bytes, so that a test can spoil or shorten its own
    // copy.
    return Bytes(p, p + m->header.msgSize);
}

// Where numTags and the status block lie in an unsolicited data message.
size_t data_at(const Bytes& m) {
    // The data follow the header and the template, whose items take 12 bytes each: a tplsize of 2
    // puts them 24 bytes after the header.
    return DUNAX_HEADER_SIZE + 12u * static_cast<uint32_t>(reinterpret_cast<const DUNAX_MSG_HEADER*>(m.data())->tplsize);
}
// Counted from the start of the data: the status block fills bytes 0 to 79, the device field 92 to
// 123, and the number of tags is at 128.
size_t num_tags_at(const Bytes& m) { return data_at(m) + 128; }

// Receives the results of one call. The start values show whether a call wrote anything: a refused
// message must leave tt at -7 and the pointers null.
struct Out {
    int32_t tt = -7, unit = 0, list = 0, ntags = 0, freq = 0;
    char *device = nullptr, *names = nullptr;
    int32_t *intids = nullptr, *optypes = nullptr, *counts = nullptr;
    DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    void *values = nullptr, *deadbands = nullptr;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP *ts = nullptr, *starts = nullptr, *ends = nullptr;
    // Hands out the addresses of this object's own members, so the object must outlive the call.
    // The list is positional, and neighbours such as ntags and freq have the same type, so a
    // swapped pair would still compile.
    dunax::client::ReceiveOutputs outputs() {
        return {&tt,     &device, &unit, &list,    &ntags,     &freq,   &names,  &intids, &tpl,
                &values, &st,     &ts,   &optypes, &deadbands, &counts, &starts, &ends};
    }
};

// Sends the same bytes through either entry point, so one test can cover both. Only take_read is
// told an address to read from. The size passed is the vector's, separate from the msgSize in the
// header.
bool read_one(const Bytes& m, Out* o, DUNAX_ERRBLK* b, bool receive = false) {
    const auto* msg = reinterpret_cast<const DUNAX_MESSAGE*>(m.data());
    const uint32_t size = static_cast<uint32_t>(m.size());
    return receive ? dunax::client::take_received(msg, size, o->outputs(), b)
                   : dunax::client::take_read(&kDlgp, msg, size, o->outputs(), b);
}

// Copied out with memcpy, since a void pointer promises no alignment for an int32_t.
int32_t long_at(const void* p, size_t i) {
    int32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + 4 * i, 4);
    return v;
}

TEST(ReadMessage, UnsolicitedDataIsTakenApartIntoTheThreadsBuffers) {
    for (bool receive : {false, true}) {
        SCOPED_TRACE(receive ? "RECEIVE" : "READ");
        Out o;
        DUNAX_ERRBLK b = cleared_block();
        ASSERT_TRUE(read_one(uns_message(), &o, &b, receive));
        EXPECT_EQ(b.code[0], -1);
        EXPECT_EQ(o.tt, DUNAX_TT_UNS);
        EXPECT_STREQ(o.device, "PLANT1");
        EXPECT_EQ(o.unit, 4);
        EXPECT_EQ(o.list, 21);
        ASSERT_EQ(o.ntags, 3);
        EXPECT_STREQ(o.names, "TAG1");
        // The names lie one after another, each with its NUL: five bytes apiece, so the third
        // begins at 10.
        EXPECT_STREQ(o.names + 10, "TAG3");
        // The message was built with names and no internal ids, so this pointer stays null.
        EXPECT_EQ(o.intids, nullptr);
        EXPECT_EQ(o.optypes, nullptr);
        ASSERT_NE(o.tpl, nullptr);
        EXPECT_EQ(o.tpl[1].count, 3);
        EXPECT_EQ(long_at(o.values, 2), 30);
        EXPECT_EQ(o.ts[2].milliseconds, 3u);
    }
}

TEST(ReadMessage, ADeviceFieldWithoutItsNulIsCutToThirtyOneCharacters) {
    Bytes m = uns_message();
    // All 32 bytes are filled, so the field has no end of its own and a plain string copy would
    // run on into what follows it.
    std::memset(m.data() + data_at(m) + 92, 'D', 32);  // the device field, full
    Out o;
    DUNAX_ERRBLK b = cleared_block();
    ASSERT_TRUE(read_one(m, &o, &b));
    EXPECT_EQ(std::strlen(o.device), 31u);
}

TEST(ReadMessage, RefusedMessagesLeaveThePreviousResultsAlone) {
    struct Case {
        const char* what;
        void (*spoil)(Bytes&);
        int32_t read_code, receive_code;
    } cases[] = {
        {"a million tags in a few hundred bytes",
         [](Bytes& m) {
             // The count no longer fits the bytes that are there, so it has to be checked against
             // the message size before it is used to find or copy anything.
             const int32_t n = 1000000;
             std::memcpy(m.data() + num_tags_at(m), &n, 4);
         },
         4415, 4465},
        {"a negative number of tags",
         [](Bytes& m) {
             const int32_t n = -3;
             std::memcpy(m.data() + num_tags_at(m), &n, 4);
         },
         4415, 4465},
        {"the message cut after its status block", [](Bytes& m) { m.resize(data_at(m) + 80); }, 4415, 4465},
        {"a message that reports a failure",
         [](Bytes& m) {
             // Writes the first entry of the status block: the facility at its start, and the code
             // 40 bytes on, where the codes begin.
             const int32_t fac = 8, code = 5;
             std::memcpy(m.data() + data_at(m), &fac, 4);
             std::memcpy(m.data() + data_at(m) + 40, &code, 4);
         },
         4421, 4471},
        {"no signature", [](Bytes& m) { m[0] = m[1] = 0; }, 4419, 4469},
    };
    for (bool receive : {false, true}) {
        // Holds pointers into the thread's buffers and not copies, so the checks at the end of the
        // loop see any write that a refused message made there.
        Out first;
        DUNAX_ERRBLK b = cleared_block();
        ASSERT_TRUE(read_one(uns_message(), &first, &b, receive));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(receive ? "RECEIVE: " : "READ: ") + c.what);
            // Another device name than the first message's, so that a copy made before the refusal
            // would show in first.device.
            Bytes m = uns_message("OTHER");
            c.spoil(m);
            // The header is made to agree with the new length, so that the cut message is refused
            // for what it lacks and not for a size that differs from its header.
            if (m.size() >= DUNAX_HEADER_SIZE)
                reinterpret_cast<DUNAX_MSG_HEADER*>(m.data())->msgSize = static_cast<uint32_t>(m.size());
            Out o;
            b = cleared_block();
            EXPECT_FALSE(read_one(m, &o, &b, receive));
            EXPECT_EQ(b.facility[0], 4);
            // Both entry points refuse the same messages; RECEIVE's codes lie 50 above READ's, as
            // 4465 does above 4415.
            EXPECT_EQ(b.code[0], receive ? c.receive_code : c.read_code);
            EXPECT_EQ(o.tt, -7);
            EXPECT_EQ(o.values, nullptr);
            // The first message's results are still there, whole.
            EXPECT_STREQ(first.device, "PLANT1");
            EXPECT_EQ(long_at(first.values, 1), 20);
            EXPECT_STREQ(first.names, "TAG1");
        }
    }
}

TEST(ReadMessage, MessagesOfOtherTypesAreLeftAlone) {
    Bytes m = uns_message();
    reinterpret_cast<DUNAX_MSG_HEADER*>(m.data())->transType = DUNAX_TT_PING;
    Out o;
    DUNAX_ERRBLK b = cleared_block();
    // The result is false as for a refused message, but with no code in the block: only RECEIVE
    // reports the type as an error, 4476.
    EXPECT_FALSE(read_one(m, &o, &b));
    EXPECT_EQ(b.code[0], -1);  // diagnostics are off: nothing to say
    EXPECT_EQ(o.tt, -7);
    b = cleared_block();
    EXPECT_FALSE(read_one(m, &o, &b, true));
    EXPECT_EQ(b.code[0], 4476);
}

}  // namespace

#include "kernel/client/tag_request.h"

namespace {

TEST(ActingFor, TheRequestingServiceIsCutToThirtyOneCharacters) {
    const DUNAX_ADDRESS me = address("NODE1", "CLIENT");
    const std::string forty(40, 'T');
    const DUNAX_ADDRESS a = dunax::client::acting_for(me, forty.c_str());
    // strnlen keeps the comparison within the field even if the NUL were missing; the test would
    // then see 32 characters and fail.
    EXPECT_EQ(std::string(a.service, strnlen(a.service, sizeof a.service)), std::string(31, 'T'));
    EXPECT_STREQ(a.node, "NODE1");
    // The returned address is a temporary, which lives until the comparison in this statement is
    // done.
    EXPECT_STREQ(dunax::client::acting_for(me, "TASKB").service, "TASKB");
}

}  // namespace
