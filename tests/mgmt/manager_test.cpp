// dunax_manager from end to end: the manager runs as a child process on a
// private node and starts the simulated device server on request; this
// test program is the client.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/mgmt/mgmt_fixture.h"

using namespace dunax::test;

namespace {

// One server record of the manager's "EnumerateServers" answer.
using Record = std::map<std::string, std::string>;

// Whether pid names no live process any more (gone, or a zombie that
// nobody has reaped yet).
bool process_gone(pid_t pid) {
    // A /proc entry disappears once its process has been reaped, so a failed open or an empty read
    // already means gone.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    // The second field is the program name in parentheses and may itself hold spaces or a ')'.
    // Searching from the end finds the true closing one: in "412 (a) b) Z 1" the state letter is
    // two characters after the last ')'. Text too short to hold that letter counts as gone.
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// What the manager records of a process: start ticks (field 22 of its
// stat line), the boot id and the executable.
std::string start_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // Cutting after the last ')' makes field 3 the first token, whatever the program name
    // contains. For a process that is gone the line is empty, rfind gives npos, npos + 1 wraps to
    // 0, and the result is an empty string.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string f;
    // The work is done in the condition: fields 3 to 22 take 20 extractions, each overwriting f,
    // so f ends up holding field 22.
    for (int field = 3; field <= 22 && rest >> f; ++field) {
    }
    return f;
}

// Start ticks count from boot, so a pid and its ticks can occur again after a reboot; the boot id
// tells the two cases apart.
std::string boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// Empty when the link cannot be read. Between fork and exec a new child still shows the program of
// its parent here, so callers wait for the expected name before relying on it. readlink adds no
// terminator, hence the string built from the returned length.
std::string executable_of(pid_t pid) {
    char buf[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs one manager child per test on top of the node that MgmtNode sets up. A test writes the
// configuration first, then starts the manager, then talks to it through the client library;
// status() and record() are two independent views of the same server, one from the status call and
// one from the text answer.
class Manager : public MgmtNode {
protected:
    // extra_manager lands at the end of the [manager] section, so it may hold only keys of that
    // section. Empty executable or arguments stand for the simulator and its usual arguments, so a
    // truly empty value cannot be configured through this helper.
    void write_config(int restart, int delay_ms, const std::string& extra_manager = "",
                      const std::string& executable = "", const std::string& arguments = "") {
        const std::string exe = executable.empty() ? tools("dunax_dlgpsim") : executable;
        const std::string args = arguments.empty() ? "DLGPSIM " + inst.path("sim.cfg") : arguments;
        inst.write_file("data/dunax_manager.conf",
                        "[manager]\nrestart_delay_ms = " + std::to_string(delay_ms) +
                            "\nstop_grace_ms = 2000\nno_write_option = 1\nopcua_endpoints = \"EP1;EP2\"\n" +
                            extra_manager +
                            "\n[server]\nname = \"REACTOR_SIM\"\ndlgp_service = \"DLGPSIM\"\nrestart = " +
                            std::to_string(restart) + "\n[component]\nname = \"DLGP\"\nservice = \"DLGPSIM\"\n" +
                            "executable = \"" + exe + "\"\narguments = \"" + args + "\"\n");
    }
    // The timeout goes in unscaled because wait_for_text scales it itself. A failed ASSERT in here
    // ends only this helper, not the calling test; mgr is assigned before it, so later uses of
    // mgr->stderr_text() still have an object.
    void start_manager(bool stop_servers_on_exit = true) {
        std::vector<std::string> args;
        if (stop_servers_on_exit) args.push_back("--stop-servers-on-exit");
        mgr = std::make_unique<ChildProcess>(tools("dunax_manager"), args, inst.root());
        ASSERT_TRUE(wait_for_text(*mgr, "serving as", 10000, true)) << mgr->stderr_text();
    }
    // Does nothing without a manager, and the reset keeps that true afterwards, so a test may stop
    // the manager itself and TearDown can call this again. The 8000 ms leave room for the 2000 ms
    // stop grace that write_config sets.
    void stop_manager() {
        if (!mgr) return;
        mgr->stop(scaled(8000));
        mgr.reset();
    }
    // The manager has to go before the base class kills the leftover servers by pid; a manager
    // still running with restart = 1 could answer such a kill by starting a new server.
    void TearDown() override {
        stop_manager();
        MgmtNode::TearDown();
    }

    // sim_ addresses one server through its service name. node_ leaves the service empty and is
    // used for requests to the manager as a whole, such as adding a server or changing logical
    // devices.
    const DUNAX_ADDRESS sim_ = address("localhost", "DLGPSIM");
    const DUNAX_ADDRESS node_ = address("localhost", "");

    // State and pid of the simulator's server (V1 status: the pid is the
    // component's second value).
    bool status(int32_t* state, int32_t* pid) {
        DUNAX_DEVICE_STATUS_V1* st = nullptr;
        DUNAX_ERRBLK b;
        DUNAX_MGMT_GET_DEVICE_STATUS_V1(&me, &sim_, 50, &st, &b);
        // On failure both outputs keep their old values, so a caller that polls sees the last good
        // answer.
        if (!ok(b) || !st) return false;
        *state = st->status;
        *pid = st->componentCount > 0 ? st->components[0].value : 0;
        // Each new positive pid is remembered once, so the base TearDown can kill servers that
        // outlive their manager or a failed test. Zero must stay out: kill with pid 0 would signal
        // the test's own process group.
        if (*pid > 0 && std::find(strays.begin(), strays.end(), *pid) == strays.end()) strays.push_back(*pid);
        DUNAX_MGMT_FreeDeviceStatus_V1(st);
        return true;
    }
    // Polls until the server is in the wanted state. With not_pid set, RUNNING counts only under
    // another pid, so the state from before a kill is not mistaken for the restarted server; the
    // default of -1 accepts any pid.
    bool wait_state(int32_t wanted, int32_t* pid = nullptr, int32_t not_pid = -1) {
        int32_t state = -1, p = 0;
        const bool reached = wait_until(
            [&] { return status(&state, &p) && state == wanted && (not_pid < 0 || p != not_pid); }, scaled(15000));
        // Written on a timeout too; the caller then gets the pid of the last successful poll, or 0
        // if there was none.
        if (pid) *pid = p;
        return reached;
    }
    // Asks the manager for its server list and splits the first record into attributes. A failed
    // request or an answer without a server gives an empty map; looking up a key with [] then
    // yields "", so the comparison in the test fails instead of the lookup. Only the first record
    // is read, which suits tests with a single configured server.
    Record record() {
        uint8_t cmd[64] = "EnumerateServers";
        void* data = nullptr;
        uint32_t len = 0;
        DUNAX_ERRBLK b;
        DUNAX_MGMT_SEND_MESSAGE(&me, "localhost", 50, cmd, sizeof cmd, 1, &data, &len, &b);
        Record r;
        if (!ok(b)) return r;
        const std::string x(static_cast<const char*>(data), len);
        // The trailing space matters: without it the search would stop at the enclosing
        // "<Servers>" tag.
        const size_t at = x.find("<Server ");
        if (at == std::string::npos) return r;
        // The 8 is the length of "<Server ". The attributes are split at white space, so a value
        // containing a space would be cut; the fields compared in these tests are plain numbers.
        std::istringstream in(x.substr(at + 8, x.find("/>", at) - at - 8));
        std::string kv;
        while (in >> kv) {
            const size_t eq = kv.find("=\"");
            // For pid="412" the token has 9 characters and eq is 3: the key is the first 3
            // characters and the value starts at 5 and is 9 - 3 - 3 = 3 long, which drops the
            // closing quote.
            if (eq != std::string::npos) r[kv.substr(0, eq)] = kv.substr(eq + 2, kv.size() - eq - 3);
        }
        return r;
    }

    // Null before start_manager and after stop_manager.
    std::unique_ptr<ChildProcess> mgr;
};

// Follows one server through its whole life. The first status call must already succeed with
// STOPPED: the manager knows the server from its configuration but has not started it.
TEST_F(Manager, StartsTheServerAClientReadsItAndStopEndsIt) {
    write_config(0, 1000);
    start_manager();
    int32_t state = -1, pid = 0;
    ASSERT_TRUE(status(&state, &pid));
    EXPECT_EQ(state, DUNAX_SERVER_STOPPED);

    DUNAX_ERRBLK b;
    DUNAX_MGMT_START_DEVICE(&me, &sim_, 50, &b);
    ASSERT_TRUE(ok(b)) << b.facility[0] << "," << b.code[0];
    // The start request being accepted does not yet prove a running server, so the state is polled
    // and the pid is taken from the same answer.
    ASSERT_TRUE(wait_state(DUNAX_SERVER_RUNNING, &pid)) << mgr->stderr_text();
    EXPECT_GT(pid, 0);

    // A client reads from the server the manager started.
    const DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}};
    void* values = nullptr;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
    // REACTOR3 is mapped to service DLGPSIM by the fixture's logical device file, so this read
    // goes to the process just started. The template, a structure of one LONG, matches COUNT.A in
    // sim.cfg.
    DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, 5, 50, nullptr, "REACTOR3", 0, 0, 1, 1, "COUNT.A", nullptr, tpl, &values, &st,
                     &ts, &b);
    ASSERT_TRUE(ok(b)) << b.code[0];
    // The call as a whole and each tag report separately; a successful call could still carry a
    // failed tag.
    EXPECT_EQ(st[0].status, 0);

