// A GET from end to end: this test program is the client, the simulated
// device server and misbehaving peers run as separate processes, and
// everything travels over loopback sockets.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dunax/dunax.h"
#include "kernel/client/device_table.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/status.h"
#include "kernel/foundation/node_name.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

using dunax::test::ChildProcess;
using dunax::test::Installation;

namespace {

// A counter hands out its start value on the first read and moves by its step on each later one:
// COUNT.A gives 100, then 101. The tests use it to tell one read from the next and a fresh server
// from an old one.
constexpr char kSimConfig[] =
    "COUNT.A   LONG   100      counter   step=1\n"
    "CONST.L   LONG   42       constant\n"
    "CONST.R   REAL   2.5      constant\n"
    "NAME.S    ASCII  \"hello\"  constant\n"
    "DEAD.PV   REAL   0        error     facility=1 code=5\n";

// Both REACTOR3 and REACTOR3B are served by the one simulated server.
constexpr char kDevices[] =
    "REACTOR3  localhost DLGPSIM\n"
    "REACTOR3B localhost DLGPSIM\n"
    "GHOST     localhost NOBODY\n"
    "SILENT    localhost SILENTPEER\n"
    "CHATTY    localhost CHATTYPEER\n"
    "SHORTY    localhost SHORTPEER\n"
    "RECORDED  localhost RECPEER\n"
    "FAILING   localhost FAILPEER\n";

// The factor has no unit, so the tests also scale the library's own receive timeouts with it, as
// in scaled(50), not just millisecond waits.
int scaled(int ms) { return ms * dunax::test::timeout_scale(); }

// The wait also ends when the process exits, so a server that dies at startup fails the test at
// once instead of using up the timeout. The second search then decides, because text printed just
// before the exit still counts.
bool wait_for_text(ChildProcess& p, const char* text, int ms) {
    return dunax::test::wait_until(
        [&] { return p.stdout_text().find(text) != std::string::npos || !p.running(); }, scaled(ms)) &&
           p.stdout_text().find(text) != std::string::npos;
}

// One requested tag. name_block() and template_of() both walk the same list, so names, template
// items and returned values keep the same order.
struct Tag {
    const char* name;
    int16_t type;
    int32_t length;
};

// The names of tags as one block of equal widths (blank-padded).
std::string name_block(const std::vector<Tag>& tags) {
    // The longest name sets the width and each entry takes one byte more for its NUL. With CONST.L
    // (7) and NO.SUCH.TAG (11) the entries are 12 bytes apart and CONST.L gets 4 blanks. A reader
    // can therefore find entry i at i * (strlen(first) + 1), as the recording peer does.
    size_t w = 0;
    for (const Tag& t : tags) w = std::max(w, std::strlen(t.name));
    std::string s;
    for (const Tag& t : tags) {
        s += t.name;
        s.append(w - std::strlen(t.name), ' ');
        s += '\0';
    }
    return s;
}

// The leading STRUCT item carries the number of tags as its count, followed by one item for each
// tag, so two tags make three items. The values come back packed in that order.
std::vector<DUNAX_TEMPLATE_ITEM> template_of(const std::vector<Tag>& tags) {
    std::vector<DUNAX_TEMPLATE_ITEM> tpl{{DUNAX_TYPE_STRUCT, 0, static_cast<int32_t>(tags.size()), 1}};
    for (const Tag& t : tags) tpl.push_back({t.type, 0, t.length, 1});
    return tpl;
}

// The three pointers lead into buffers that the library keeps for the calling thread, so nothing
// is freed here. A later GET of the same thread may overwrite them; copy a value out before
// calling get() again. They stay null when the GET fails or is ASYNC.
struct Result {
    DUNAX_ERRBLK blk;
    void* values = nullptr;
    DUNAX_TAG_STATUS* statuses = nullptr;
    DUNAX_TIMESTAMP* stamps = nullptr;
};

// Runs one GET with the arguments that the tests don't vary filled in. The 7 is the list number
// that the ASYNC test finds again in the reply. intids needs two numbers for each tag, and
// with_names=false passes a null name block, for which the client sends placeholders.
Result get(const char* device, const std::vector<Tag>& tags, int32_t access = DUNAX_ACCESS_SYNC,
           int32_t timeout = 50, int32_t frequency = 0, const DUNAX_ADDRESS* reply = nullptr,
           const int32_t* intids = nullptr, bool with_names = true) {
    Result r;
    const std::string names = name_block(tags);
    const auto tpl = template_of(tags);
    DUNAX_CLIENT_GET(access, 5, timeout, reply, device, 0, frequency, 7,
                     static_cast<uint32_t>(tags.size()), with_names ? names.data() : nullptr, intids,
                     tpl.data(), &r.values, &r.statuses, &r.stamps, &r.blk);
    return r;
}

// The index counts 4-byte slots, not tags, so it fits only where the values before it are 4 bytes
// long each. memcpy reads the number without relying on the alignment of the buffer.
int32_t long_at(const void* values, size_t i) {
    int32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(values) + 4 * i, 4);
    return v;
}

