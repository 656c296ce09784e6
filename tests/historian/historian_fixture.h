// A private node with a test historian: the installation's registry names
// the historian's version, installation folder and code folder, the common
// folder holds links to the test historian's libraries (built with the
// tests), and the historian's task tool is a script that records its
// arguments and adds or removes the task's "RunningTasks" key. This test
// program is initialised as a client named HISTTEST.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dunax/dunax.h"
#include "kernel/foundation/diag_hooks.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/node_name.h"
#include "kernel/historian/api.h"
#include "kernel/historian/records.h"
#include "kernel/mgmt/launch.h"
#include "kernel/platform/registry.h"
#include "kernel/platform/shared_library.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace dunax::test {

inline int scaled(int ms) { return ms * timeout_scale(); }

inline constexpr const char* kVersion = "9.1";
inline constexpr const char* kSetupKey = "SOFTWARE\\Corvane\\Setup";
inline constexpr const char* kHalvernKey = "SOFTWARE\\Corvane\\Halvern";

inline std::string registered(const std::string& task) {
    return std::string(kHalvernKey) + "\\" + kVersion + "\\group200\\RegisteredTasks\\" + task;
}
inline std::string running(const std::string& task) {
    return std::string(kHalvernKey) + "\\" + kVersion + "\\group200\\RunningTasks\\" + task;
}

// The task tool: "$1 $2" into tool.log; exits 3 for a "switch:task" pair
// listed in $HVTEST_FAIL; a start adds the task's RunningTasks key and a
// stop removes it, unless $HVTEST_KEEP_KEYS is set. The registry file is
// rewritten under the registry's node-wide lock, as the library writes it.
inline const char* kToolScript = R"(#!/bin/sh
echo "$1 $2" >> "$HVTEST_DIR/tool.log"
case " $HVTEST_FAIL " in *" $1:$2 "*) exit 3 ;; esac
[ -n "$HVTEST_KEEP_KEYS" ] && exit 0
key='[HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\Halvern\9.1\group200\RunningTasks\'"$2"']'
(
  flock 9 || exit 4
  reg="$DUNAX_REGISTRY_FILE"
  tmp="$reg.tool.$$"
  touch "$reg"
  grep -v -F -e "$key" "$reg" > "$tmp"
  [ "$1" = "/START_TASK_BY_NAME" ] && printf '\n%s\n' "$key" >> "$tmp"
  mv "$tmp" "$reg"
) 9>>"$DUNAX_LOCK_DIR/DUNAX_REGISTRY_FILE_LOCK.lock" || exit 5
exit 0
)";

// Diagnostics logging reported on, so the loader writes its lines.
struct LoggingOn {
    diag_hooks::Table table;
    LoggingOn() {
        table.logging_on = [](void*) noexcept { return true; };
        diag_hooks::install(&table);
    }
    ~LoggingOn() { diag_hooks::install(nullptr); }
};

class HistorianNode : public ::testing::Test {
protected:
    void SetUp() override {
        log::testing_reset();
        node::testing_reset_node_name();
        inst.write_file("def/dunax_nodename.txt", "localhost\n");
        inst.add_service("DUNAXManager");
        common = inst.path("common");
        ::mkdir(common.c_str(), 0755);
        ::mkdir(inst.path("hv").c_str(), 0755);
        link_libraries("libTorvik.so");
        ASSERT_EQ(pal::reg::set_string(kSetupKey, "CORVANECOMMON64", common), 0);
        ASSERT_EQ(pal::reg::set_string(kSetupKey, "CORVANEROOT64", inst.root() + "/"), 0);
        ASSERT_EQ(pal::reg::create_key(std::string(kSetupKey) + "\\Products\\Halvern"), 0);
        ASSERT_EQ(pal::reg::create_key(std::string(kSetupKey) + "\\Products\\Halvernx64"), 0);
        ASSERT_EQ(pal::reg::set_string(std::string(kHalvernKey) + "\\CurrentVersion", "HALVERN_VERSION", kVersion),
                  0);
        ASSERT_EQ(pal::reg::set_string(kHalvernKey, "HALVERN_BASE", inst.path("hv")), 0);
        code_dir = inst.path("Halvern/hvdb/Code");
        for (const char* d : {"Halvern", "Halvern/hvdb", "Halvern/hvdb/Code"}) ::mkdir(inst.path(d).c_str(), 0755);
        inst.write_file("Halvern/hvdb/Code/HVJOBRUN.EXE", kToolScript);
        ::chmod((code_dir + "/HVJOBRUN.EXE").c_str(), 0755);
        setenv("HVTEST_DIR", inst.root().c_str(), 1);
        unsetenv("HVTEST_FAIL");
        unsetenv("HVTEST_KEEP_KEYS");
        setenv("TORVIK_GROUP_NAME", "group200", 1);
        mgmt::testing_forget_installation();

        DUNAX_ERRBLK b;
        DUNAX_CLIENT_INIT("HISTTEST", &b);
        ASSERT_LE(b.code[0], 0) << b.facility[0] << "/" << b.code[0];
        DUNAX_CLIENT_DISCONNECT_TIME(0);
        client_up = true;
        // Every test loads afresh (the libraries stay loaded; their store
        // is emptied).
        historian::testing_reset();
        historian::testing_reset_cooperative_warning();
        hv = pal::library_open(common + "/libTorvik.so", nullptr);
        ASSERT_NE(hv, nullptr);
        call<void()>("HVTEST_Reset")();
    }
    void TearDown() override {
        manager.reset();
        if (client_up) {
            DUNAX_ERRBLK b;
            DUNAX_CLIENT_EXIT(&b);
        }
        historian::testing_reset();
        unsetenv("HVTEST_DIR");
        unsetenv("HVTEST_FAIL");
        unsetenv("HVTEST_KEEP_KEYS");
        unsetenv("TORVIK_GROUP_NAME");
    }

