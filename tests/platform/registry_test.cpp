// The registry file: reading the .reg format, the cache, and rewriting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "dunax/dunax_utils.h"
#include "kernel/foundation/process_queries.h"
#include "kernel/platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace reg = dunax::pal::reg;

namespace {

// Named without a hive. The files below head its section both bare and under HKEY_LOCAL_MACHINE,
// and either form must lead to the same key.
constexpr const char* kKey = "SOFTWARE\\Corvane\\DUNAX";

class RegistryTest : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so each one starts with an Installation of
    // its own and may rewrite or remove the registry file freely.
    dunax::test::Installation inst;
};

TEST_F(RegistryTest, ReadsEveryValueKindOfTheExportFormat) {
    inst.write_registry(
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; a comment\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n"
        "\"DUNAXQueueLimit\"=dword:0000000a\r\n"
        "\"Path\"=\"C:\\\\dunax\\\\log \\\"quoted\\\"\"\r\n"
        "@=\"the default\"\r\n"
        "\"Blob\"=hex:01,02,\\\r\n"
        "  ff\r\n"
        "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
        "\r\n"
        "[SOFTWARE\\Corvane\\DUNAX\\ExcludedChecksumNodes]\r\n"
        "\"Nodes\"=hex(7):4e,00,4f,00,44,00,45,00,31,00,00,00,6e,00,32,00,00,00,00,00\r\n");
    // The digits after dword: are hexadecimal, so 0000000a reads as 10.
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXQueueLimit"), 10u);
    // Two layers of escapes: the file itself holds C:\\dunax\\log \"quoted\", and the reader turns
    // each backslash pair into one backslash and each \" into a plain quote.
    EXPECT_EQ(reg::get_string(kKey, "Path"), "C:\\dunax\\log \"quoted\"");
    // The line starting with @ is the key's default value, which is asked for by an empty name.
    EXPECT_EQ(reg::get_string(kKey, ""), "the default");
    // A backslash at the end of a hex line joins the next line to it, so 01,02 and the indented ff
    // form one value of three bytes.
    EXPECT_EQ(reg::get_binary(kKey, "Blob"), (std::vector<uint8_t>{1, 2, 0xff}));
    // The bytes of hex(2) are UTF-16, low byte first: 25,00 is %, 41,00 is A, 25,00 is % again,
    // and the closing 00,00 is dropped. The percent signs come back as written, with no expansion.
    EXPECT_EQ(reg::get_string(kKey, "Expand"), "%A%");
    // In hex(7) each string ends with a zero unit and one more zero unit ends the list: 4e,00 to
    // 31,00 spell NODE1, 6e,00,32,00 spell n2, and the last 00,00 adds no empty third entry.
    auto nodes = reg::get_multi_string("SOFTWARE\\Corvane\\DUNAX\\ExcludedChecksumNodes", "Nodes");
    ASSERT_TRUE(nodes);
    EXPECT_EQ(*nodes, (std::vector<std::string>{"NODE1", "n2"}));
    // Keys and value names are compared without regard to case; kinds must match.
    EXPECT_EQ(reg::get_dword("software\\corvane\\dunax", "dunaxqueuelimit"), 10u);
    // A value of another kind gives no result rather than a converted one, just as a missing value
    // does.
    EXPECT_FALSE(reg::get_string(kKey, "DUNAXQueueLimit"));
    EXPECT_FALSE(reg::get_dword(kKey, "Path"));
    EXPECT_FALSE(reg::get_dword(kKey, "Missing"));
    // Names come in the order of the file and in the case written there; the default value is
    // listed under its empty name.
    EXPECT_EQ(reg::value_names(kKey),
              (std::vector<std::string>{"DUNAXQueueLimit", "Path", "", "Blob", "Expand"}));
    EXPECT_EQ(reg::subkeys(kKey), (std::vector<std::string>{"ExcludedChecksumNodes"}));
}

// A missing file is no error for a reader: every query answers as if the key were not there, so
// callers fall back to their defaults.
TEST_F(RegistryTest, MissingFileReadsAsEmptyRegistry) {
    std::filesystem::remove(inst.registry_file());
    EXPECT_FALSE(reg::key_exists(kKey));
    EXPECT_FALSE(reg::get_dword(kKey, "DUNAXQueueLimit"));
    EXPECT_TRUE(reg::value_names(kKey).empty());
}

