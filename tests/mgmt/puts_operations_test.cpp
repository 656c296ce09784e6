// The PUT-operations file of a service, written and read in a private
// installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dunax/dunax_mgmt.h"
#include "kernel/foundation/puts_operations.h"
#include "kernel/foundation/message_log.h"
#include "tests/support/installation.h"

namespace dunax::test {
namespace {

namespace fs = std::filesystem;

// The newest status entry sits at index 0, so the loop counts down to give the oldest first.
// Entries with code -1 are unused and skipped. With 15:15050 at index 0 and 1:2 at index 1 the
// result is "1:2 15:15050"; a block without entries gives an empty string.
std::string pairs(const DUNAX_ERRBLK& b) {
    std::string s;
    for (int i = DUNAX_ERRBLK_ENTRIES - 1; i >= 0; --i) {
        if (b.code[i] == -1) continue;
        if (!s.empty()) s += " ";
        s += std::to_string(b.facility[i]) + ":" + std::to_string(b.code[i]);
    }
    return s;  // oldest first
}

// A file that cannot be opened gives an empty string, so a missing log looks the same as an empty
// one to the checks that search it.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search resumes one character after the last hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class PutsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The log and the memory of past reports belong to the process, not to one installation.
        // Without both resets an earlier test could influence what a later one finds in its log.
        log::testing_reset();
        puts::reset_reports_for_tests();
    }
    // TearDown runs before the fixture's members are destroyed, so the log is reset while the
    // installation still exists.
    void TearDown() override { log::testing_reset(); }

    std::string io() const { return inst_.data_dir() + "/io/"; }
    std::string file_of(const std::string& service) const { return io() + service + "__putsOperationscfg.def"; }
    void put_file(const std::string& service, const std::string& content) const {
        // An output stream does not create folders, so io has to exist before the file is opened.
        fs::create_directories(io());
        std::ofstream(file_of(service), std::ios::binary) << content;
    }
    std::string message_log() const { return slurp(inst_.log_dir() + "DUNAX_MSG.LOG"); }

    // The outputs start at 7, which no file in these tests yields. An output that is still 7 after
    // the call was therefore not written by it.
    struct Read {
        uint32_t enabled = 7;
        int32_t all = 7, some = 7;
        DUNAX_ERRBLK blk;
    };
    static Read read(const char* service) {
        Read r;
        DUNAX_MGMT_ReadPutsOperationsConf(service, &r.enabled, &r.all, &r.some, &r.blk);
        return r;
    }

    // The test framework builds a new fixture for each test, so files written in one installation
    // do not reach the next test.
    Installation inst_;
};

struct ReadCase {
    const char* what;
    const char* content;
    uint32_t enabled;
    int32_t all, some;  // 7: untouched
    const char* status;  // oldest pair first
    const char* report;  // in the message log, or ""
};

// Every row of the table runs as a test with its own installation, which is why they can share the
// service name SRV1.
class PutsFileContent : public PutsFile, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(PutsFileContent, ReadsAsItSays) {
    const ReadCase& c = GetParam();
    put_file("SRV1", c.content);
    const Read r = read("SRV1");
    EXPECT_EQ(pairs(r.blk), c.status);
    EXPECT_EQ(r.enabled, c.enabled);
    EXPECT_EQ(r.all, c.all);
    EXPECT_EQ(r.some, c.some);
    const std::string log_text = message_log();
    // An empty report is a check too: the log must then hold no "**", the mark that begins the
    // expected Fatal and Error reports.
    if (*c.report) {
        EXPECT_NE(log_text.find(c.report), std::string::npos) << log_text;
    } else {
        EXPECT_EQ(log_text.find("**"), std::string::npos) << log_text;
    }
}

