// The configuration file, the filter rules, the reread and the setters.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "diag_fixture.h"
#include "dunax/dunax_diag.h"
#include "kernel/diag/files.h"
#include "kernel/diag/records.h"

namespace dunax::test {
namespace {

using Config = DiagTest;

// Starts diag directly on an instance with no configuration file. That must count as success, not
// as an error, and must leave the state at DISABLE, in which a record creates no log file.
TEST_F(Config, WithoutAFileNothingIsEverWritten) {
    DUNAX_ERRBLK b = cleared_block();
    diag::start(&b);
    EXPECT_FALSE(failed(b));
    EXPECT_EQ(DUNAX_DIAG_LOGSTATE(), DUNAX_DIAG_DISABLE);
    diag::log_text("SOCKET", 1011, "x");
    EXPECT_FALSE(std::filesystem::exists(inst_->log_dir() + "dunax_diag.log"));
    // A file that appears later is not read: DISABLE rereads nothing.
    write_config("DIAGNOSTIC_LOGGING = ON\nCATEGORY, SOCKET, ON\n");
    // Two minutes without a look at the file, to show that waiting does not bring a reread either.
    advance_seconds(120);
    EXPECT_EQ(DUNAX_DIAG_LOGSTATE(), DUNAX_DIAG_DISABLE);
}

// Whether a record of a category and number is written, by configuration.
struct FilterCase {
    const char* name;
    // Appended after DIAGNOSTIC_LOGGING = ON, so an empty text means logging on with no filter,
    // and a second DIAGNOSTIC_LOGGING line in it comes later and wins.
    const char* cfg;
    const char* category;
    int number;
    bool written;
};

class Filters : public DiagTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Filters, DecideTheRecord) {
    const FilterCase& c = GetParam();
    start(std::string("DIAGNOSTIC_LOGGING = ON\n") + c.cfg);
    diag::log_text(c.category, c.number, "text");
    // Whether a record was written is read from the log being non-empty, so each case may log just
    // one record.
    EXPECT_EQ(!diag_log().empty(), c.written) << c.name;
}

// The cases fix the order in which filters decide: an ID entry beats a category entry, and a
// category entry beats task and application entries. With TASK on and SOCKET off, SOCKET 1011 is
// dropped, but FREE 7 has no category entry and falls through to the task, which lets it pass.
// Nothing matching means not written.
const FilterCase kFilterCases[] = {
    {"no switch at all", "", "SOCKET", 1011, false},
    {"category on", "CATEGORY, SOCKET, ON\n", "SOCKET", 1011, true},
    {"category in lower case", "category = socket = on\n", "socket", 1011, true},
    {"other category", "CATEGORY, SOCKET, ON\n", "FREE", 7, false},
    {"task on, category off", "TASK, MYSERVICE, ON\nCATEGORY, SOCKET, OFF\n", "SOCKET", 1011, false},
    {"task on, other category", "TASK, MYSERVICE, ON\nCATEGORY, SOCKET, OFF\n", "FREE", 7, true},
    {"id on", "ID, 1011, ON\n", "SOCKET", 1011, true},
    {"id off wins over category on", "ID, 1011, OFF\nCATEGORY, SOCKET, ON\n", "SOCKET", 1011, false},
    {"another task", "TASK, OTHER, ON\n", "SOCKET", 1011, false},
    {"application off", "APPLICATION, MYAPP, OFF\nCATEGORY, SOCKET, ON\n", "SOCKET", 1011, true},
    {"comment hides the switch", "! CATEGORY, SOCKET, ON\n", "SOCKET", 1011, false},
    {"trailing comment", "CATEGORY, SOCKET, ON ! all sockets\n", "SOCKET", 1011, true},
    {"several values on one line", "CATEGORY, FREE, SOCKET, ON\n", "SOCKET", 1011, true},
    {"logging off", "CATEGORY, SOCKET, ON\nDIAGNOSTIC_LOGGING = OFF\n", "SOCKET", 1011, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Filters, ::testing::ValuesIn(kFilterCases),
                         [](const auto& tp) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, and the names must be unique. "id on" becomes
                             // "id_on", so two case names that differ only in punctuation would
                             // clash.
                             std::string n = tp.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// Values are converted and limited on reading: 3 seconds of thread lock become 3000 ms, the
// negative file lock time becomes 0 instead of wrapping round in an unsigned field, and a log size
// of 2000 ends at 1000000000. FILE_REVISION is accepted here because it is the first line.
TEST_F(Config, SettingsOfTheFile) {
    start("FILE_REVISION = 3\nRELOAD_INTERVAL = 5\nDIAGNOSTIC_LOGGING = ON\nMAXIMUM_LOG_SIZE = 2000\n"
          "THREAD_LOCK_TIMEOUT = 3\nLOGFILE_LOCK_TIMEOUT = -4\n");
    const diag::Settings& s = diag::state().settings;
    EXPECT_EQ(s.revision, 3);
    EXPECT_EQ(s.reload_seconds, 5);
    EXPECT_EQ(s.log_state, 0);
    EXPECT_EQ(s.max_log_size, 1000000000);
    EXPECT_EQ(s.thread_lock_ms, 3000u);
    EXPECT_EQ(s.file_lock_ms, 0u);
}

TEST_F(Config, InvalidLinesAreReportedWithTheirNumberAndSkipped) {
    start("DIAGNOSTIC_LOGGING = ON\nFILE_REVISION = 3\nNOSUCHWORD, X\nCATEGORY, SOCKET\nOID_LOG, 5, x.log\n"
          "CATEGORY, MESSAGE-HEADER-REQ, ON\nCATEGORY, MESSAGE-ALL-REQ-GET, ON\nMAXIMUM_LOG_SIZE, many\n"
          "CATEGORY, SOCKET, ON\n");
    const std::string log = message_log();
    for (int line : {2, 3, 4, 5, 6, 7, 8}) {
        const std::string want = "Line number " + std::to_string(line) +
                                 " in diagnostics cfg file could not be parsed or is invalid\n";
        EXPECT_NE(log.find(want), std::string::npos) << line;
    }
    EXPECT_NE(log.find("\"FILE_REVISION = 3\""), std::string::npos);
    // The blank after the 9 belongs to the message text, so the search asks for exactly that line
    // number.
    EXPECT_EQ(log.find("Line number 9 "), std::string::npos);
    diag::log_text("SOCKET", 1011, "x");
    EXPECT_FALSE(diag_log().empty());  // the valid line after them still counts
}

// A star stands for one part of the name and is replaced by each value allowed there. In the first
// pattern it yields HEADER, CONTENT_HEADER and CONTENT; in the second REQ, REPLY and NOTIF. The
// comparison also fixes the order: file order first, then the order of the values.
TEST_F(Config, MessagePatternsExpandToEveryCategoryTheStarsAllow) {
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-*-REQ-GET, ON\nCATEGORY, MESSAGE-HEADER-*-PING, OFF\n");
    std::vector<std::string> got;
    for (const auto& e : diag::state().lists[diag::kCategory]) got.push_back(e.value + (e.sw > 0 ? "+" : "-"));
    const std::vector<std::string> want = {
        "MESSAGE-HEADER-REQ-GET+",      "MESSAGE-CONTENT_HEADER-REQ-GET+", "MESSAGE-CONTENT-REQ-GET+",
        "MESSAGE-HEADER-REQ-PING-",     "MESSAGE-HEADER-REPLY-PING-",      "MESSAGE-HEADER-NOTIF-PING-"};
    EXPECT_EQ(got, want);
}

// The leading letter of an ID value selects the list and is cut off: L10-20 is stored as "10-20"
// under kLid, T5 as "5" under kTid, OX as "X" under kOid, while 33 has no letter and stays in kId.
// The later LID line repeats a value already present and must not add a second entry.
TEST_F(Config, IdValuesWithALetterBelongToListTagAndItemSlots) {
    start("DIAGNOSTIC_LOGGING = ON\nID, L10-20, T5, OX, 33, ON\nLID, 10-20, ON\n");
    const auto& s = diag::state();
    ASSERT_EQ(s.lists[diag::kLid].size(), 1u);  // "10-20" entered once
    EXPECT_EQ(s.lists[diag::kLid][0].value, "10-20");
    ASSERT_EQ(s.lists[diag::kTid].size(), 1u);
    EXPECT_EQ(s.lists[diag::kTid][0].value, "5");
    ASSERT_EQ(s.lists[diag::kOid].size(), 1u);
    EXPECT_EQ(s.lists[diag::kOid][0].value, "X");
    ASSERT_EQ(s.lists[diag::kId].size(), 1u);
    EXPECT_EQ(s.lists[diag::kId][0].value, "33");
}

// Both ends of a range are included. A missing upper end or a star leaves that side open, so "10-"
// takes 5000 and "*-3" takes 1. A zero is not an open end: "5-0" does not take 6. Text that is no
// number, or an empty entry, matches nothing. No fixture is needed, since the function depends
// only on its arguments.
TEST(Ranges, NumbersMatchTheirEntries) {
    struct Case {
        const char* entry;
        int64_t n;
        bool match;
    } cases[] = {
        {"10-20", 10, true}, {"10-20", 20, true},  {"10-20", 21, false}, {"10-20", 9, false},
        {"10-", 5000, true}, {"10-*", 11, true},   {"*-3", 1, true},     {"*-3", 4, false},
        {"7", 7, true},      {"7", 8, false},      {"0-5", 3, false},    {"5-0", 6, false},
        {"5", 0, false},     {"5", -5, false},     {"x-5", 3, false},    {"", 1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(diag::range_matches(c.entry, c.n), c.match) << c.entry << " " << c.n;
}

// The arguments are list id, item and tag; -1 and nullptr mean not given, and then that list is
// not asked. Each one given must pass its own list, so list id 12 with tag FLOW still fails on
// item 4. A value that no entry takes fails, as 9 does.
TEST_F(Config, ItemTestOfListIdsTagsAndItems) {
    start("DIAGNOSTIC_LOGGING = ON\nLID, 10-20, ON\nLID, 15, OFF\nTID, FLOW, ON\nTID, FLOWX, OFF\nOID, 2-3, ON\n");
    EXPECT_TRUE(diag::item_passes(12, -1, nullptr));
    EXPECT_FALSE(diag::item_passes(9, -1, nullptr));
    EXPECT_TRUE(diag::item_passes(15, -1, nullptr));  // the first entry that takes it decides
    EXPECT_TRUE(diag::item_passes(12, 2, "tank1.flowx"));  // contains FLOW, found first
    // LEVEL contains neither tag entry, so the tag alone turns down a list id and an item that
    // would pass.
    EXPECT_FALSE(diag::item_passes(12, 2, "LEVEL"));
    EXPECT_FALSE(diag::item_passes(12, 4, "FLOW"));
}

TEST_F(Config, RereadWhenTheFileChangedAfterTheInterval) {
    start("RELOAD_INTERVAL = 10\nDIAGNOSTIC_LOGGING = ON\nCATEGORY, FREE, ON\n");
    diag::log_text("FREE", 1, "one");
    EXPECT_NE(diag_log().find("one"), std::string::npos);

    // Changed, but the interval has not passed: the old filters hold.
    write_config("RELOAD_INTERVAL = 10\nDIAGNOSTIC_LOGGING = ON\nCATEGORY, FREE, OFF\n"
                 "! a longer file, so that its size differs\n");
    advance_seconds(5);
    diag::log_text("FREE", 2, "two");
    EXPECT_NE(diag_log().find("two"), std::string::npos);

    // 5 and 6 seconds make 11, just past the interval of 10, so the next record triggers the
    // reread before it is filtered.
    advance_seconds(6);
    diag::log_text("FREE", 3, "three");
    EXPECT_EQ(diag_log().find("three"), std::string::npos);

    // Touched without a change of time, size or identity: no reread, so the
    // filters stay what the file says even after a test edits them.
    diag::state().lists[diag::kCategory][0].sw = 1;
    // This flag is kept apart from the lists, so editing an entry by hand does not set it; both
    // have to say on for the record below.
    diag::state().anything_on.store(true);
    advance_seconds(11);
    diag::log_text("FREE", 4, "four");
    EXPECT_NE(diag_log().find("four"), std::string::npos);
}

// Each round must compare with the file as last read, not with the one from the start. The
// category line and its comment take 19, 20, 28 and 35 characters in turn, so the size shows the
// change even if two writes get the same file time.
TEST_F(Config, ARereadAfterEachChangeNotOnlyTheFirst) {
    start("RELOAD_INTERVAL = 1\nDIAGNOSTIC_LOGGING = ON\nCATEGORY, FREE, ON\n");
    const char* variants[] = {"CATEGORY, FREE, OFF\n", "CATEGORY, FREE, ON\n! second\n",
                              "CATEGORY, FREE, OFF\n! third change\n"};
    bool expect_written[] = {false, true, false};
    for (int i = 0; i < 3; ++i) {
        write_config(std::string("RELOAD_INTERVAL = 1\nDIAGNOSTIC_LOGGING = ON\n") + variants[i]);
        advance_seconds(2);
        // Emptied in each round, otherwise the record of the second round would make the third
        // look written.
        clear_diag_log();
        diag::log_text("FREE", 1, "x");
        EXPECT_EQ(!diag_log().empty(), expect_written[i]) << i;
    }
}

// With every filter off, a record is turned down at once, yet that quick way out must still check
// the file. Otherwise a running program could never be switched on again.
TEST_F(Config, SwitchedOnWhileEverythingWasOff) {
    start("RELOAD_INTERVAL = 1\nDIAGNOSTIC_LOGGING = ON\nCATEGORY, FREE, OFF\n");
    diag::log_text("FREE", 1, "before");
    EXPECT_TRUE(diag_log().empty());
    write_config("RELOAD_INTERVAL = 1\nDIAGNOSTIC_LOGGING = ON\nCATEGORY, FREE, ON\n! now on\n");
    advance_seconds(2);
    diag::log_text("FREE", 2, "after");
    EXPECT_NE(diag_log().find("after"), std::string::npos);
}

// A lock time of zero survives a reread: the new value 5 is not taken over, and
// THREAD_LOCK_TIMEOUT, absent from the new file, does not fall back to a default.
TEST_F(Config, ALockTimeOutOfZeroStaysZero) {
    start("RELOAD_INTERVAL = 1\nDIAGNOSTIC_LOGGING = ON\nLOGFILE_LOCK_TIMEOUT = 0\nTHREAD_LOCK_TIMEOUT = 0\n");
    EXPECT_EQ(diag::state().settings.file_lock_ms, 0u);
    write_config("RELOAD_INTERVAL = 1\nDIAGNOSTIC_LOGGING = ON\nLOGFILE_LOCK_TIMEOUT = 5\n! changed\n");
    advance_seconds(2);
    // Called for its effect, not its result: it gives the reread its chance between the clock step
    // and the checks.
    DUNAX_DIAG_LOGSTATE();
    EXPECT_EQ(diag::state().settings.file_lock_ms, 0u);
    EXPECT_EQ(diag::state().settings.thread_lock_ms, 0u);
    // Without limit means the writers still lock, and a record is written.
    diag::log_text("X", 1, "y");
}

// The file is written without starting, because the first setters must run before diag::start.
// Names lose leading blanks and are put in upper case, so "  first" matches the entry FIRST. Only
// the TASK entry can let a FREE record through, which makes each record show the current task.
TEST_F(Config, SettersKeepTheirValueUntilInitialisationAndResetTheLookup) {
    write_config("DIAGNOSTIC_LOGGING = ON\nTASK, FIRST, ON\n");
    DUNAX_ERRBLK b = cleared_block();
    DUNAX_DIAG_SETTASK("  first", &b);
    DUNAX_DIAG_SETAPP("tool", &b);
    diag::start(&b);
    EXPECT_EQ(diag::state().program[diag::kTask], "FIRST");
    EXPECT_EQ(diag::state().program[diag::kApplication], "TOOL");
    diag::log_text("FREE", 1, "first");
    EXPECT_NE(diag_log().find("first"), std::string::npos);

    // The filter decision for FREE was already made under FIRST. A setter has to discard such
    // results, or this record would still be written.
    DUNAX_DIAG_SETTASK("second", &b);
    diag::log_text("FREE", 2, "second");
    EXPECT_EQ(diag_log().find("second"), std::string::npos);
    EXPECT_NE(message_log().find("Dunax diagnostic filter TASK defined. The following filters are defined for "
                                 "this program\nTask=SECOND  Device=Not Defined  Application=TOOL\n"),
              std::string::npos);
    DUNAX_DIAG_SETTASK("first", &b);
    diag::log_text("FREE", 3, "third");
    EXPECT_NE(diag_log().find("third"), std::string::npos);

    DUNAX_DIAG_SETDEVICE("", &b);  // changes nothing
    EXPECT_EQ(diag::state().program[diag::kDevice], "");
}

// No setter ran, so the name comes from the service alone; the TASK, MYSERVICE cases of the filter
// and route tests depend on this.
TEST_F(Config, TheTaskDefaultsToTheServiceName) {
    start("DIAGNOSTIC_LOGGING = ON\nTASK, MYSERVICE, ON\n");
    EXPECT_EQ(diag::state().program[diag::kTask], "MYSERVICE");
}

// The service is looked up without regard to case in the third column, DLGP1, and the first
// column, PLANT1, becomes the device. An unknown service is reported both in the error block and
// in the message log.
TEST_F(Config, DeviceFromItsServiceThroughTheLogicalDevicesFile) {
    inst_->write_file("def/dunax_logical_devices.def", "PLANT1 NODE2 DLGP1 HIST1\n");
    start("DIAGNOSTIC_LOGGING = ON\n");
    DUNAX_ERRBLK b = cleared_block();
    DUNAX_DIAG_SETDEVICE_SERV("dlgp1", &b);
    EXPECT_FALSE(failed(b));
    EXPECT_EQ(diag::state().program[diag::kDevice], "PLANT1");
    DUNAX_DIAG_SETDEVICE_SERV("NOSUCH", &b);
    EXPECT_EQ(b.code[0], 122003);
    EXPECT_NE(message_log().find("Error converting service NOSUCH to device name\n"), std::string::npos);
}

// After the exit the state still answers ON, but with its filters gone a FREE record that was
// switched on is no longer written.
TEST_F(Config, ExitEmptiesTheFiltersAndKeepsTheState) {
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, FREE, ON\n");
    DUNAX_ERRBLK b = cleared_block();
    DUNAX_DIAG_EXIT(&b);
    EXPECT_EQ(DUNAX_DIAG_LOGSTATE(), DUNAX_DIAG_ON);
    diag::log_text("FREE", 1, "x");
    EXPECT_TRUE(diag_log().empty());
}

// ---- file names ---------------------------------------------------------------

TEST_F(Config, FileNamesStayInTheLogDirectoryOrAreAbsolute) {
    const std::string log = inst_->log_dir();
    struct Case {
        const char* name;
        std::string path;  // empty: refused
    } cases[] = {
        {"Trace.LOG", log + "trace.log"},
        {"sub/Trace.log", log + "sub/trace.log"},
        {"/Var/Log/Dunax/Trace.LOG", "/Var/Log/Dunax/trace.log"},
        {"../etc/passwd", ""},
        {"/var/log/../../etc/passwd", ""},
        {"a/..", ""},
        {"/var/log/", ""},
        {"", ""},
        {"..x.log", log + "..x.log"},
    };
    // Only the last part of a name is put in lower case, so /Var/Log/Dunax keeps its capitals. A
    // part that is exactly ".." is refused wherever it stands, while "..x.log" is an ordinary
    // name. A name that ends in a slash has no file part and is refused too.
    for (const auto& c : cases) EXPECT_EQ(diag::resolve_file_name(c.name), c.path) << c.name;
}

// A record goes to every route that matches it: SOCKET reaches its category file and the task
// file, FREE only the task file. The default log gets only what no route took, which here is
// nothing. The route to ../evil.log is rejected as an invalid line and creates no file.
TEST_F(Config, RoutesTakeTheirFilesAndTheDefaultLogTheRest) {
    const std::string abs = inst_->path("Other/");
    std::filesystem::create_directories(abs);
    start("DIAGNOSTIC_LOGGING = ON\nCATEGORY, FREE, SOCKET, ON\nCATEGORY_LOG, SOCKET, Sockets.LOG\n"
          "TASK_LOG, MYSERVICE, " + abs + "Mine.log\nDEFAULT_LOG, Rest.log\nCATEGORY_LOG, EVIL, ../evil.log\n");
    diag::log_text("SOCKET", 1011, "to both");
    diag::log_text("FREE", 7, "to the task file");
    EXPECT_NE(file("log/sockets.log").find("to both"), std::string::npos);
    EXPECT_NE(file("Other/mine.log").find("to both"), std::string::npos);
    EXPECT_NE(file("Other/mine.log").find("to the task file"), std::string::npos);
    EXPECT_EQ(file("log/rest.log"), "");
    EXPECT_FALSE(std::filesystem::exists(inst_->root() + "/evil.log"));
    EXPECT_NE(message_log().find("Line number 6 in diagnostics cfg file"), std::string::npos);

    // Only one TASK value routes to the task file: not shared; every other
    // route and the default log are.
    const auto& files = diag::state().files;
    for (const auto& f : files) EXPECT_EQ(f->shared, f->path != abs + "mine.log") << f->path;
}

TEST_F(Config, ListIdOfWholeMessages) {
    struct Case {
        // The two types together decide whether a list id is present. The refused pairs with
        // enough data also carry a value at the usual place, so a 0 shows that the types were
        // checked and not just the bytes.
        int32_t msg_type, trans_type;
        uint32_t data_size;
        int32_t want;
    } cases[] = {
        {1, 1, 64, 42}, {1, 3, 64, 42}, {1, 4, 64, 42}, {1, 5, 64, 42}, {1, 11, 64, 0},
        {2, 1, 100, -7}, {2, 11, 100, -7}, {2, 2, 100, 0}, {3, 1, 64, 0}, {1, 41, 64, 0},
        {1, 1, 8, 0},   // too short to hold it
        {2, 1, 84, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> m(DUNAX_HEADER_SIZE + 12 + c.data_size, 0);
        auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(m.data());
        h->msgType = c.msg_type;
        h->transType = c.trans_type;
        // One entry, matching the 12 bytes left between the header and the data.
        h->tplsize = 1;
        h->msgSize = static_cast<uint32_t>(m.size());
        const size_t data = DUNAX_HEADER_SIZE + 12;
        const int32_t v = c.msg_type == 2 ? -7 : 42;
        // The id lies 8 bytes into the data, or for message type 2 at 80 + 8 = 88. It ends at byte
        // 12 or 92, so data sizes of 8 and 84 are too short and 100 is enough.
        const size_t at = data + (c.msg_type == 2 ? 80 : 0) + 8;
        // Keeps the test from writing past its own buffer in the short cases, which stay all zero.
        if (at + 4 <= m.size()) std::memcpy(m.data() + at, &v, 4);
        EXPECT_EQ(DUNAX_OBTAIN_LISTID(reinterpret_cast<DUNAX_MESSAGE*>(m.data())), c.want)
            << c.msg_type << "/" << c.trans_type << "/" << c.data_size;
    }
}

}  // namespace
}  // namespace dunax::test
