// Process launching with real children, the historian task tool run from a
// private installation, and the look-ups of installation settings.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "kernel/foundation/codes.h"
#include "kernel/mgmt/launch.h"
#include "tests/mgmt/mgmt_fixture.h"

using namespace dunax;
using namespace dunax::test;

namespace {

// Starts real child processes through the launch calls and checks what reached them and how they
// ended. The child, argv_echo, writes its arguments to a file named in the environment, which it
// inherits, so the variables that steer it must be set before the launch. The fixture names that
// file, and echoed() waits for it and returns its lines. The later tests write registry settings
// into the private installation and check the task tool, the look-ups and the log lines that
// depend on them.
class Launch : public MgmtNode {
protected:
    void SetUp() override {
        // The base fixture is set up first and torn down last, so what is added here is undone
        // while the base is still in place.
        MgmtNode::SetUp();
        mgmt::testing_forget_installation();
        echo_out = inst.path("echo.out");
        setenv("DUNAX_ARGV_ECHO_FILE", echo_out.c_str(), 1);
    }
    void TearDown() override {
        // These are cleared here and not in the tests, because a failed ASSERT leaves a test early
        // and the next child would inherit the leftover delay or exit code.
        unsetenv("DUNAX_ARGV_ECHO_FILE");
        unsetenv("DUNAX_ARGV_ECHO_SLEEP_MS");
        unsetenv("DUNAX_ARGV_ECHO_EXIT");
        mgmt::testing_forget_installation();
        MgmtNode::TearDown();
    }
    // The child writes under a temporary name and renames the file when it is complete, so once
    // the file exists it can be read whole. If it never appears the result is empty, which is why
    // callers assert the number of lines before they index. The last line is the child's current
    // directory.
    std::vector<std::string> echoed() {
        wait_until([&] { return bool(std::ifstream(echo_out)); }, scaled(5000));
        std::ifstream in(echo_out);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::string echo = std::string(DUNAX_TEST_BIN_DIR) + "/argv_echo";
    std::string echo_out;
};

TEST_F(Launch, DirectLaunchSplitsTheCommandLineWithoutAShell) {
    const DUNAX_LAUNCH_OPTIONS direct{nullptr, 0};
    DUNAX_PROCESS p = 0;
    DUNAX_ERRBLK b;
    // The quotes group "three four" into one argument and are removed, while $(id) and ;ls arrive
    // as plain text, which shows that no shell read the line.
    ASSERT_EQ(DUNAX_MGMT_CreateProcessEx("x", "open", echo.c_str(), "one two \"three four\" $(id) ;ls", &direct,
                                         nullptr, 1, &p, 0, &b),
              1);
    ASSERT_GT(p, 0);
    const auto lines = echoed();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "one");
    EXPECT_EQ(lines[1], "two");
    EXPECT_EQ(lines[2], "three four");
    EXPECT_EQ(lines[3], "$(id)");
    EXPECT_EQ(lines[4], ";ls");
    int32_t code = -1;
    // The echo file appears before the child has ended, so the exit code can still read as active
    // for a moment and has to be polled.
    ASSERT_TRUE(wait_until([&] { return DUNAX_MGMT_GetProcessExitCode(p, &code) && code != DUNAX_STILL_ACTIVE; },
                           scaled(5000)));
    EXPECT_EQ(code, 0);
    DUNAX_MGMT_CloseProcessHandle(p);
}

TEST_F(Launch, ExitCodesAndTermination) {
    // The child sleeps for 20 seconds, so it is still running when the first exit code is read and
    // can only end in time by being terminated.
    setenv("DUNAX_ARGV_ECHO_SLEEP_MS", "20000", 1);
    const DUNAX_LAUNCH_OPTIONS direct{nullptr, 0};
    DUNAX_PROCESS p = 0;
    DUNAX_ERRBLK b;
    ASSERT_EQ(DUNAX_MGMT_CreateProcess("x", "open", echo.c_str(), nullptr, &direct, nullptr, &p, 0, &b), 1);
    strays.push_back(static_cast<pid_t>(p));
    int32_t code = 0;
    ASSERT_EQ(DUNAX_MGMT_GetProcessExitCode(p, &code), 1);
    EXPECT_EQ(code, DUNAX_STILL_ACTIVE);
    ASSERT_EQ(DUNAX_MGMT_TerminateProcess(p, 1), 1);
    ASSERT_TRUE(wait_until([&] { return DUNAX_MGMT_GetProcessExitCode(p, &code) && code != DUNAX_STILL_ACTIVE; },
                           scaled(5000)));
    // The code reported is that of a death by signal, 128 + 9 = 137, and not the 1 handed to the
    // terminate call.
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_EQ(DUNAX_MGMT_TerminateProcess(p, 1), 0);  // ended: its number is not signalled again
    DUNAX_MGMT_CloseProcessHandle(p);
}

TEST_F(Launch, FailuresAndBadArguments) {
    const DUNAX_LAUNCH_OPTIONS direct{nullptr, 0};
    DUNAX_ERRBLK b;
    struct Case {
        const char* what;
        const char* verb;
        const char* exe;
        const DUNAX_LAUNCH_OPTIONS* opts;
        int32_t check_alive;
        int32_t facility1, code1;  // below 15015; -1: nothing pushed at all
    };
    // Makes the echo program end with 3, which the last case needs: its child starts but is gone
    // when the alive check looks.
    setenv("DUNAX_ARGV_ECHO_EXIT", "3", 1);
    const Case cases[] = {
        {"missing program, direct", "open", "/no/such/program", &direct, 0, 121, ENOENT},
        {"missing program, shell", "open", "/no/such/program", nullptr, 0, 121, 2},
        {"a verb that starts nothing", "print", echo.c_str(), nullptr, 0, 121, 31},
        {"empty verb, even direct", "", echo.c_str(), &direct, 0, -1, -1},
        {"no executable", "open", nullptr, nullptr, 0, -1, -1},
        {"ends at once, alive check", "open", echo.c_str(), nullptr, 1, -1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DUNAX_MGMT_CreateProcessEx("x", c.verb, c.exe, "", c.opts, nullptr, 1, nullptr, c.check_alive, &b), 0)
            << c.what;
        // Only a pair of -1 means that the error block stays empty. The last case has -1 and 0:
        // its first level is checked, the second is not.
        if (c.facility1 == -1 && c.code1 == -1) {
            EXPECT_EQ(b.code[0], -1) << c.what;  // only written to the log
            continue;
        }
        EXPECT_EQ(b.facility[0], 15) << c.what;
        EXPECT_EQ(b.code[0], err::MGMTFILE_LAUNCH_FAILED.code) << c.what;
        if (c.facility1 > 0) {
            EXPECT_EQ(b.facility[1], c.facility1) << c.what;
            EXPECT_EQ(b.code[1], c.code1) << c.what;
        }
    }
    EXPECT_NE(inst.read_file("log/DUNAX_MSG.LOG").find("Cannot start process with bad arguments."), std::string::npos);
    const std::string long_exe(1025, 'x');
    EXPECT_EQ(DUNAX_MGMT_CreateProcessEx("x", "open", long_exe.c_str(), "", &direct, nullptr, 1, nullptr, 0, &b), 0);
}

TEST_F(Launch, TaskToolRunsWithTheTaskNameAndRefusesSwitchesInDeviceNames) {
    // The historian's task tool of a private installation is the echo
    // program.
    inst.write_registry(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Setup]\r\n\"CORVANEROOT\"=\"" + inst.root() + "\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Setup\\Products\\Halvern]\r\n\r\n");
    // Writing a file first gives the symbolic link below a directory to stand in.
    inst.write_file("Halvern/hvdb/Code/.keep", "");
    const std::string tool = inst.path("Halvern/hvdb/Code/HVJOBRUN.EXE");
    ASSERT_EQ(::symlink(echo.c_str(), tool.c_str()), 0);
    int32_t kind = -1;
    EXPECT_EQ(std::string(DUNAX_MGMT_GetHalvernCodeDirectory(&kind, nullptr, nullptr, nullptr, nullptr)), tool);
    EXPECT_EQ(kind, 1);