TEST_F(RegistryTest, MalformedLinesAreSkippedAndKeptOnRewrite) {
    inst.write_registry(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\n"
        "\"Bad\"=dword:xyz\n"
        "\"TooLong\"=dword:123456789\n"
        "; kept comment\n"
        "\"Good\"=dword:00000001\n"
        "\"Unterminated=\"x\n"
        "\"Odd\"=hex(7):4\n");  // a single-digit byte, then no end of list
    EXPECT_FALSE(reg::get_dword(kKey, "Bad"));
    // Nine digits are more than the eight a 32-bit value can hold; the line is dropped, not cut
    // down to fit.
    EXPECT_FALSE(reg::get_dword(kKey, "TooLong"));
    EXPECT_EQ(reg::get_dword(kKey, "Good"), 1u);
    // Unlike the two bad dwords, this value exists: the result is a list with nothing in it, not
    // an empty optional. The incomplete data must neither yield a string nor make the reader run
    // past its end.
    EXPECT_EQ(reg::get_multi_string(kKey, "Odd"), std::vector<std::string>{});
    // Writing one value rewrites the file, so the lines the reader could not use, and the
    // comments, have to be carried over as text. Otherwise a single set would destroy whatever it
    // did not understand.
    ASSERT_EQ(reg::set_dword(kKey, "Good", 2), 0);
    std::string text = inst.read_file("registry.reg");
    EXPECT_NE(text.find("\"Bad\"=dword:xyz"), std::string::npos);
    EXPECT_NE(text.find("; kept comment"), std::string::npos);
    EXPECT_EQ(reg::get_dword(kKey, "Good"), 2u);
}

TEST_F(RegistryTest, ReadsUtf16FileAsTheSystemEditorSavesIt) {
    std::string u8 = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n\"Name\"=\"v\xC3\xA4lue\"\r\n";
    std::string u16 = "\xFF\xFE";
    // Widens the text to UTF-16 behind the FF FE byte order mark: each ASCII byte is followed by a
    // zero byte, so "N" becomes 4E 00.
    for (std::size_t i = 0; i < u8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(u8[i]);
        // C3 A4 is two bytes in UTF-8 but one UTF-16 unit, E4 00. The extra step of i passes over
        // the A4, which would otherwise be widened as a character of its own.
        if (c == 0xC3) {  // the one non-ASCII character: U+00E4
            u16 += '\xE4';
            u16 += '\0';
            ++i;
            continue;
        }
        u16 += static_cast<char>(c);
        u16 += '\0';
    }
    inst.write_registry(u16);
    EXPECT_EQ(reg::get_string(kKey, "Name"), "v\xC3\xA4lue");
}

TEST_F(RegistryTest, ChangesOnDiskAreSeenAndDeletionsApplied) {
    inst.write_registry("[SOFTWARE\\Corvane\\DUNAX]\n\"DUNAXChecksum\"=dword:00000001\n");
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXChecksum"), 1u);
    // Another program rewrites the file (same size, new content).
    inst.write_registry("[SOFTWARE\\Corvane\\DUNAX]\n\"DUNAXChecksum\"=dword:00000000\n");
    // Both texts have the same length and are written in quick succession, so neither the size nor
    // a coarse modification time would be enough to notice the change.
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXChecksum"), 0u);
    inst.write_registry(
        "[SOFTWARE\\Corvane\\DUNAX]\n\"A\"=dword:1\n\"B\"=dword:2\n"
        "[SOFTWARE\\Corvane\\DUNAX\\Sub]\n\"C\"=dword:3\n"
        "[SOFTWARE\\Corvane\\DUNAX]\n\"A\"=-\n"
        "[-SOFTWARE\\Corvane\\DUNAX\\Sub]\n");
    // The lines apply in order, and a section that appears twice continues the same key. A is set
    // to 1 and then removed by "A"=-, B is left alone, and the header with a leading minus removes
    // Sub with its value C.
    EXPECT_FALSE(reg::get_dword(kKey, "A"));
    EXPECT_EQ(reg::get_dword(kKey, "B"), 2u);
    EXPECT_FALSE(reg::key_exists("SOFTWARE\\Corvane\\DUNAX\\Sub"));
}

