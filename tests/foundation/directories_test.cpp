// Defaults of the installation directories, seen by fresh processes of the
// shared library placed in different layouts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace fs = std::filesystem;

namespace {

using dunax::test::Installation;

// Runs the probe with a clean set of the directory variables plus extra,
// and with `library_dir` first on the library path when given.
std::map<std::string, std::string> probe(const Installation& inst,
                                         const std::vector<std::string>& extra,
                                         const std::string& library_dir = "") {
    std::vector<std::string> args = {"-u", "DUNAXDEF", "-u", "DUNAXLOG", "-u", "DUNAXDATA",
                                     "-u", "DUNAXDATAROOT", "-u", "XDG_STATE_HOME",
                                     "HOME=" + inst.path("home")};
    if (!library_dir.empty()) args.push_back("LD_LIBRARY_PATH=" + library_dir);
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(std::string(DUNAX_TEST_BIN_DIR) + "/dirs_probe");
    std::string out;
    EXPECT_EQ(dunax::test::run_program("/usr/bin/env", args, &out, 30000), 0) << out;
    std::map<std::string, std::string> r;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(pos, nl - pos);
        if (auto eq = line.find('='); eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
        pos = nl + 1;
    }
    return r;
}

std::string real_dir(const std::string& p) { return fs::weakly_canonical(p).string() + "/"; }

// The shared library copied into dir, under the names the loader looks for.
void place_library(const std::string& dir) {
    fs::create_directories(dir);
    const fs::path lib = fs::canonical(fs::path(DUNAX_TEST_DEFS_DIR).parent_path() / "libdunax.so");
    fs::copy_file(lib, dir + "/libdunax.so.17", fs::copy_options::overwrite_existing);
}

TEST(DirectoryDefaults, FollowTheLibrarysPlaceAndNeverTheCurrentDirectory) {
    Installation inst;
    fs::create_directories(inst.path("home"));
    struct Case {
        const char* layout;
        std::string lib_dir;       // empty: the build tree's own library
        std::string def;           // expected definitions directory
    } cases[] = {
        {"build tree", "", real_dir(DUNAX_TEST_DEFS_DIR)},
        {"lib", inst.path("pfx/lib"), inst.path("pfx/share/dunax/def/")},
        {"lib64", inst.path("pfx64/lib64"), inst.path("pfx64/share/dunax/def/")},
        {"multiarch", inst.path("pfxm/lib/x86_64-linux-gnu"), inst.path("pfxm/share/dunax/def/")},
        {"loose directory", inst.path("loose"), inst.path("loose/def/")},
    };
    const std::string state = inst.path("home") + "/.local/state/dunax/";
    for (const auto& c : cases) {
        if (!c.lib_dir.empty()) place_library(c.lib_dir);
        auto r = probe(inst, {}, c.lib_dir);
        EXPECT_EQ(r["def"], c.def) << c.layout;
        // Not under /usr: the log and data directories are the user's own.
        EXPECT_EQ(r["log"], state + "log/") << c.layout;
        EXPECT_EQ(r["data"], state + "data/") << c.layout;
    }
    // The per-user log directory exists, private to the user.
    EXPECT_TRUE(fs::is_directory(state + "log"));
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(DirectoryDefaults, StateHomeAndVariablesWin) {
    Installation inst;
    fs::create_directories(inst.path("home"));
    struct Case {
        std::vector<std::string> env;
        std::string def, log, data;
    } cases[] = {
        {{"XDG_STATE_HOME=" + inst.path("xdg")}, real_dir(DUNAX_TEST_DEFS_DIR),
         inst.path("xdg/dunax/log/"), inst.path("xdg/dunax/data/")},
        // A relative state home is not a place: the home directory serves.
        {{"XDG_STATE_HOME=relative/state"}, real_dir(DUNAX_TEST_DEFS_DIR),
         inst.path("home/.local/state/dunax/log/"), inst.path("home/.local/state/dunax/data/")},
        {{"DUNAXDEF=/site/def", "DUNAXLOG=/site/log/", "DUNAXDATAROOT=/site/root"},
         "/site/def/", "/site/log/", "/site/root/"},
        {{"DUNAXDATA=/site/data", "DUNAXDATAROOT=/site/root"}, real_dir(DUNAX_TEST_DEFS_DIR),
         inst.path("home/.local/state/dunax/log/"), "/site/data/"},
    };
    for (const auto& c : cases) {
        auto r = probe(inst, c.env);
        EXPECT_EQ(r["def"], c.def) << c.env[0];
        EXPECT_EQ(r["log"], c.log) << c.env[0];
        EXPECT_EQ(r["data"], c.data) << c.env[0];
    }
    // With the log directory named by its variable, nothing is created in
    // the home directory.
    fs::create_directories(inst.path("home2"));
    auto r = probe(inst, {"HOME=" + inst.path("home2"), "DUNAXLOG=" + inst.log_dir()});
    EXPECT_EQ(r["log"], inst.log_dir());
    EXPECT_TRUE(fs::is_empty(inst.path("home2")));
}

}  // namespace