    // The blanks around the device name are trimmed and it is put in upper case, then TSK and the
    // given middle part go in front: " boiler7 " becomes TSK_M_BOILER7.
    EXPECT_EQ(DUNAX_MGMT_ExecuteTaskClient(4, "_M_", " boiler7 "), 1);
    const auto lines = echoed();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "/START_TASK_BY_NAME");
    EXPECT_EQ(lines[1], "TSK_M_BOILER7");
    // The file of the accepted run must go, or the check for its absence below would find it.
    std::remove(echo_out.c_str());
    // Each name has a blank, tab, quote, slash or backslash inside it. Outer blanks are trimmed,
    // but an inner one could split the name into a further argument or switch for the tool.
    for (const char* bad : {"A B", "A\"B", "A/STOP", "A\\B", "A'B", "A\tB"})
        EXPECT_EQ(DUNAX_MGMT_ExecuteTaskClient(2, "_M_", bad), 0) << bad;
    // A tool started by mistake needs a moment to write its file; checking at once could miss it.
    DUNAX_CLIENT_MSLEEP(100);
    EXPECT_FALSE(std::ifstream(echo_out)) << "a refused name still ran the tool";
}

TEST_F(Launch, InstallationLookUps) {
    inst.write_registry(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n\"LOGROOT\"=\"/var/log/x\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Setup]\r\n\"CORVANECOMMON\"=\"/opt/common\"\r\n"
        "\"SETUPONLY\"=\"s\"\r\n\r\n");
    char data[64];
    uint32_t size = sizeof data;
    EXPECT_EQ(GetDunaxVar("LOGROOT", data, &size), 1);
    EXPECT_STREQ(data, "/var/log/x");
    // The size goes in by pointer, so it is set to the full buffer again before each call.
    size = sizeof data;
    EXPECT_EQ(GetDunaxVar("SETUPONLY", data, &size), 1);  // falls back on the setup key
    size = sizeof data;
    EXPECT_EQ(GetDunaxVar("NOWHERE", data, &size), 0);

    char out[1024];
    setenv("DUNAX_TEST_DIR", "/data", 1);
    // The first name comes from the environment and LOGROOT from the registry. The slash before
    // %LOGROOT% stays, hence the double slash, and the last percent sign has no partner and is
    // kept as it is.
    EXPECT_EQ(DUNAX_MGMT_ExpandFileName("%DUNAX_TEST_DIR%/a/%LOGROOT%/b%", out), 1);
    EXPECT_STREQ(out, "/data/a//var/log/x/b%");
    // A name found nowhere fails the whole expansion.
    EXPECT_EQ(DUNAX_MGMT_ExpandFileName("x%UNSET_ANYWHERE_NAME%y", out), 0);
    unsetenv("DUNAX_TEST_DIR");

    char common[260] = "", common64[260] = "";
    EXPECT_EQ(DUNAX_MGMT_GetCORVANECOMMONKEYS(260, common, common64), 0);
    EXPECT_STREQ(common, "/opt/common");
    // "/opt/common" needs 12 bytes with its closing zero, so a limit of 4 is refused with 8, where
    // success is 0.
    EXPECT_EQ(DUNAX_MGMT_GetCORVANECOMMONKEYS(4, common, common64), 8);  // no room

    inst.write_file("def/present.txt", "x");
    EXPECT_EQ(DUNAX_MGMT_CheckFileExistance("present.txt", inst.def_dir().c_str()), 1);
    EXPECT_EQ(DUNAX_MGMT_CheckFileExistance("absent.txt", inst.def_dir().c_str()), 0);
    EXPECT_EQ(isNodeInCluster(nullptr, nullptr, nullptr), 0);
    // The expected result follows the effective user, so the check holds both for root and for an
    // ordinary account.
    EXPECT_EQ(DUNAX_MGMT_SetProcessPrivileges("SeDebugPrivilege"), ::geteuid() == 0 ? 1 : 0);
}