// Within a read scope the file is looked at once: another program's change
// shows from the next scope on, this process's own writes at once; the
// content version follows what was read.
TEST_F(RegistryTest, AReadScopeSeesOneReadingAndThisProcesssWrites) {
    inst.write_registry("[SOFTWARE\\Corvane\\DUNAX]\n\"DUNAXChecksum\"=dword:00000001\n");
    // Asked before any value is read, so the call itself has to bring the copy up to date; the
    // version it returns belongs to the text just written.
    const uint64_t v1 = reg::content_version();
    EXPECT_NE(v1, 0u);
    {
        reg::ReadScope one;
        EXPECT_EQ(reg::get_dword(kKey, "DUNAXChecksum"), 1u);
        inst.write_registry("[SOFTWARE\\Corvane\\DUNAX]\n\"DUNAXChecksum\"=dword:00000002\n");
        // The disk already says 2, but the scope made its look at the read above and keeps
        // answering from it.
        EXPECT_EQ(reg::get_dword(kKey, "DUNAXChecksum"), 1u);
        EXPECT_EQ(reg::content_version(), reg::content_version());
        {
            // A scope inside another one joins it: it makes no new look when it opens, so the
            // outer scope's reading still holds.
            reg::ReadScope nested;
            EXPECT_EQ(reg::get_dword(kKey, "DUNAXChecksum"), 1u);
        }
        // The write must start from the file as it is now, not from the scope's copy. Starting
        // from the copy would put DUNAXChecksum back to 1 and lose the other program's 2.
        // Afterwards the scope shows the merged result: Other is 7 and DUNAXChecksum is 2.
        EXPECT_EQ(reg::set_dword(kKey, "Other", 7), 0);
        EXPECT_EQ(reg::get_dword(kKey, "Other"), 7u);
        EXPECT_EQ(reg::get_dword(kKey, "DUNAXChecksum"), 2u);
    }
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXChecksum"), 2u);
    const uint64_t v2 = reg::content_version();
    EXPECT_NE(v2, v1);
    inst.write_registry("[SOFTWARE\\Corvane\\DUNAX]\n\"DUNAXChecksum\"=dword:00000003\n");
    EXPECT_NE(reg::content_version(), v2);
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXChecksum"), 3u);
}

TEST_F(RegistryTest, WritesRoundTripAndKeepOtherContent) {
    inst.write_registry(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Setup]\r\n\"InstallDir\"=\"/opt/dunax\"\r\n"
        "[HKEY_CURRENT_USER\\Software\\Other]\r\n\"X\"=dword:00000007\r\n");
    ::chmod(inst.registry_file().c_str(), 0640);
    ASSERT_EQ(reg::set_dword(kKey, "DUNAXMaxLogSizeMB", 10), 0);
    ASSERT_EQ(reg::set_string(kKey, "Text", "a\\b \"c\" d"), 0);
    ASSERT_EQ(reg::set_string(kKey, "Lines", "one\r\ntwo"), 0);  // stored as hex(1)
    // The list covers plain ASCII, a non-ASCII character and a long entry. As hex(7) it takes 6 +
    // 3 + 61 units for the strings with their ends and 1 for the end of the list: 71 units, or 142
    // bytes.
    const std::vector<std::string> list{"NODE1", "N\xC3\xA4", std::string(60, 'z')};
    ASSERT_EQ(reg::set_multi_string(kKey + std::string("\\ExcludedChecksumNodes"), "Nodes", list), 0);
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXMaxLogSizeMB"), 10u);
    EXPECT_EQ(reg::get_string(kKey, "Text"), "a\\b \"c\" d");
    EXPECT_EQ(reg::get_string(kKey, "Lines"), "one\r\ntwo");
    EXPECT_EQ(reg::get_multi_string(kKey + std::string("\\ExcludedChecksumNodes"), "Nodes"), list);
    EXPECT_EQ(reg::get_string("SOFTWARE\\Corvane\\Setup", "InstallDir"), "/opt/dunax");
    std::string text = inst.read_file("registry.reg");
    // The section of the other hive must survive the rewrite although reads never report it.
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Other]"), std::string::npos);
    EXPECT_NE(text.find("\"DUNAXMaxLogSizeMB\"=dword:0000000a"), std::string::npos);
    EXPECT_FALSE(reg::get_dword("Software\\Other", "X"));  // other hives are not this one
    struct stat st{};
    ASSERT_EQ(::stat(inst.registry_file().c_str(), &st), 0);
    // 0640 is not the mode a newly made file gets (0644), so finding it here shows that the
    // rewrite took over the mode of the file it replaced.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Nothing but the registry file is left in its directory.
    for (const auto& e : std::filesystem::directory_iterator(inst.root()))
        EXPECT_EQ(e.path().string().find("registry.reg."), std::string::npos) << e.path();
}

