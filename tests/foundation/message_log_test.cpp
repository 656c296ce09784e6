// The shared message log: records, rotation, the size limit, the logging
// operations and the trace level.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/error_text.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/status.h"
#include "kernel/platform/registry.h"
#include "kernel/foundation/node_name.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace {

namespace fs = std::filesystem;
using dunax::test::Installation;

constexpr const char* kKey = "SOFTWARE\\Corvane\\DUNAX";
// The stamp holds a capture group of its own for the month, so whoever adds groups to a pattern
// built from it must not count on group numbers. A stamp such as 03-MAR-2021 14:05:09.007 matches;
// a one-digit day or a lower-case month does not.
constexpr const char* kStamp = R"(\d\d-(JAN|FEB|MAR|APR|MAY|JUN|JUL|AUG|SEP|OCT|NOV|DEC)-\d{4} \d\d:\d\d:\d\d\.\d{3})";

// A private installation with a fixed node name and a log started for the
// program LOGTEST, as a process-level INIT leaves it.
class MessageLog : public ::testing::Test {
protected:
    Installation inst;

    void SetUp() override {
        // The log's state and the node name outlive a test, since they belong to the process. Both
        // are reset before and after each test, so that one test's program name, size limit or
        // node name does not reach the next.
        dunax::log::testing_reset();
        dunax::node::testing_reset_node_name();
        // The name is given in lower case on purpose: the records are expected to carry TESTNODE.
        inst.write_file("def/dunax_nodename.txt", "testnode\n");
        dunax::errtext::testing_load_process_table(inst.def_dir());
    }
    void TearDown() override {
        dunax::log::testing_reset();
        dunax::node::testing_reset_node_name();
    }
    void start() {
        DUNAX_ERRBLK b = dunax::cleared_block();
        ASSERT_TRUE(dunax::log::start("LOGTEST", &b));
        ASSERT_FALSE(dunax::failed(b));
    }
    std::string log() const { return inst.read_file("log/DUNAX_MSG.LOG"); }
    std::string backup() const { return inst.read_file("log/DUNAX_MSG_BACKUP.LOG"); }
    bool log_exists() const { return fs::exists(inst.log_dir() + "DUNAX_MSG.LOG"); }
    // The whole log must be exactly these records of LOGTEST.
    void expect_records(const std::string& content, const std::string& body_regex) {
        // The body is placed inside a group that the closing parenthesis ends. A caller that
        // expects several records closes this group in its body, opens another and spells out the
        // next header: "\\nfirst)(\\n" + stamp + the rest. The match covers the whole content, so
        // an extra or missing record fails.
        std::regex re("(\\n" + std::string(kStamp) + ", Logged by LOGTEST on node TESTNODE:" +
                      body_regex + ")");
        EXPECT_TRUE(std::regex_match(content, re)) << "log was:\n[" << content << "]";
    }
};

TEST(MessageLogRecord, HeaderCarriesLocalTimeProgramAndNode) {
    // tm counts months from 0 and years from 1900, so month 2 and year 121 are MAR and 2021. The
    // header begins with a newline and ends at the colon; the milliseconds are padded to three
    // digits, 7 giving 007.
    std::tm t{};
    t.tm_mday = 3;
    t.tm_mon = 2;
    t.tm_year = 121;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    EXPECT_EQ(dunax::log::record_header(t, 7, "PROG", "NODE"),
              "\n03-MAR-2021 14:05:09.007, Logged by PROG on node NODE:");
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    EXPECT_EQ(dunax::log::record_header(t, 999, "P", "N"),
              "\n31-DEC-2021 23:05:09.999, Logged by P on node N:");
}