TEST_F(MgmtNode, ManagementLogLines) {
    DUNAX_MGMT_LogMessage("C:\\src\\mgr.cpp", "fn", 12, "value %d", 5);
    std::string log = inst.read_file("log/DUNAX_MSG.LOG");
    EXPECT_NE(log.find("value 5"), std::string::npos);
    EXPECT_EQ(log.find("Line:"), std::string::npos);
    // The setting is written between two log calls of the same process, so the second call has to
    // pick it up without a restart.
    inst.write_registry("Windows Registry Editor Version 5.00\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n\"DUNAXTestMessages\"=dword:00000001\r\n\r\n");
    DUNAX_MGMT_LogMessage("C:\\src\\mgr.cpp", "fn", 12, "second %s", "line");
    log = inst.read_file("log/DUNAX_MSG.LOG");
    // The source path is cut to its file name, and the length is that of the formatted text:
    // "second line" has 11 characters.
    EXPECT_NE(log.find("mgr.cpp Line:12 fn Length:11"), std::string::npos) << log;
    EXPECT_NE(log.find("second line"), std::string::npos);
    // Without active diagnostics nothing is written.
    EXPECT_NE(DUNAX_MGMT_Diag_LogMessage("f", "g", 1, "100%% sure"), 0);
}

}  // namespace