    // The client-side status call of the logical device says the same.
    DUNAX_DEVICE_STATUS* ds = nullptr;
    // Asked by logical name instead of by address, so the service name checked below also shows
    // that the mapping was applied.
    DUNAX_CLIENT_GET_DEVICE_STATUS("REACTOR3", 50, &ds, &b);
    ASSERT_TRUE(ok(b)) << b.code[0];
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->status, DUNAX_SERVER_RUNNING);
    EXPECT_STREQ(ds->service, "DLGPSIM");
    ASSERT_EQ(ds->componentCount, 1);
    EXPECT_STREQ(ds->components[0].name, "DLGP");
    DUNAX_MGMT_FreeDeviceStatus(ds);
    EXPECT_GE(DUNAX_CLIENT_GetDeviceVersion("localhost", nullptr), 17);

    DUNAX_CLIENT_STOP_DEVICE("REACTOR3", 50, &b);
    ASSERT_TRUE(ok(b)) << b.code[0];
    ASSERT_TRUE(wait_state(DUNAX_SERVER_STOPPED));
    EXPECT_EQ(record()["exit"], "0");  // ended by its shutdown notification
    // Signal 0 delivers nothing and only tests whether the pid exists. A zombie still counts as
    // existing, so this passes only after the manager has also reaped its child.
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, scaled(5000)));
}

