// The requests as they reach a management service, byte for byte, and the
// text queries against a service that never answers and against none.
#include <dirent.h>

#include <functional>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "kernel/foundation/codes.h"
#include "tests/mgmt/mgmt_fixture.h"

using namespace dunax;
using namespace dunax::test;

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a child process in the role of the management service, which stores the messages it
// receives as 0.msg, 1.msg and so on and sends no answer. Tests send a request, fetch it with
// next() and compare it with what expected() builds, or just count the files with recorded().
class Recorded : public MgmtNode {
protected:
    void SetUp() override {
        MgmtNode::SetUp();
        dir = inst.path("record");
        // The placeholder does not have a message's name, so recorded() does not count it.
        inst.write_file("record/.keep", "");
        // The variable must be set before the child starts, since later changes here do not reach
        // a running process. It is removed again so that children started afterwards do not get
        // it.
        setenv("DUNAX_RECORD_DIR", dir.c_str(), 1);
        peer = std::make_unique<ChildProcess>("recording_manager", std::vector<std::string>{}, inst.root());
        unsetenv("DUNAX_RECORD_DIR");
        // A request sent before the child is up would find nobody listening and would never be
        // recorded.
        ASSERT_TRUE(wait_for_text(*peer, "recording manager up", 10000)) << peer->stderr_text();
    }
    void TearDown() override {
        // The child goes first, while the node it talks to is still there.
        peer.reset();
        MgmtNode::TearDown();
    }
    // Counts from 0 up to the first missing number, so 0.msg to 2.msg give 3. It does not depend
    // on how many messages next() has taken.
    size_t recorded() const {
        size_t n = 0;
        while (std::ifstream(dir + "/" + std::to_string(n) + ".msg")) ++n;
        return n;
    }
    // The next message the service received.
    Bytes next() {
        const std::string path = dir + "/" + std::to_string(taken) + ".msg";
        // The file is written by another process, hence the wait. After a time-out the function
        // goes on and returns no bytes, which the caller's size check catches; an ASSERT cannot be
        // used in a function that returns a value.
        EXPECT_TRUE(wait_until([&] { return bool(std::ifstream(path)); }, scaled(5000))) << path;
        ++taken;
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // The request expected from this program: header, items, body. Fields
    // the transport sets (checksum, platform code, body encoding) and the
    // transaction number are taken from what arrived.
    Bytes expected(const Bytes& got, int32_t trans_type, const std::vector<DUNAX_TEMPLATE_ITEM>& items,
                   const Bytes& body) {
        // Starting from zero means that header fields not set below are expected to arrive as 0.
        DUNAX_MSG_HEADER h{};
        // Reads the received bytes as a header, so the caller must first make sure that at least
        // 292 bytes have come in.
        const DUNAX_MSG_HEADER& g = *reinterpret_cast<const DUNAX_MSG_HEADER*>(got.data());
        h.msgsig = DUNAX_MSG_SIGNATURE;
        h.checksum = g.checksum;
        // The header takes 292 bytes and a template item 12. A start request with two items and a
        // 32-byte name comes to 292 + 24 + 32 = 348.
        h.msgSize = static_cast<uint32_t>(292 + 12 * items.size() + body.size());
        h.transNum = g.transNum;
        h.priority = 1;
        h.platformCode = g.platformCode;
        h.bodyEncoding = g.bodyEncoding;
        h.reqSrc = me;
        h.replyDest = me;
        h.transType = trans_type;
        h.msgSrc = me;
        h.msgDest = manager;
        h.msgType = DUNAX_MT_REQUEST;
        h.tplsize = static_cast<int32_t>(items.size());
        Bytes out(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
        for (const auto& it : items)
            out.insert(out.end(), reinterpret_cast<const uint8_t*>(&it), reinterpret_cast<const uint8_t*>(&it) + 12);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    std::string dir;
    // Number of the file next() reads next; it grows even when the wait for that file fails.
    size_t taken = 0;
    std::unique_ptr<ChildProcess> peer;
    const DUNAX_ADDRESS manager = address("LOCALHOST", "DUNAXManager");
};

// Pads with zeros to 32 bytes and cuts longer names. A name of exactly 32 characters has no
// closing zero.
Bytes name32(const char* s) {
    Bytes b(32, 0);
    std::memcpy(b.data(), s, std::min<size_t>(std::strlen(s), 32));
    return b;
}
// The bytes are in this machine's own order; on a little-endian one, 9 becomes 09 00 00 00.
Bytes long32(int32_t v) { return Bytes(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The third number of a STRUCT item says how many items follow as its members, that of the others
// their length in bytes. S2, A32, L4 thus describes a 32-byte name and a 4-byte number, 36 bytes
// of body.
constexpr DUNAX_TEMPLATE_ITEM S1{DUNAX_TYPE_STRUCT, 0, 1, 1}, S2{DUNAX_TYPE_STRUCT, 0, 2, 1},
    S4{DUNAX_TYPE_STRUCT, 0, 4, 1}, A32{DUNAX_TYPE_ASCII, 0, 32, 1}, L4{DUNAX_TYPE_LONG, 0, 4, 1};

TEST_F(Recorded, EveryRequestLayoutByteForByte) {
    const DUNAX_ADDRESS dev = address("localhost", "DLGPSIM");
    const DUNAX_ADDRESS node = address("localhost", "");
    const int32_t t = 3;  // nobody answers: each request waits this long
    DUNAX_ERRBLK b;
    // The call is kept as a function so that it runs inside the loop, one request at a time, and
    // not while the table is built.
    struct Case {
        const char* what;
        std::function<void()> send;
        int32_t type;
        std::vector<DUNAX_TEMPLATE_ITEM> items;
        Bytes body;
    };
    DUNAX_DEVICE_STATUS* st = nullptr;
    DUNAX_SERVER_CONFIG cfg{};
    // A value other than 0 shows that the caller's option is really sent: it must come back as the
    // last four bytes of the body.
    int32_t option = 9, x = 0, y = 0;
    DUNAX_LOGICAL_DEVICE_RECORD ld{"BOILER7", "NODE2", "SIM7", "HIST7"};
    // The rest of the array is zero, and the command travels at its full length of 64 bytes,
    // padding included.
    uint8_t cmd[64] = "NoWriteOption";
    // The sizes follow from the columns. A name with an option gives 292 + 36 + 36 = 364 bytes,
    // four names give 292 + 60 + 128 = 480, and the parameter query is the bare header of 292.
    const Case cases[] = {
        {"start", [&] { DUNAX_MGMT_START_DEVICE(&me, &dev, t, &b); }, 20, {S1, A32}, name32("DLGPSIM")},
        {"stop", [&] { DUNAX_MGMT_STOP_DEVICE(&me, &dev, t, &b); }, 21, {S1, A32}, name32("DLGPSIM")},
        {"status", [&] { DUNAX_MGMT_GET_DEVICE_STATUS(&me, &dev, t, &st, &b); }, 22, {S1, A32}, name32("DLGPSIM")},
        {"status v1", [&] { DUNAX_MGMT_GET_DEVICE_STATUS_V1(&me, &dev, t, &st, &b); }, 36, {S1, A32},
         name32("DLGPSIM")},
        {"configuration", [&] { DUNAX_MGMT_GET_SRV_CFG(&me, &dev, t, &cfg, &b); }, 24, {S1, A32}, name32("DLGPSIM")},
        {"remove", [&] { DUNAX_MGMT_REMOVE_SERVER(&me, &dev, t, &b); }, 27, {S1, A32}, name32("DLGPSIM")},
        {"remove with option", [&] { DUNAX_MGMT_REMOVE_SERVER2(&me, &dev, &option, t, &b); }, 27, {S2, A32, L4},
         cat({name32("DLGPSIM"), long32(9)})},
        {"remove S&F", [&] { DUNAX_MGMT_REMOVE_SERVER_SF_SERVICES(&me, &dev, &option, t, &b); }, 33, {S2, A32, L4},
         cat({name32("DLGPSIM"), long32(9)})},
        {"remove TCP service", [&] { DUNAX_MGMT_REMOVE_SERVER_TCPIP_SERVICE(&me, &node, "SIM_TCP", t, &b); }, 34,
         {S2, A32, L4}, cat({name32("SIM_TCP"), long32(0)})},
        {"set logical device", [&] { DUNAX_MGMT_SET_LOG_DEV(&me, &node, &ld, t, &b); }, 28, {S4, A32, A32, A32, A32},
         cat({name32("BOILER7"), name32("NODE2"), name32("SIM7"), name32("HIST7")})},
        {"delete logical device", [&] { DUNAX_MGMT_DEL_LOG_DEV(&me, &node, &ld, t, &b); }, 32,
         {S4, A32, A32, A32, A32}, cat({name32("BOILER7"), name32("NODE2"), name32("SIM7"), name32("HIST7")})},
        {"parameters", [&] { DUNAX_MGMT_GET_MGMT_CFG(&me, &node, t, &x, &y, &b); }, 29, {}, {}},
        {"set parameters", [&] { DUNAX_MGMT_SET_MGMT_CFG(&me, &node, t, 50, 10, &b); }, 30, {S2, L4, L4},
         cat({long32(50), long32(10)})},
        {"text command", [&] { DUNAX_MGMT_SEND_MESSAGE(&me, "localhost", t, cmd, 64, 1, nullptr, nullptr, &b); }, 15,
         {S1, {DUNAX_TYPE_ASCII, 0, 64, 1}}, Bytes(cmd, cmd + 64)},
    };
    for (const Case& c : cases) {
        c.send();
        // Cases and files stay in step only while each case sends exactly one message; a repeated
        // request would shift the comparisons after it.
        const Bytes got = next();
        // This has to stop the test, because expected() reads a whole header from these bytes.
        ASSERT_GE(got.size(), 292u) << c.what;
        EXPECT_EQ(got, expected(got, c.type, c.items, c.body)) << c.what;
    }
    // The time-out of an unanswered request is the request's own code.
    DUNAX_MGMT_START_DEVICE(&me, &dev, t, &b);
    // Index 0 holds the newest entry, the request's own code. Whether the wait or the receive
    // gives up first is left open.
    EXPECT_TRUE(b.code[0] == err::MGMT_START_TIMEOUT.code || b.code[0] == err::MGMT_START_RECEIVE_FAILED.code)
        << b.code[0];
}

TEST_F(Recorded, SilentServiceRetriesOnlyOnTheFirstCall) {
    DUNAX_ERRBLK b;
    // The first call sends its question three times before it gives up with -1; the next one sends
    // it once.
    EXPECT_EQ(DUNAX_MGMT_GetInterfaceSnFEnabledFlag("DLGPSIM", "localhost", &b), -1);
    EXPECT_TRUE(b.code[0] == err::SRV_MSG_TIMEOUT.code || b.code[0] == err::SRV_MSG_RECEIVE_FAILED.code) << b.code[0];
    EXPECT_TRUE(wait_until([&] { return recorded() == 3; }, scaled(3000)));  // three attempts
    EXPECT_EQ(DUNAX_MGMT_GetInterfaceSnFEnabledFlag("DLGPSIM", "localhost", &b), -1);
    // Gives an unwanted repeat time to arrive, since a count taken at once could miss it. The
    // total must be 3 + 1 = 4.
    DUNAX_CLIENT_MSLEEP(200);
    EXPECT_EQ(recorded(), 4u);  // one more

    // The health-check question: the flag on entry when nothing answers.
    int32_t flag = 1;
    // With no answer the call returns 1 and the flag keeps the value that was sent. The two
    // health-check calls send one message each, 4 + 2 = 6.
    EXPECT_EQ(DUNAX_MGMT_SetInterfaceHealthCheckEnabledFlag("DLGPSIM", "localhost", 1, 1, &flag, 1, &b), 1);
    EXPECT_EQ(flag, 1);
    flag = 1;
    EXPECT_EQ(DUNAX_MGMT_SetInterfaceHealthCheckEnabledFlag("DLGPSIM", "localhost", 0, 1, &flag, 1, &b), 1);
    EXPECT_EQ(flag, 0);  // operation 0 sends flag 0
    // Refused before anything is sent: a long name, an unknown operation.
    EXPECT_TRUE(wait_until([&] { return recorded() == 6; }, scaled(3000)));
    flag = 1;
    // One character more than the 32 a name field holds.
    EXPECT_EQ(DUNAX_MGMT_SetInterfaceHealthCheckEnabledFlag(std::string(33, 'S').c_str(), "localhost", 1, 1, &flag, 1,
                                                           &b),
              1);
    EXPECT_EQ(b.code[0], -1);
    EXPECT_EQ(DUNAX_MGMT_SetInterfaceHealthCheckEnabledFlag("DLGPSIM", "localhost", 2, 1, &flag, 1, &b), 1);
    EXPECT_EQ(DUNAX_MGMT_GetInterfaceSnFEnabledFlag(std::string(40, 'S').c_str(), "localhost", &b), -1);
    DUNAX_CLIENT_MSLEEP(200);
    EXPECT_EQ(recorded(), 6u);
}

TEST_F(MgmtNode, TextQueriesWithoutAManager) {
    // Nobody listens on the management service's port.
    DUNAX_ERRBLK b;
    EXPECT_EQ(GetNoWriteOptionFromManager(&me, "localhost", 5, &b), -1);
    EXPECT_GT(b.code[0], 0);
    EXPECT_NE(inst.read_file("log/DUNAX_MSG.LOG").find("Error reading No-Write Option from node [localhost]"),
              std::string::npos);
    // A pointer value that is no real list and is never followed. Finding it unchanged shows that
    // the failed call did not touch the caller's pointer.
    char* list = reinterpret_cast<char*>(1);
    int32_t len = 5;
    EXPECT_EQ(GetListOpcUaEndPointsFromManager(&me, "localhost", "p", 5, &list, &len, &b), -1);
    EXPECT_EQ(list, reinterpret_cast<char*>(1));
    EXPECT_NE(inst.read_file("log/DUNAX_MSG.LOG").find("Error listing OPC UA Endpoints from node [localhost] via DUNAX "
                                                      "Manager at [p]"),
              std::string::npos);
    EXPECT_EQ(DUNAX_MGMT_GetInterfaceSnFEnabledFlag("DLGPSIM", "localhost", &b), -1);
    EXPECT_GT(b.code[0], 0);
    DUNAX_DEVICE_STATUS* st = nullptr;
    const DUNAX_ADDRESS dev = address("localhost", "DLGPSIM");
    DUNAX_MGMT_GET_DEVICE_STATUS(&me, &dev, 5, &st, &b);
    EXPECT_GT(b.code[0], 0);
    // A failed query hands out no status record, so there is nothing for the caller to release.
    EXPECT_EQ(st, nullptr);
    EXPECT_EQ(DUNAX_CLIENT_GetDeviceVersion("localhost", nullptr), -1);
    // PING of a device whose server is not there.
    DUNAX_CLIENT_PING(0, "REACTOR3", &b);
    EXPECT_EQ(b.code[0], err::PING_DLGP_FAILED.code);
    DUNAX_CLIENT_PING(10, "REACTOR3", &b);
    EXPECT_EQ(b.code[0], err::PING_TOO_SOON.code);
    // With 0 again the interval cannot refuse the call, and the unknown name is what gets
    // reported.
    DUNAX_CLIENT_PING(0, "NOSUCH", &b);
    EXPECT_EQ(b.code[0], err::PING_DEVICE_UNKNOWN.code);
}

}  // namespace
