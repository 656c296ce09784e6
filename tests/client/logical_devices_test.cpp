// The logical devices file: reader rules, look-up, enumeration, add, change
// and delete, the path query, interrupted rewrites and two writers at once.
#include "kernel/client/logical_devices.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dunax/dunax.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace fs = std::filesystem;
using dunax::test::Installation;

namespace {

// Relative to the installation root: inst.write_file and inst.read_file take it as it is, and
// inst.path makes the full path where a test needs one.
constexpr char kFile[] = "def/dunax_logical_devices.def";
// A rewrite leaves the previous content here, including the lines that the rewrite itself drops,
// so tests compare it with the whole old file.
constexpr char kBackup[] = "def/DUNAX_LOGICAL_DEVICES.BAK";

// A file with every kind of line the reader must skip between records.
constexpr char kMixedFile[] =
    "LogicalDeviceName Node DLGPService HistoryService\n"
    "\n"
    "DUNAXOPCMGR nodeX svcX\n"
    "short line\n"
    "Boiler1 plant-a dlgp_boiler hist_boiler\n"
    "  pump2\tplant-b   dlgp_pump  \n"
    "Mixer3 plant-c dlgp_mixer\n";

// Owned copies of what a look-up returned; the char buffers they come from end with view().
struct Fields {
    std::string node, service, history;
};

// gtest builds a new fixture for each test, so each starts with its own installation. Members are
// constructed before SetUp runs, which is why the paths can be computed there for this test's
// directory.
class LogicalDevices : public ::testing::Test {
protected:
    void SetUp() override { dunax::ldev::compute_paths(); }
    // The hook is global and would outlive the test that set it; a later test's rewrite would then
    // be abandoned too. TearDown runs even when an ASSERT has ended the test early.
    void TearDown() override { dunax::client::devices::testing::before_replace = nullptr; }

    void write(const std::string& content) { inst.write_file(kFile, content); }
    std::string content() const { return inst.read_file(kFile); }

    // Returns the block by value so that a test can check code[0] in the same expression; -1 there
    // means success. The buffers hold 31 characters and the NUL.
    DUNAX_ERRBLK view(const char* name, Fields* out = nullptr) {
        char node[32], svc[32], hist[32];
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_VIEW_DEVICE(name, node, svc, hist, &b);
        if (out) *out = {node, svc, hist};
        return b;
    }

    // Every record as "NAME NODE SERVICE HISTORY", through the enumeration.
    std::vector<std::string> all() {
        std::vector<std::string> out;
        // -1 starts an enumeration. The library moves the cursor on with each record (it is 1
        // after the first) and sets it to 0 at the end. The guard bounds the loop, so that a
        // cursor that never came back to 0 would fail the test instead of hanging it.
        int32_t cursor = -1;
        for (int guard = 0; guard < 10000; ++guard) {
            char d[32], n[32], s[32], h[32];
            DUNAX_ERRBLK b;
            DUNAX_CLIENT_VIEW_ALL_DEVICES(&cursor, d, n, s, h, &b);
            EXPECT_LE(b.code[0], 0);
            // Checked before the buffers are used, as the call that sets 0 delivers no record. An
            // error also sets 0, so the loop ends there and the expectation above reports it.
            if (cursor == 0) break;
            // A record without a history service ends in a blank, because h is then the empty
            // string: "PUMP2 PLANT-B DLGP_PUMP ".
            out.push_back(std::string(d) + " " + n + " " + s + " " + h);
        }
        return out;
    }