TEST_F(Manager, UnknownServersAreReportedByTheManager) {
    write_config(0, 1000);
    start_manager();
    const DUNAX_ADDRESS ghost = address("localhost", "GHOST");
    DUNAX_ERRBLK b;
    DUNAX_MGMT_START_DEVICE(&me, &ghost, 50, &b);
    EXPECT_EQ(b.facility[0], 15);
    EXPECT_EQ(b.code[0], 15030);
    // The output pointer starts at a local record so that any write to it shows: a failed request
    // must leave the caller's pointer alone, neither clearing it nor handing over a record.
    DUNAX_DEVICE_STATUS sentinel{};
    DUNAX_DEVICE_STATUS* rec = &sentinel;
    DUNAX_MGMT_GET_DEVICE_STATUS(&me, &ghost, 50, &rec, &b);
    EXPECT_EQ(b.code[0], 15030);
    EXPECT_EQ(rec, &sentinel);
}

TEST_F(Manager, AKilledServerIsSeenStoppedAndRestartedLaterEachTime) {
    // The restart delay has two uses here: it keeps the server in STOPPED long enough for the
    // polling to catch it, and it is the base value for the delays checked below.
    write_config(1, 1500);
    start_manager();
    DUNAX_ERRBLK b;
    DUNAX_MGMT_START_DEVICE(&me, &sim_, 50, &b);
    int32_t pid1 = 0, pid2 = 0, pid3 = 0;
    ASSERT_TRUE(wait_state(DUNAX_SERVER_RUNNING, &pid1));
    ASSERT_EQ(::kill(pid1, SIGKILL), 0);
    // STOPPED has to be seen before the record is read; otherwise the answer could still describe
    // the server before its death.
    ASSERT_TRUE(wait_state(DUNAX_SERVER_STOPPED));
    Record r = record();
    // Death by a signal is recorded the way a shell does it, 128 plus the signal number, so
    // SIGKILL gives 128 + 9 = 137.
    EXPECT_EQ(r["exit"], std::to_string(128 + SIGKILL));
    EXPECT_EQ(r["delay_ms"], "1500");
    // Passing pid1 insists on a new process.
    ASSERT_TRUE(wait_state(DUNAX_SERVER_RUNNING, &pid2, pid1)) << mgr->stderr_text();
    EXPECT_NE(pid2, pid1);
    EXPECT_EQ(record()["restarts"], "1");

    ASSERT_EQ(::kill(pid2, SIGKILL), 0);
    ASSERT_TRUE(wait_state(DUNAX_SERVER_STOPPED));
    EXPECT_EQ(record()["delay_ms"], "3000");  // the delay doubles
    ASSERT_TRUE(wait_state(DUNAX_SERVER_RUNNING, &pid3, pid2));
    // The count runs on over both deaths; a successful restart does not set it back.
    EXPECT_EQ(record()["restarts"], "2");
}