// Failure on the first value leaves the three outputs at 7. Once it is read, the other two become
// 0, so "1\n" ends as 1, 0, 0 although the read fails. The third line matters only when the second
// value is 0. Codes 47, 48 and 49 tell which value was bad, while 15003 with system error 0 means
// the file ended too early. Tests are named by index because the descriptions hold blanks, which
// test names may not.
INSTANTIATE_TEST_SUITE_P(
    Cases, PutsFileContent,
    ::testing::Values(
        ReadCase{"three lines", "1\n0\n1\n", 1, 0, 1, "", ""},
        ReadCase{"all tags: no third line needed", "1\n1\n", 1, 1, 0, "", ""},
        ReadCase{"comments, empty lines and text after a comma", "# puts\n\n  # more\n1,more text\n\t1\n", 1, 1,
                 0, "", ""},
        ReadCase{"a blank and a comma before the value", " ,0\n1\n", 0, 1, 0, "", ""},
        ReadCase{"last line without a line feed", "1\n0\n1", 1, 0, 1, "", ""},
        ReadCase{"carriage returns", "1\r\n0\r\n0\r\n", 1, 0, 0, "", ""},
        ReadCase{"a line of blanks as the first value", "   \n", 7, 7, 7, "15:47",
                 "** Fatal, text Enable/disable DUNAX puts operations parameter not present in line     file numbered 1"},
        ReadCase{"an empty field as the second value", "1\n,\n", 1, 0, 0, "15:48",
                 "Allow puts to ALL tags parameter not present"},
        ReadCase{"a field longer than 30 characters", "0000000000000000000000000000001\n", 7, 7, 7, "15:47",
                 "** Error, text Enable/disable DUNAX puts operations parameter bad format at line "
                 "0000000000000000000000000000001, line numbered 1"},
        ReadCase{"a value 2, silently", "2\n", 7, 7, 7, "15:47", ""},
        ReadCase{"a second value that is no number", "1\nyes\n", 1, 0, 0, "15:48", ""},
        ReadCase{"a third value 2", "1\n0\n2\n", 1, 0, 0, "15:49", ""},
        ReadCase{"an empty file", "", 7, 7, 7, "1:0 15:15003", ""},
        ReadCase{"only comments", "# nothing\n", 7, 7, 7, "1:0 15:15003", ""},
        ReadCase{"the second line missing", "1\n", 1, 0, 0, "1:0 15:15003", ""},
        ReadCase{"the third line missing", "1\n0\n", 1, 0, 0, "1:0 15:15003", ""}),
    [](const ::testing::TestParamInfo<ReadCase>& p) { return "case" + std::to_string(p.index); });

TEST_F(PutsFile, AMissingFileGivesTheDefaultsAndIsReportedOnceAnHour) {
    // The data root exists, its io folder not yet.
    fs::remove_all(io());
    Read r = read("NOFILE");
    // Facility 1 carries the system's errno, here 2 (ENOENT), and the service's own code 15050 is
    // added after it.
    EXPECT_EQ(pairs(r.blk), "1:2 15:15050");
    // Unlike a failed read, a missing file does set the outputs: puts are enabled and allowed to
    // all tags.
    EXPECT_EQ(r.enabled, 1u);
    EXPECT_EQ(r.all, 1);
    EXPECT_EQ(r.some, 0);
    EXPECT_TRUE(fs::is_directory(io())) << "the folders are made on the way";
    r = read("NOFILE");
    EXPECT_EQ(pairs(r.blk), "1:2 15:15050");
    // The hourly limit holds back only the log line. The second call still returned the full
    // status, so a caller cannot tell it from the first.
    EXPECT_EQ(count_of(message_log(), "opening parameters file " + file_of("NOFILE")), 1u) << message_log();
}

TEST_F(PutsFile, AFileThatCannotBeReadForbidsRatherThanAllows) {
    // A file that cannot be opened (a symbolic link to itself) and one that
    // cannot be read (a directory of that name): both are failures, never
    // the defaults of a missing file.
    fs::create_directories(io());
    // A link to itself fails to open with ELOOP for any user, whereas permission bits would not
    // stop a test that runs as root.
    fs::create_symlink(file_of("LOOPED"), file_of("LOOPED"));
    Read r = read("LOOPED");
    EXPECT_EQ(pairs(r.blk), "1:" + std::to_string(ELOOP) + " 15:15052");
    EXPECT_EQ(r.enabled, 7u);
    // A directory can be opened for reading, and only the read fails, with EISDIR. Hence 15003,
    // the code of a failed read, and not 15052 as for the link.
    fs::create_directories(file_of("FOLDER"));
    r = read("FOLDER");
    EXPECT_EQ(pairs(r.blk), "1:" + std::to_string(EISDIR) + " 15:15003");
    EXPECT_EQ(r.enabled, 7u);
    EXPECT_NE(message_log().find("reading file " + file_of("FOLDER")), std::string::npos) << message_log();
}

