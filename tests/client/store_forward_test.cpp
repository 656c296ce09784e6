// Routing of a store-and-forward device from end to end: the simulated
// device server is the device's DLGP, and its Scanner, Store and Forward
// are real processes (helpers/sf_process) that print every message they
// get. This program is the client, with the device's routing switched to
// the Scanner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dunax/dunax.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/node_name.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace {

using dunax::test::ChildProcess;
using dunax::test::Installation;

int scaled(int ms) { return ms * dunax::test::timeout_scale(); }

bool wait_for_text(ChildProcess& p, const std::string& text, int ms) {
    return dunax::test::wait_until(
               [&] { return p.stdout_text().find(text) != std::string::npos || !p.running(); }, scaled(ms)) &&
           p.stdout_text().find(text) != std::string::npos;
}

bool has(ChildProcess& p, const std::string& text) { return p.stdout_text().find(text) != std::string::npos; }

constexpr char kSimConfig[] =
    "SET.L   LONG    1   constant  writable\n"
    "RAMP.D  DOUBLE  0   ramp      rate=10\n";

// Names as one block of equal widths (one name here).
const char kRamp[] = "RAMP.D";
const DUNAX_TEMPLATE_ITEM kRampTemplate[] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_DOUBLE, 0, 8, 1}};
const DUNAX_DEADBAND kNoBand{DUNAX_DEADBAND_ABS, 0};

// What the device's requests look like from its processes: "dest" is the
// message destination, "receiver" the address a DECLARE subscribes.
const std::string kMe = "LOCALHOST:SFTEST";
const std::string kDlgp = "LOCALHOST:SFDEV";
const std::string kScanner = "LOCALHOST:SFDEV_SC";
const std::string kForward = "LOCALHOST:SFDEV_FW";

enum Process { kScannerProcess, kStoreProcess, kForwardProcess };

class StoreAndForward : public ::testing::Test {
protected:
    // Starts the device server and the store-and-forward processes named
    // (all by default), then this program as client of the device.
    void start(std::vector<Process> processes = {kScannerProcess, kStoreProcess, kForwardProcess}) {
        dunax::log::testing_reset();
        dunax::node::testing_reset_node_name();
        inst.write_file("def/dunax_nodename.txt", "localhost\n");
        inst.write_file("def/dunax_logical_devices.def", "SFDEV localhost SFDEV\n");
        inst.write_file("sim.cfg", kSimConfig);
        for (const char* s : {"SFDEV", "SFDEV_SC", "SFDEV_ST", "SFDEV_FW"}) inst.add_service(s);
        sim = std::make_unique<ChildProcess>(std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_dlgpsim",
                                             std::vector<std::string>{"SFDEV", inst.path("sim.cfg"), "--verbose"},
                                             inst.root());
        ASSERT_TRUE(wait_for_text(*sim, "serving", 10000)) << sim->stdout_text() << sim->stderr_text();
        const std::pair<const char*, const char*> roles[] = {
            {"SFDEV_SC", "scanner"}, {"SFDEV_ST", "store"}, {"SFDEV_FW", "forward"}};
        for (Process p : processes) {
            auto child = std::make_unique<ChildProcess>(
                "sf_process", std::vector<std::string>{roles[p].first, roles[p].second}, inst.root());
            ASSERT_TRUE(wait_for_text(*child, "ready", 10000)) << child->stderr_text();
            sf[p] = std::move(child);
        }
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_INIT("SFTEST", &b);
        ASSERT_EQ(b.code[0], -1);
        client_started = true;
        DUNAX_CLIENT_DISCONNECT_TIME(0);
        DUNAX_CLIENT_CONNECT("SFDEV", &b);
        ASSERT_EQ(b.code[0], -1);
        DUNAX_CLIENT_SCANNER_ENABLE("SFDEV", &b);
        ASSERT_EQ(b.code[0], -1);
    }
    void TearDown() override {
        if (client_started) {
            DUNAX_ERRBLK b;
            DUNAX_CLIENT_EXIT(&b);
        }
        sf.clear();
        if (sim) sim->stop(scaled(5000));
    }

    ChildProcess& scanner() { return *sf.at(kScannerProcess); }
    ChildProcess& store() { return *sf.at(kStoreProcess); }
    ChildProcess& forward() { return *sf.at(kForwardProcess); }

    DUNAX_DEVICE_ENTRY entry() {
        DUNAX_DEVICE_ENTRY e{};
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_GET_DEVCON("SFDEV", &e, &b);
        return e;
    }

    Installation inst;
    std::unique_ptr<ChildProcess> sim;
    std::map<Process, std::unique_ptr<ChildProcess>> sf;
    bool client_started = false;
};

DUNAX_ERRBLK declare(int32_t frequency, int32_t list, DUNAX_TAG_STATUS** st) {
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_DECLARE(DUNAX_ACCESS_SYNC, 5, 50, nullptr, nullptr, "SFDEV", 0, frequency, list, 1, kRamp, nullptr,
                         kRampTemplate, &kNoBand, st, &b);
    return b;
}