TEST_F(Manager, ConfigurationChangesSurviveARestartOfTheManager) {
    write_config(0, 1000);
    start_manager();
    // A second server, added over the wire.
    const std::string exe = tools("dunax_dlgpsim");
    // The configuration only points at these strings and at the component, so exe has to be a
    // named variable that outlives the calls; a c_str() of a temporary would dangle.
    DUNAX_SERVER_COMPONENT comp{const_cast<char*>("DLGP"), "DLGPSIM2", 0, const_cast<char*>(exe.c_str()),
                                const_cast<char*>("DLGPSIM2 x"), 0};
    DUNAX_SERVER_COMPONENT* table[1] = {&comp};
    DUNAX_SERVER_CONFIG cfg{};
    cfg.name = const_cast<char*>("SECOND");
    std::strcpy(cfg.dlgpService, "DLGPSIM2");
    cfg.userName = const_cast<char*>("");
    cfg.encodedPassword = const_cast<char*>("pw-1234");
    cfg.storeFilePath = const_cast<char*>("");
    cfg.componentCount = 1;
    cfg.components = table;
    DUNAX_ERRBLK b;
    int32_t bad = -5;
    // The leading 1 asks for a new server and 0 for a change to an existing one. Hence the same
    // call repeated is refused with 15032, while the changed configuration sent with 0 is
    // accepted.
    DUNAX_MGMT_SET_SRV_CFG(1, &me, &node_, 50, &cfg, &bad, &b);
    ASSERT_TRUE(ok(b)) << b.facility[0] << "," << b.code[0];
    DUNAX_MGMT_SET_SRV_CFG(1, &me, &node_, 50, &cfg, &bad, &b);
    EXPECT_EQ(b.code[0], 15032);  // added twice
    // cfg reaches comp through table, so changing comp here is enough to change what the next call
    // sends.
    comp.arguments = const_cast<char*>("DLGPSIM2 changed");
    DUNAX_MGMT_SET_SRV_CFG(0, &me, &node_, 50, &cfg, &bad, &b);
    ASSERT_TRUE(ok(b)) << b.code[0];

    // The file is the owner's only.
    struct stat s {};
    ASSERT_EQ(::stat(inst.path("data/dunax_manager.conf").c_str(), &s), 0);
    // The mask drops the file type and leaves the permission bits. The check comes after the
    // changes above, so it covers the file as the manager saves it, which now holds a password.
    EXPECT_EQ(s.st_mode & 0777, 0600u);

    // A new process has nothing in memory, so whatever it answers from here on must have come from
    // the file.
    stop_manager();
    start_manager();
    // The record itself belongs to the caller and the library fills in its pointers.
    // DUNAX_MGMT_FreeSrvCfg therefore gets a stack object and releases only what hangs from it.
    DUNAX_SERVER_CONFIG back{};
    const DUNAX_ADDRESS second = address("localhost", "DLGPSIM2");
    DUNAX_MGMT_GET_SRV_CFG(&me, &second, 50, &back, &b);
    ASSERT_TRUE(ok(b)) << b.code[0];
    EXPECT_STREQ(back.name, "SECOND");
    EXPECT_STREQ(back.encodedPassword, "pw-1234");
    ASSERT_EQ(back.componentCount, 1);
    EXPECT_STREQ(back.components[0]->arguments, "DLGPSIM2 changed");
    DUNAX_MGMT_FreeSrvCfg(&back);

    DUNAX_MGMT_REMOVE_SERVER(&me, &second, 50, &b);
    ASSERT_TRUE(ok(b)) << b.code[0];
    // Restarted once more, so that the removal too is shown to be in the file and not just in the
    // memory of the old process.
    stop_manager();
    start_manager();
    DUNAX_MGMT_GET_SRV_CFG(&me, &second, 50, &back, &b);
    EXPECT_EQ(b.code[0], 15030);
    // The first server is still there.
    DUNAX_MGMT_GET_SRV_CFG(&me, &sim_, 50, &back, &b);
    EXPECT_TRUE(ok(b));
    DUNAX_MGMT_FreeSrvCfg(&back);
}