// Every program of the node reads the registry, whatever its account: a
// file the library makes, and the folders it makes for it, are readable by
// all even when the writer's umask keeps everything private (a service's).
TEST_F(RegistryTest, ANewRegistryFileIsReadableByEveryAccount) {
    const std::string file = inst.path("state/dunax/registry.reg");
    ::setenv("DUNAX_REGISTRY_FILE", file.c_str(), 1);
    // The umask belongs to the whole process. It is put back directly after the write, and the
    // result is checked only then, because a failing ASSERT returns at once and would leave the
    // umask at 077 for later tests.
    const mode_t old = ::umask(077);
    const int r = reg::set_dword(kKey, "DUNAXChecksum", 1);
    ::umask(old);
    ::setenv("DUNAX_REGISTRY_FILE", inst.registry_file().c_str(), 1);
    ASSERT_EQ(r, 0);
    // With a umask of 077 alone the folders would end up as 0700 and the file as 0600. The modes
    // expected here hold only if the library sets them itself.
    for (const auto& [p, mode] : std::vector<std::pair<std::string, mode_t>>{
             {inst.path("state"), 0755}, {inst.path("state/dunax"), 0755}, {file, 0644}}) {
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, mode) << p;
    }
}

TEST_F(RegistryTest, KeysAreCreatedListedAndDeletedWithTheirSubkeys) {
    ASSERT_EQ(reg::create_key("SOFTWARE\\Corvane\\Halvern\\7.1\\group200\\RegisteredTasks\\T1"), 0);
    ASSERT_EQ(reg::set_dword("SOFTWARE\\Corvane\\Halvern\\7.1\\group200\\RegisteredTasks\\T2",
                             "order", 3),
              0);
    // Parent keys exist without a section of their own.
    EXPECT_TRUE(reg::key_exists("SOFTWARE\\Corvane\\Halvern\\7.1"));
    // A hive in front and a backslash at the end make no difference to which key is meant.
    EXPECT_TRUE(reg::key_exists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Halvern\\"));
    // Keys match by whole path parts: Halv is the start of the text Halvern but not a key.
    EXPECT_FALSE(reg::key_exists("SOFTWARE\\Corvane\\Halv"));
    EXPECT_EQ(reg::subkeys("SOFTWARE\\Corvane\\Halvern\\7.1\\group200\\RegisteredTasks"),
              (std::vector<std::string>{"T1", "T2"}));
    // Only direct children are listed, each by its last part and once, however many keys lie below
    // it.
    EXPECT_EQ(reg::subkeys("SOFTWARE\\Corvane"), std::vector<std::string>{"Halvern"});
    EXPECT_EQ(reg::delete_value("SOFTWARE\\Corvane\\Halvern\\7.1\\group200\\RegisteredTasks\\T2",
                                "order"),
              0);
    EXPECT_EQ(reg::delete_value(kKey, "Nothing"), ENOENT);
    // Deleting a key takes everything below it along. Halvern existed only as the parent of 7.1,
    // so it disappears too, and deleting it then answers ENOENT.
    EXPECT_EQ(reg::delete_key("SOFTWARE\\Corvane\\Halvern\\7.1"), 0);
    EXPECT_FALSE(reg::key_exists("SOFTWARE\\Corvane\\Halvern"));
    EXPECT_EQ(reg::delete_key("SOFTWARE\\Corvane\\Halvern"), ENOENT);
}

TEST_F(RegistryTest, WriteIntoMissingDirectoryCreatesIt) {
    setenv("DUNAX_REGISTRY_FILE", inst.path("var/lib/dunax/registry.reg").c_str(), 1);
    ASSERT_EQ(reg::set_dword(kKey, "DUNAXQueueLimit", 5), 0);
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXQueueLimit"), 5u);
    // This path uses the fixture's registry file as if it were a folder, so the write cannot
    // succeed and has to report an error.
    setenv("DUNAX_REGISTRY_FILE", inst.path("registry.reg/cannot").c_str(), 1);
    EXPECT_NE(reg::set_dword(kKey, "DUNAXQueueLimit", 5), 0);
}

TEST_F(RegistryTest, ConcurrentWritersLoseNoValue) {
    // The four threads write 40 different names, each with a number of its own: V2_7 holds 207. A
    // lost or mixed-up value can therefore be traced to its writer.
    constexpr int kThreads = 4, kEach = 10;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t] {
            // Each call reads the file, changes it and writes it back. If two calls overlapped,
            // the later one would wipe out the other's value. Results are not checked here: a
            // write that failed shows as a missing value after the join.
            for (int i = 0; i < kEach; ++i)
                reg::set_dword(kKey, "V" + std::to_string(t) + "_" + std::to_string(i),
                               static_cast<uint32_t>(t * 100 + i));
        });
    for (auto& t : ts) t.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(reg::get_dword(kKey, "V" + std::to_string(t) + "_" + std::to_string(i)),
                      static_cast<uint32_t>(t * 100 + i));
}

