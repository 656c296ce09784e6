// The registry file's text format on its own: what a rewrite must keep when
// the file holds lines the reader cannot use, and keys whose names look like
// the hive prefix. (The file, its cache and its writes are tested with the
// registry's interface in tests/platform/registry_test.cpp.)
#include <gtest/gtest.h>

#include <string>

#include "kernel/platform/registry_text.h"

namespace {

namespace reg = dunax::pal::reg;

uint32_t dword_of(const reg::Model& m, const char* key, const char* name) {
    const reg::Value* v = reg::lookup(m, key, name);
    EXPECT_NE(v, nullptr) << key << " " << name;
    return v && v->type == reg::kDword ? v->dword : 0xFFFFFFFFu;
}

TEST(RegistryText, ABrokenHexLineDoesNotSwallowTheValueAfterIt) {
    // A value line cut off after its continuation mark, then good lines.
    const std::string file =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\A]\r\n"
        "\"broken\"=hex:zz,\\\r\n"
        "\"next\"=dword:00000002\r\n"
        "\"blob\"=hex:01,02,\\\r\n"
        "  03,04\r\n"
        "\"last\"=hex:05,\\\r\n";  // cut off at the end of the file
    reg::Model m = reg::parse(file);
    EXPECT_EQ(dword_of(m, "A", "next"), 2u);
    const reg::Value* blob = reg::lookup(m, "A", "blob");
    ASSERT_NE(blob, nullptr);  // a real continuation is still joined
    EXPECT_EQ(blob->data, (std::vector<uint8_t>{1, 2, 3, 4}));

    // A value set after the cut-off last line survives the rewrite, and the
    // broken lines are written back as they were.
    reg::Value v;
    v.name = "added";
    v.type = reg::kDword;
    v.dword = 7;
    reg::put_value(m, "A", v);
    const std::string out = reg::serialize(m);
    EXPECT_NE(out.find("\"broken\"=hex:zz,\\\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"last\"=hex:05,\\\r\n"), std::string::npos) << out;
    const reg::Model again = reg::parse(out);
    EXPECT_EQ(dword_of(again, "A", "next"), 2u);
    EXPECT_EQ(dword_of(again, "A", "added"), 7u);
}

TEST(RegistryText, AVerbatimLineThatContinuesIsKeptApartFromHexLikeLines) {
    // Two sections of one key: the first ends in a cut-off hex line, the
    // second starts with a line that looks like hex data. Merged into one
    // key, the two must not become one line when the file is read again.
    const std::string file =
        "[HKEY_LOCAL_MACHINE\\A]\r\n\"x\"=hex:zz,\\\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\B]\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\A]\r\n01,02\r\n";
    const reg::Model m = reg::parse(file);
    ASSERT_EQ(m.keys.size(), 2u);
    ASSERT_EQ(m.keys[0].values.size(), 2u);
    const reg::Model again = reg::parse(reg::serialize(m));
    ASSERT_EQ(again.keys.size(), 2u);
    ASSERT_EQ(again.keys[0].values.size(), 2u);
    EXPECT_EQ(again.keys[0].values[0].text, "\"x\"=hex:zz,\\");
    EXPECT_EQ(again.keys[0].values[1].text, "01,02");
}

TEST(RegistryText, KeyNamesStartingWithTheHiveKeepTheirNamesOnRewrite) {
    const std::string file =
        "[HKEY_LOCAL_MACHINE\\B]\r\n\"b\"=dword:00000001\r\n"
        "[HKEY_LOCAL_MACHINE\\HKEY_LOCAL_MACHINE\\B]\r\n\"inner\"=dword:00000002\r\n"
        "[HKEY_LOCAL_MACHINE\\HKEY_LOCAL_MACHINE]\r\n"
        "[HKEY_CURRENT_USER\\Software]\r\n\"u\"=dword:00000003\r\n";
    const reg::Model m = reg::parse(file);
    const reg::Model again = reg::parse(reg::serialize(m));
    ASSERT_EQ(again.keys.size(), m.keys.size());
    for (std::size_t i = 0; i < m.keys.size(); ++i) EXPECT_EQ(again.keys[i].name, m.keys[i].name);
    // Two keys before and after: B's values did not merge with the other's.
    EXPECT_EQ(reg::lookup(again, "B", "inner"), nullptr);
    EXPECT_EQ(dword_of(again, "HKEY_LOCAL_MACHINE\\HKEY_LOCAL_MACHINE\\B", "inner"), 2u);
    EXPECT_EQ(dword_of(again, "B", "b"), 1u);
    // Another hive's key is written under its own hive.
    EXPECT_NE(reg::serialize(again).find("[HKEY_CURRENT_USER\\Software]"), std::string::npos);
}

}  // namespace