DUNAX_ERRBLK cancel(int32_t frequency, int32_t list, DUNAX_TAG_STATUS** st) {
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_CANCEL1(DUNAX_ACCESS_SYNC, 5, 50, frequency, nullptr, "SFDEV", 0, list, 1, kRamp, nullptr, st, &b);
    return b;
}

std::string line(const std::string& tt, const std::string& dest, const std::string& rest) {
    return tt + " mt=1 req=" + kMe + " reply=" + kMe + " dest=" + dest + rest;
}

TEST_F(StoreAndForward, PutGoesToTheDeviceServerAlone) {
    start();
    if (HasFatalFailure()) return;
    const int32_t v = 9, optype = DUNAX_OPTYPE_GOOD;
    const DUNAX_TEMPLATE_ITEM tpl[] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}};
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_PUT(DUNAX_ACCESS_SYNC, 5, 50, nullptr, "SFDEV", 0, 61, 1, "SET.L", nullptr, tpl, &v, &optype, &st,
                     &ts, &b);
    ASSERT_EQ(b.code[0], -1) << b.facility[0] << "," << b.code[0];
    EXPECT_EQ(st[0].status, 0);
    EXPECT_TRUE(wait_for_text(*sim, "PUT list 61, 1 tags, 1 written", 5000)) << sim->stdout_text();
    void* values = nullptr;
    DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, 5, 50, nullptr, "SFDEV", 0, 0, 62, 1, "SET.L", nullptr, tpl, &values, &st,
                     &ts, &b);
    ASSERT_EQ(b.code[0], -1);
    int32_t got = 0;
    std::memcpy(&got, values, 4);
    EXPECT_EQ(got, 9);
    // A DECLARE afterwards is seen by the Store: had the PUT gone there, it
    // would have been printed before it.
    ASSERT_EQ(declare(0, 63, &st).code[0], -1);
    ASSERT_TRUE(wait_for_text(store(), "DECL", 5000));
    for (Process p : {kScannerProcess, kStoreProcess, kForwardProcess})
        EXPECT_FALSE(has(*sf.at(p), "PUT")) << p << ": " << sf.at(p)->stdout_text();
}

// With a frequency of 0 or more the Store learns the subscription as the
// caller made it, the device server sends the data to the Forward process,
// and the Forward passes it on to this program, where READ takes it.
TEST_F(StoreAndForward, SubscribedDataFlowsThroughTheForwardProcess) {
    start();
    if (HasFatalFailure()) return;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_ERRBLK b = declare(0, 51, &st);
    ASSERT_EQ(b.code[0], -1) << b.facility[0] << "," << b.code[0];
    EXPECT_EQ(st[0].status, 0);
    EXPECT_TRUE(wait_for_text(store(), line("DECL", kScanner, " list=51 freq=0 receiver=" + kMe), 5000))
        << store().stdout_text();
    EXPECT_TRUE(wait_for_text(*sim, "DECLARE list 51, 1 tags, 1 subscribed, frequency 0, receiver " + kForward, 5000))
        << sim->stdout_text();
    EXPECT_FALSE(has(scanner(), "DECL")) << scanner().stdout_text();

    // READ connects the Scanner, Store and Forward of the device; the data
    // then comes from the Forward process.
    int32_t tt = -1, unit = 0, list = 0, ntags = 0, freq = 0;
    char *device = nullptr, *names = nullptr;
    int32_t *intids = nullptr, *optypes = nullptr;
    DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    void *values = nullptr, *deadbands = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
    bool got = false;
    for (int i = 0; i < 50 && !got; ++i) {
        DUNAX_CLIENT_READ(scaled(50), &tt, &device, &unit, &list, &ntags, &freq, &names, &intids, &tpl, &values, &st,
                          &ts, &optypes, &deadbands, &b);
        ASSERT_LE(b.code[0], 0) << b.facility[0] << "," << b.code[0];
        got = tt == DUNAX_TT_UNS && list == 51;
    }
    ASSERT_TRUE(got) << forward().stdout_text();
    EXPECT_STREQ(device, "SFDEV");
    EXPECT_STREQ(names, "RAMP.D");
    EXPECT_TRUE(has(forward(), "UNS mt=2 req=" + kMe + " reply=" + kForward + " dest=" + kForward))
        << forward().stdout_text();
    const DUNAX_DEVICE_ENTRY e = entry();
    EXPECT_GT(e.lastHeard[DUNAX_SVC_FORWARD], 0);
    for (int k : {DUNAX_SVC_SCANNER, DUNAX_SVC_STORE, DUNAX_SVC_FORWARD}) EXPECT_EQ(e.connected[k], 1) << k;

    // A CANCEL with the Scanner connected reaches the Store and the device
    // server.
    ASSERT_EQ(cancel(0, 51, &st).code[0], -1);
    EXPECT_TRUE(wait_for_text(store(), line("CANC", kScanner, " list=51"), 5000)) << store().stdout_text();
    EXPECT_TRUE(wait_for_text(*sim, "CANCEL list 51, 1 tags, 1 cancelled", 5000)) << sim->stdout_text();
    EXPECT_FALSE(has(scanner(), "CANC")) << scanner().stdout_text();
}