TEST_F(MessageLog, RecordTimeComesFromTheLibraryClock) {
    start();
    // 2021-03-03 14:05:09.007 UTC; the record shows it in local time.
    static constexpr int64_t kSeconds = 1614780309;
    // The source counts in units of 100 ns: the seconds times 10000000, plus 70000 units, which is
    // the 7 ms expected in the header.
    dunax::clk::set_source([]() -> int64_t { return kSeconds * 10000000 + 70000; });
    DUNAX_ERRBLK s;
    DUNAX_SERVER_LOGMSG("CALLER", "hello", &s);
    // The replaced source would hold for the whole process, so it is taken out again right after
    // the write and before the checks.
    dunax::clk::set_source(nullptr);
    EXPECT_FALSE(dunax::failed(s));
    time_t secs = kSeconds;
    std::tm local{};
    // The expected header is built from the same instant in the local time zone, so the test holds
    // in whichever zone it runs.
    localtime_r(&secs, &local);
    EXPECT_EQ(log(), dunax::log::record_header(local, 7, "LOGTEST", "TESTNODE") + "\nhello");
}

// A lock directory that cannot be used leaves the log without its lock;
// the log says why in a record of its own, written once.
TEST_F(MessageLog, AnUnusableLockDirectoryIsSaidInTheLog) {
    const std::string dir = inst.path("shared-locks");
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0777);
    ::setenv("DUNAX_LOCK_DIR", dir.c_str(), 1);
    // The environment variable has to be set before the log starts, and it stays set through the
    // second start below. The message and the second start must both leave the log with the single
    // warning record.
    start();
    DUNAX_ERRBLK s;
    DUNAX_SERVER_LOGMSG("CALLER", "dropped without the lock", &s);
    dunax::log::testing_reset();
    start();
    ::setenv("DUNAX_LOCK_DIR", inst.lock_dir().c_str(), 1);
    expect_records(log(), "\nWarning: the lock directory " + dir +
                              " cannot be used: every user may write it; node-wide locks are not available\n");
}

TEST_F(MessageLog, LogMessageWritesOneRecordPerCall) {
    start();
    DUNAX_ERRBLK s;
    DUNAX_SERVER_LOGMSG("CALLER", "first", &s);
    EXPECT_FALSE(dunax::failed(s));
    // 31 characters is the longest caller name accepted; LogMessageRefusals shows 32 refused. The
    // "100%s" must reach the log unchanged, which shows that the text is not used as a format. The
    // caller name does not appear in the record: the header names the program given to start().
    DUNAX_CLIENT_LOGMSG(std::string(31, 'C').c_str(), "second 100%s done", &s);
    EXPECT_FALSE(dunax::failed(s));
    expect_records(log(), "\\nfirst)(\\n" + std::string(kStamp) +
                              ", Logged by LOGTEST on node TESTNODE:\\nsecond 100%s done");
}

TEST_F(MessageLog, LogMessageRefusals) {
    start();
    DUNAX_ERRBLK s;
    // The management service's own echoes never reach the log.
    DUNAX_SERVER_LOGMSG("CALLER", "Request from DUNAXMANAGER refused", &s);
    EXPECT_FALSE(dunax::failed(s));
    // A first facility of -1 means the status block is cleared: this message is dropped without an
    // error, unlike the bad caller names below, which give 5100.
    EXPECT_EQ(s.facility[0], -1);
    DUNAX_SERVER_LOGMSG(nullptr, "x", &s);
    EXPECT_EQ(s.code[0], 5100);
    DUNAX_CLIENT_LOGMSG(std::string(32, 'C').c_str(), "x", &s);
    EXPECT_EQ(s.facility[0], 5);
    EXPECT_EQ(s.code[0], 5100);
    DUNAX_SERVER_LOGMSG("CALLER", "no status block", nullptr);
    // One check covers all the calls above: had one of them written, the log file would exist.
    // That includes the call without a status block, although its caller and text are valid.
    EXPECT_FALSE(log_exists());
}

