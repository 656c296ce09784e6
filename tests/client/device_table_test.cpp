// The device table, the library start-up checks, the argument checks of
// the client operations and the small client aliases. Everything here runs
// without a device server; the end-to-end tests cover the traffic.
#include "kernel/client/device_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dunax/dunax.h"
#include "kernel/client/device_table.h"
#include "kernel/client/logical_devices.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/status.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/node_name.h"
#include "tests/support/installation.h"

using dunax::test::Installation;
namespace client = dunax::client;

namespace {

// Each test gets its own installation directory and a fresh client state. The member inst is
// constructed before SetUp runs, so the paths are computed with it already in place, and the tests
// can write their definition files afterwards, just before the first look-up needs them.
class DeviceTable : public ::testing::Test {
protected:
    void SetUp() override {
        // DUNAX_CLIENT_EXIT keeps the identity, so without this reset a name set by one test would
        // still be there in the next, and the tests that expect an uninitialised client would
        // depend on the order of running.
        dunax::identity::reset();
        dunax::log::testing_reset();
        dunax::node::testing_reset_node_name();
        dunax::ldev::compute_paths();
        client::table_init();
    }
    Installation inst;
};

// A service name of up to 12 characters is the stem as it stands. A longer one loses its first
// three characters and then keeps at most 12: the 13 characters of ABCDEFGHIJKLM leave the 10 of
// DEFGHIJKLM, while 20 or 31 characters both end as DEFGHIJKLMNO. With its suffix a derived name
// thus has at most 15 characters.
TEST(StoreAndForwardNames, DerivedFromTheDeviceServerService) {
    struct Case {
        const char* dlgp;
        const char* scanner;
    };
    for (const Case& c : {Case{"DLGP1", "DLGP1_SC"}, Case{"ABCDEFGHIJKL", "ABCDEFGHIJKL_SC"},
                          Case{"ABCDEFGHIJKLM", "DEFGHIJKLM_SC"},
                          Case{"ABCDEFGHIJKLMNOPQRST", "DEFGHIJKLMNO_SC"},
                          Case{"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "DEFGHIJKLMNO_SC"}}) {
        // Zeroed, so the Scanner node is empty; a node already set there would stop the
        // derivation.
        DUNAX_DEVICE_ENTRY e{};
        std::strcpy(e.process[client::kDlgp].node, "NODE7");
        std::strcpy(e.process[client::kDlgp].service, c.dlgp);
        client::derive_sf_services(&e);
        EXPECT_STREQ(e.process[client::kScanner].service, c.scanner) << c.dlgp;
        // Cuts off the three characters of "_SC", so the Store and Forward names are checked
        // against the same stem as the Scanner's.
        std::string stem(c.scanner, std::strlen(c.scanner) - 3);
        EXPECT_EQ(std::string(e.process[client::kStore].service), stem + "_ST");
        EXPECT_EQ(std::string(e.process[client::kForward].service), stem + "_FW");
        for (int k = client::kScanner; k <= client::kForward; ++k)
            EXPECT_STREQ(e.process[k].node, "NODE7");
    }
    // Done once: an entry whose Scanner node is set keeps its names.
    DUNAX_DEVICE_ENTRY e{};
    std::strcpy(e.process[client::kDlgp].node, "N");
    // A second derivation would give OTHER_SC, which makes an overwritten name visible.
    std::strcpy(e.process[client::kDlgp].service, "OTHER");
    std::strcpy(e.process[client::kScanner].node, "N");
    std::strcpy(e.process[client::kScanner].service, "KEPT_SC");
    client::derive_sf_services(&e);
    EXPECT_STREQ(e.process[client::kScanner].service, "KEPT_SC");
}

// Node and service names come out in upper case, while the device name keeps its spelling. The
// Manager's service is filled in although the record does not name one, and the Scanner name is
// derived even though the device was not added for store-and-forward.
TEST_F(DeviceTable, AddsFromTheFileAndCopiesTheEntry) {
    inst.write_file("def/dunax_logical_devices.def", "Reactor3 plant-a dlgp_r3 hist_r3\n");
    DUNAX_ERRBLK b;
    dunax::clear(&b);
    const int i = client::find_device("Reactor3", true, false, &b);
    ASSERT_GE(i, 0);
    // With the second argument false the call searches the table only, so getting the same index
    // shows that the first call stored the entry.
    EXPECT_EQ(client::find_device("Reactor3", false, false, &b), i);
    DUNAX_DEVICE_ENTRY e;
    ASSERT_EQ(DUNAX_CLIENT_GET_DEVCON("Reactor3", &e, &b), &e);
    EXPECT_STREQ(e.device, "Reactor3");
    EXPECT_STREQ(e.manager.node, "PLANT-A");
    EXPECT_STREQ(e.manager.service, "DUNAXMANAGER");
    EXPECT_STREQ(e.process[client::kDlgp].service, "DLGP_R3");
    EXPECT_STREQ(e.process[client::kHistory].node, "PLANT-A");
    EXPECT_STREQ(e.process[client::kHistory].service, "HIST_R3");
    EXPECT_STREQ(e.process[client::kScanner].service, "DLGP_R3_SC");
    EXPECT_EQ(e.noWriteState, -1);
    EXPECT_EQ(e.registered, 0);
    for (int32_t c : e.connected) EXPECT_EQ(c, 0);
    EXPECT_EQ(e.mutex, nullptr) << "the library's lock is not handed out";
}

// The table compares names exactly, but the search of the file ignores case: REACTOR3 is found
// through the record of Reactor3 and then gets an entry of its own.
TEST_F(DeviceTable, NamesAreExactWithCase) {
    inst.write_file("def/dunax_logical_devices.def", "Reactor3 plant-a dlgp_r3\n");
    DUNAX_ERRBLK b;
    dunax::clear(&b);
    const int a = client::find_device("Reactor3", true, false, &b);
    const int c = client::find_device("REACTOR3", true, false, &b);
    ASSERT_GE(a, 0);
    ASSERT_GE(c, 0);
    EXPECT_NE(a, c) << "two spellings of one device occupy two entries";
}

TEST_F(DeviceTable, DeviceNotInTheFileLeavesNoEntry) {
    inst.write_file("def/dunax_logical_devices.def", "Reactor3 plant-a dlgp_r3\n");
    DUNAX_ERRBLK b;
    dunax::clear(&b);
    EXPECT_EQ(client::find_device("Missing", true, false, &b), client::kNotInFile);
    EXPECT_EQ(b.code[0], 4505);
    // A look-up that may not add answers kTableFull for an unknown name even when the table is
    // empty; kNotInFile comes only from a look-up that went to the file.
    EXPECT_EQ(client::find_device("Missing", false, false, &b), client::kTableFull);
    DUNAX_DEVICE_ENTRY e;
    EXPECT_EQ(DUNAX_CLIENT_GET_DEVCON("Missing", &e, &b), nullptr);
    // The caller's entry was never initialised, so these values show that a failed call fills it
    // in too.
    EXPECT_EQ(e.noWriteState, -1);
    EXPECT_EQ(e.device[0], '\0');
    // The slot it would have used is still free for the next device.
    const int i = client::find_device("Reactor3", true, false, &b);
    EXPECT_EQ(i, 0);
}

TEST_F(DeviceTable, The129thDeviceFindsTheTableFull) {
    std::string file;
    // The bound is inclusive, giving one record more than the table has entries. The last look-up
    // therefore fails for want of room and not because the device is unknown.
    for (int i = 0; i <= client::kMaxDevices; ++i)
        file += "DEV" + std::to_string(i) + " node svc" + std::to_string(i) + "\n";
    inst.write_file("def/dunax_logical_devices.def", file);
    DUNAX_ERRBLK b;
    dunax::clear(&b);
    for (int i = 0; i < client::kMaxDevices; ++i)
        ASSERT_EQ(client::find_device(("DEV" + std::to_string(i)).c_str(), true, false, &b), i);
    EXPECT_EQ(client::find_device(("DEV" + std::to_string(client::kMaxDevices)).c_str(), true, false, &b),
              client::kTableFull);
    // Freeing one entry makes room again.
    client::remove_device(5, &b);
    EXPECT_EQ(client::find_device(("DEV" + std::to_string(client::kMaxDevices)).c_str(), true, false, &b), 5);
}

TEST_F(DeviceTable, ExitLeavesStoreAndForwardDevicesOut) {
    inst.write_file("def/dunax_logical_devices.def", "Plain n s1\nWithSf n s2\n");
    DUNAX_ERRBLK b;
    dunax::clear(&b);
    const int plain = client::find_device("Plain", true, false, &b);
    client::find_device("WithSf", true, true, &b);
    // Room for a full table, in case every entry is a plain device.
    int out[client::kMaxDevices];
    ASSERT_EQ(client::plain_devices(out), 1);
    EXPECT_EQ(out[0], plain);
}

TEST_F(DeviceTable, OperationsBeforeInitialisationReportIt) {
    ASSERT_FALSE(client::initialised());
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_CONNECT("X", &b);
    EXPECT_EQ(b.code[0], 4955);
    DUNAX_CLIENT_DISCONNECT("X", &b);
    EXPECT_EQ(b.code[0], 4961);
    DUNAX_CLIENT_SHUTDOWN("X", &b);
    EXPECT_EQ(b.code[0], 4922);
    DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}};
    void* v;
    DUNAX_TAG_STATUS* s;
    DUNAX_TIMESTAMP* t;
    // These arguments pass the checks behind codes 4040 to 4051, so the missing initialisation is
    // the only thing left to report.
    DUNAX_CLIENT_GET(0, 1, 10, nullptr, "X", 0, 0, 1, 1, "A", nullptr, tpl, &v, &s, &t, &b);
    EXPECT_EQ(b.code[0], 4052);
    DUNAX_ADDRESS id;
    // Filled with a non-zero pattern so that the empty strings below must have been written by the
    // call.
    std::memset(&id, 0x55, sizeof id);
    DUNAX_USR_GetApplicationID(&id);
    EXPECT_EQ(id.node[0], '\0');
    EXPECT_EQ(id.service[0], '\0');
}

// The client is not initialised here either, yet the codes differ from those of the test above:
// the name is checked before the initialisation.
TEST_F(DeviceTable, MissingDeviceNamesAreReportedFirst) {
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_CONNECT(nullptr, &b);
    EXPECT_EQ(b.code[0], 4950);
    DUNAX_CLIENT_DISCONNECT(nullptr, &b);
    EXPECT_EQ(b.code[0], 4960);
    DUNAX_CLIENT_SHUTDOWN(nullptr, &b);
    EXPECT_EQ(b.code[0], 4920);
    DUNAX_CLIENT_CONNECT("X", nullptr);  // no block: nothing happens
}

TEST_F(DeviceTable, InitialisationChecksTheNameAndSetsTheIdentity) {
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_INIT(std::string(32, 'a').c_str(), &b);
    EXPECT_EQ(b.code[0], 4001);
    DUNAX_CLIENT_INIT(nullptr, &b);
    EXPECT_EQ(b.code[0], 4001);
    EXPECT_FALSE(client::initialised());
    inst.write_file("def/dunax_nodename.txt", "testnode\n");
    // 4 + 27 = 31 characters, the longest name accepted; the 32 above are refused.
    const std::string name = "app_" + std::string(27, 'x');
    DUNAX_CLIENT_INIT(name.c_str(), &b);
    ASSERT_EQ(b.code[0], -1);
    DUNAX_ADDRESS id;
    DUNAX_USR_GetApplicationID(&id);
    EXPECT_EQ(std::string(id.service), "APP_" + std::string(27, 'X'));
    EXPECT_STREQ(id.node, "TESTNODE");
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    DUNAX_CLIENT_EXIT(&b);
    EXPECT_EQ(b.code[0], -1);
    EXPECT_TRUE(client::initialised()) << "exit keeps the identity";
}

TEST_F(DeviceTable, GetChecksItsArgumentsInOrder) {
    inst.write_file("def/dunax_nodename.txt", "testnode\n");
    // The file exists but lacks X, so the last case fails on the device and not on a missing file.
    inst.write_file("def/dunax_logical_devices.def", "Other n s\n");
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_INIT("gettest", &b);
    ASSERT_EQ(b.code[0], -1);
    DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}};
    void* v = nullptr;
    DUNAX_TAG_STATUS* s = nullptr;
    DUNAX_TIMESTAMP* t = nullptr;
    DUNAX_ADDRESS no_service{};
    std::strcpy(no_service.node, "N");
    struct Case {
        const char* what;
        int32_t access, priority;
        const DUNAX_ADDRESS* reply;
        const char* device;
        uint32_t tags;
        const DUNAX_TEMPLATE_ITEM* tpl;
        void** v;
        DUNAX_TAG_STATUS** s;
        DUNAX_TIMESTAMP** t;
        int32_t code;
    };
    // The first three rows have several faults at once and so fix the order: "priority 0" also has
    // a bad access type and no template, yet 4042 wins. From "priority 10" on, a row has a single
    // fault, which ties each code to its own check.
    const Case cases[] = {
        {"no device", 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 4040},
        {"no tags", 0, 0, nullptr, "X", 0, nullptr, nullptr, nullptr, nullptr, 4041},
        {"priority 0", 5, 0, nullptr, "X", 1, nullptr, nullptr, nullptr, nullptr, 4042},
        {"priority 10", 0, 10, nullptr, "X", 1, tpl, &v, &s, &t, 4042},
        {"access 2", 2, 1, nullptr, "X", 1, tpl, &v, &s, &t, 4043},
        {"reply without service", 1, 1, &no_service, "X", 1, tpl, &v, &s, &t, 4045},
        {"no template", 0, 1, nullptr, "X", 1, nullptr, &v, &s, &t, 4048},
        {"no values", 0, 1, nullptr, "X", 1, tpl, nullptr, &s, &t, 4049},
        {"no statuses", 0, 1, nullptr, "X", 1, tpl, &v, nullptr, &t, 4050},
        {"no timestamps", 0, 1, nullptr, "X", 1, tpl, &v, &s, nullptr, 4051},
        {"not in the file", 0, 1, nullptr, "X", 1, tpl, &v, &s, &t, 4054},
    };
    for (const Case& c : cases) {
        DUNAX_CLIENT_GET(c.access, c.priority, 10, c.reply, c.device, 0, 0, 1, c.tags, nullptr,
                         nullptr, c.tpl, c.v, c.s, c.t, &b);
        EXPECT_EQ(b.facility[0], 4) << c.what;
        EXPECT_EQ(b.code[0], c.code) << c.what;
    }
    // Repeats the last case to look one entry deeper: the newest code is at index 0 and the
    // earlier one moves down to 1.
    DUNAX_CLIENT_GET(0, 1, 10, nullptr, "X", 0, 0, 1, 1, nullptr, nullptr, tpl, &v, &s, &t, &b);
    EXPECT_EQ(b.code[1], 4505) << "the look-up's code lies below 4054";
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    DUNAX_CLIENT_EXIT(&b);
}