TEST_F(Manager, ExecutablesOutsideTheAllowedDirectoriesAreRefused) {
    // A hand-edited file naming a program outside the program directory.
    write_config(0, 1000, "", "/bin/sleep");
    // The manager comes up even with such an entry; the refusal, 15031, is given when the server
    // is to be started.
    start_manager();
    DUNAX_ERRBLK b;
    DUNAX_MGMT_START_DEVICE(&me, &sim_, 50, &b);
    EXPECT_EQ(b.facility[0], 15);
    EXPECT_EQ(b.code[0], 15031);
    // And over the wire.
    DUNAX_SERVER_COMPONENT comp{const_cast<char*>("SH"), "DLGPSIM2", 0, const_cast<char*>("/bin/sh"),
                                const_cast<char*>("-c true"), 0};
    DUNAX_SERVER_COMPONENT* table[1] = {&comp};
    DUNAX_SERVER_CONFIG cfg{};
    cfg.name = const_cast<char*>("EVIL");
    std::strcpy(cfg.dlgpService, "DLGPSIM2");
    cfg.componentCount = 1;
    cfg.components = table;
    // Starts at a value no component index can have, so the 0 expected below proves that the call
    // wrote the index of the refused component, here the only one.
    int32_t bad = -5;
    DUNAX_MGMT_SET_SRV_CFG(1, &me, &node_, 50, &cfg, &bad, &b);
    EXPECT_EQ(b.code[0], 15031);
    EXPECT_EQ(bad, 0);
    // A path that climbs out of the directory is no way around it.
    const std::string climb = std::string(DUNAX_TOOLS_BIN_DIR) + "/../../../../../../bin/sh";
    // This path begins with the permitted directory, so comparing only its beginning would let it
    // through; the ".." parts have to be resolved first. At the root ".." stays at the root, so
    // extra steps do no harm to the test's path. climb must live as long as comp points into it.
    comp.executable = const_cast<char*>(climb.c_str());
    DUNAX_MGMT_SET_SRV_CFG(1, &me, &node_, 50, &cfg, &bad, &b);
    EXPECT_EQ(b.code[0], 15031);
    // A refused server must not leave a trace in the configuration file either.
    EXPECT_EQ(inst.read_file("data/dunax_manager.conf").find("EVIL"), std::string::npos);
}

TEST_F(Manager, LogicalDevicesAndParameters) {
    write_config(0, 1000);
    start_manager();
    DUNAX_LOGICAL_DEVICE_RECORD rec{"BOILER7", "LOCALHOST", "DLGPSIM", ""};
    DUNAX_ERRBLK b;
    // The definition file is read right after the call returns, without polling, so the manager
    // has to finish writing it before it answers.
    DUNAX_MGMT_SET_LOG_DEV(&me, &node_, &rec, 50, &b);
    ASSERT_TRUE(ok(b)) << b.code[0];
    EXPECT_NE(inst.read_file("def/dunax_logical_devices.def").find("BOILER7"), std::string::npos);
    // The name BOILER7 stays the same and only the service differs, which makes the next call a
    // change of the existing entry.
    std::strcpy(rec.service, "DLGPSIM2");
    DUNAX_MGMT_SET_LOG_DEV(&me, &node_, &rec, 50, &b);  // set again: changed
    ASSERT_TRUE(ok(b)) << b.code[0];
    EXPECT_NE(inst.read_file("def/dunax_logical_devices.def").find("DLGPSIM2"), std::string::npos);
    DUNAX_MGMT_DEL_LOG_DEV(&me, &node_, &rec, 50, &b);
    ASSERT_TRUE(ok(b)) << b.code[0];
    EXPECT_EQ(inst.read_file("def/dunax_logical_devices.def").find("BOILER7"), std::string::npos);
    DUNAX_MGMT_DEL_LOG_DEV(&me, &node_, &rec, 50, &b);
    EXPECT_EQ(b.code[0], 4807);  // the file's own answer travels back

    DUNAX_MGMT_SET_MGMT_CFG(&me, &node_, 50, 77, 9, &b);
    ASSERT_TRUE(ok(b));
    int32_t ct = 0, period = 0;
    // Polled, so the test also passes if the new values show up only some time after the set
    // request was answered. Both values must appear in one successful answer.
    EXPECT_TRUE(wait_until(
        [&] {
            DUNAX_MGMT_GET_MGMT_CFG(&me, &node_, 50, &ct, &period, &b);
            return ok(b) && ct == 77 && period == 9;
        },
        scaled(5000)));
}