TEST_F(MessageLog, LogFileThatCannotBeOpenedIsReported) {
    start();
    // The directory goes after the start, so that it is the write that fails. Opening a file for
    // writing can create the file but not its directory, hence ENOENT.
    fs::remove_all(inst.log_dir());
    DUNAX_ERRBLK s;
    DUNAX_SERVER_LOGMSG("CALLER", "lost", &s);
    EXPECT_EQ(s.facility[0], 5);
    EXPECT_EQ(s.code[0], 5105);
    // The second entry carries the cause: facility 1 with the errno value, below the log's own
    // error 5105.
    EXPECT_EQ(s.facility[1], 1);
    EXPECT_EQ(s.code[1], ENOENT);
}

TEST_F(MessageLog, LogBlockWritesTheEntriesAsOneRecord) {
    start();
    DUNAX_ERRBLK b = dunax::cleared_block();
    // The two codes serve as sample entries. The one pushed last comes first in the record, and
    // each entry ends with a newline.
    dunax::push(&b, dunax::err::LOOKUP_NO_TABLE);
    dunax::push(&b, dunax::err::LOGBLK_NO_BLOCK);
    DUNAX_ERRBLK s;
    DUNAX_SERVER_LOGBLK("CALLER", &b, &s);
    EXPECT_FALSE(dunax::failed(s));
    expect_records(log(),
                   "\\nDUNAX_ERRSYS_LOGBLK_NO_BLOCK, Logging a status block: no status block to log "
                   "was given\\nDUNAX_ERRLOOKUP_LOOKUP_NO_TABLE, Error text lookup: the error table "
                   "is missing\\n");
}

// A block without entries is still logged: the record is the header and a newline, with no text
// after it.
TEST_F(MessageLog, LogBlockOfAClearedBlockWritesAnEmptyText) {
    start();
    DUNAX_ERRBLK b = dunax::cleared_block();
    DUNAX_ERRBLK s;
    DUNAX_CLIENT_LOGBLK("CALLER", &b, &s);
    EXPECT_FALSE(dunax::failed(s));
    expect_records(log(), "\\n");
}

TEST_F(MessageLog, LogBlockExPutsTheLeadingTextFirst) {
    start();
    DUNAX_ERRBLK b = dunax::cleared_block();
    // The pair 77 and 1 has no text to look up, so the entry shows question marks for the names
    // and the bare numbers.
    b.facility[0] = 77;
    b.code[0] = 1;
    DUNAX_ERRBLK s;
    EXPECT_EQ(DUNAX_SERVER_LOGBLK_EX("CALLER", &b, "While reading:", &s), 0);
    EXPECT_FALSE(dunax::failed(s));
    // A leading text far longer than the entries' 2047 characters is kept whole.
    const std::string longtext(5000, 'L');
    EXPECT_EQ(DUNAX_CLIENT_LOGBLK_EX("CALLER", &b, longtext.c_str(), &s), 0);
    EXPECT_EQ(DUNAX_CLIENT_LOGBLK_EX("CALLER", &b, nullptr, &s), 0);
    const std::string rec = ", Logged by LOGTEST on node TESTNODE:";
    // The leading text follows the header's colon directly, and a newline separates it from the
    // entries. With a null leading text the record is the same as one from the plain block call:
    // the newline, then the entries.
    expect_records(log(), "While reading:\\nDUNAX_\\?_\\?, Facility: 77, Error: 1\\n)(\\n" +
                              std::string(kStamp) + rec + "L{5000}\\nDUNAX_\\?_\\?, Facility: 77, "
                              "Error: 1\\n)(\\n" + std::string(kStamp) + rec +
                              "\\nDUNAX_\\?_\\?, Facility: 77, Error: 1\\n");
}