// The mapping goes by exact value, not by range: -23 stays -23 while its neighbour -24 falls to
// -6, the result for codes without one of their own. 0 gives -1, but 1 and 5 give -6.
TEST(ClientAliases, HistorianStatusMapping) {
    struct Case {
        int32_t in, out;
    };
    for (const Case& c : {Case{-32768, -1}, Case{5, -6}, Case{1, -6}, Case{-73, -6}, Case{-23, -23},
                          Case{-52, -13}, Case{-13, -13}, Case{-55, -5}, Case{-56, -4}, Case{-63, -3},
                          Case{-3, -3}, Case{-65, -1}, Case{0, -1}, Case{-72, -6}, Case{-71, -6},
                          Case{-24, -6}}) {
        EXPECT_EQ(DUNAX_CLIENT_DBST(&c.in), c.out) << c.in;
    }
}

TEST(ClientAliases, VersionUpperCaseAndDisconnectTime) {
    EXPECT_STREQ(DUNAX_CLIENT_VERSION(), "V12.0");
    // A writable array, because the conversion is done in place and returns its argument.
    char text[] = "Mixed-case 1";
    EXPECT_EQ(DUNAX_STRUPR(text), text);
    EXPECT_STREQ(text, "MIXED-CASE 1");
    // The call returns the value just set, not the previous one.
    EXPECT_EQ(DUNAX_CLIENT_DISCONNECT_TIME(150), 150u);
    EXPECT_EQ(client::disconnect_time(), 150u);
    // The setting outlasts the test, so the default is put back for whatever runs next in this
    // process.
    DUNAX_CLIENT_DISCONNECT_TIME(client::kDefaultDisconnectMs);
}

}  // namespace
