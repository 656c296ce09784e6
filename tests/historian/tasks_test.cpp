// Task registration in the registry and task control with the task tool.
#include "kernel/historian/tasks.h"
#include "tests/historian/historian_fixture.h"

namespace dunax::test {
namespace {

// The next order is the highest registered one plus 1, and 0 when no task is registered.
// Registering a device's tasks depends on it, so a base task has to be there first.
TEST_F(HistorianNode, RegistrationWritesEachTaskOnceWithTheNextOrder) {
    // No registered task yet: no order to go on.
    EXPECT_EQ(DUNAX_GetNextTaskOrder("group200"), 0);
    // With no order to follow, the call refuses instead of starting at one of its own.
    EXPECT_EQ(DUNAX_AddTasksToRegistry("group200", "reactor1", "Y", "N", "Y", nullptr), 0);

    EXPECT_EQ(DUNAX_AddTaskToRegistry("group200", "HIST_BASE", "hvbase.exe", 7), 1);
    EXPECT_EQ(DUNAX_AddTaskToRegistry("group200", "HIST_OTHER", "hvother.exe", 3), 1);
    EXPECT_EQ(DUNAX_AddTaskToRegistry("group200", "HIST_OTHER", "changed.exe", 30), 0) << "exists already";
    // Still 3 and not 30: the refused call changed nothing in the existing task.
    EXPECT_EQ(*pal::reg::get_string(registered("HIST_OTHER"), "order"), "3");
    // From orders 7 and 3 comes 8; the highest counts, not the one added last.
    EXPECT_EQ(DUNAX_GetNextTaskOrder("group200"), 8);

    // The flags stand for the async, unsolicited and history tasks, in that order: "Y", "N", "Y"
    // gives TSK_A_ and TSK_H_ but no TSK_U_. TSK_M_ has no flag, and the last argument names the
    // changeover task.
    EXPECT_EQ(DUNAX_AddTasksToRegistry("group200", " reactor1 ", "Y", "N", "Y", "CHG_R1"), 1);
    struct Expect {
        const char* task;
        const char* exe;
    };
    for (const Expect& e : {Expect{"TSK_M_REACTOR1", "dunax_c_client.exe"}, Expect{"TSK_A_REACTOR1", "dunax_c_async.exe"},
                            Expect{"TSK_H_REACTOR1", "dunax_c_histrec.exe"}, Expect{"CHG_R1", "dunax_c_changeover.exe"}}) {
        SCOPED_TRACE(e.task);
        const std::string key = registered(e.task);
        ASSERT_TRUE(pal::reg::key_exists(key));
        // All tasks of one call share the order 8, which is why the next one is 9 below and not
        // 12.
        EXPECT_EQ(*pal::reg::get_string(key, "order"), "8");
        EXPECT_EQ(*pal::reg::get_string(key, "\\EXE"), inst.path("hv") + "/hvdb/code/" + e.exe);
        EXPECT_EQ(*pal::reg::get_string(key, "external"), "TRUE");
        EXPECT_EQ(pal::reg::get_dword(key, "SkipDuringStartup"), 0u);
        EXPECT_EQ(pal::reg::get_dword(key, "WaitForInitTime"), 0u);
        // These values must exist and be empty; a value that is absent would not equal an empty
        // string.
        for (const char* v : {"\\CWD", "\\ERR", "\\INP", "\\OUT", "\\PAR", "SubSystem"})
            EXPECT_EQ(pal::reg::get_string(key, v), std::string()) << v;
    }
    EXPECT_FALSE(pal::reg::key_exists(registered("TSK_U_REACTOR1")));
    EXPECT_EQ(DUNAX_GetNextTaskOrder("group200"), 9);

    // Names that would leave the task's key or switch are refused.
    for (const char* bad : {"a\\b", "two words", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"}) {
        // Blanks around a name are trimmed, as above, but one inside it is refused. The last name
        // has 33 characters and is refused for its length.
        EXPECT_EQ(DUNAX_AddTasksToRegistry("group200", bad, "N", "N", "N", nullptr), 0) << bad;
    }
    char version[8];
    EXPECT_EQ(DUNAX_GetCurrentHalvernVersion(version, sizeof version), 1);
    EXPECT_STREQ(version, kVersion);
    EXPECT_EQ(DUNAX_GetCurrentHalvernVersion(version, 3), 0) << "no room";
}

TEST_F(HistorianNode, StartingADevicesTasksRestartsTheDetectionTaskFirstAndLogsEachFailure) {
    // The key stands for a running task, so the call has something to stop before it starts the
    // detection task again.
    ASSERT_EQ(pal::reg::create_key(running("TSK_DETECT")), 0);
    // The form is switch, colon, task: the tool fails for this pair only, and the other starts go
    // through.
    setenv("HVTEST_FAIL", "/START_TASK_BY_NAME:TSK_U_REACTOR1", 1);
    // One failed start makes the result 0 but does not end the run: the history task comes after
    // the failing one and is still started.
    EXPECT_EQ(DUNAXADM_SendDeviceStartTasks("reactor1", "TSK_DETECT", 1), 0);
    const std::vector<std::string> want{
        "/STOP_TASK_BY_NAME TSK_DETECT",     "/START_TASK_BY_NAME TSK_DETECT",
        "/START_TASK_BY_NAME TSK_M_REACTOR1", "/START_TASK_BY_NAME TSK_A_REACTOR1",
        "/START_TASK_BY_NAME TSK_U_REACTOR1", "/START_TASK_BY_NAME TSK_H_REACTOR1"};
    EXPECT_EQ(tool_lines(), want);
    EXPECT_TRUE(pal::reg::key_exists(running("TSK_DETECT")));
    EXPECT_TRUE(pal::reg::key_exists(running("TSK_H_REACTOR1")));
    EXPECT_FALSE(pal::reg::key_exists(running("TSK_U_REACTOR1")));
    const std::string log = message_log();
    EXPECT_NE(log.find("Failed HVJOBRUN /START_TASK_BY_NAME for TSK_U_REACTOR1.\n"), std::string::npos) << log;
    // Only the failure is logged, not the starts that worked.
    EXPECT_EQ(log.find("for TSK_M_REACTOR1"), std::string::npos) << log;

    unsetenv("HVTEST_FAIL");
    std::remove(inst.path("tool.log").c_str());
    EXPECT_EQ(DUNAXADM_SendDeviceStartTasks("reactor1", nullptr, 0), 1);
    // Six lines before, less two for the detection task and one for the history task.
    EXPECT_EQ(tool_lines().size(), 3u) << "no detection task, no history task";
}

TEST_F(HistorianNode, DeletingADevicesTasksStopsAndRemovesEachAndLogsFailures) {
    setenv("HVTEST_FAIL", "/REMOVE_TASK:TSK_A_REACTOR1", 1);
    // The failed remove does not keep the tasks after it from being stopped and removed; it only
    // turns the result to 0.
    EXPECT_EQ(DUNAXADM_SendDeviceDeleteTasks("REACTOR1"), 0);
    const std::vector<std::string> lines = tool_lines();
    // Two lines for each of four tasks. The failing run is among them, so the last remove is at
    // index 7.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "/STOP_TASK_BY_NAME TSK_M_REACTOR1");
    EXPECT_EQ(lines[1], "/REMOVE_TASK TSK_M_REACTOR1");
    EXPECT_EQ(lines[7], "/REMOVE_TASK TSK_H_REACTOR1");
    EXPECT_NE(message_log().find("Failed HVJOBRUN /REMOVE_TASK for TSK_A_REACTOR1.\n"), std::string::npos);
    unsetenv("HVTEST_FAIL");
    // With the failure lifted, the same call can simply be made again.
    EXPECT_EQ(DUNAXADM_SendDeviceDeleteTasks("REACTOR1"), 1);
}

TEST_F(HistorianNode, TheDetectionTaskIsOnlyStartedOrStoppedWhenItIsNotAlreadySo) {
    struct Case {
        const char* what;
        bool start;
        bool running_before;
        // How many lines the tool must have logged: 0 means that the state was already right and
        // the tool was not run.
        size_t tool_runs;
    };
    const Case cases[] = {
        {"start a stopped task", true, false, 1},
        {"start a running task", true, true, 0},
        {"stop a running task", false, true, 1},
        {"stop a stopped task", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(inst.path("tool.log").c_str());
        // The first case leaves the task running, so the key has to go before a case that expects
        // a stopped one.
        pal::reg::delete_key(running("TSK_DETECT"));
        if (c.running_before) {
            ASSERT_EQ(pal::reg::create_key(running("TSK_DETECT")), 0);
        }
        // The result is 1 in all four cases, also when there was nothing to do.
        EXPECT_EQ(c.start ? DUNAXADM_StartDetectTask("TSK_DETECT") : DUNAXADM_StopDetectTask("TSK_DETECT"), 1);
        EXPECT_EQ(tool_lines().size(), c.tool_runs);
        EXPECT_EQ(pal::reg::key_exists(running("TSK_DETECT")), c.start);
    }
    // A tool that fails leaves the task as it was.
    setenv("HVTEST_FAIL", "/START_TASK_BY_NAME:TSK_DETECT", 1);
    // The last case left the task stopped, so this start does reach the tool and its failure.
    EXPECT_EQ(DUNAXADM_StartDetectTask("TSK_DETECT"), 0);
    EXPECT_NE(message_log().find("Failed HVJOBRUN /START_TASK_BY_NAME for TSK_DETECT.\n"), std::string::npos);
}

TEST_F(HistorianNode, WithoutAHistorianInstalledNoToolRuns) {
    ASSERT_EQ(pal::reg::delete_key(std::string(kSetupKey) + "\\Products\\Halvern"), 0);
    ASSERT_EQ(pal::reg::delete_key(std::string(kSetupKey) + "\\Products\\Halvernx64"), 0);
    mgmt::testing_forget_installation();
    // The result is 0 even though no task start failed; the call gives up before it runs the tool.
    EXPECT_EQ(DUNAXADM_SendDeviceStartTasks("REACTOR1", nullptr, 0), 0);
    EXPECT_TRUE(tool_lines().empty());
}

// The device name goes into the message twice, so each further character costs two bytes. With 17
// characters it is 11 + 8 + 34 + 3 flags + 6 bars = 62, and the ending zero makes 63. With 18 it
// is 65, one more than the 64 there are.
TEST_F(HistorianNode, CreateTasksGoesToTheLocalManagerOrIsRefusedWhenItWouldNotFit) {
    start_manager();
    struct Case {
        std::string device;
        int32_t history;
        bool sent;
    };
    const Case cases[] = {
        {"reactor1", 0, true},
        {std::string(17, 'D'), 1, true},   // 63 of the 64 bytes
        {std::string(18, 'E'), 1, false},  // 65: refused, never cut
    };
    // Counts the messages that were sent; a refused one leaves it as it is.
    size_t lines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        DUNAX_ERRBLK b;
        EXPECT_EQ(DUNAXADM_SendDeviceCreateTasksInRegistry(c.device.c_str(), c.history, &b), c.sent ? 1 : 0);
        if (!c.sent) {
            EXPECT_EQ(b.code[0], 124061);
            EXPECT_NE(message_log().find("CreateTasks for device [" + c.device + "] does not fit"), std::string::npos);
            continue;
        }
        // The manager gets the name in upper case, while the log line for a refused device keeps
        // it as it was passed.
        std::string up = c.device;
        for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const auto got = manager_lines(++lines);
        ASSERT_EQ(got.size(), lines);
        EXPECT_EQ(got.back(), "CreateTasks|group200|" + up + "|" + up + "|Y|Y|" + (c.history ? "Y" : "N"));
    }
    // Nothing more reached the manager: ask it something and look.
    DUNAX_ERRBLK b;
    // These requests come after the refused one. Since they follow directly on the last accepted
    // message, nothing of the refused one was sent, not even a shortened form.
    EXPECT_EQ(Remote_dunax_c_ParamsSet(2, 0, "on", 9, &b), 1);
    EXPECT_EQ(Remote_dunax_c_ParamsSet(5, 4, nullptr, 9, &b), 1);
    EXPECT_EQ(Remote_dunax_c_ParamsSet(17, 4, nullptr, 9, &b), 0) << "not a parameter that is sent";
    const auto got = manager_lines(lines + 2);
    ASSERT_EQ(got.size(), lines + 2);
    // With a text, the text and a 0 are sent; without one, as in the next line, the two numbers 4
    // and 9 are sent instead.
    EXPECT_EQ(got[lines], "dunax_c_ParamsSet|2|on|0");
    EXPECT_EQ(got[lines + 1], "dunax_c_ParamsSet|5|4|9");
}

}  // namespace
}  // namespace dunax::test