TEST_F(MessageLog, LogBlockArgumentErrors) {
    start();
    DUNAX_ERRBLK b = dunax::cleared_block();
    const std::string name32(32, 'N');
    // The caller name is refused with 5200 when it is null or 32 characters long; a missing block
    // gives 5204. The plain and the extended call must agree on the codes.
    struct Case {
        const char* caller;
        const DUNAX_ERRBLK* blk;
        int32_t code;
    } cases[] = {{nullptr, &b, 5200}, {name32.c_str(), &b, 5200}, {"CALLER", nullptr, 5204}};
    for (const auto& c : cases) {
        DUNAX_ERRBLK s;
        DUNAX_SERVER_LOGBLK(c.caller, c.blk, &s);
        EXPECT_EQ(s.facility[0], 5);
        EXPECT_EQ(s.code[0], c.code);
        DUNAX_CLIENT_LOGBLK_EX(c.caller, c.blk, "lead", &s);
        EXPECT_EQ(s.code[0], c.code);
    }
    DUNAX_SERVER_LOGBLK("CALLER", &b, nullptr);
    EXPECT_FALSE(log_exists());
}

TEST_F(MessageLog, StartFailsWithoutANodeName) {
    // Replaces the name written by SetUp before the log is started. Forty characters are too long
    // for a node name, so start() returns false and reports 5101.
    inst.write_file("def/dunax_nodename.txt", std::string(40, 'n') + "\n");
    DUNAX_ERRBLK b = dunax::cleared_block();
    EXPECT_FALSE(dunax::log::start("LOGTEST", &b));
    EXPECT_EQ(b.facility[0], 5);
    EXPECT_EQ(b.code[0], 5101);
}

TEST_F(MessageLog, ProcessThatNeverStartedTheLogWritesAsItsApplication) {
    // start() is left out here, so the header has to take its program and node from the
    // application address. That address belongs to the process and is put back right after the
    // write.
    const DUNAX_ADDRESS saved = dunax::identity::application_address();
    DUNAX_ADDRESS app{};
    std::strcpy(app.node, "APPNODE");
    std::strcpy(app.service, "APPNAME");
    dunax::identity::set_application_address(app);
    DUNAX_ERRBLK s;
    DUNAX_SERVER_LOGMSG("CALLER", "early", &s);
    dunax::identity::set_application_address(saved);
    EXPECT_FALSE(dunax::failed(s));
    std::regex re("\\n" + std::string(kStamp) + ", Logged by APPNAME on node APPNODE:\\nearly");
    EXPECT_TRUE(std::regex_match(log(), re)) << log();
}

// ---- rotation and the size limit ---------------------------------------------

TEST_F(MessageLog, LogPastTheLimitBecomesTheBackupBeforeTheNextRecord) {
    start();
    // One byte over the 1 MB limit (1048576). The size is checked before the record is written, so
    // the whole old log replaces the earlier backup and "after" opens a new log.
    const std::string big(1048577, 'B');
    inst.write_file("log/DUNAX_MSG.LOG", big);
    inst.write_file("log/DUNAX_MSG_BACKUP.LOG", "old backup");
    DUNAX_ERRBLK s;
    DUNAX_SERVER_LOGMSG("CALLER", "after", &s);
    EXPECT_FALSE(dunax::failed(s));
    EXPECT_EQ(backup(), big);
    expect_records(log(), "\\nafter");
}

TEST_F(MessageLog, LogAtTheLimitIsKept) {
    start();
    // Exactly at the limit: the log is moved out when it is larger, not when it is equal. The
    // append takes it past the limit, which matters to the next write.
    const std::string full(1048576, 'F');
    inst.write_file("log/DUNAX_MSG.LOG", full);
    DUNAX_ERRBLK s;
    DUNAX_SERVER_LOGMSG("CALLER", "after", &s);
    EXPECT_FALSE(fs::exists(inst.log_dir() + "DUNAX_MSG_BACKUP.LOG"));
    std::string content = log();
    ASSERT_GT(content.size(), full.size());
    EXPECT_EQ(content.substr(0, full.size()), full);
    expect_records(content.substr(full.size()), "\\nafter");
}

