// The registry file: reading the .reg format, the cache, and rewriting.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "dunax/dunax_utils.h"
#include "kernel/foundation/process_queries.h"
#include "kernel/platform/registry.h"
#include "tests/support/installation.h"

namespace reg = dunax::pal::reg;

namespace {

constexpr const char* kKey = "SOFTWARE\\Corvane\\DUNAX";

class RegistryTest : public ::testing::Test {
protected:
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
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXQueueLimit"), 10u);
    EXPECT_EQ(reg::get_string(kKey, "Path"), "C:\\dunax\\log \"quoted\"");
    EXPECT_EQ(reg::get_string(kKey, ""), "the default");
    EXPECT_EQ(reg::get_binary(kKey, "Blob"), (std::vector<uint8_t>{1, 2, 0xff}));
    EXPECT_EQ(reg::get_string(kKey, "Expand"), "%A%");
    auto nodes = reg::get_multi_string("SOFTWARE\\Corvane\\DUNAX\\ExcludedChecksumNodes", "Nodes");
    ASSERT_TRUE(nodes);
    EXPECT_EQ(*nodes, (std::vector<std::string>{"NODE1", "n2"}));
    // Keys and value names are compared without regard to case; kinds must match.
    EXPECT_EQ(reg::get_dword("software\\corvane\\dunax", "dunaxqueuelimit"), 10u);
    EXPECT_FALSE(reg::get_string(kKey, "DUNAXQueueLimit"));
    EXPECT_FALSE(reg::get_dword(kKey, "Path"));
    EXPECT_FALSE(reg::get_dword(kKey, "Missing"));
    EXPECT_EQ(reg::value_names(kKey),
              (std::vector<std::string>{"DUNAXQueueLimit", "Path", "", "Blob", "Expand"}));
    EXPECT_EQ(reg::subkeys(kKey), (std::vector<std::string>{"ExcludedChecksumNodes"}));
}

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
    EXPECT_FALSE(reg::get_dword(kKey, "TooLong"));
    EXPECT_EQ(reg::get_dword(kKey, "Good"), 1u);
    EXPECT_EQ(reg::get_multi_string(kKey, "Odd"), std::vector<std::string>{});
    ASSERT_EQ(reg::set_dword(kKey, "Good", 2), 0);
    std::string text = inst.read_file("registry.reg");
    EXPECT_NE(text.find("\"Bad\"=dword:xyz"), std::string::npos);
    EXPECT_NE(text.find("; kept comment"), std::string::npos);
    EXPECT_EQ(reg::get_dword(kKey, "Good"), 2u);
}