TEST_F(Manager, TextQueriesAreAnswered) {
    write_config(0, 1000);
    start_manager();
    DUNAX_ERRBLK b;
    // The 1 comes from no_write_option in the configuration that write_config produces.
    EXPECT_EQ(GetNoWriteOptionFromManager(&me, "localhost", 50, &b), 1);
    // A configured service with the flag off gives 0, and a service the manager does not know
    // gives -1; callers must not treat the two alike.
    EXPECT_EQ(DUNAX_MGMT_GetInterfaceSnFEnabledFlag("DLGPSIM", "localhost", &b), 0);
    EXPECT_EQ(DUNAX_MGMT_GetInterfaceSnFEnabledFlag("NOSUCH", "localhost", &b), -1);  // "X"
    int32_t flag = 1;
    EXPECT_EQ(DUNAX_MGMT_SetInterfaceHealthCheckEnabledFlag("DLGPSIM", "localhost", 1, 5, &flag, 1, &b), 1);
    EXPECT_EQ(flag, 1);
    flag = 1;
    EXPECT_EQ(DUNAX_MGMT_SetInterfaceHealthCheckEnabledFlag("DLGPSIM", "localhost", 0, 5, &flag, 1, &b), 1);
    EXPECT_EQ(flag, 1);  // operation 0 asks without setting: still enabled
    char* list = nullptr;
    int32_t len = -1;
    EXPECT_EQ(GetListOpcUaEndPointsFromManager(&me, "localhost", "any", 50, &list, &len, &b), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "EP1;EP2");
    // The length leaves out the terminator: "EP1;EP2" has 7 characters.
    EXPECT_EQ(len, 7);
    DUNAX_MGMT_FreeFromDll(list);
    // Cleared after the release so that the null check below speaks about the second call and not
    // about a leftover pointer.
    list = nullptr;
    EXPECT_EQ(GetListProcessDataSourcesFromManager(&me, "localhost", "any", 50, &list, &len, &b), 0);
    EXPECT_EQ(list, nullptr);  // an empty answer hands nothing over
    EXPECT_EQ(len, 0);
}

TEST_F(Manager, CommandLineClientStartsShowsAndStops) {
    write_config(0, 1000);
    start_manager();
    std::string out;
    // The client takes the service name here and the server name REACTOR_SIM in the stop further
    // down; both must lead to the same server.
    ASSERT_EQ(run_program(tools("dunax_cli"), {"start", "DLGPSIM"}, &out, scaled(30000)), 0) << out;
    EXPECT_NE(out.find("DLGPSIM: RUNNING"), std::string::npos) << out;
    int32_t state = 0, pid = 0;
    // Supplies the pid to look for in the client's output, and also has it remembered for the
    // clean-up in TearDown.
    ASSERT_TRUE(status(&state, &pid));
    ASSERT_EQ(run_program(tools("dunax_cli"), {"status"}, &out, scaled(30000)), 0) << out;
    EXPECT_NE(out.find("REACTOR_SIM"), std::string::npos) << out;
    EXPECT_NE(out.find("RUNNING"), std::string::npos) << out;
    EXPECT_NE(out.find(std::to_string(pid)), std::string::npos) << out;
    ASSERT_EQ(run_program(tools("dunax_cli"), {"--node", "localhost", "status", "REACTOR_SIM"}, &out, scaled(30000)), 0);
    EXPECT_NE(out.find("component DLGP"), std::string::npos) << out;
    ASSERT_EQ(run_program(tools("dunax_cli"), {"ping", "REACTOR3"}, &out, scaled(30000)), 0) << out;
    ASSERT_EQ(run_program(tools("dunax_cli"), {"servers"}, &out, scaled(30000)), 0) << out;
    EXPECT_NE(out.find("DLGPSIM"), std::string::npos) << out;
    ASSERT_EQ(run_program(tools("dunax_cli"), {"stop", "REACTOR_SIM"}, &out, scaled(30000)), 0) << out;
    EXPECT_NE(out.find("STOPPED"), std::string::npos) << out;
    // A server the manager does not know must show in the exit status, so that scripts can notice
    // it.
    EXPECT_EQ(run_program(tools("dunax_cli"), {"start", "GHOST"}, &out, scaled(30000)), 1);
}

