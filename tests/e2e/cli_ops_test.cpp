// The command-line client's put, monitor and history against the simulated
// device server.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/installation.h"

using dunax::test::ChildProcess;
using dunax::test::Installation;

namespace {

// Runs the client as a child process against a simulated server that is started afresh for each
// test, and judges it by exit status and printed text. SetUp writes the device and tag files and
// waits until the simulator says it serves; cli then runs one command to its end and returns what
// it printed. The monitor test also reads the simulator's own output, to see what reached the
// server. Time limits pass through scaled, so one factor stretches them together on a slow
// machine.
int scaled(int ms) { return ms * dunax::test::timeout_scale(); }

class CommandLineOps : public ::testing::Test {
protected:
    void SetUp() override {
        inst.write_file("def/dunax_nodename.txt", "localhost\n");
        // The fourth column is the history service. FLAT has none, so a history request on it must
        // fail at the connection while PLANT can answer.
        inst.write_file("def/dunax_logical_devices.def", "PLANT localhost OPSSIM OPSSIM\nFLAT localhost OPSSIM\n");
        inst.write_file("sim.cfg",
                        "SETPOINT  REAL  1.5   constant  writable\n"
                        "MODE      LONG  1     constant  writable\n"
                        "LEVEL     REAL  0     ramp      rate=20\n"
                        "FIXED     LONG  7     constant\n");
        inst.add_service("OPSSIM");
        sim = std::make_unique<ChildProcess>(std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_dlgpsim",
                                             std::vector<std::string>{"OPSSIM", inst.path("sim.cfg"),
                                                                      "--history-period", "0.05", "--verbose"},
                                             inst.root());
        // A command run before the simulator listens would fail for the wrong reason. The
        // assertion is fatal, so the test body is skipped if the simulator never gets there.
        ASSERT_TRUE(dunax::test::wait_until(
            [&] { return sim->stdout_text().find("serving") != std::string::npos; }, scaled(10000)));
    }

    using Run = dunax::test::ProgramRun;
    Run cli(const std::vector<std::string>& args) {
        return dunax::test::run_captured(std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_cli", args, inst.root(), scaled(30000));
    }
    static size_t lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

    // Members are destroyed in reverse order, so sim goes before the installation whose files it
    // uses.
    Installation inst;
    std::unique_ptr<ChildProcess> sim;
};

TEST_F(CommandLineOps, PutWritesWhatGetReadsBack) {
    Run r = cli({"put", "PLANT", "SETPOINT:REAL=42.25", "MODE:LONG=3"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(lines(r.out), 2u) << r.out;
    r = cli({"get", "-f", "csv", "PLANT", "SETPOINT:REAL", "MODE:LONG"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The comma after the value closes the field: 42.25 is not matched by a longer number such as
    // 42.251.
    EXPECT_NE(r.out.find("SETPOINT,REAL,42.25,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MODE,LONG,3,"), std::string::npos) << r.out;
}

TEST_F(CommandLineOps, ExitStatusesFollowGet) {
    // Status 1 means the request failed, 2 that the command line was refused, and 3 that the
    // request went through but a tag's status is bad.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;  // in standard output or error
    } cases[] = {
        {{"put", "PLANT", "FIXED:LONG=1"}, 3, "driver=4"},     // not writable: the tag's status
        {{"put", "PLANT", "MODE:LONG=x"}, 2, "not a LONG"},    // not a value of its type
        {{"put", "PLANT", "MODE:LONG"}, 2, "TAG=VALUE"},       // no value
        {{"put", "NOWHERE", "MODE:LONG=1"}, 1, "DUNAX_CLIENT_PUT_DEVICE_UNKNOWN"},
        {{"history", "PLANT", "LEVEL:REAL"}, 2, "--from"},     // no range
        {{"history", "FLAT", "LEVEL:REAL", "--from", "now-60"}, 1, "DUNAX_CLIENT_HIST_CONNECT_FAILED"},
        {{"monitor", "NOWHERE", "LEVEL:REAL", "--count", "1"}, 1, "failed"},
    };
    for (const Case& c : cases) {
        Run r = cli(c.args);
        // The message reads args[2], so a new row needs at least three arguments.
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[2] << ": " << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
}

TEST_F(CommandLineOps, MonitorPrintsUpdatesAndCancelsOnTheWayOut) {
    Run r = cli({"--name", "WATCHER", "monitor", "--count", "3", "-f", "json", "PLANT", "LEVEL:REAL"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    size_t records = 0;
    for (size_t at = r.out.find("\"name\": \"LEVEL\""); at != std::string::npos;
         at = r.out.find("\"name\": \"LEVEL\"", at + 1))
        ++records;
    EXPECT_EQ(records, 3u) << r.out;
    // The server may print its line after the client has exited, so its output is polled rather
    // than looked at once.
    EXPECT_TRUE(dunax::test::wait_until(
        [&] { return sim->stdout_text().find("CANCEL list 1, 1 tags, 1 cancelled") != std::string::npos; },
        scaled(5000)))
        << sim->stdout_text();
    EXPECT_NE(sim->stdout_text().find("ACK from WATCHER"), std::string::npos) << sim->stdout_text();
}

TEST_F(CommandLineOps, HistoryPrintsOneLinePerStoredValue) {
    Run r;
    // Just after the start fewer than four values may be stored, so the command is repeated until
    // two tags with four values each give 8 lines. r lives outside the lambda because the checks
    // below use the last run.
    ASSERT_TRUE(dunax::test::wait_until(
        [&] {
            r = cli({"history", "--count", "4", "--from", "now-60", "PLANT", "LEVEL:REAL", "FIXED:LONG"});
            return r.status == 0 && lines(r.out) == 8;
        },
        scaled(10000)))
        << r.out << r.err;
    size_t fixed = 0;
    for (size_t at = r.out.find("FIXED"); at != std::string::npos; at = r.out.find("FIXED", at + 1)) ++fixed;
    EXPECT_EQ(fixed, 4u) << r.out;
}

}  // namespace