// Each test gets a fresh fixture: its own installation directory, simulator process and client
// session. The client library itself lives in the test process, so its state has to be opened and
// closed around each test.
class EndToEnd : public ::testing::Test {
protected:
    // Tests may follow one another in the same process, so the log and node name state is reset
    // first. The files and services must be in place before the simulator starts, and the
    // simulator must report "serving" before the client begins.
    void SetUp() override {
        dunax::log::testing_reset();
        dunax::node::testing_reset_node_name();
        inst.write_file("def/dunax_nodename.txt", "localhost\n");
        inst.write_file("def/dunax_logical_devices.def", kDevices);
        inst.write_file("sim.cfg", kSimConfig);
        // NOBODY is registered although no test starts a process for it, so a GET from GHOST gets
        // as far as the connection attempt. RECPEER_SC is the Scanner that belongs to RECPEER.
        for (const char* s : {"DLGPSIM", "NOBODY", "SILENTPEER", "CHATTYPEER", "SHORTPEER", "RECPEER",
                              "RECPEER_SC", "FAILPEER", "E2ETEST"})
            inst.add_service(s);
        sim = std::make_unique<ChildProcess>(std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_dlgpsim",
                                             std::vector<std::string>{"DLGPSIM", inst.path("sim.cfg")},
                                             inst.root());
        ASSERT_TRUE(wait_for_text(*sim, "serving", 10000)) << sim->stdout_text() << sim->stderr_text();
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_INIT("E2ETEST", &b);
        // A first code of -1 means success and a positive one is an error. The block is a stack:
        // index 0 holds the caller's level, and the higher indexes hold the causes beneath it.
        ASSERT_EQ(b.code[0], -1);
        DUNAX_CLIENT_DISCONNECT_TIME(0);
    }
    // The client leaves first, while its servers still run; then the peers are ended and the
    // simulator last. After the shutdown test the simulator has already exited when stop() is
    // called.
    void TearDown() override {
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_EXIT(&b);
        EXPECT_LE(b.code[0], 0);
        peers.clear();
        if (sim) sim->stop(scaled(5000));
    }

    // The new process is started before the assignment destroys the old ChildProcess, so callers
    // must have ended the old simulator first; otherwise two of them would claim the service
    // DLGPSIM. The new one reads the same configuration, so its counter begins at 100 again.
    void restart_sim() {
        sim = std::make_unique<ChildProcess>(std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_dlgpsim",
                                             std::vector<std::string>{"DLGPSIM", inst.path("sim.cfg")},
                                             inst.root());
        ASSERT_TRUE(wait_for_text(*sim, "serving", 10000)) << sim->stdout_text() << sim->stderr_text();
    }

    // The reference stays good when further peers are added, because the vector moves only the
    // owning pointers; it ends with peers.clear(). The check is an EXPECT because a fatal
    // GoogleTest assertion can't be used in a function that returns a value.
    ChildProcess& start_peer(const char* service, const char* mode) {
        peers.push_back(std::make_unique<ChildProcess>("dlgp_peer", std::vector<std::string>{service, mode},
                                                       inst.root()));
        EXPECT_TRUE(wait_for_text(*peers.back(), "ready", 10000)) << peers.back()->stderr_text();
        return *peers.back();
    }