TEST_F(RegistryTest, ReadsUtf16FileAsTheSystemEditorSavesIt) {
    std::string u8 = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n\"Name\"=\"v\xC3\xA4lue\"\r\n";
    std::string u16 = "\xFF\xFE";
    for (std::size_t i = 0; i < u8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(u8[i]);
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
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXChecksum"), 0u);
    inst.write_registry(
        "[SOFTWARE\\Corvane\\DUNAX]\n\"A\"=dword:1\n\"B\"=dword:2\n"
        "[SOFTWARE\\Corvane\\DUNAX\\Sub]\n\"C\"=dword:3\n"
        "[SOFTWARE\\Corvane\\DUNAX]\n\"A\"=-\n"
        "[-SOFTWARE\\Corvane\\DUNAX\\Sub]\n");
    EXPECT_FALSE(reg::get_dword(kKey, "A"));
    EXPECT_EQ(reg::get_dword(kKey, "B"), 2u);
    EXPECT_FALSE(reg::key_exists("SOFTWARE\\Corvane\\DUNAX\\Sub"));
}

// Within a read scope the file is looked at once: another program's change
// shows from the next scope on, this process's own writes at once; the
// content version follows what was read.
TEST_F(RegistryTest, AReadScopeSeesOneReadingAndThisProcesssWrites) {
    inst.write_registry("[SOFTWARE\\Corvane\\DUNAX]\n\"DUNAXChecksum\"=dword:00000001\n");
    const uint64_t v1 = reg::content_version();
    EXPECT_NE(v1, 0u);
    {
        reg::ReadScope one;
        EXPECT_EQ(reg::get_dword(kKey, "DUNAXChecksum"), 1u);
        inst.write_registry("[SOFTWARE\\Corvane\\DUNAX]\n\"DUNAXChecksum\"=dword:00000002\n");
        EXPECT_EQ(reg::get_dword(kKey, "DUNAXChecksum"), 1u);
        EXPECT_EQ(reg::content_version(), reg::content_version());
        {
            reg::ReadScope nested;
            EXPECT_EQ(reg::get_dword(kKey, "DUNAXChecksum"), 1u);
        }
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
    const std::vector<std::string> list{"NODE1", "N\xC3\xA4", std::string(60, 'z')};
    ASSERT_EQ(reg::set_multi_string(kKey + std::string("\\ExcludedChecksumNodes"), "Nodes", list), 0);
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXMaxLogSizeMB"), 10u);
    EXPECT_EQ(reg::get_string(kKey, "Text"), "a\\b \"c\" d");
    EXPECT_EQ(reg::get_string(kKey, "Lines"), "one\r\ntwo");
    EXPECT_EQ(reg::get_multi_string(kKey + std::string("\\ExcludedChecksumNodes"), "Nodes"), list);
    EXPECT_EQ(reg::get_string("SOFTWARE\\Corvane\\Setup", "InstallDir"), "/opt/dunax");
    std::string text = inst.read_file("registry.reg");
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Other]"), std::string::npos);
    EXPECT_NE(text.find("\"DUNAXMaxLogSizeMB\"=dword:0000000a"), std::string::npos);
    EXPECT_FALSE(reg::get_dword("Software\\Other", "X"));  // other hives are not this one
    struct stat st{};
    ASSERT_EQ(::stat(inst.registry_file().c_str(), &st), 0);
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
    const mode_t old = ::umask(077);
    const int r = reg::set_dword(kKey, "DUNAXChecksum", 1);
    ::umask(old);
    ::setenv("DUNAX_REGISTRY_FILE", inst.registry_file().c_str(), 1);
    ASSERT_EQ(r, 0);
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
    EXPECT_TRUE(reg::key_exists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Halvern\\"));
    EXPECT_FALSE(reg::key_exists("SOFTWARE\\Corvane\\Halv"));
    EXPECT_EQ(reg::subkeys("SOFTWARE\\Corvane\\Halvern\\7.1\\group200\\RegisteredTasks"),
              (std::vector<std::string>{"T1", "T2"}));
    EXPECT_EQ(reg::subkeys("SOFTWARE\\Corvane"), std::vector<std::string>{"Halvern"});
    EXPECT_EQ(reg::delete_value("SOFTWARE\\Corvane\\Halvern\\7.1\\group200\\RegisteredTasks\\T2",
                                "order"),
              0);
    EXPECT_EQ(reg::delete_value(kKey, "Nothing"), ENOENT);
    EXPECT_EQ(reg::delete_key("SOFTWARE\\Corvane\\Halvern\\7.1"), 0);
    EXPECT_FALSE(reg::key_exists("SOFTWARE\\Corvane\\Halvern"));
    EXPECT_EQ(reg::delete_key("SOFTWARE\\Corvane\\Halvern"), ENOENT);
}

TEST_F(RegistryTest, WriteIntoMissingDirectoryCreatesIt) {
    setenv("DUNAX_REGISTRY_FILE", inst.path("var/lib/dunax/registry.reg").c_str(), 1);
    ASSERT_EQ(reg::set_dword(kKey, "DUNAXQueueLimit", 5), 0);
    EXPECT_EQ(reg::get_dword(kKey, "DUNAXQueueLimit"), 5u);
    setenv("DUNAX_REGISTRY_FILE", inst.path("registry.reg/cannot").c_str(), 1);
    EXPECT_NE(reg::set_dword(kKey, "DUNAXQueueLimit", 5), 0);
}

TEST_F(RegistryTest, ConcurrentWritersLoseNoValue) {
    constexpr int kThreads = 4, kEach = 10;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t] {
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
    EXPECT_EQ(DUNAX_isHalvern_64Bit(), 1);
    dunax::procq::forget_view_flags();
}

}  // namespace