TEST_F(MessageLog, RefusedRotationKeepsBothFilesAndAppends) {
    start();
    const std::string big(1048600, 'B');
    inst.write_file("log/DUNAX_MSG.LOG", big);
    // A directory in the backup's place cannot be replaced by the log.
    inst.write_file("log/DUNAX_MSG_BACKUP.LOG/keep", "kept");
    DUNAX_ERRBLK s;
    DUNAX_SERVER_LOGMSG("CALLER", "appended", &s);
    // A rotation that cannot be done is not reported to the caller; the record goes to the
    // oversized log instead of being lost.
    EXPECT_FALSE(dunax::failed(s));
    EXPECT_EQ(inst.read_file("log/DUNAX_MSG_BACKUP.LOG/keep"), "kept");
    std::string content = log();
    ASSERT_GT(content.size(), big.size());
    EXPECT_EQ(content.substr(0, big.size()), big);
    expect_records(content.substr(big.size()), "\\nappended");
}

TEST_F(MessageLog, SizeLimitFromTheRegistry) {
    // The limit is the value times 1048576. 4096 gives 4294967296, which needs more than 32 bits.
    // A 0 counts as 1 MB, but the stored value stays 0; a missing value is created only where the
    // key exists.
    struct Case {
        const char* what;
        bool key;
        int64_t value;  // -1: value missing
        int64_t limit;
        int64_t value_after;  // -1: still missing
    } cases[] = {
        {"no key: nothing is created", false, -1, 1048576, -1},
        {"missing value is created with 1", true, -1, 1048576, 1},
        {"0 is raised to 1 MB", true, 0, 1048576, 0},
        {"3 MB", true, 3, 3145728, 3},
        {"4096 MB does not wrap round", true, 4096, 4294967296LL, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Forgets the limit read in the previous case, and the bare registry file below drops that
        // case's key and value.
        dunax::log::testing_reset();
        inst.write_registry("Windows Registry Editor Version 5.00\r\n\r\n");
        if (c.key) {
            ASSERT_EQ(dunax::pal::reg::create_key(kKey), 0);
        }
        if (c.value >= 0) {
            ASSERT_EQ(dunax::pal::reg::set_dword(kKey, "DUNAXMaxLogSizeMB",
                                                 static_cast<uint32_t>(c.value)), 0);
        }
        start();
        // The limit is read by a write that finds the log in place.
        inst.write_file("log/DUNAX_MSG.LOG", "");
        DUNAX_ERRBLK s;
        DUNAX_SERVER_LOGMSG("CALLER", "x", &s);
        EXPECT_EQ(dunax::log::size_limit(), c.limit);
        auto v = dunax::pal::reg::get_dword(kKey, "DUNAXMaxLogSizeMB");
        if (c.value_after < 0) {
            EXPECT_FALSE(v.has_value());
        } else {
            // The fallback 12345 is not a value of any case, so a missing value shows up as a
            // mismatch.
            EXPECT_EQ(v.value_or(12345), static_cast<uint32_t>(c.value_after));
        }
    }
}

TEST_F(MessageLog, SizeLimitIsReadAgainOnlyWhenDue) {
    ASSERT_EQ(dunax::pal::reg::set_dword(kKey, "DUNAXMaxLogSizeMB", 3), 0);
    start();
    inst.write_file("log/DUNAX_MSG.LOG", "");
    DUNAX_ERRBLK s;
    DUNAX_SERVER_LOGMSG("CALLER", "x", &s);
    ASSERT_EQ(dunax::log::size_limit(), 3 * 1048576);
    // The first write has read 3 MB and keeps it. The second write must not notice the 5; the
    // third does, once the check has been made due.
    ASSERT_EQ(dunax::pal::reg::set_dword(kKey, "DUNAXMaxLogSizeMB", 5), 0);
    DUNAX_SERVER_LOGMSG("CALLER", "x", &s);
    EXPECT_EQ(dunax::log::size_limit(), 3 * 1048576);
    dunax::log::testing_expire_limit_check();  // as if 300 seconds had passed
    DUNAX_SERVER_LOGMSG("CALLER", "x", &s);
    EXPECT_EQ(dunax::log::size_limit(), 5 * 1048576);
}

// ---- the node-wide lock -----------------------------------------------------

TEST_F(MessageLog, WriteIsDroppedWhileAnotherProcessHoldsTheLock) {
    start();
    const std::string ready = inst.path("holder.ready");
    const std::string release = inst.path("holder.release");
    dunax::test::ChildProcess holder("log_lock_holder", {ready, release, "60"}, inst.root());
    // The holder creates its ready file after it has taken the lock, so from here on the lock is
    // known to be held. Its 60 seconds are a fallback in case the release file never comes.
    ASSERT_TRUE(dunax::test::wait_until([&] { return fs::exists(ready); },
                                        10000 * dunax::test::timeout_scale()))
        << holder.stderr_text();
    DUNAX_ERRBLK s;
    DUNAX_SERVER_LOGMSG("CALLER", "dropped", &s);
    // The call came back on its own while the lock was still held.
    EXPECT_TRUE(holder.running());
    // Giving up on the lock is not an error for the caller: the record is dropped and the status
    // block stays clear.
    EXPECT_FALSE(dunax::failed(s));
    EXPECT_FALSE(log_exists());

    inst.write_file("holder.release", "");
    // Waiting for the holder to end makes sure the lock is free before the next write. The dropped
    // message must not turn up later: the log holds "written" alone.
    EXPECT_EQ(holder.wait(10000 * dunax::test::timeout_scale()), 0);
    DUNAX_SERVER_LOGMSG("CALLER", "written", &s);
    expect_records(log(), "\\nwritten");
}

// ---- debug trace level ------------------------------------------------------

TEST(DebugTraceLevel, ReadFromTheRegistryOncePerProcess) {
    // The level is kept for the life of a process, so each case asks a fresh child. A disable
    // value of 1 turns level 7 into 0; a disable value of 0 leaves it at 7.
    struct Case {
        const char* registry;
        const char* expected;
    } cases[] = {
        {"", "0\n"},
        {"\"DUNAXDebugTraceLevel\"=dword:00000007\r\n", "7\n"},
        {"\"DUNAXDebugTraceLevel\"=dword:00000007\r\n\"DisableDUNAXDebugTrace\"=dword:00000001\r\n",
         "0\n"},
        {"\"DUNAXDebugTraceLevel\"=dword:00000007\r\n\"DisableDUNAXDebugTrace\"=dword:00000000\r\n",
         "7\n"},
    };
    for (const auto& c : cases) {
        Installation inst;
        inst.write_registry(std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n") +
                            c.registry);
        std::string out;
        EXPECT_EQ(dunax::test::run_program("log_trace_level", {}, &out,
                                           10000 * dunax::test::timeout_scale()),
                  0);
        EXPECT_EQ(out, c.expected) << c.registry;
    }
}

TEST(DebugTraceLevel, LoadReadsTheValueAgain) {
    Installation inst;
    ASSERT_EQ(dunax::pal::reg::set_dword(kKey, "DUNAXDebugTraceLevel", 2), 0);
    // Loading first makes the test independent of a level this process may have read earlier. A
    // changed registry value is seen after the next load and not before: 2 stays 2 until the load
    // that brings 4.
    DUNAX_LOAD_DEBUG_TRACE_LEVEL();
    EXPECT_EQ(DUNAX_DEBUG_TRACE_LEVEL(), 2);
    ASSERT_EQ(dunax::pal::reg::set_dword(kKey, "DUNAXDebugTraceLevel", 4), 0);
    EXPECT_EQ(DUNAX_DEBUG_TRACE_LEVEL(), 2);
    DUNAX_LOAD_DEBUG_TRACE_LEVEL();
    EXPECT_EQ(DUNAX_DEBUG_TRACE_LEVEL(), 4);
    // With the value gone, a load goes back to 0 and does not keep the last level.
    ASSERT_EQ(dunax::pal::reg::delete_value(kKey, "DUNAXDebugTraceLevel"), 0);
    DUNAX_LOAD_DEBUG_TRACE_LEVEL();
    EXPECT_EQ(DUNAX_DEBUG_TRACE_LEVEL(), 0);
}

}  // namespace