TEST_F(Manager, TakesOverTheServersOfAKilledManagerAndStopsThemByPid) {
    // A server that ignores its shutdown notification and SIGTERM: only the
    // whole sequence, ending in SIGKILL by pid, stops it.
    const std::string marks = inst.path("stubborn.log");
    // allow_dir is needed because the stubborn server lies in the test directory, and the manager
    // refuses programs outside the directories it allows. The shorter grace keeps the way to
    // SIGKILL quick.
    write_config(0, 1000, "stop_grace_ms = 300\nallow_dir = \"" + std::string(DUNAX_TEST_BIN_DIR) + "\"\n",
                 std::string(DUNAX_TEST_BIN_DIR) + "/stubborn_server", "DLGPSIM " + marks);
    start_manager(false);
    DUNAX_ERRBLK b;
    DUNAX_MGMT_START_DEVICE(&me, &sim_, 50, &b);
    ASSERT_TRUE(ok(b)) << b.code[0];
    int32_t pid = 0;
    ASSERT_TRUE(wait_state(DUNAX_SERVER_RUNNING, &pid)) << mgr->stderr_text();
    ASSERT_GT(pid, 0);

    // The record of it, for the owner only.
    const std::string state = inst.path("data/dunax_manager.state");
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The tab after the pid is part of the search, so that pid 412 is not found in a record for
    // 4120.
    EXPECT_NE(inst.read_file("data/dunax_manager.state").find("DLGPSIM\t" + std::to_string(pid) + "\t"),
              std::string::npos);

    // The manager dies without a word; its server runs on.
    ASSERT_EQ(::kill(mgr->pid(), SIGKILL), 0);
    // Collects the killed manager before its object is dropped, so that start_manager below begins
    // with no old process around.
    mgr->wait(scaled(5000));
    mgr.reset();
    // process_gone is used instead of kill with signal 0 because the server has lost its parent:
    // if it ended, it might remain as a zombie for a while, and that must count as gone.
    ASSERT_FALSE(process_gone(pid));

    start_manager(false);
    ASSERT_TRUE(wait_for_text(*mgr, ("took over component DLGP, pid " + std::to_string(pid)).c_str(), 5000, true))
        << mgr->stderr_text();
    int32_t now_pid = 0;
    ASSERT_TRUE(wait_state(DUNAX_SERVER_RUNNING, &now_pid));
    // The same pid shows that the new manager adopted the running process and did not start a
    // second one.
    EXPECT_EQ(now_pid, pid);
    EXPECT_EQ(record()["pid"], std::to_string(pid));

    // The new manager is not the parent of this process and cannot wait for it as for a child, so
    // stopping it has to work through the recorded pid alone.
    DUNAX_MGMT_STOP_DEVICE(&me, &sim_, 50, &b);
    ASSERT_TRUE(ok(b)) << b.code[0];
    ASSERT_TRUE(wait_state(DUNAX_SERVER_STOPPED)) << mgr->stderr_text();
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, scaled(5000)));
    // It was told to stop, then sent SIGTERM, before SIGKILL ended it.
    const std::string seen = inst.read_file("stubborn.log");
    // The server writes a line for each request it ignores, so the positions in its log give the
    // order in which they arrived.
    const size_t shut = seen.find("shut\n"), term = seen.find("term\n");
    EXPECT_NE(shut, std::string::npos) << seen;
    EXPECT_NE(term, std::string::npos) << seen;
    EXPECT_LT(shut, term) << seen;
    // Nothing of it is left in the record.
    EXPECT_EQ(inst.read_file("data/dunax_manager.state").find("DLGPSIM\t"), std::string::npos);
}

TEST_F(Manager, ARecordedPidThatNowNamesAnotherProgramIsNeverSignalled) {
    write_config(0, 1000, "stop_grace_ms = 300\n");
    // Another program, with the number a stale record names.
    ChildProcess other("/bin/sleep", {"60"});
    // Until the exec has happened the link names this test program, and the second case below
    // would then record a wrong executable instead of just a wrong start time.
    ASSERT_TRUE(wait_until([&] { return executable_of(other.pid()).ends_with("/sleep"); }, scaled(5000)));
    const std::string pid = std::to_string(other.pid());
    // Each case spoils exactly one part of an otherwise correct record: the executable in the
    // first, the start time in the second, for example 81235 for a process started at 81234. A
    // manager that left out either comparison would fail one of them.
    const struct {
        const char* what;
        std::string ticks, exe;
    } stale[] = {
        {"another executable", start_ticks(other.pid()), tools("dunax_dlgpsim")},
        {"another start time", std::to_string(std::stoull(start_ticks(other.pid())) + 1), executable_of(other.pid())},
    };
    for (const auto& c : stale) {
        SCOPED_TRACE(c.what);
        // A record is service, pid, start ticks, boot id and executable, separated by tabs. The
        // two lines before it are a comment and a line that is no record; only the latter may be
        // counted, hence "1 lines not understood" below.
        inst.write_file("data/dunax_manager.state", "# stale\nnot a record\nDLGPSIM\t" + pid + "\t" + c.ticks +
                                                        "\t" + boot_id() + "\t" + c.exe + "\n");
        start_manager(false);
        ASSERT_TRUE(wait_for_text(*mgr, ("recorded pid " + pid + " of component DLGP is gone or now another program")
                                            .c_str(),
                                  5000, true))
            << mgr->stderr_text();
        EXPECT_NE(mgr->stderr_text().find("1 lines not understood"), std::string::npos);
        DUNAX_ERRBLK b;
        // The stop request must succeed although nothing is running, and it must not fall back on
        // the stale pid.
        DUNAX_MGMT_STOP_DEVICE(&me, &sim_, 50, &b);
        ASSERT_TRUE(ok(b)) << b.code[0];
        ASSERT_TRUE(wait_state(DUNAX_SERVER_STOPPED));
        EXPECT_TRUE(other.running());
        EXPECT_EQ(inst.read_file("data/dunax_manager.state").find(pid), std::string::npos);
        // The next case needs a manager that reads the newly written state file at its start.
        stop_manager();
    }
    // Checked again after the last manager has ended, because its own shutdown must not signal the
    // stale pid either.
    EXPECT_TRUE(other.running());
}

