// The shared-library loader, on plug-ins built with the tests
// (tests/platform/plugins/): entry points found and called, relative paths
// refused even where they would resolve, the loader's errors passed on, and
// entry points that stay valid for good.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "kernel/platform/shared_library.h"
#include "tests/support/installation.h"

namespace {

using dunax::pal::library_entry;
using dunax::pal::library_function;
using dunax::pal::library_open;
using dunax::pal::library_path;
using dunax::pal::SharedLibrary;

const std::string kPluginDir = DUNAX_TEST_PLUGIN_DIR;
const std::string kPlugin = kPluginDir + "/loader_plugin.so";

TEST(SharedLibrary, OpensByAbsolutePathAndCallsItsEntryPoints) {
    std::string error;
    SharedLibrary* lib = library_open(kPlugin, &error);
    ASSERT_NE(lib, nullptr) << error;
    EXPECT_EQ(library_path(lib), kPlugin);

    auto* add = library_function<int(int, int)>(lib, "loader_plugin_add", &error);
    ASSERT_NE(add, nullptr) << error;
    EXPECT_EQ(add(40, 2), 42);
    const auto* name = static_cast<const char*>(library_entry(lib, "loader_plugin_name", &error));
    ASSERT_NE(name, nullptr) << error;
    EXPECT_STREQ(name, "loader plugin");

    // A second open, also by another spelling of the same file, is the same
    // loaded copy: the plug-in's own state goes on counting.
    auto* count = library_function<int()>(lib, "loader_plugin_count", &error);
    ASSERT_NE(count, nullptr) << error;
    const int first = count();
    SharedLibrary* again = library_open(kPluginDir + "/./loader_plugin.so", &error);
    ASSERT_NE(again, nullptr) << error;
    EXPECT_EQ(again, lib);
    auto* count_again = library_function<int()>(again, "loader_plugin_count", &error);
    ASSERT_NE(count_again, nullptr) << error;
    EXPECT_EQ(count_again(), first + 1);
}

TEST(SharedLibrary, RefusesPathsThatAreNotAbsolute) {
    // From the plug-ins' directory the relative names would all find the
    // plug-in; they are refused before the file system is asked.
    char old_cwd[PATH_MAX];
    ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(::chdir(kPluginDir.c_str()), 0);
    for (const std::string path : {"loader_plugin.so", "./loader_plugin.so", "../plugins/loader_plugin.so",
                                   "libm.so.6", ""}) {
        std::string error;
        EXPECT_EQ(library_open(path, &error), nullptr) << path;
        EXPECT_FALSE(error.empty()) << path;
        if (!path.empty()) {
            EXPECT_NE(error.find("not absolute"), std::string::npos) << error;
        }
    }
    ASSERT_EQ(::chdir(old_cwd), 0);
}

TEST(SharedLibrary, FailuresCarryTheLoadersText) {
    dunax::test::Installation inst;
    inst.write_file("not_a_library.so", "this is text, not a shared library\n");
    struct Case {
        std::string path;
        const char* expected;  // part of the error text
    };
    const Case cases[] = {
        {inst.path("missing.so"), "missing.so"},
        {inst.path("not_a_library.so"), "not_a_library.so"},
        {inst.root(), inst.root().c_str()},  // a directory
        // Its one call needs a function nobody defines: refused at open.
        {kPluginDir + "/loader_plugin_unresolved.so", "loader_plugin_function_nobody_defines"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(library_open(c.path, &error), nullptr) << c.path;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.path << ": " << error;
    }

    std::string error;
    SharedLibrary* lib = library_open(kPlugin, &error);
    ASSERT_NE(lib, nullptr) << error;
    EXPECT_EQ(library_entry(lib, "loader_plugin_no_such_entry", &error), nullptr);
    EXPECT_NE(error.find("loader_plugin_no_such_entry"), std::string::npos) << error;
    EXPECT_EQ(library_entry(lib, "", &error), nullptr);
    EXPECT_EQ(library_entry(nullptr, "loader_plugin_add", &error), nullptr);
    // A failed look-up leaves the library usable.
    auto* add = library_function<int(int, int)>(lib, "loader_plugin_add", &error);
    ASSERT_NE(add, nullptr) << error;
    EXPECT_EQ(add(1, 2), 3);
    EXPECT_EQ(library_open(inst.path("missing.so"), nullptr), nullptr);  // no text wanted
}

}  // namespace