    // Declared first and so destroyed last: the child processes that run with this root are gone
    // before the installation is.
    Installation inst;
    std::unique_ptr<ChildProcess> sim;
    std::vector<std::unique_ptr<ChildProcess>> peers;
};

TEST_F(EndToEnd, SyncGetReturnsValuesStatusesAndTimes) {
    DUNAX_TIMESTAMP before;
    DUNAX_CLIENT_GETTIME(&before);
    Result r = get("REACTOR3", {{"CONST.L", DUNAX_TYPE_LONG, 4},
                                {"CONST.R", DUNAX_TYPE_REAL, 4},
                                {"NAME.S", DUNAX_TYPE_ASCII, 16},
                                {"NO.SUCH.TAG", DUNAX_TYPE_LONG, 4}});
    // An unknown tag doesn't fail the whole GET. The call succeeds, and only the fourth tag status
    // tells of it.
    ASSERT_EQ(r.blk.code[0], -1) << r.blk.facility[0] << "/" << r.blk.code[0];
    const auto* v = static_cast<const uint8_t*>(r.values);
    EXPECT_EQ(long_at(v, 0), 42);
    float real;
    std::memcpy(&real, v + 4, 4);
    EXPECT_FLOAT_EQ(real, 2.5f);
    // The text begins after the LONG and the REAL, at 4 + 4 = 8. The string comparison also needs
    // the server to end "hello" with a NUL inside its 16 bytes.
    EXPECT_STREQ(reinterpret_cast<const char*>(v + 8), "hello");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.statuses[i].status, 0) << i;
        EXPECT_GE(r.stamps[i].seconds, before.seconds) << i;
    }
    EXPECT_NE(r.statuses[3].status, 0) << "unknown tag";
    // The next GET of the thread replaces what the buffers hold (reusing
    // them where they are large enough).
    Result again = get("REACTOR3", {{"COUNT.A", DUNAX_TYPE_LONG, 4}});
    ASSERT_EQ(again.blk.code[0], -1);
    EXPECT_EQ(again.statuses[0].status, 0);
    // Copied into a local because the third GET may write over the buffer that again.values points
    // to.
    const int32_t count = long_at(again.values, 0);
    Result third = get("REACTOR3", {{"COUNT.A", DUNAX_TYPE_LONG, 4}});
    EXPECT_EQ(long_at(third.values, 0), count + 1);
}

TEST_F(EndToEnd, AsyncGetReplyIsReadBackWithAServerReceive) {
    const int32_t ids[4] = {11, 12, 21, 22};
    Result r = get("REACTOR3", {{"CONST.L", DUNAX_TYPE_LONG, 4}, {"COUNT.A", DUNAX_TYPE_LONG, 4}},
                   DUNAX_ACCESS_ASYNC, 50, 0, nullptr, ids);
    ASSERT_EQ(r.blk.code[0], -1);
    EXPECT_EQ(r.values, nullptr) << "an ASYNC GET does not touch the outputs";
    DUNAX_ADDRESS dlgp{};
    // The node is given in upper case although the node name file has it in lower case; the
    // recorded requests further down show the same LOCALHOST.
    std::strcpy(dlgp.node, "LOCALHOST");
    std::strcpy(dlgp.service, "DLGPSIM");
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK b;
    ASSERT_GT(DUNAX_SERVER_RECEIVE_FROM(&dlgp, scaled(50), &m, &b), 0) << b.code[0];
    const DUNAX_ERRBLK* st = nullptr;
    int32_t intid = 0, access = 0, list = 0, ntags = 0;
    const int32_t* got_ids = nullptr;
    const char* names = nullptr;
    const void* values = nullptr;
    const DUNAX_TAG_STATUS* tst = nullptr;
    DUNAX_SERVER_PARSE_GETREP(m, &st, &intid, &access, &list, nullptr, nullptr, &ntags, nullptr, nullptr,
                              &got_ids, &names, &values, &tst, nullptr, &b);
    ASSERT_EQ(b.code[0], -1);
    EXPECT_EQ(st->code[0], -1);
    EXPECT_EQ(access, DUNAX_ACCESS_ASYNC);
    EXPECT_EQ(list, 7);
    EXPECT_EQ(ntags, 2);
    // This is a flag that the request carried identifiers, not one of them; the numbers themselves
    // come back in got_ids, two for each tag.
    EXPECT_EQ(intid, 1);
    ASSERT_NE(got_ids, nullptr);
    EXPECT_EQ(std::vector<int32_t>(got_ids, got_ids + 4), std::vector<int32_t>(ids, ids + 4));
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names, "CONST.L");
    EXPECT_EQ(long_at(values, 0), 42);
    EXPECT_EQ(tst[0].status, 0);
}

