// The shared-library loader, on plug-ins built with the tests
// (tests/platform/plugins/): entry points found and called, relative paths
// refused even where they would resolve, the loader's errors passed on, and
// entry points that stay valid for good.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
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

// Whoever may write a library or its folder could put code into the process
// that loads it: others may not (its owner and group may), whichever way the
// path leads there.
TEST(SharedLibrary, ALibraryOthersMayChangeIsRefused) {
    dunax::test::Installation inst;
    struct Case {
        const char* what;
        mode_t file_mode;
        mode_t dir_mode;
        bool via_link;  // opened through a link in a folder of its own
        const char* why;  // null: it loads; @ stands for the folder
    };
    const Case cases[] = {
        {"owner and group may write", 0775, 0775, false, nullptr},
        {"others may write it", 0757, 0755, false, "others may write @/loader_plugin.so (mode 0757)"},
        {"others may write its folder", 0755, 0777, false, "others may write its folder @ (mode 0777)"},
        {"its folder is sticky", 0755, 01777, false, "others may write its folder @ (mode 1777)"},
        {"linked, others may write it", 0757, 0755, true, "others may write @/loader_plugin.so (mode 0757)"},
        {"linked, others may write its folder", 0755, 0777, true, "others may write its folder @ (mode 0777)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = inst.path("lib" + std::to_string(n++));
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        const std::string file = dir + "/loader_plugin.so";
        std::filesystem::copy_file(kPlugin, file);  // a file of its own: never the one loaded already
        ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
        std::string path = file;
        if (c.via_link) {
            path = dir + "-link.so";
            ASSERT_EQ(::symlink(file.c_str(), path.c_str()), 0);
        }
        std::string error;
        SharedLibrary* lib = library_open(path, &error);
        if (!c.why) {
            ASSERT_NE(lib, nullptr) << error;
            EXPECT_NE(library_entry(lib, "loader_plugin_add", &error), nullptr) << error;
            continue;
        }
        EXPECT_EQ(lib, nullptr);
        std::string why = c.why;
        why.replace(why.find('@'), 1, dir);
        EXPECT_NE(error.find("Shared library " + path + " refused: " + why), std::string::npos) << error;
    }
}

}  // namespace