// A negative frequency leaves the subscription to the Scanner alone, which
// answers it; the Store and the device server see nothing.
TEST_F(StoreAndForward, WithoutAFrequencyTheScannerAloneServesTheSubscription) {
    start();
    if (HasFatalFailure()) return;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_ERRBLK b = declare(-1, 52, &st);
    ASSERT_EQ(b.code[0], -1) << b.facility[0] << "," << b.code[0];
    EXPECT_EQ(st[0].status, 0);
    EXPECT_TRUE(wait_for_text(scanner(), line("DECL", kScanner, " list=52 freq=-1 receiver=" + kMe), 5000))
        << scanner().stdout_text();
    b = cancel(-1, 52, &st);
    ASSERT_EQ(b.code[0], -1) << b.facility[0] << "," << b.code[0];
    EXPECT_TRUE(wait_for_text(scanner(), line("CANC", kScanner, " list=52"), 5000)) << scanner().stdout_text();
    EXPECT_FALSE(has(store(), "list=52")) << store().stdout_text();
    EXPECT_FALSE(has(*sim, "list 52")) << sim->stdout_text();
}

// STOPGET and STOPPUT travel to the Scanner but are addressed to the device
// server; the request source names the task a _AS_TSK form acts for, the
// reply destination this program.
TEST_F(StoreAndForward, StopNotificationsGoToTheScannerForTheDeviceServer) {
    start();
    if (HasFatalFailure()) return;
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_STOPGET(5, 50, "SFDEV", 0, 53, &b);
    ASSERT_EQ(b.code[0], -1);
    DUNAX_CLIENT_STOPPUT_AS_TSK(5, 50, "OTHERTASK", "SFDEV", 0, 54, &b);
    ASSERT_EQ(b.code[0], -1);
    EXPECT_TRUE(wait_for_text(scanner(), "STOPGET mt=3 req=" + kMe + " reply=" + kMe + " dest=" + kDlgp + " list=53",
                              5000))
        << scanner().stdout_text();
    EXPECT_TRUE(wait_for_text(scanner(),
                              "STOPPUT mt=3 req=LOCALHOST:OTHERTASK reply=" + kMe + " dest=" + kDlgp + " list=54",
                              5000))
        << scanner().stdout_text();
    EXPECT_FALSE(has(*sim, "STOP")) << sim->stdout_text();
}

// A process of the device that is not running: what each operation reports
// and what still reaches the others.
TEST_F(StoreAndForward, WithoutItsStoreASubscriptionIsRefusedBeforeTheDeviceServerHearsOfIt) {
    start({kScannerProcess, kForwardProcess});
    if (HasFatalFailure()) return;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_ERRBLK b = declare(0, 55, &st);
    EXPECT_EQ(b.code[0], 4216);
    EXPECT_EQ(entry().connected[DUNAX_SVC_STORE], 0);
    // CANCEL with the Scanner connected goes to the Store first, and fails
    // the same way.
    b = cancel(0, 55, &st);
    EXPECT_EQ(b.code[0], 4316);
    // Without a frequency the Store is not needed.
    b = declare(-1, 56, &st);
    EXPECT_EQ(b.code[0], -1) << b.facility[0] << "," << b.code[0];
    EXPECT_TRUE(wait_for_text(scanner(), "list=56", 5000)) << scanner().stdout_text();
    DUNAX_CLIENT_MSLEEP(200);
    EXPECT_FALSE(has(*sim, "list 55")) << sim->stdout_text();
}

TEST_F(StoreAndForward, WithoutItsScannerDeclareFailsAndCancelStillReachesTheDeviceServer) {
    start({kStoreProcess, kForwardProcess});
    if (HasFatalFailure()) return;
    DUNAX_TAG_STATUS* st = nullptr;
    EXPECT_EQ(declare(0, 57, &st).code[0], 4212);
    EXPECT_EQ(entry().connected[DUNAX_SVC_SCANNER], 0);
    // The CANCEL is done by the device server (nothing goes to the Store
    // while the Scanner is away) and reports the Scanner it could not reach.
    DUNAX_ERRBLK b = cancel(0, 57, &st);
    EXPECT_EQ(b.code[0], 4324) << b.facility[0] << "," << b.code[0];
    EXPECT_TRUE(wait_for_text(*sim, "CANCEL list 57, 1 tags, 0 cancelled", 5000)) << sim->stdout_text();
    EXPECT_FALSE(has(store(), "CANC")) << store().stdout_text();
    DUNAX_CLIENT_STOPGET(5, 50, "SFDEV", 0, 58, &b);
    EXPECT_EQ(b.code[0], 4333);
}

}  // namespace
