// The I/O device records of a logical device, and cooperative mode.
#include <cstring>

#include "tests/historian/historian_fixture.h"

namespace dunax::test {
namespace {

// Names are in lower case and histService has blanks around it, so reading back "DLGP1" and
// "HIST1" shows that names are trimmed and put in upper case. Fields not set here, such as
// histNode, stay empty.
DUNAX_HIST_IODEVICE device(const char* name, const char* node) {
    DUNAX_HIST_IODEVICE d{};
    std::snprintf(d.device, sizeof d.device, "%s", name);
    std::snprintf(d.node, sizeof d.node, "%s", node);
    std::snprintf(d.service, sizeof d.service, "dlgp1");
    std::snprintf(d.histService, sizeof d.histService, " hist1 ");
    d.asyncTask = 'Y';
    d.unsolTask = 'N';
    d.historyTask = 'Y';
    d.redundant = 'N';
    return d;
}

// Takes REACTOR1 through set, read, update and a refused delete, then deletes REACTOR2. The steps
// build on each other: REACTOR2 must have its task records before one of them can refer to
// REACTOR1.
TEST_F(HistorianNode, AnIoDeviceRecordIsSetReadUpdatedAndDeletedWithItsTasks) {
    define_device_records();
    // Has to run before the record is set, since the request that reaches it is checked below.
    start_manager();
    DUNAX_HIST_IODEVICE in = device(" reactor1 ", "node1");
    in.redundant = 'Y';
    std::snprintf(in.secNode, sizeof in.secNode, "node2");
    std::snprintf(in.secService, sizeof in.secService, "dlgp2");
    DUNAX_ERRBLK b;
    ASSERT_EQ(DunaxHalvernSetIODeviceRecord_V2(&in, &b), 1) << b.facility[0] << "/" << b.code[0];

    DUNAX_HIST_IODEVICE out{};
    // Written differently from the " reactor1 " that was set, and still the same record.
    ASSERT_EQ(DunaxHalvernGetIODeviceRecord("Reactor1", &out, &b), 1);
    EXPECT_STREQ(out.device, "REACTOR1");
    EXPECT_STREQ(out.node, "NODE1");
    EXPECT_STREQ(out.service, "DLGP1");
    EXPECT_STREQ(out.histNode, "");
    EXPECT_STREQ(out.histService, "HIST1");
    EXPECT_EQ(out.asyncTask, 'Y');
    EXPECT_EQ(out.unsolTask, 'N');
    EXPECT_EQ(out.historyTask, 'Y');
    EXPECT_EQ(out.redundant, 'Y');
    EXPECT_STREQ(out.secNode, "NODE2");
    // The task records of the wanted tasks and the two fault-tolerance records.
    EXPECT_EQ(value("TSK_M_REACTOR1", "TASK"), "TSK_M_REACTOR1");
    EXPECT_EQ(value("TSK_H_REACTOR1", "KIND"), "H");
    // unsolTask is 'N', so this task gets no record and the value reads as empty.
    EXPECT_EQ(value("TSK_U_REACTOR1", "KIND"), "") << "no unsolicited task";
    EXPECT_EQ(value("REACTOR1_SEC", "NODE"), "NODE2");
    EXPECT_EQ(call<int(const char*)>("HVTEST_Usable")("REACTOR1"), 1);
    // The manager was asked to create the tasks, and the tasks were started.
    const auto asked = manager_lines(1);
    ASSERT_FALSE(asked.empty());
    // Only the last flag follows the history task. The two before it are Y even here, where
    // unsolTask is 'N'.
    EXPECT_EQ(asked[0], "CreateTasks|group200|REACTOR1|REACTOR1|Y|Y|Y");
    EXPECT_TRUE(pal::reg::key_exists(running("TSK_M_REACTOR1")));

    // Setting again updates the same record; the first form leaves out the
    // redundancy.
    DUNAX_HIST_IODEVICE again = device("REACTOR1", "node3");
    ASSERT_EQ(DunaxHalvernSetIODeviceRecord(&again, &b), 1);
    ASSERT_EQ(DunaxHalvernGetIODeviceRecord("REACTOR1", &out, &b), 1);
    EXPECT_STREQ(out.node, "NODE3");
    EXPECT_EQ(out.redundant, 'N');

    // A record another one refers to stays; one that nobody refers to goes
    // with its task records, after its tasks were stopped and removed.
    DUNAX_HIST_IODEVICE other = device("REACTOR2", "node1");
    ASSERT_EQ(DunaxHalvernSetIODeviceRecord(&other, &b), 1);
    // The reference points at REACTOR1, so that one must stay, while REACTOR2, whose task record
    // holds the reference, can still be deleted.
    call<void(const char*, const char*)>("HVTEST_AddReference")("TSK_M_REACTOR2", "REACTOR1");
    EXPECT_EQ(DunaxHalvernDeleteIODeviceRecord("REACTOR1", &b), 0);
    EXPECT_EQ(b.facility[0], 19);
    EXPECT_EQ(b.code[0], 19044);
    EXPECT_NE(message_log().find("cannot delete record [REACTOR1], it has references."), std::string::npos);
    EXPECT_EQ(DunaxHalvernGetIODeviceRecord("REACTOR1", &out, &b), 1);

    // Removes the lines of the earlier task starts, so that those counted below come from this
    // delete alone.
    std::remove(inst.path("tool.log").c_str());
    EXPECT_EQ(DunaxHalvernDeleteIODeviceRecord("reactor2", &b), 1);
    EXPECT_EQ(DunaxHalvernGetIODeviceRecord("REACTOR2", &out, &b), 0);
    EXPECT_EQ(value("TSK_M_REACTOR2", "TASK"), "");
    const auto lines = tool_lines();
    // A stop and a remove for each of four tasks, including the unsolicited one this device never
    // asked for.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "/STOP_TASK_BY_NAME TSK_M_REACTOR2");
    EXPECT_EQ(lines[1], "/REMOVE_TASK TSK_M_REACTOR2");
}

// All cases fail with the same facility and first code; the second code tells them apart.
TEST_F(HistorianNode, ARecordThatCannotBeWrittenIsReported) {
    struct Case {
        const char* what;
        bool defined;
        const char* device;
        int32_t code;
    };
    const Case cases[] = {
        {"no record definitions in the historian", false, "REACTOR1", 124067},
        {"a device name with a blank", true, "REACTOR 1", 124062},
        {"no device name", true, "", 124062},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the definitions of the case before. Without it the first case would not be sure
        // of an empty store, and the later ones would define names that exist already.
        call<void()>("HVTEST_Reset")();
        if (c.defined) define_device_records();
        DUNAX_HIST_IODEVICE in = device(c.device, "node1");
        DUNAX_ERRBLK b;
        EXPECT_EQ(DunaxHalvernSetIODeviceRecord(&in, &b), 0);
        EXPECT_EQ(b.facility[0], 19);
        EXPECT_EQ(b.code[0], 19044);
        EXPECT_EQ(b.code[1], c.code);
    }
    // Without the interface nothing is written.
    link_libraries("libTorvik_partial.so", "partial");
    // Comes after the change of libraries, so that the call below meets the partial library and
    // not the one used so far.
    historian::testing_reset();
    DUNAX_HIST_IODEVICE in = device("REACTOR1", "node1");
    DUNAX_ERRBLK b;
    EXPECT_EQ(DunaxHalvernSetIODeviceRecord(&in, &b), 0);
    // One absent entry point, HVAPI_FieldCompare, is enough to refuse the whole write.
    EXPECT_EQ(b.code[1], 124065);
}

TEST_F(HistorianNode, CooperativeModeIsReadAndChangedWithTheSwitchOffAroundTheChange) {
    call<void(int32_t)>("HVTEST_SetCooperative")(1);
    // No expected result is -1, so an output that was never written would show.
    int32_t enabled = -1, consistent = -1, status = -1;
    EXPECT_EQ(Dunax_Get_Cooperative_Cfg(&enabled, &consistent, &status), 0);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(consistent, 0) << "no records yet";

    // The definition is missing: the record loader brings it from the code folder.
    inst.write_file("Halvern/hvdb/Code/cooperative.rld", "DEF CooperativeDef STATUS\n");
    // One call does it all: HVAPI_RecordLoader defines CooperativeDef from the file, and the
    // status is then written to a record of it. The loader's log counts the file's single line.
    EXPECT_EQ(Dunax_Set_Cooperative_Cfg(5), 0);
    EXPECT_NE(read("log/cooperative_rld.log").find("loaded 1 lines"), std::string::npos);
    EXPECT_EQ(Dunax_Get_Cooperative_Cfg(&enabled, &consistent, &status), 0);
    EXPECT_EQ(consistent, 1);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(dunax_c_get_cooperative_status(), 5);
    EXPECT_EQ(call<int32_t()>("HVTEST_Switch")(), 1) << "the switch is back on";
    // Together with the line above this proves the order: the switch went off before the write and
    // came on after it. The switch alone would also read 1 had it never been touched.
    EXPECT_EQ(call<int()>("HVTEST_WritesWithSwitchOn")(), 0);

    // This time the definition and the record are there already, and 2 replaces 5.
    EXPECT_EQ(Dunax_Set_Cooperative_Cfg(2), 0);
    EXPECT_EQ(dunax_c_get_cooperative_status(), 2);
}

TEST_F(HistorianNode, CooperativeRecordsThatDoNotBelongTogetherAllowPutsWithOneWarning) {
    auto def = call<int32_t(const char*, const char*)>("HVTEST_Define");
    ASSERT_GT(def("CooperativeDef", "STATUS"), 0);
    ASSERT_GT(def("OtherDef", "STATUS"), 0);
    // The record has the expected name but the wrong definition, so both parts exist without
    // belonging together.
    ASSERT_GT(call<int32_t(const char*, const char*)>("HVTEST_Create")("OtherDef", "CooperativeInfo"), 0);
    call<void(int32_t)>("HVTEST_SetCooperative")(1);
    EXPECT_EQ(Dunax_Set_Cooperative_Cfg(3), historian::kRecordsApart);
    // A change that is refused must leave the switch on too.
    EXPECT_EQ(call<int32_t()>("HVTEST_Switch")(), 1);
    EXPECT_EQ(dunax_c_get_cooperative_status(), 0);
    // Asked twice on purpose: the status is 0 both times, but the second call must not log the
    // warning again.
    EXPECT_EQ(dunax_c_get_cooperative_status(), 0);
    const std::string warning =
        "Warning, cooperative DB flag set but w/incorrect records configuration.  Puts will be allowed\n";
    const std::string log = message_log();
    // The second search starts one character after this hit, so it can only find another copy of
    // the warning.
    const size_t first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "once per process";
}

TEST_F(HistorianNode, WithoutACodeFolderTheCooperativeDefinitionCannotBeLoaded) {
    // Both product keys go before the installation is forgotten, so a later lookup finds neither
    // of them.
    ASSERT_EQ(pal::reg::delete_key(std::string(kSetupKey) + "\\Products\\Halvern"), 0);
    ASSERT_EQ(pal::reg::delete_key(std::string(kSetupKey) + "\\Products\\Halvernx64"), 0);
    mgmt::testing_forget_installation();
    EXPECT_EQ(Dunax_Set_Cooperative_Cfg(1), historian::kCodeFolderUnknown);
    // Failing before anything is written still has to leave the switch on.
    EXPECT_EQ(call<int32_t()>("HVTEST_Switch")(), 1);
}

}  // namespace
}  // namespace dunax::test