TEST_F(PutsFile, NamesThatWouldLeaveTheFolderAreRefused) {
    // The name is put in front of a fixed ending to form the path, so "../escape" would land in
    // the folder above io. Reader and writer must both refuse with 15051.
    for (const char* name : {"../escape", "a/b", "a\\b", ".hidden", "..", "/abs"}) {
        SCOPED_TRACE(name);
        Read r = read(name);
        EXPECT_EQ(pairs(r.blk), "15:15051");
        EXPECT_EQ(r.enabled, 7u);
        DUNAX_ERRBLK blk;
        DUNAX_MGMT_WritePutsOperationsConf(name, 0, 0, 0, &blk);
        EXPECT_EQ(pairs(blk), "15:15051");
    }
    // Nothing was written anywhere under the installation.
    for (const auto& e : fs::recursive_directory_iterator(inst_.root()))
        EXPECT_EQ(e.path().string().find("putsOperationscfg"), std::string::npos) << e.path();
    // An empty name gives no path: outputs and status untouched.
    Read r = read("");
    // The other refused names add 15051 to the status; for an empty name only the log tells of the
    // failure.
    EXPECT_EQ(pairs(r.blk), "");
    EXPECT_EQ(r.enabled, 7u);
    EXPECT_NE(message_log().find("Error opening service's [<EMPTY>] parameters file"), std::string::npos);
}

TEST_F(PutsFile, WritingReplacesTheWholeFileAndNeverMakesItWorldWritable) {
    // With a mask of 0 the file gets exactly the permission bits the writer asks for, so the
    // checks below do not depend on the user's mask. The mask is process-wide and is put back
    // after the second write.
    const mode_t old_mask = ::umask(0);
    DUNAX_ERRBLK blk;
    DUNAX_MGMT_WritePutsOperationsConf("WRITER", 1, 0, 1, &blk);
    EXPECT_EQ(pairs(blk), "");
    EXPECT_EQ(slurp(file_of("WRITER")), "1\n0\n1\n");
    const fs::perms p = fs::status(file_of("WRITER")).permissions();
    EXPECT_EQ(p & fs::perms::others_write, fs::perms::none);
    EXPECT_EQ(p & fs::perms::group_write, fs::perms::none);
    EXPECT_NE(p & fs::perms::owner_read, fs::perms::none);
    EXPECT_EQ(fs::status(io()).permissions() & fs::perms::others_write, fs::perms::none);

    // A second write puts a new file in place (a new inode, not the old one
    // cut short) and leaves no temporary file behind.
    struct stat before, after;
    // The inode must be noted between the two writes. A replacement written beside the old file
    // cannot share its inode number, while a file cut short and refilled would keep it.
    ASSERT_EQ(::stat(file_of("WRITER").c_str(), &before), 0);
    DUNAX_MGMT_WritePutsOperationsConf("WRITER", 0, 1, 0, &blk);
    ::umask(old_mask);
    EXPECT_EQ(pairs(blk), "");
    ASSERT_EQ(::stat(file_of("WRITER").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    std::vector<std::string> names;
    // The iterator leaves out the entries for the folder itself and its parent, so a forgotten
    // temporary file would show up as a second name.
    for (const auto& e : fs::directory_iterator(io())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"WRITER__putsOperationscfg.def"});
    const Read r = read("WRITER");
    EXPECT_EQ(pairs(r.blk), "");
    EXPECT_EQ(r.enabled, 0u);
    EXPECT_EQ(r.all, 1);
}

TEST_F(PutsFile, AFolderThatCannotBeMadeIsReported) {
    // The data root is a plain file: neither the folder nor the file can be.
    fs::remove_all(inst_.data_dir());
    std::ofstream(inst_.data_dir()) << "not a folder";
    DUNAX_ERRBLK blk;
    DUNAX_MGMT_WritePutsOperationsConf("NOWHERE", 1, 1, 0, &blk);
    // A path that leads through a plain file fails with ENOTDIR, which the writer passes on in the
    // status.
    EXPECT_EQ(pairs(blk), "1:" + std::to_string(ENOTDIR));
    const Read r = read("NOWHERE");
    // For the same fault the reader leaves the status empty and the outputs untouched. It must not
    // take this for a missing file, which would enable puts.
    EXPECT_EQ(pairs(r.blk), "");
    EXPECT_EQ(r.enabled, 7u);
    EXPECT_NE(message_log().find("Error accessing folder " + inst_.data_dir()), std::string::npos) << message_log();
}

}  // namespace
}  // namespace dunax::test