// dunax_cli against a management service of another make, whose server
// list it cannot always read.
class ForeignManager : public MgmtNode {
protected:
    using Run = dunax::test::ProgramRun;
    // Keeps standard output, standard error and the exit status apart, since these tests check
    // that reasons go to the error stream.
    Run cli(const std::vector<std::string>& args) {
        return dunax::test::run_captured(tools("dunax_cli"), args, inst.root(), scaled(30000));
    }
};

TEST_F(ForeignManager, AServerListThatDoesNotParseIsAFailureWithItsReason) {
    // Each answer breaks one rule of the list, and the reason is the part of the message that must
    // name it. An empty uptime is an error, while a missing one is allowed, as the next test
    // shows.
    const struct {
        const char* answer;
        const char* reason;
    } malformed[] = {
        {"<Servers>\n<Server name=\"A\" service=\"AS\" state=\"RUNNING\"", "a server record without its end"},
        {"<Servers><Server name=\"A\" state=\"RUNNING\"/></Servers>", "a server record without its service"},
        {"<Servers><Server name=\"\" service=\"AS\" state=\"RUNNING\"/></Servers>", "a server record without its name"},
        {"<Servers><Server name=\"A\" service/></Servers>", "attribute without a quoted value"},
        {"<Servers><Server name=\"A\" service=\"AS/></Servers>", "without its closing quote"},
        {"<Servers><Server name=\"A\" service=\"AS\" state=\"RUNNING\" pid=\"12x\"/></Servers>",
         "a server record whose pid is no number"},
        {"<Servers><Server name=\"A\" service=\"AS\" state=\"RUNNING\" uptime=\"\"/></Servers>",
         "a server record whose uptime is no number"},
    };
    for (const auto& c : malformed) {
        SCOPED_TRACE(c.answer);
        // Made anew for each answer and destroyed at the end of the loop body, before the next one
        // is created.
        ChildProcess foreign(std::string(DUNAX_TEST_BIN_DIR) + "/foreign_manager", {c.answer}, inst.root());
        ASSERT_TRUE(wait_for_text(foreign, "foreign manager up", 10000)) << foreign.stderr_text();
        // All three forms need the same list. Asking for A by name must fail as well, even where
        // the broken text already shows a server called A.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"status"},
                                                     std::vector<std::string>{"status", "A"},
                                                     std::vector<std::string>{"servers"}}) {
            const Run r = cli(args);
            EXPECT_EQ(r.status, 1) << args.size() << r.err;
            EXPECT_NE(r.err.find("sent a server list that does not parse"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            // Values such as "12x" or "" must be turned down with a reason of the client's own,
            // not with the text of a C++ exception from a number conversion.
            EXPECT_EQ(r.err.find("exception"), std::string::npos) << r.err;
        }
    }
}

TEST_F(ForeignManager, AShortButWholeServerListIsShown) {
    // The state carries an escape character followed by "[2J", the sequence that clears a
    // terminal. Pid and uptime are left out on purpose.
    ChildProcess foreign(std::string(DUNAX_TEST_BIN_DIR) + "/foreign_manager",
                         {"<Servers>\n<Server name=\"PLANT\" service=\"PS\" state=\"RUN\x1b[2J\"/>\n</Servers>\n"},
                         inst.root());
    ASSERT_TRUE(wait_for_text(foreign, "foreign manager up", 10000)) << foreign.stderr_text();
    const Run r = cli({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    // What the list leaves out shows as "-"; control characters never reach
    // the terminal.
    EXPECT_NE(r.out.find("PLANT"), std::string::npos) << r.out;
    // Only the control character is replaced, by '?'; the printable rest of the sequence stays
    // visible.
    EXPECT_NE(r.out.find("RUN?[2J"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" - "), std::string::npos) << r.out;
    // A readable list that lacks the server also ends with status 1, but with a message that
    // differs from the one for an unreadable list.
    const Run missing = cli({"status", "OTHER"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("has no device server OTHER"), std::string::npos) << missing.err;
}

}  // namespace