    Installation inst;
};

// Of the seven lines three are records. The title, the empty line, the DUNAXOPCMGR line and "short
// line" go; the last has two fields, and a record needs at least name, node and service. Leading
// blanks, tabs and runs of blanks only separate fields, so the pump2 line counts.
TEST_F(LogicalDevices, ReaderSkipsTitlesShortLinesAndTheManagerLine) {
    write(kMixedFile);
    EXPECT_EQ(all(), (std::vector<std::string>{"BOILER1 PLANT-A DLGP_BOILER HIST_BOILER",
                                               "PUMP2 PLANT-B DLGP_PUMP ", "MIXER3 PLANT-C DLGP_MIXER "}));
}

// Uses the stream reader and not all(), since the enumeration would upper-case the fields and hide
// that the reader itself keeps their case.
TEST_F(LogicalDevices, ReaderCutsLongFieldsAndDropsTheTailOfLongLines) {
    const std::string long_name(40, 'N');
    // The tail " a b c" has three fields, enough to pass for a record if the reader took the
    // remainder of the line as a new one.
    const std::string long_line = "Dev1 node svc " + std::string(300, 'x') + " a b c\n";
    write(long_name + " node svc\n" + long_line + "Dev2 node2 svc2\n");
    // A null path opens the installation's own device file; the round-trip test below names
    // another.
    std::FILE* f = DUNAX_USR_OpenDeviceFile(nullptr, "r", nullptr);
    ASSERT_NE(f, nullptr);
    char d[32], n[32], s[32], h[32];
    ASSERT_EQ(DUNAX_USR_ReadNextDevice(f, d, n, s, h), 1);
    EXPECT_EQ(std::string(d), std::string(31, 'N'));
    EXPECT_STREQ(n, "node");
    ASSERT_EQ(DUNAX_USR_ReadNextDevice(f, d, n, s, h), 1);
    EXPECT_STREQ(d, "Dev1");
    EXPECT_EQ(std::string(h), std::string(31, 'x'));
    // The rest of the over-long line is not read as a record of its own.
    ASSERT_EQ(DUNAX_USR_ReadNextDevice(f, d, n, s, h), 1);
    EXPECT_STREQ(d, "Dev2");
    EXPECT_EQ(DUNAX_USR_ReadNextDevice(f, d, n, s, h), 0);
    DUNAX_USR_CloseDeviceFile(f);
}

TEST_F(LogicalDevices, FileOfOnlySkippedLinesListsNothing) {
    write("LogicalDeviceName Node Service History\nDUNAXOPCMGR n s\n");
    EXPECT_TRUE(all().empty());
}

// An empty file is no error: the cursor goes to 0 with code -1, whereas a missing file gives 4503.
TEST_F(LogicalDevices, EnumeratingAnEmptyFileEndsAtOnce) {
    write("");
    int32_t cursor = -1;
    char d[32], n[32], s[32], h[32];
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_VIEW_ALL_DEVICES(&cursor, d, n, s, h, &b);
    EXPECT_EQ(cursor, 0);
    EXPECT_EQ(b.code[0], -1);
}

TEST_F(LogicalDevices, EnumerationArgumentErrorsEndIt) {
    write(kMixedFile);
    int32_t cursor = -1;
    char d[32], n[32], s[32], h[32];
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_VIEW_ALL_DEVICES(&cursor, d, n, s, h, &b);
    ASSERT_EQ(cursor, 1);
    // The enumeration must be under way here, with the cursor at 1, so that the bad argument has
    // something to end.
    DUNAX_CLIENT_VIEW_ALL_DEVICES(&cursor, d, nullptr, s, h, &b);
    EXPECT_EQ(b.code[0], 4502);
    // The enumeration in progress was ended: the next call without a new
    // start reads nothing.
    DUNAX_CLIENT_VIEW_ALL_DEVICES(&cursor, d, n, s, h, &b);
    EXPECT_EQ(cursor, 0);
    struct Case {
        bool name, node, svc, hist;
        int32_t code;
    };
    for (const Case& c : {Case{false, true, true, true, 4500}, Case{true, true, false, true, 4501},
                          Case{true, true, true, false, 4501}}) {
        // Each case starts anew, so that its code comes from the null argument and not from an
        // enumeration that has already ended. A null name gives 4500, a null service or history
        // 4501, and a null node 4502.
        cursor = -1;
        DUNAX_CLIENT_VIEW_ALL_DEVICES(&cursor, c.name ? d : nullptr, c.node ? n : nullptr,
                                      c.svc ? s : nullptr, c.hist ? h : nullptr, &b);
        EXPECT_EQ(b.code[0], c.code);
    }
    fs::remove(inst.path(kFile));
    cursor = -1;
    DUNAX_CLIENT_VIEW_ALL_DEVICES(&cursor, d, n, s, h, &b);
    EXPECT_EQ(b.code[0], 4503);
    // not used
    EXPECT_EQ(cursor, 0);
}

// The look-up ignores case, so "boiler1" finds "Boiler1", and the node and services come back in
// upper case although the file has them in lower case.
TEST_F(LogicalDevices, ViewFindsAnyCaseAndUpperCasesTheFields) {
    write(kMixedFile);
    Fields f;
    DUNAX_ERRBLK b = view("boiler1", &f);
    EXPECT_EQ(b.code[0], -1);
    EXPECT_EQ(f.node, "PLANT-A");
    EXPECT_EQ(f.service, "DLGP_BOILER");
    EXPECT_EQ(f.history, "HIST_BOILER");
    b = view("MIXER3", &f);
    EXPECT_EQ(b.code[0], -1);
    EXPECT_EQ(f.history, "") << "three fields: no history service";
    b = view("nosuch", &f);
    EXPECT_EQ(b.code[0], 4505);
    EXPECT_EQ(b.facility[0], 4);
}

TEST_F(LogicalDevices, ViewArgumentAndFileErrors) {
    write(kMixedFile);
    char n[32], s[32], h[32];
    DUNAX_ERRBLK b;
    struct Case {
        const char* name;
        char *node, *svc, *hist;
        int32_t code;
    };
    // The codes depend on which argument is null, as in the enumeration: 4500 for the name, 4501
    // for either service, 4502 for the node. The file is present and holds Boiler1, so nothing
    // else can fail.
    for (const Case& c : {Case{nullptr, n, s, h, 4500}, Case{"Boiler1", n, nullptr, h, 4501},
                          Case{"Boiler1", n, s, nullptr, 4501}, Case{"Boiler1", nullptr, s, h, 4502}}) {
        DUNAX_CLIENT_VIEW_DEVICE(c.name, c.node, c.svc, c.hist, &b);
        EXPECT_EQ(b.code[0], c.code);
    }
    fs::remove(inst.path(kFile));
    EXPECT_EQ(view("Boiler1").code[0], 4503);
    // A directory in the file's place opens but cannot be read: not a
    // device missing from the file.
    fs::create_directory(inst.path(kFile));
    EXPECT_EQ(view("Boiler1").code[0], 4503);
    fs::remove(inst.path(kFile));
    DUNAX_CLIENT_VIEW_DEVICE("Boiler1", n, s, h, nullptr);  // no block: nothing happens
}

// A lock directory that is a regular file (or cannot be written) gives no
// node-wide lock: the file is then left as it is, with a code that says
// why, and standard error names the directory. A fresh process, as the
// lock is opened once per process.
TEST_F(LogicalDevices, WithoutAUsableLockDirectoryTheFileIsNotChanged) {
    write(kMixedFile);
    inst.write_file("not-a-dir", "x");
    struct Case {
        const char* what;
        std::string dir;
    };
    // In the first case the path exists but is no directory; in the second it cannot be created,
    // because its parent is a file.
    std::vector<Case> cases{{"a regular file", inst.path("not-a-dir")},
                            {"below a regular file", inst.path("not-a-dir/locks")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("DUNAX_LOCK_DIR", c.dir.c_str(), 1);
        // The child takes its environment when it starts, so DUNAX_LOCK_DIR is set before this
        // line and put back once the child has ended.
        dunax::test::ChildProcess w("ldev_writer", {"LOCKLESS", "1"}, inst.root());
        const int status = w.wait(30000 * dunax::test::timeout_scale());
        ::setenv("DUNAX_LOCK_DIR", inst.lock_dir().c_str(), 1);
        EXPECT_EQ(status, 1);
        EXPECT_NE(w.stderr_text().find("(4, 4540)"), std::string::npos) << w.stderr_text();
        EXPECT_NE(w.stderr_text().find("lock directory " + c.dir + " cannot be used"), std::string::npos)
            << w.stderr_text();
        // Compared byte for byte: a rewrite would have dropped the title and the short line, and
        // an add would have appended a record.
        EXPECT_EQ(content(), kMixedFile);
    }
}

TEST_F(LogicalDevices, AddAppendsAsGivenAndRefusesDuplicatesInAnyCase) {
    // With no file there, the first add has to create it.
    fs::remove(inst.path(kFile));
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_ADD_DEVICE("Tank4", "plant-d", "dlgp_tank", "", &b);
    EXPECT_EQ(b.code[0], -1);
    DUNAX_CLIENT_ADD_DEVICE("Valve5", "plant-e", "dlgp_valve", "hist_valve", &b);
    EXPECT_EQ(b.code[0], -1);
    const std::string before = content();
    // Names keep the case given. An empty history still leaves the separating blank before the
    // newline, which the reader skips.
    EXPECT_EQ(before, "Tank4 plant-d dlgp_tank \nValve5 plant-e dlgp_valve hist_valve\n");
    DUNAX_CLIENT_ADD_DEVICE("TANK4", "other", "other_svc", "", &b);
    EXPECT_EQ(b.code[0], 4605);
    EXPECT_EQ(content(), before);
    Fields f;
    EXPECT_EQ(view("tank4", &f).code[0], -1);
    EXPECT_EQ(f.service, "DLGP_TANK");
}

TEST_F(LogicalDevices, AddAndChangeRefuseFieldsThatWouldBreakTheFile) {
    write("Keep1 n s\n");
    const std::string before = content();
    // One character too many: a 32-byte field holds 31 and the NUL.
    const std::string too_long(32, 'a');
    struct Case {
        const char *name, *node, *svc, *hist;
        int32_t add_code, modif_code;
    };
    // Each case spoils one field. A blank, tab or line break inside a field would shift the fields
    // or start a new record: the name "X n s\nInjected" would be written as the two lines "X n s"
    // and "Injected n s". Keep1 is already in the file, yet adding it with a bad service gives
    // 4601 and not the duplicate's 4605, so the fields are checked before the look-up.
    const Case cases[] = {
        {nullptr, "n", "s", "", 4600, 4700},
        {"", "n", "s", "", 4600, 4700},
        {"two words", "n", "s", "", 4600, 4700},
        {"X n s\nInjected", "n", "s", "", 4600, 4700},
        {too_long.c_str(), "n", "s", "", 4600, 4700},
        {"Keep1", "n", nullptr, "", 4601, 4701},
        {"Keep1", "n", "s\tt", "", 4601, 4701},
        {"Keep1", "n", "s", "h h", 4601, 4701},
        {"Keep1", nullptr, "s", "", 4602, 4702},
        {"Keep1", "n\r", "s", "", 4602, 4702},
    };
    for (const Case& c : cases) {
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_ADD_DEVICE(c.name, c.node, c.svc, c.hist, &b);
        EXPECT_EQ(b.code[0], c.add_code) << (c.name ? c.name : "(null)");
        DUNAX_CLIENT_MODIF_DEVICE(c.name, c.node, c.svc, c.hist, &b);
        EXPECT_EQ(b.code[0], c.modif_code) << (c.name ? c.name : "(null)");
    }
    // None of the 20 calls, an add and a change for each of ten cases, touched the file.
    EXPECT_EQ(content(), before);
    // 31 characters is the longest field that fits.
    DUNAX_ERRBLK b;
    // A null history is accepted and means none, unlike a null name, node or service.
    DUNAX_CLIENT_ADD_DEVICE(std::string(31, 'a').c_str(), "n", "s", nullptr, &b);
    EXPECT_EQ(b.code[0], -1);
}

TEST_F(LogicalDevices, ChangeUpperCasesEveryNameDropsSkippedLinesAndKeepsABackup) {
    write(kMixedFile);
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_MODIF_DEVICE("PUMP2", "plant-z", "dlgp_new", "hist_new", &b);
    EXPECT_EQ(b.code[0], -1);
    // The changed record keeps its place in the file. Only the names of the others are
    // upper-cased; their nodes and services stay in lower case.
    EXPECT_EQ(content(),
              "BOILER1 plant-a dlgp_boiler hist_boiler\n"
              "PUMP2 plant-z dlgp_new hist_new\n"
              "MIXER3 plant-c dlgp_mixer \n");
    EXPECT_EQ(inst.read_file(kBackup), kMixedFile);
    // The new record is written with the name as given.
    DUNAX_CLIENT_MODIF_DEVICE("mixer3", "plant-c", "dlgp_mixer", "", &b);
    EXPECT_EQ(b.code[0], -1);
    EXPECT_NE(content().find("mixer3 plant-c dlgp_mixer \n"), std::string::npos);
}

TEST_F(LogicalDevices, DeleteKeepsCaseButDropsSkippedLines) {
    write(kMixedFile);
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_DELETE_DEVICE("boiler1", &b);
    EXPECT_EQ(b.code[0], -1);
    // Written back from the parsed fields, so "  pump2\tplant-b   dlgp_pump  " comes out with
    // single blanks. Unlike a change, a delete leaves the case of the names alone.
    EXPECT_EQ(content(), "pump2 plant-b dlgp_pump \nMixer3 plant-c dlgp_mixer \n");
    DUNAX_CLIENT_DELETE_DEVICE(nullptr, &b);
    EXPECT_EQ(b.code[0], 4800);
}

TEST_F(LogicalDevices, ChangingOrDeletingAnUnknownNameStillRewritesTheFile) {
    // What kMixedFile becomes when its records are read and written back with nothing removed.
    const std::string clean =
        "Boiler1 plant-a dlgp_boiler hist_boiler\npump2 plant-b dlgp_pump \nMixer3 plant-c dlgp_mixer \n";
    write(kMixedFile);
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_DELETE_DEVICE("nosuch", &b);
    EXPECT_EQ(b.code[0], 4807);
    EXPECT_EQ(content(), clean);
    write(kMixedFile);
    DUNAX_CLIENT_MODIF_DEVICE("nosuch", "n", "s", "", &b);
    EXPECT_EQ(b.code[0], 4706);
    // An unknown name is not added by a change, but the names of the existing records are
    // upper-cased all the same.
    EXPECT_EQ(content(), "BOILER1 plant-a dlgp_boiler hist_boiler\nPUMP2 plant-b dlgp_pump \nMIXER3 plant-c dlgp_mixer \n");
}

TEST_F(LogicalDevices, RewriteWithoutAFileReportsTheFailedBackup) {
    fs::remove(inst.path(kFile));
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_MODIF_DEVICE("x", "n", "s", "", &b);
    // The block holds two entries: first the code of the call itself, 4707 for a change and 4809
    // for a delete, then 4850 for the backup that could not be made.
    EXPECT_EQ(b.code[0], 4707);
    EXPECT_EQ(b.code[1], 4850);
    DUNAX_CLIENT_DELETE_DEVICE("x", &b);
    EXPECT_EQ(b.code[0], 4809);
    EXPECT_EQ(b.code[1], 4850);
    // The failed rewrites must not leave a new, empty file in place of the missing one.
    EXPECT_FALSE(fs::exists(inst.path(kFile)));
}

// A process that dies after writing the new content and before putting it
// in place leaves the old file whole; the backup holds the same.
TEST_F(LogicalDevices, RewriteInterruptedBeforeTheRenameLeavesTheOldFileWhole) {
    write(kMixedFile);
    // Forked in place, so that the child works on this test's installation.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Runs in the forked child, so the hook set here never exists in the parent. The exit code
    // tells how far the child came: 3 when the hook saw a filled temporary file, 4 when that file
    // was empty, 0 when the hook was not called at all.
    auto die_before_rename = [] {
        dunax::client::devices::testing::before_replace = [](const std::string& temp) {
            // The new content is complete in the temporary file.
            if (fs::file_size(temp) == 0) std::_Exit(4);
            // _Exit ends the process without exit handlers or flushing, much as a crash would. The
            // return after it is never reached; it gives the lambda the bool result that the hook
            // needs.
            std::_Exit(3);
            return true;
        };
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_MODIF_DEVICE("Boiler1", "elsewhere", "svc", "", &b);
        std::_Exit(0);
    };
    EXPECT_EXIT(die_before_rename(), ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(content(), kMixedFile);
    EXPECT_EQ(inst.read_file(kBackup), kMixedFile);
    EXPECT_EQ(view("Boiler1").code[0], -1);
}

// A write that fails (here the file-size limit, as a full disk would) is
// reported and leaves the old file whole, without a temporary file behind.
TEST_F(LogicalDevices, RewriteThatCannotWriteLeavesTheOldFileWhole) {
    write("A n s\nB n s\n");
    const std::string before = content();
    // Forked in place, so that the child works on this test's installation.
    GTEST_FLAG_SET(death_test_style, "fast");
    auto rewrite_with_limit = [&] {
        // By default SIGXFSZ kills the process that writes past the limit. Ignored, it lets the
        // write fail with an error that the library can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim;
        // The limit is the old file's size, 12 bytes: a backup of the old content still fits,
        // while the new content does not. It is set in the child alone, so the parent and later
        // tests keep theirs.
        lim.rlim_cur = lim.rlim_max = before.size();
        setrlimit(RLIMIT_FSIZE, &lim);
        DUNAX_ERRBLK b;
        // Longer fields: the new content is larger than the old file.
        DUNAX_CLIENT_MODIF_DEVICE("A", "a-much-longer-node-name", "a-much-longer-service", "h", &b);
        // The child cannot report through gtest, so its exit code carries the result: 0 for the
        // expected 4709, 10 for anything else.
        std::_Exit(b.code[0] == 4709 ? 0 : 10);
    };
    EXPECT_EXIT(rewrite_with_limit(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(content(), before);
    for (const auto& e : fs::directory_iterator(inst.def_dir()))
        EXPECT_NE(e.path().extension(), ".tmp") << "left behind: " << e.path();
}

TEST_F(LogicalDevices, AbandonedRewriteReportsAWriteFailure) {
    write(kMixedFile);
    // A hook that returns false stops the rewrite before the new file is put in place; a delete
    // reports this as 4806.
    dunax::client::devices::testing::before_replace = [](const std::string&) { return false; };
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_DELETE_DEVICE("Boiler1", &b);
    EXPECT_EQ(b.code[0], 4806);
    EXPECT_EQ(content(), kMixedFile);
}

TEST_F(LogicalDevices, RewriteKeepsTheFilePermissions) {
    write(kMixedFile);
    // Mode 0640 differs from the 0644 that a new file gets under the common umask 022, so a
    // replacement that did not take over the old mode would show.
    fs::permissions(inst.path(kFile), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_DELETE_DEVICE("Boiler1", &b);
    ASSERT_EQ(b.code[0], -1);
    EXPECT_EQ(fs::status(inst.path(kFile)).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(LogicalDevices, PathQueryFillsOnlyBuffersOfAtLeast1025Bytes) {
    const std::string path = inst.def_dir() + "dunax_logical_devices.def";
    // The filler shows which bytes a call wrote: an 'x' still there was not touched.
    std::vector<char> buf(2048, 'x');
    DUNAX_CLIENT_DEVICE_DEFINITION(buf.data(), 1024);
    EXPECT_EQ(buf[0], 'x');
    DUNAX_CLIENT_DEVICE_DEFINITION(nullptr, 2048);
    DUNAX_CLIENT_DEVICE_DEFINITION(buf.data(), 1025);
    EXPECT_EQ(std::string(buf.data()), path);
    // With a size of exactly 1025 the last byte written is at index 1024. With 2048, below, it is
    // at index 1023 and the byte at 1024 stays as it was.
    EXPECT_EQ(buf[1024], '\0');
    EXPECT_EQ(buf[1025], 'x');
    // Filled again, or bytes left by the call before would pass for output of the next.
    buf.assign(2048, 'x');
    DUNAX_CLIENT_DEVICE_DEFINITION(buf.data(), 2048);
    EXPECT_EQ(std::string(buf.data()), path);
    EXPECT_EQ(buf[1023], '\0');
    EXPECT_EQ(buf[1024], 'x');
}

TEST_F(LogicalDevices, StreamReaderAndWriterRoundTrip) {
    const std::string other = inst.path("other.def");
    std::FILE* f = DUNAX_USR_OpenDeviceFile(other.c_str(), "w", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(DUNAX_USR_WriteNextDevice(f, "Dev", "Node", "Svc", "Hist"), 1);
    // A null history writes a record of three fields, which reads back with an empty history.
    EXPECT_EQ(DUNAX_USR_WriteNextDevice(f, "Dev2", "Node", "Svc", nullptr), 1);
    DUNAX_USR_CloseDeviceFile(f);
    f = DUNAX_USR_OpenDeviceFile(other.c_str(), "r", nullptr);
    ASSERT_NE(f, nullptr);
    char d[32], n[32], s[32], h[32];
    ASSERT_EQ(DUNAX_USR_ReadNextDevice(f, d, n, s, h), 1);
    EXPECT_STREQ(d, "Dev");
    EXPECT_STREQ(h, "Hist");
    ASSERT_EQ(DUNAX_USR_ReadNextDevice(f, d, n, s, h), 1);
    EXPECT_STREQ(h, "");
    EXPECT_EQ(DUNAX_USR_ReadNextDevice(f, d, n, s, h), 0);
    DUNAX_USR_CloseDeviceFile(f);
    EXPECT_EQ(DUNAX_USR_OpenDeviceFile(inst.path("missing/x").c_str(), "r", nullptr), nullptr);
    // A null stream gives 0, the same result as the end of the file, so a read loop over a file
    // that did not open simply ends.
    EXPECT_EQ(DUNAX_USR_ReadNextDevice(nullptr, d, n, s, h), 0);
    EXPECT_EQ(DUNAX_USR_WriteNextDevice(nullptr, "a", "b", "c", "d"), 0);
}

// Two processes adding, changing and deleting at once: every record either
// wrote is there at the end, with its last change.
TEST_F(LogicalDevices, TwoProcessesWritingAtOnceLoseNoRecord) {
    write("");
    // Per process. A third of the records are deleted again, which leaves 80 of each 120, or 160
    // in all.
    constexpr int kCount = 120;
    {
        dunax::test::ChildProcess a("ldev_writer", {"ALPHA", std::to_string(kCount)}, inst.root());
        dunax::test::ChildProcess b("ldev_writer", {"BRAVO", std::to_string(kCount)}, inst.root());
        EXPECT_EQ(a.wait(60000 * dunax::test::timeout_scale()), 0) << a.stderr_text();
        EXPECT_EQ(b.wait(60000 * dunax::test::timeout_scale()), 0) << b.stderr_text();
    }
    // Numbers divisible by 3 must be gone, and the others must carry NODE2 and the services of
    // their last change. So ALPHA_0 is absent and ALPHA_1 reads "ALPHA_1 NODE2 ALPHA_1_SVC
    // ALPHA_1_H".
    std::set<std::string> expected;
    for (const char* p : {"ALPHA", "BRAVO"})
        for (int i = 0; i < kCount; ++i)
            if (i % 3 != 0) {
                std::string n = std::string(p) + "_" + std::to_string(i);
                expected.insert(n + " NODE2 " + n + "_SVC " + n + "_H");
            }
    const std::vector<std::string> got = all();
    // Compared as sets, because the order depends on how the two processes interleave. A set hides
    // duplicates, so the count is checked as well.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    EXPECT_EQ(got.size(), expected.size()) << "no record twice";
}

}  // namespace