TEST_F(RegistryTest, ViewFlagsAndHistorianQuery) {
    // The flag is decided once and then kept for the process, so an earlier test may have fixed it
    // already. Forgetting it makes the next call look at the registry again.
    dunax::procq::forget_view_flags();
    EXPECT_EQ(GetDunaxRegSamViewFlag(), 0x200u);  // the key is missing
    inst.write_registry("[SOFTWARE\\Corvane\\DUNAX]\n");
    EXPECT_EQ(GetDunaxRegSamViewFlag(), 0x200u);  // decided once per process
    dunax::procq::forget_view_flags();
    EXPECT_EQ(GetDunaxRegSamViewFlag(), 0u);
    EXPECT_EQ(GetHalvernRegSamViewFlag(), 0u);
    EXPECT_EQ(DUNAX_isHalvern_64Bit(), 0);
    inst.write_registry(
        "[SOFTWARE\\Corvane\\Halvern\\CurrentVersion]\n\"HALVERN_VERSION\"=\"7.1\"\n");
    // The answer changes from 0 to 1 without a call to forget_view_flags() in between, so this
    // query, unlike the view flag above, follows the registry.
    EXPECT_EQ(DUNAX_isHalvern_64Bit(), 1);
    // Leaves nothing decided from this test's files to tests that run later in the same process.
    dunax::procq::forget_view_flags();
}

