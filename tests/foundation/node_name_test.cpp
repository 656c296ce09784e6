// The node name: the node name file, else the host name; upper case, at
// most 31 characters, determined once per process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
#include "kernel/foundation/node_name.h"
#include "tests/support/installation.h"

namespace {

using dunax::test::Installation;

std::string upper_host_name() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    std::string s = buf;
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

class NodeName : public ::testing::Test {
protected:
    Installation inst;
    void SetUp() override { dunax::node::testing_reset_node_name(); }
    void TearDown() override { dunax::node::testing_reset_node_name(); }

    // The result and the name DUNAX_GETHOSTNAME gives for a fresh process
    // state with this node name file (absent: no file).
    std::pair<int32_t, std::string> fresh(const std::optional<std::string>& file_content,
                                          int32_t len = 32) {
        dunax::node::testing_reset_node_name();
        std::remove((inst.def_dir() + "dunax_nodename.txt").c_str());
        if (file_content) inst.write_file("def/dunax_nodename.txt", *file_content);
        char buf[64];
        std::memset(buf, '#', sizeof buf);
        buf[sizeof buf - 1] = '\0';
        int32_t r = DUNAX_GETHOSTNAME(buf, len);
        return {r, r == 0 ? std::string(buf) : std::string(buf, std::strlen(buf))};
    }
};

TEST_F(NodeName, NameFileThenHostName) {
    const std::string host = upper_host_name();
    const std::string untouched(63, '#');
    const int32_t host_result = host.size() <= 31 ? 0 : -1;
    const std::string host_name = host.size() <= 31 ? host : untouched;
    struct Case {
        std::optional<std::string> file;
        int32_t result;
        std::string name;
    } cases[] = {
        {"plantnode7\n", 0, "PLANTNODE7"},
        {"MixedCase\r\nsecond line\n", 0, "MIXEDCASE"},
        {"no_line_end", 0, "NO_LINE_END"},
        {std::string(31, 'a') + "\n", 0, std::string(31, 'A')},
        {"", host_result, host_name},  // an empty file falls through to the host name
        {"\n", host_result, host_name},
        {std::nullopt, host_result, host_name},
        {std::string(40, 'x') + "\n", -1, untouched},
    };
    for (const auto& c : cases) {
        auto [r, name] = fresh(c.file);
        EXPECT_EQ(r, c.result) << c.file.value_or("(no file)");
        EXPECT_EQ(name, c.name) << c.file.value_or("(no file)");
    }
}

TEST_F(NodeName, BufferMustHoldTheNameAndItsEnd) {
    auto [r, name] = fresh("abcde\n", 6);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(name, "ABCDE");
    // Once known, a buffer too small is refused and left alone.
    char small[5];
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(DUNAX_CLIENT_GETHOSTNAME(small, 5), -1);
    EXPECT_EQ(std::string(small, 5), "#####");
    EXPECT_EQ(DUNAX_SERVER_GETHOSTNAME(small, 0), -1);
    EXPECT_EQ(DUNAX_GETHOSTNAME(nullptr, 32), -1);
    // A name found while the first buffer was too small is kept all the same.
    auto [r2, name2] = fresh("abcdefgh\n", 4);
    EXPECT_EQ(r2, -1);
    std::remove((inst.def_dir() + "dunax_nodename.txt").c_str());
    char buf[32];
    EXPECT_EQ(DUNAX_GETHOSTNAME(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "ABCDEFGH");
}

TEST_F(NodeName, DeterminedOncePerProcess) {
    auto [r, name] = fresh("first\n");
    ASSERT_EQ(r, 0);
    inst.write_file("def/dunax_nodename.txt", "second\n");
    char buf[32];
    EXPECT_EQ(DUNAX_GETHOSTNAME(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "FIRST");
    EXPECT_EQ(dunax::node::node_name(), "FIRST");
}

}  // namespace