TEST_F(EndToEnd, AsyncGetWithAFrequencyKeepsReplying) {
    Result r = get("REACTOR3", {{"COUNT.A", DUNAX_TYPE_LONG, 4}}, DUNAX_ACCESS_ASYNC, 50, 1);
    ASSERT_EQ(r.blk.code[0], -1);
    DUNAX_ADDRESS dlgp{};
    std::strcpy(dlgp.node, "LOCALHOST");
    std::strcpy(dlgp.service, "DLGPSIM");
    std::vector<int32_t> seen;
    // Three tries for two replies, so one receive may come back empty without failing the test.
    // The values only have to rise, which shows that the server read the tag again and did not
    // repeat an old reply.
    for (int i = 0; i < 3 && seen.size() < 2; ++i) {
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_ERRBLK b;
        if (DUNAX_SERVER_RECEIVE_FROM(&dlgp, scaled(30), &m, &b) <= 0) continue;
        const void* values = nullptr;
        DUNAX_SERVER_PARSE_GETREP(m, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, &values, nullptr, nullptr, &b);
        ASSERT_EQ(b.code[0], -1);
        seen.push_back(long_at(values, 0));
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GT(seen[1], seen[0]);
}

TEST_F(EndToEnd, DeviceNotInTheFile) {
    Result r = get("NOT.THERE", {{"X", DUNAX_TYPE_LONG, 4}});
    EXPECT_EQ(r.blk.facility[0], 4);
    // A device missing from the file gives 4054, while a known device whose server can't be
    // reached gives 4053, as the next test shows.
    EXPECT_EQ(r.blk.code[0], 4054);
    EXPECT_EQ(r.blk.code[1], 4505);
}

TEST_F(EndToEnd, DeviceServerNotRunning) {
    Result r = get("GHOST", {{"X", DUNAX_TYPE_LONG, 4}});
    EXPECT_EQ(r.blk.code[0], 4053);
    EXPECT_EQ(r.blk.facility[1], 3) << "the transport's connect codes lie below";
    EXPECT_GT(r.blk.code[1], 0);
    DUNAX_DEVICE_ENTRY e;
    DUNAX_ERRBLK b;
    // The failed attempt still leaves an entry for the device in the client's table; it is just
    // not marked connected.
    ASSERT_NE(DUNAX_CLIENT_GET_DEVCON("GHOST", &e, &b), nullptr);
    EXPECT_EQ(e.connected[DUNAX_SVC_DLGP], 0);
}

TEST_F(EndToEnd, SilentDeviceServerEndsWith4058Over3090) {
    start_peer("SILENTPEER", "silent");
    const auto t0 = std::chrono::steady_clock::now();
    Result r = get("SILENT", {{"X", DUNAX_TYPE_LONG, 4}}, DUNAX_ACCESS_SYNC, 50);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The waiting time is only recorded, not checked, so a slow machine can't fail the test by it.
    RecordProperty("seconds_waited", std::to_string(secs));
    EXPECT_EQ(r.blk.code[0], 4058);
    EXPECT_EQ(r.blk.code[1], 3090);
    EXPECT_EQ(r.values, nullptr);
}

TEST_F(EndToEnd, OnlyForeignRepliesEndWith4065) {
    start_peer("CHATTYPEER", "chatter");
    // Replies do arrive here, but none with the transaction number of the request. The client must
    // pass over them and, when its time is up, report 4065 and not the 4058 that it gives for
    // complete silence.
    Result r = get("CHATTY", {{"X", DUNAX_TYPE_LONG, 4}}, DUNAX_ACCESS_SYNC, 20);
    EXPECT_EQ(r.blk.code[0], 4065);
}

TEST_F(EndToEnd, ReplyShorterThanTheRequestSaysIsRefused) {
    start_peer("SHORTPEER", "short");
    // The peer cuts only the message size and leaves the template count as it was, so the reply
    // announces more than it holds. The client must notice this before it hands out values.
    Result r = get("SHORTY", {{"A", DUNAX_TYPE_LONG, 4}, {"B", DUNAX_TYPE_LONG, 4}}, DUNAX_ACCESS_SYNC, 50);
    EXPECT_EQ(r.blk.code[0], 4058);
    EXPECT_EQ(r.values, nullptr);
}

TEST_F(EndToEnd, ReplyWithAnErrorLeavesThePreviousBuffers) {
    Result good = get("REACTOR3", {{"CONST.L", DUNAX_TYPE_LONG, 4}});
    ASSERT_EQ(good.blk.code[0], -1);
    start_peer("FAILPEER", "failing");
    // The error comes from the peer's mode, which puts (1, 5) into the reply status whatever tag
    // is asked for; the simulator and its own DEAD.PV line take no part.
    Result bad = get("FAILING", {{"DEAD.PV", DUNAX_TYPE_REAL, 4}});
    EXPECT_EQ(bad.blk.code[0], 4060);
    EXPECT_EQ(bad.blk.facility[0], 4);
    EXPECT_EQ(bad.blk.facility[1], 1) << "the device server's own entry lies below";
    EXPECT_EQ(bad.blk.code[1], 5);
    EXPECT_EQ(bad.values, nullptr);
    // The buffers of the good GET are still the thread's, unchanged.
    EXPECT_EQ(long_at(good.values, 0), 42);
    EXPECT_EQ(good.statuses[0].status, 0);
}

// Two devices served by one device server share its connection; two
// threads reading them at once must each get their own replies.
TEST_F(EndToEnd, TwoThreadsOnTwoDevicesOfOneDeviceServer) {
    constexpr int kRounds = 150;
    std::atomic<int> failures{0};
    auto reader = [&](const char* device) {
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_INIT_THREAD(&b);
        for (int i = 0; i < kRounds; ++i) {
            Result r = get(device, {{"CONST.L", DUNAX_TYPE_LONG, 4}, {"COUNT.A", DUNAX_TYPE_LONG, 4}},
                           DUNAX_ACCESS_SYNC, 50);
            // The code is tested first because values is null after a failed GET. Only CONST.L is
            // compared: both threads advance COUNT.A, so neither can foretell its value. Failures
            // are counted in an atomic and judged after the joins.
            if (r.blk.code[0] != -1 || long_at(r.values, 0) != 42) ++failures;
        }
        DUNAX_CLIENT_EXIT_THREAD(&b);
    };
    std::thread a(reader, "REACTOR3"), b(reader, "REACTOR3B");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(EndToEnd, DisconnectingOneDeviceKeepsTheSharedConnectionOfAnother) {
    ASSERT_EQ(get("REACTOR3", {{"CONST.L", DUNAX_TYPE_LONG, 4}}).blk.code[0], -1);
    ASSERT_EQ(get("REACTOR3B", {{"CONST.L", DUNAX_TYPE_LONG, 4}}).blk.code[0], -1);
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_DISCONNECT("REACTOR3", &b);
    EXPECT_EQ(b.code[0], -1);
    DUNAX_DEVICE_ENTRY e;
    EXPECT_EQ(DUNAX_CLIENT_GET_DEVCON("REACTOR3", &e, &b), nullptr);
    Result r = get("REACTOR3B", {{"CONST.L", DUNAX_TYPE_LONG, 4}});
    EXPECT_EQ(r.blk.code[0], -1);
    // The first disconnect removed the entry, so a second one has nothing to act on and reports
    // 4962.
    DUNAX_CLIENT_DISCONNECT("REACTOR3", &b);
    EXPECT_EQ(b.code[0], 4962);
}

TEST_F(EndToEnd, ConnectRegistersAndDisconnectFreesTheEntry) {
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_CONNECT("REACTOR3", &b);
    ASSERT_EQ(b.code[0], -1);
    DUNAX_DEVICE_ENTRY e;
    ASSERT_NE(DUNAX_CLIENT_GET_DEVCON("REACTOR3", &e, &b), nullptr);
    EXPECT_EQ(e.registered, 1);
    EXPECT_EQ(e.connected[DUNAX_SVC_DLGP], 1);
    // A missing history service doesn't make the connect fail: the call above returned -1 with
    // only the device server connected.
    EXPECT_EQ(e.connected[DUNAX_SVC_HISTORY], 0) << "no history service";
    DUNAX_CLIENT_CONNECT("GHOST", &b);
    // CONNECT has top codes of its own: 4953 for a server that can't be reached and 4952 for a
    // device not in the file, where a GET gives 4053 and 4054.
    EXPECT_EQ(b.code[0], 4953);
    DUNAX_CLIENT_CONNECT("NOT.THERE", &b);
    EXPECT_EQ(b.code[0], 4952);
    DUNAX_CLIENT_DISCONNECT("REACTOR3", &b);
    EXPECT_EQ(b.code[0], -1);
    EXPECT_EQ(DUNAX_CLIENT_GET_DEVCON("REACTOR3", &e, &b), nullptr);
    // The device server is still there for the next request.
    EXPECT_EQ(get("REACTOR3", {{"CONST.L", DUNAX_TYPE_LONG, 4}}).blk.code[0], -1);
}

TEST_F(EndToEnd, ShutdownStopsTheDeviceServer) {
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_SHUTDOWN("REACTOR3", &b);
    // The send looks at the socket once more right after writing; a server
    // that has already stopped and closed by then makes the send report the
    // closed peer (3066), although the notification was delivered.
    if (b.code[0] != -1) {
        EXPECT_EQ(b.code[0], 4921);
        EXPECT_EQ(b.code[1], 3066);
    }
    // The exit status 0 is the real proof that the notification arrived, since the send itself may
    // report either outcome.
    EXPECT_EQ(sim->wait(scaled(10000)), 0) << sim->stdout_text();
    DUNAX_CLIENT_SHUTDOWN("NOT.THERE", &b);
    EXPECT_EQ(b.code[0], 4924);
}

// What the client puts into its requests, as a recording peer saw it.
TEST_F(EndToEnd, RequestsCarryPlaceholderNamesIdentifiersAndReplyDestinations) {
    ChildProcess& peer = start_peer("RECPEER", "record");
    const int32_t ids[6] = {1, 2, 3, 4, 5, 6};
    const std::vector<Tag> three = {{"A", DUNAX_TYPE_LONG, 4}, {"B", DUNAX_TYPE_LONG, 4}, {"C", DUNAX_TYPE_LONG, 4}};
    Result first = get("RECORDED", three, DUNAX_ACCESS_SYNC, 50, 0, nullptr, ids, false);
    EXPECT_EQ(first.blk.code[0], -1) << first.blk.code[1] << " " << first.blk.code[2] << " " << first.blk.code[3];
    EXPECT_EQ(get("RECORDED", {three[0]}, DUNAX_ACCESS_ASYNC, 50, 0, nullptr, ids).blk.code[0], -1);
    // Only the service is set. The client fills in its own node and raises the service to upper
    // case, so the peer sees LOCALHOST:OTHER_APP. Nothing needs to serve that name, because an
    // ASYNC GET doesn't wait for the reply.
    DUNAX_ADDRESS service_only{};
    std::strcpy(service_only.service, "other_app");
    EXPECT_EQ(get("RECORDED", {three[0]}, DUNAX_ACCESS_ASYNC, 50, 0, &service_only).blk.code[0], -1);
    const std::vector<Tag> five(5, Tag{"X", DUNAX_TYPE_LONG, 4});
    Result fifth = get("RECORDED", five, DUNAX_ACCESS_SYNC, 50, 0, nullptr, nullptr, false);
    EXPECT_EQ(fifth.blk.code[0], -1) << fifth.blk.code[1] << " " << fifth.blk.code[2] << " " << fifth.blk.code[3];
    ASSERT_TRUE(dunax::test::wait_until(
        [&] {
            const std::string out = peer.stdout_text();
            // Five lines are the peer's "ready" and one for each of the four requests above.
            return std::count(out.begin(), out.end(), '\n') >= 5;
        },
        scaled(5000)));
    const std::string out = peer.stdout_text();
    // Identifiers were passed to this GET too, but a SYNC request doesn't carry them, hence
    // intid=0. Each tag without a name travels as "-".
    EXPECT_NE(out.find("GET dest=RECPEER reply=LOCALHOST:E2ETEST access=0 freq=0 intid=0 items=14 names=-|-|-\n"),
              std::string::npos)
        << out;
    // The same one-tag ASYNC request takes 17 template items with identifiers and 14 without, as
    // the next check shows.
    EXPECT_NE(out.find("GET dest=RECPEER reply=LOCALHOST:E2ETEST access=1 freq=0 intid=1 items=17 names=A\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("GET dest=RECPEER reply=LOCALHOST:OTHER_APP access=1 freq=0 intid=0 items=14 names=A\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("names=-|-|-|-|-\n"), std::string::npos) << out;
}

// An ASYNC GET with a frequency on a store-and-forward device goes to its
// Scanner; without a frequency to the device server itself.
TEST_F(EndToEnd, PeriodicAsyncGetOfAStoreAndForwardDeviceGoesToItsScanner) {
    ChildProcess& dlgp = start_peer("RECPEER", "record");
    ChildProcess& scanner = start_peer("RECPEER_SC", "record");
    DUNAX_ERRBLK b;
    dunax::clear(&b);
    // The device file has no mark for store-and-forward, so the test makes the table entry itself
    // through this internal call. It must come before the first GET, which then finds the entry.
    ASSERT_GE(dunax::client::find_device("RECORDED", true, true, &b), 0);
    const std::vector<Tag> one = {{"A", DUNAX_TYPE_LONG, 4}};
    EXPECT_EQ(get("RECORDED", one, DUNAX_ACCESS_ASYNC, 50, 5).blk.code[0], -1);
    EXPECT_EQ(get("RECORDED", one, DUNAX_ACCESS_ASYNC, 50, 0).blk.code[0], -1);
    ASSERT_TRUE(wait_for_text(scanner, "GET dest=RECPEER_SC", 5000)) << scanner.stdout_text();
    EXPECT_NE(scanner.stdout_text().find("freq=5"), std::string::npos);
    // The blank after RECPEER matters: without it the text would also match a line for RECPEER_SC.
    ASSERT_TRUE(wait_for_text(dlgp, "GET dest=RECPEER ", 5000)) << dlgp.stdout_text();
    EXPECT_NE(dlgp.stdout_text().find("freq=0"), std::string::npos);
    // The periodic GET was sent before the other one, so had it gone to the device server, its
    // line would already stand in this output.
    EXPECT_EQ(dlgp.stdout_text().find("freq=5"), std::string::npos);
    DUNAX_DEVICE_ENTRY e;
    ASSERT_NE(DUNAX_CLIENT_GET_DEVCON("RECORDED", &e, &b), nullptr);
    EXPECT_EQ(e.connected[DUNAX_SVC_SCANNER], 1);
}


// A device server that ended and came back between two requests: the
// client still holds the connection the old one closed. The next request
// finds it closed before anything of it is written, opens a new connection
// and is served by the new server; ended either way, the request does not
// fail for the old connection.
TEST_F(EndToEnd, ARestartedDeviceServerServesTheNextRequest) {
    // SIGTERM lets the server end in its own way, while SIGKILL gives it no chance to do anything
    // first. The second round starts from the simulator that the first round restarted.
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
        ASSERT_EQ(get("REACTOR3", {{"CONST.L", DUNAX_TYPE_LONG, 4}}).blk.code[0], -1);
        ASSERT_EQ(::kill(sim->pid(), sig), 0);
        // The process must be gone before restart_sim() starts its successor. Unlike in the
        // shutdown test, the status need not be 0.
        ASSERT_GE(sim->wait(scaled(10000)), 0);
        restart_sim();
        Result r = get("REACTOR3", {{"CONST.L", DUNAX_TYPE_LONG, 4}, {"COUNT.A", DUNAX_TYPE_LONG, 4}});
        ASSERT_EQ(r.blk.code[0], -1) << r.blk.facility[0] << "/" << r.blk.code[0] << " over "
                                     << r.blk.facility[1] << "/" << r.blk.code[1];
        EXPECT_EQ(long_at(r.values, 0), 42);
        EXPECT_EQ(long_at(r.values, 1), 100) << "the new server's counter starts again";
        // The other device of that server shares the new connection.
        EXPECT_EQ(get("REACTOR3B", {{"CONST.L", DUNAX_TYPE_LONG, 4}}).blk.code[0], -1);
        DUNAX_DEVICE_ENTRY e;
        DUNAX_ERRBLK b;
        ASSERT_NE(DUNAX_CLIENT_GET_DEVCON("REACTOR3", &e, &b), nullptr);
        EXPECT_EQ(e.connected[DUNAX_SVC_DLGP], 1);
    }
}

// While the device server is away the request fails as a failed send, with
// the refused connection below; nothing is left marked connected, and the
// first request after it came back is served.
TEST_F(EndToEnd, ADeviceServerThatIsAwayFailsTheSendUntilItIsBack) {
    ASSERT_EQ(get("REACTOR3", {{"CONST.L", DUNAX_TYPE_LONG, 4}}).blk.code[0], -1);
    sim->stop(scaled(5000));
    Result away = get("REACTOR3", {{"CONST.L", DUNAX_TYPE_LONG, 4}});
    EXPECT_EQ(away.blk.facility[0], 4);
    // The top code differs from the 4053 of a server that was never reached: this device was
    // connected before, so the failure counts as one of sending.
    EXPECT_EQ(away.blk.code[0], 4057);
    EXPECT_EQ(away.blk.facility[1], 3) << "the transport's connect codes lie below";
    EXPECT_EQ(away.values, nullptr);
    DUNAX_DEVICE_ENTRY e;
    DUNAX_ERRBLK b;
    ASSERT_NE(DUNAX_CLIENT_GET_DEVCON("REACTOR3", &e, &b), nullptr);
    EXPECT_EQ(e.connected[DUNAX_SVC_DLGP], 0);
    restart_sim();
    Result back = get("REACTOR3", {{"CONST.L", DUNAX_TYPE_LONG, 4}});
    ASSERT_EQ(back.blk.code[0], -1) << back.blk.code[1];
    EXPECT_EQ(long_at(back.values, 0), 42);
}

// The request sent again after a restart reaches the new server once: the
// old connection carried none of it.
TEST_F(EndToEnd, ARequestSentAgainAfterARestartArrivesOnce) {
    start_peer("RECPEER", "record");
    const std::vector<Tag> one = {{"A", DUNAX_TYPE_LONG, 4}};
    ASSERT_EQ(get("RECORDED", one).blk.code[0], -1);
    // Destroying the ChildProcess ends the old peer. The one started next has an empty output, so
    // the checks below see only what arrived after the restart.
    peers.clear();  // ended by its pid
    ChildProcess& again = start_peer("RECPEER", "record");
    const std::vector<Tag> two = {{"B", DUNAX_TYPE_LONG, 4}, {"C", DUNAX_TYPE_LONG, 4}};
    ASSERT_EQ(get("RECORDED", two).blk.code[0], -1);
    ASSERT_EQ(get("RECORDED", one).blk.code[0], -1);
    // This GET was sent last and the peer prints in the order of arrival, so once its line is
    // there, a second copy of the B and C request would be visible too.
    ASSERT_TRUE(wait_for_text(again, "names=A\n", 5000)) << again.stdout_text();
    const std::string out = again.stdout_text();
    // The first and last match are the same when the line occurs once, but also when it doesn't
    // occur at all; the next check rules that out.
    EXPECT_EQ(out.find("names=B|C\n"), out.rfind("names=B|C\n")) << out;
    EXPECT_NE(out.find("names=B|C\n"), std::string::npos) << out;
    EXPECT_LT(out.find("names=B|C\n"), out.find("names=A\n")) << out;
}

}  // namespace