// The registry decides where every program loads its plug-ins from and
// whether its connections are checked: a file, or a folder holding it, that
// anyone but this account and root could change is neither read nor
// written, and said once.
class RegistryTrust : public RegistryTest {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, but TearDown still runs, so it must
        // do no harm when nothing was set up.
        if (::geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
        // The complaint about an ignored file is given once per process. Without this reset, a
        // test that expects it could fail because an earlier one had already caused it.
        reg::testing_forget_distrust_report();
    }
    void TearDown() override {
        reg::testing_forget_distrust_report();
        ::unsetenv("DUNAX_NODE_ACCOUNT");
        ::setenv("DUNAX_REGISTRY_FILE", inst.registry_file().c_str(), 1);
    }
    // Kept as one constant so that tests can compare the whole file with it afterwards and show
    // that a refused write changed no byte.
    static constexpr const char* kText = "[SOFTWARE\\Corvane\\DUNAX]\n\"DUNAXQueueLimit\"=dword:00000005\n";
    // A folder with a registry file in it, both as given.
    std::string place(const std::string& rel, uid_t file_owner, mode_t file_mode, uid_t dir_owner,
                      mode_t dir_mode) {
        const std::string dir = inst.path(rel);
        ::mkdir(dir.c_str(), 0700);
        const std::string file = dir + "/registry.reg";
        inst.write_file(rel + "/registry.reg", kText);
        // A group of -1 leaves the group as it is. These checks use EXPECT because ASSERT can only
        // be used in functions that return void.
        EXPECT_EQ(::chown(file.c_str(), file_owner, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(::chmod(file.c_str(), file_mode), 0);
        EXPECT_EQ(::chown(dir.c_str(), dir_owner, static_cast<gid_t>(-1)), 0);
        // The mode is set by chmod since the one given to mkdir is cut by the umask. This comes
        // last, when the file is already in place.
        EXPECT_EQ(::chmod(dir.c_str(), dir_mode), 0);
        return file;
    }
};

TEST_F(RegistryTrust, AFileOrFolderOthersMayChangeIsIgnoredWrittenNeverAndSaidOnce) {
    struct Case {
        const char* what;
        uid_t file_owner;
        mode_t file_mode;
        uid_t dir_owner;
        mode_t dir_mode;
        const char* why;  // null: trusted; @ stands for the folder
        bool node_account = false;  // uid 65534's account is the node's
    };
    // What matters is a write bit for group or others: 0664 & 022 is 020 and 0646 & 022 is 002,
    // while 0644 & 022 is 0. The folder is judged the same way, and the sticky bit of 01777 does
    // not excuse it.
    const Case cases[] = {
        {"the node account's", 65534, 0644, 65534, 0755, nullptr, true},
        {"root's, private", 0, 0600, 0, 0700, nullptr},
        {"root's, readable by all", 0, 0644, 0, 0755, nullptr},
        {"group may write it", 0, 0664, 0, 0755, "group or others may write it (mode 0664)"},
        {"others may write it", 0, 0646, 0, 0755, "group or others may write it (mode 0646)"},
        {"another account's", 65534, 0644, 0, 0755, "it belongs to uid 65534, neither this process's user"},
        {"another account's folder", 0, 0644, 65534, 0755, "its folder @ belongs to uid 65534"},
        {"group may write the folder", 0, 0644, 0, 0775, "group or others may write its folder @ (mode 0775)"},
        {"everyone may add to the folder", 0, 0644, 0, 01777, "group or others may write its folder @ (mode 1777)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a folder of its own, so an owner or mode set for one cannot affect the
        // next.
        const std::string rel = "case" + std::to_string(n++);
        const std::string file = place(rel, c.file_owner, c.file_mode, c.dir_owner, c.dir_mode);
        ::setenv("DUNAX_REGISTRY_FILE", file.c_str(), 1);
        if (c.node_account) {
            const struct passwd* pw = ::getpwuid(65534);
            // Leaves the loop before stderr is captured. gtest allows one capture at a time, so
            // every path that starts one must also end it before the next case.
            if (!pw) continue;  // no account of that uid here
            ::setenv("DUNAX_NODE_ACCOUNT", pw->pw_name, 1);
        } else {
            ::setenv("DUNAX_NODE_ACCOUNT", "dunax-no-such-account", 1);
        }
        reg::testing_forget_distrust_report();
        // The capture spans two reads and a write, three occasions to complain, which is what
        // gives the check for a single message its meaning.
        testing::internal::CaptureStderr();
        const auto first = reg::get_dword(kKey, "DUNAXQueueLimit");
        const auto second = reg::get_dword(kKey, "DUNAXQueueLimit");
        const int written = reg::set_dword(kKey, "DUNAXChecksum", 1);
        const std::string err = testing::internal::GetCapturedStderr();
        if (!c.why) {
            EXPECT_EQ(first, 5u);
            EXPECT_EQ(written, 0);
            EXPECT_EQ(reg::get_dword(kKey, "DUNAXChecksum"), 1u);
            EXPECT_EQ(err.find("ignored"), std::string::npos) << err;
            continue;
        }
        EXPECT_FALSE(first);
        EXPECT_FALSE(second);
        EXPECT_FALSE(reg::key_exists(kKey));
        // The write is refused with an error instead of replacing the file, and the comparison
        // below shows the text unchanged.
        EXPECT_EQ(written, EPERM);
        EXPECT_EQ(inst.read_file(rel + "/registry.reg"), kText);
        std::string why = c.why;
        if (const auto at = why.find('@'); at != std::string::npos) why.replace(at, 1, inst.path(rel));
        const std::string line = "dunax: the registry file " + file + " is ignored: " + why;
        const std::size_t at = err.find(line);
        EXPECT_NE(at, std::string::npos) << err;
        // The search starts one character past the message found above, so it can only find a
        // second one, whatever reason that one gives.
        EXPECT_EQ(err.find("dunax: the registry file", at + 1), std::string::npos) << "said once: " << err;
    }
}

// A link is judged by the folder of the file it leads to as well as its own.
TEST_F(RegistryTrust, ALinkIsJudgedByTheFolderOfTheFileItNames) {
    // The two targets differ only in their folder's mode, and both links lie in the same 0755
    // folder. Any difference in the outcome must come from the target's folder.
    const std::string open_file = place("open", 0, 0644, 0, 0777);
    const std::string good_file = place("good", 0, 0644, 0, 0755);
    ::mkdir(inst.path("links").c_str(), 0755);
    const std::string to_open = inst.path("links/to_open.reg"), to_good = inst.path("links/to_good.reg");
    ASSERT_EQ(::symlink(open_file.c_str(), to_open.c_str()), 0);
    ASSERT_EQ(::symlink(good_file.c_str(), to_good.c_str()), 0);
    ::setenv("DUNAX_REGISTRY_FILE", to_good.c_str(), 1);
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXQueueLimit"), 5u);
    ::setenv("DUNAX_REGISTRY_FILE", to_open.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reg::get_dword(kKey, "DUNAXQueueLimit"));
    EXPECT_EQ(reg::set_dword(kKey, "DUNAXChecksum", 1), EPERM);
    const std::string err = testing::internal::GetCapturedStderr();
    // The message names the folder of the target, not links, so the user is told which folder to
    // correct.
    EXPECT_NE(err.find("its folder " + inst.path("open") + " (mode 0777)"), std::string::npos) << err;
    EXPECT_EQ(inst.read_file("open/registry.reg"), kText);
}

// An owner or mode change alone leaves size and modification time as they
// were: the cached copy must not outlive it, either way.
TEST_F(RegistryTrust, AChangeOfModeAloneIsSeenAtTheNextRead) {
    const std::string file = place("m", 0, 0644, 0, 0755);
    ::setenv("DUNAX_REGISTRY_FILE", file.c_str(), 1);
    // Old enough that the cache keeps its copy between reads.
    struct timespec old[2] = {{::time(nullptr) - 100, 0}, {::time(nullptr) - 100, 0}};
    // place() has just written the file, so its times are set back by 100 seconds before the first
    // read makes the copy.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXQueueLimit"), 5u);
    testing::internal::CaptureStderr();
    // Each pair of steps opens and closes one thing, first the file and then its folder. The value
    // must vanish and return each time: neither the earlier copy nor the earlier refusal may be
    // kept.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    EXPECT_FALSE(reg::get_dword(kKey, "DUNAXQueueLimit"));
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXQueueLimit"), 5u);
    ASSERT_EQ(::chmod(inst.path("m").c_str(), 0757), 0);
    EXPECT_FALSE(reg::get_dword(kKey, "DUNAXQueueLimit"));
    ASSERT_EQ(::chmod(inst.path("m").c_str(), 0755), 0);
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXQueueLimit"), 5u);
    testing::internal::GetCapturedStderr();
}

// A folder others may write gets no new registry file either.
TEST_F(RegistryTrust, NoFileIsMadeInAFolderOthersMayWrite) {
    const std::string dir = inst.path("shared");
    ::mkdir(dir.c_str(), 0755);
    // The umask would take the write bits from mkdir's mode, so they are set separately.
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    ::setenv("DUNAX_REGISTRY_FILE", (dir + "/registry.reg").c_str(), 1);
    EXPECT_FALSE(reg::get_dword(kKey, "DUNAXQueueLimit"));  // missing: the defaults, nothing to say
    testing::internal::CaptureStderr();
    EXPECT_EQ(reg::set_dword(kKey, "DUNAXQueueLimit", 5), EPERM);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("group or others may write its folder " + dir + " (mode 1777)"), std::string::npos) << err;
    struct stat st{};
    // The refusal must come before anything is created: not even an empty file may remain.
    EXPECT_NE(::stat((dir + "/registry.reg").c_str(), &st), 0);
}

// The process's own account is trusted as root is, and a file it cannot
// read is not replaced by one that holds only the new value. Run in a child
// under another effective user.
TEST_F(RegistryTrust, TheProcesssOwnAccountIsTrustedAndAFileItCannotReadIsNotOverwritten) {
    constexpr uid_t kUser = 65534;
    ASSERT_EQ(::chmod(inst.root().c_str(), 0755), 0);  // the child must reach its files
    const std::string dir = inst.path("user");
    ::mkdir(dir.c_str(), 0755);
    ASSERT_EQ(::chown(dir.c_str(), kUser, static_cast<gid_t>(-1)), 0);
    struct File {
        const char* name;
        uid_t owner;
        mode_t mode;
    };
    // Four files in a folder the child's user owns: its own, root's, one of an unrelated uid, and
    // one of root's that only root can read. Only the last two may not be used, each for a
    // different reason.
    for (const File& f : {File{"mine.reg", kUser, 0644}, File{"roots.reg", 0, 0644}, File{"other.reg", 12345, 0644},
                          File{"private.reg", 0, 0600}}) {
        inst.write_file(std::string("user/") + f.name, kText);
        ASSERT_EQ(::chown((dir + "/" + f.name).c_str(), f.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod((dir + "/" + f.name).c_str(), f.mode), 0);
    }
    // The child is no longer root when it writes, so it gets a lock folder that its own user can
    // write to.
    const std::string locks = inst.path("user-locks");
    ::mkdir(locks.c_str(), 0700);
    ASSERT_EQ(::chown(locks.c_str(), kUser, static_cast<gid_t>(-1)), 0);

    // The user is changed in a child because the rest of the test, and later tests, need root. The
    // child leaves by _exit, so it never runs the fixture's cleanup on files the parent still
    // uses.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit codes name the step that went wrong.
        if (::setenv("DUNAX_LOCK_DIR", locks.c_str(), 1) != 0 || ::seteuid(kUser) != 0) ::_exit(10);
        // An empty result compares unequal to 5u, so a file that is ignored or unreadable fails
        // the same check as a wrong value.
        auto use = [&](const char* name) {
            ::setenv("DUNAX_REGISTRY_FILE", (dir + "/" + name).c_str(), 1);
            return reg::get_dword(kKey, "DUNAXQueueLimit");
        };
        if (use("mine.reg") != 5u) ::_exit(11);
        if (reg::set_dword(kKey, "DUNAXChecksum", 1) != 0) ::_exit(12);
        if (use("roots.reg") != 5u) ::_exit(13);
        if (use("other.reg")) ::_exit(14);
        if (reg::set_dword(kKey, "DUNAXChecksum", 1) != EPERM) ::_exit(15);
        if (use("private.reg")) ::_exit(16);
        // EACCES, not EPERM: root's ownership is accepted, but the child cannot read the old
        // content. Writing anyway would leave a file with DUNAXChecksum alone and lose
        // DUNAXQueueLimit.
        if (reg::set_dword(kKey, "DUNAXChecksum", 1) != EACCES) ::_exit(17);
        ::_exit(0);
    }
    int status = -1;
    // Polls without blocking so that a child that hangs cannot hang the test; after the time limit
    // it is killed and reaped, and the test fails.
    const bool ended = dunax::test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent is still root and can read the 0600 file, so it can check what the child was
    // unable to see.
    EXPECT_EQ(inst.read_file("user/private.reg"), kText);
    EXPECT_NE(inst.read_file("user/mine.reg").find("DUNAXChecksum"), std::string::npos);
}

}  // namespace