    // The common folder's three libraries, the second one from torvik ("":
    // none). A library once opened stays loaded under its path, so another
    // set goes into a folder of its own, which becomes the common folder.
    void link_libraries(const char* torvik, const std::string& folder = "") {
        const std::string plugins = DUNAX_TEST_PLUGIN_DIR;
        const std::string dir = folder.empty() ? common : inst.path(folder);
        ::mkdir(dir.c_str(), 0755);
        if (!folder.empty()) {
            ASSERT_EQ(pal::reg::set_string(kSetupKey, "CORVANECOMMON64", dir), 0);
        }
        const std::pair<const char*, std::string> links[] = {
            {"libquarnel.so", "libquarnel.so"}, {"libTorvik.so", torvik}, {"libHalvern_api.so", "libHalvern_api.so"}};
        for (const auto& [name, target] : links) {
            if (target.empty()) continue;
            const std::string at = dir + "/" + name;
            ::unlink(at.c_str());
            ASSERT_EQ(::symlink((plugins + "/" + target).c_str(), at.c_str()), 0) << at;
        }
    }
    template <class Fn>
    Fn* call(const char* name) {
        auto* f = pal::library_function<Fn>(hv, name, nullptr);
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    std::string value(const char* record, const char* field) {
        char out[64] = {};
        call<int32_t(const char*, const char*, char*, int32_t)>("HVTEST_Value")(record, field, out, sizeof out);
        return out;
    }
    void start_manager() {
        manager = std::make_unique<ChildProcess>("hist_manager", std::vector<std::string>{}, inst.root());
        ASSERT_TRUE(wait_until(
            [&] { return manager->stdout_text().find("up") != std::string::npos || !manager->running(); },
            scaled(10000)));
        ASSERT_NE(manager->stdout_text().find("up"), std::string::npos) << manager->stderr_text();
    }
    // The manager's log lines once it has at least n of them (bounded).
    std::vector<std::string> manager_lines(size_t n) {
        std::vector<std::string> lines;
        wait_until(
            [&] {
                lines = split(read("manager.log"));
                return lines.size() >= n;
            },
            scaled(5000));
        return lines;
    }
    std::vector<std::string> tool_lines() { return split(read("tool.log")); }
    std::string read(const char* rel) { return inst.read_file(rel); }
    std::string message_log() { return inst.read_file("log/DUNAX_MSG.LOG"); }
    static std::vector<std::string> split(const std::string& s) {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < s.size()) {
            size_t nl = s.find('\n', at);
            if (nl == std::string::npos) nl = s.size();
            if (nl > at) out.push_back(s.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }
    // The definitions the library writes into.
    void define_device_records() {
        auto def = call<int32_t(const char*, const char*)>("HVTEST_Define");
        ASSERT_GT(def("IODeviceRecDef",
                      "NODE,SERVICE,HIST_NODE,HIST_SERVICE,ASYNC,UNSOL,HISTORY,REDUNDANT,SEC_NODE,SEC_SERVICE,"
                      "CHANGEOVER"),
                  0);
        ASSERT_GT(def("IOExternalTskDef", "DEVICE,TASK,KIND"), 0);
        ASSERT_GT(def("IOExternalFTDef", "DEVICE,ROLE,NODE,SERVICE"), 0);
    }

    Installation inst;
    std::string common, code_dir;
    pal::SharedLibrary* hv = nullptr;
    std::unique_ptr<ChildProcess> manager;
    bool client_up = false;
};

}  // namespace dunax::test
