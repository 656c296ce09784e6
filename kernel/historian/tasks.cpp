/*
 * Names, registers, starts, stops and removes the tasks that serve one device, and sends task and
 * parameter commands to the local management service. A device name goes through device_name
 * first; the device's own task names are then a fixed prefix plus the cleaned name. Registration
 * writes registry keys directly, while starting, stopping and removing run an external tool. Only
 * for the detect task is the effect then read back, from its RunningTasks key. The noexcept
 * functions turn exceptions into false, and nothing is kept between calls: the registry is read
 * afresh each time.
 */
#include "kernel/historian/tasks.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/node_name.h"
#include "kernel/mgmt/conversation.h"
#include "kernel/mgmt/launch.h"
#include "kernel/mgmt/wire.h"
#include "kernel/platform/process.h"
#include "kernel/platform/registry.h"
#include "kernel/platform/spawn.h"

namespace dunax::historian {

namespace {

constexpr const char* kHalvernKey = "SOFTWARE\\Corvane\\Halvern";
constexpr const char* kVersionKey = "SOFTWARE\\Corvane\\Halvern\\CurrentVersion";
constexpr const char* kStart = "/START_TASK_BY_NAME";
constexpr const char* kStop = "/STOP_TASK_BY_NAME";
constexpr const char* kRemove = "/REMOVE_TASK";
// Leaves room for the longest device name: a six-character prefix plus 31 characters makes 37.
constexpr size_t kTaskNameMax = 38;
constexpr int32_t kLocalTenths = 100;

// Comparing with the blank rules out control characters too. Bytes from 0x80 up pass, which works
// only because c is unsigned; as a signed char they would be negative and fail.
bool plain_char(unsigned char c) {
    return c > ' ' && c != '"' && c != '\'' && c != '/' && c != '\\' && c != 0x7F;
}

// True for an empty string, so callers test for emptiness themselves.
bool plain(const std::string& s) {
    for (unsigned char c : s)
        if (!plain_char(c)) return false;
    return true;
}

std::string registered_key(const std::string& version, const std::string& group) {
    return std::string(kHalvernKey) + "\\" + version + "\\" + group + "\\RegisteredTasks";
}

// One line with one name in the message log: text before and after it.
void log_name(const char* before, const std::string& name, const char* after) {
    log::message(app_name().c_str(), (before + name + after).c_str());
}

// The prefix is put before the cleaned device name, and the executable is a bare file name that
// add_task completes with its directory. Prefixes must stay six characters long, since
// send_create_tasks cuts that many off.
struct TaskKind {
    const char* prefix;
    const char* executable;
};
constexpr TaskKind kMain{"TSK_M_", "dunax_c_client.exe"};
constexpr TaskKind kAsync{"TSK_A_", "dunax_c_async.exe"};
constexpr TaskKind kUnsol{"TSK_U_", "dunax_c_unsol.exe"};
constexpr TaskKind kHistory{"TSK_H_", "dunax_c_histrec.exe"};
constexpr const char* kChangeoverExe = "dunax_c_changeover.exe";

// Runs the tool and logs "Failed HVJOBRUN <switch> for <task>." when it
// does not succeed.
bool tool_or_log(const char* sw, const std::string& task) {
    if (run_task_tool(sw, task)) return true;
    log::messagef(app_name().c_str(), "Failed HVJOBRUN %s for %s.\n", sw, task.c_str());
    return false;
}

// The group number of the historian's environment ("group%d"), -1 absent.
int group_number() {
    const char* v = std::getenv("TORVIK_GROUP_NAME");
    int n = -1;
    if (v && std::sscanf(v, "group%d", &n) != 1) n = -1;
    return n;
}

// False either when the words do not fit the command buffer or when blk holds a failure after the
// send. The first case pushes nothing, so callers probe the size beforehand to report it.
bool send_words(const std::vector<std::string>& words, DUNAX_ERRBLK* blk) {
    uint8_t buf[mgmt::kCommandBytes];
    if (!mgmt::command_buffer(words, buf)) return false;
    const std::string node = node::node_name();
    mgmt::send_message(identity::application_address(), node.c_str(), kLocalTenths, buf, mgmt::kCommandBytes,
                       false, nullptr, nullptr, blk);
    return !failed(blk);
}

}  // namespace

std::string app_name() { return mgmt::name32_text(identity::application_address().service); }

// Only blanks at the ends are trimmed; a blank inside, or a tab anywhere, refuses the name. For
// example " pump1 " becomes "PUMP1", while "pump 1" gives nullopt. The length is checked after
// trimming.
std::optional<std::string> device_name(const char* in) {
    if (!in) return std::nullopt;
    std::string s(in);
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (s.empty() || s.size() > kDeviceNameMax || !plain(s)) return std::nullopt;
    // The inner cast is needed because toupper is undefined for negative values other than EOF.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool task_name_ok(const std::string& task) { return !task.empty() && task.size() <= kTaskNameMax && plain(task); }

// The version becomes one part of a registry path, so a value with a backslash or blank is treated
// as not installed.
std::optional<std::string> installed_version() {
    auto v = pal::reg::get_string(kVersionKey, "HALVERN_VERSION");
    if (!v || v->empty() || !plain(*v)) return std::nullopt;
    return v;
}

std::optional<std::string> installed_base() {
    auto v = pal::reg::get_string(kHalvernKey, "HALVERN_BASE");
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// The group200 part is fixed here, whereas registered_key takes the group from its caller.
std::string running_key(const std::string& version, const std::string& task) {
    return std::string(kHalvernKey) + "\\" + version + "\\group200\\RunningTasks\\" + task;
}

// False also when no version is installed, so a caller that waits for a task to be gone succeeds
// at once in that case.
bool task_running(const std::string& task) {
    const auto version = installed_version();
    return version && pal::reg::key_exists(running_key(*version, task));
}

// One more than the highest usable order in the group, or 0 when there is none. Orders "3", "7"
// and "x" give 8, and a single "0" gives 1, so 0 is never a real result.
int32_t next_task_order(const std::string& group) {
    const auto version = installed_version();
    if (!version || group.empty() || !plain(group)) return 0;
    const std::string key = registered_key(*version, group);
    int64_t highest = -1;
    bool any = false;
    for (const std::string& task : pal::reg::subkeys(key)) {
        const auto order = pal::reg::get_string(key + "\\" + task, "order");
        if (!order) continue;
        char* end = nullptr;
        const long long n = std::strtoll(order->c_str(), &end, 10);
        // Skips text that is not wholly a number. Excluding INT32_MAX keeps highest + 1 within
        // int32_t, and also drops the clamped value strtoll returns on overflow.
        if (end == order->c_str() || *end || n < 0 || n >= INT32_MAX) continue;
        any = true;
        if (n > highest) highest = n;
    }
    return any ? static_cast<int32_t>(highest + 1) : 0;
}

// Refuses a task that already has a key, so an existing registration is never overwritten.
bool add_task(const std::string& group, const std::string& task, const std::string& executable, int32_t order) {
    const auto version = installed_version();
    if (!version || group.empty() || !plain(group) || !task_name_ok(task) || executable.empty() ||
        !plain(executable))
        return false;
    const std::string key = registered_key(*version, group) + "\\" + task;
    if (pal::reg::key_exists(key)) return false;
    std::string base = installed_base().value_or("");
    // Avoids a double slash: a base of "/opt/h/" gives "/opt/h/hvdb/code/dunax_c_client.exe".
    if (!base.empty() && base.back() == '/') base.pop_back();
    if (pal::reg::create_key(key) != 0) return false;
    for (const char* name : {"\\CWD", "\\ERR", "\\INP", "\\OUT", "\\PAR"})
        if (pal::reg::set_string(key, name, "") != 0) return false;
    return pal::reg::set_string(key, "\\EXE", base + "/hvdb/code/" + executable) == 0 &&
           pal::reg::set_string(key, "external", "TRUE") == 0 &&
           pal::reg::set_string(key, "order", std::to_string(order)) == 0 &&
           pal::reg::set_dword(key, "SkipDuringStartup", 0) == 0 &&
           pal::reg::set_dword(key, "WaitForInitTime", 0) == 0 && pal::reg::set_string(key, "SubSystem", "") == 0;
}

// The order is worked out once, before anything is added, so the tasks of one device share it. A
// group without any usable order is refused, because next_task_order then returns 0.
bool add_device_tasks(const std::string& group, const char* device, bool async, bool unsol, bool history,
                      const char* changeover) {
    const auto version = installed_version();
    const auto dev = device_name(device);
    if (!version || !installed_base() || !dev) return false;
    const int32_t order = next_task_order(group);
    if (order == 0) return false;
    std::vector<std::pair<std::string, const char*>> tasks{{kMain.prefix + *dev, kMain.executable}};
    if (async) tasks.emplace_back(kAsync.prefix + *dev, kAsync.executable);
    if (unsol) tasks.emplace_back(kUnsol.prefix + *dev, kUnsol.executable);
    if (history) tasks.emplace_back(kHistory.prefix + *dev, kHistory.executable);
    if (changeover && *changeover) {
        // Checked before the loop, so a bad changeover name registers nothing at all.
        if (!task_name_ok(changeover)) return false;
        tasks.emplace_back(changeover, kChangeoverExe);
    }
    bool all = true;
    const std::string key = registered_key(*version, group);
    for (const auto& [task, exe] : tasks) {
        // The result is ignored on purpose of the check below: add_task also returns false for a
        // task that is already registered, and that counts as success here.
        add_task(group, task, exe, order);
        all = all && pal::reg::key_exists(key + "\\" + task);
    }
    return all;
}

bool run_task_tool(const char* sw, const std::string& task) noexcept {
    try {
        int32_t kind = 0, in_cluster = 0;
        const std::string tool = mgmt::halvern_code_directory(&kind, &in_cluster, nullptr, nullptr, nullptr);
        if (kind == 0 || tool.empty() || !task_name_ok(task)) return false;
        pal::proc::SpawnSpec spec;
        spec.path = tool;
        spec.argv = {tool, sw, task};
        spec.new_session = true;
        spec.keep_handle = true;
        long pid = 0;
        if (pal::proc::spawn(spec, &pid) != 0) return false;
        // Starts as true so that a failed status query is handled like a timeout: the tool is
        // terminated and the call returns false.
        bool running = true;
        int code = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kToolLimitMs);
        while (true) {
            if (pal::proc::exit_code(pid, &running, &code) != 0) break;
            if (!running || std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (running) pal::proc::terminate(pid, true);
        pal::proc::release(pid);
        return !running && code == 0;
    } catch (...) {
        return false;
    }
}

// The key is looked at before the deadline, so there is at least one look, and a change during the
// last sleep still counts.
bool wait_running(const std::string& task, bool running) noexcept {
    try {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunningWaitMs);
        while (true) {
            if (task_running(task) == running) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(kRunningPollMs));
        }
    } catch (...) {
        return false;
    }
}

// Blocks while it works. With a detect task and history, two tool runs and two waits (60 seconds)
// plus four tool runs (80 seconds) can take about 140 seconds.
bool start_device_tasks(const char* device, const char* detect_task, bool history) noexcept {
    try {
        const auto dev = device_name(device);
        if (!dev) {
            log_name("Historian tasks not started: bad device name [", device ? device : "", "]\n");
            return false;
        }
        bool ok = true;
        if (detect_task && *detect_task) {
            const std::string detect(detect_task);
            // The call stands left of "&& ok" so that it runs even after an earlier failure; the
            // other way round, one failure would skip the remaining steps.
            ok = tool_or_log(kStop, detect) && ok;
            // The old key must be gone before the restart, or the later wait for a running task
            // could be met by the old instance.
            if (!wait_running(detect, false)) {
                log_name("Task ", detect, " did not stop in time.\n");
                ok = false;
            }
            ok = tool_or_log(kStart, detect) && ok;
            if (!wait_running(detect, true)) {
                log_name("Task ", detect, " did not start in time.\n");
                ok = false;
            }
        }
        for (const TaskKind& k : {kMain, kAsync, kUnsol}) ok = tool_or_log(kStart, k.prefix + *dev) && ok;
        if (history) ok = tool_or_log(kStart, kHistory.prefix + *dev) && ok;
        return ok;
    } catch (...) {
        return false;
    }
}

bool delete_device_tasks(const char* device) noexcept {
    try {
        const auto dev = device_name(device);
        if (!dev) {
            log_name("Historian tasks not removed: bad device name [", device ? device : "", "]\n");
            return false;
        }
        bool ok = true;
        // Removal is tried even when the stop failed, as it does for a task that is not running if
        // the tool reports that as an error.
        for (const TaskKind& k : {kMain, kAsync, kUnsol, kHistory}) {
            ok = tool_or_log(kStop, k.prefix + *dev) && ok;
            ok = tool_or_log(kRemove, k.prefix + *dev) && ok;
        }
        return ok;
    } catch (...) {
        return false;
    }
}

bool set_detect_task(const char* task, bool running) noexcept {
    try {
        // Without the version check, task_running would report false and a request to stop would
        // wrongly succeed.
        if (!task || !task_name_ok(task) || !installed_version()) return false;
        const std::string t(task);
        if (task_running(t) == running) return true;
        if (!tool_or_log(running ? kStart : kStop, t)) return false;
        return wait_running(t, running);
    } catch (...) {
        return false;
    }
}

// The device name goes into the command twice, as itself and as the main task's name without its
// prefix, so each extra character costs two bytes.
bool send_create_tasks(const char* device, bool history, DUNAX_ERRBLK* blk) noexcept {
    try {
        const auto dev = device_name(device);
        if (!dev) {
            push(blk, err::HISTORIAN_BAD_DEVICE_NAME);
            return false;
        }
        const std::string task = kMain.prefix + *dev;
        const std::vector<std::string> words{"CreateTasks", "group" + std::to_string(group_number()), *dev,
                                             task.substr(6), "Y", "Y", history ? "Y" : "N"};
        uint8_t probe[mgmt::kCommandBytes];
        if (!mgmt::command_buffer(words, probe)) {
            // Cutting the command would create the tasks of another device.
            log_name("CreateTasks for device [", *dev, "] does not fit its 64-byte command; not sent\n");
            push(blk, err::HISTORIAN_CREATE_TASKS_TOO_LONG);
            return false;
        }
        return send_words(words, blk);
    } catch (...) {
        push(blk, err::HISTORIAN_NO_MEMORY);
        return false;
    }
}

bool send_params_set(int32_t parameter, int32_t value, const char* text, int32_t value2,
                     DUNAX_ERRBLK* blk) noexcept {
    try {
        // Returns false without pushing anything to blk.
        if (parameter < 1 || parameter > 19 || parameter == 17) return false;
        std::string first = std::to_string(value);
        if (parameter == 2) first = text ? text : "";
        if (parameter == 10) first.clear();
        // Only parameters 4 and 5 carry value2. Parameter 4 with 7 and 9 sends "4", "7", "9";
        // parameter 3 with the same values sends "3", "7", "0".
        const std::string second = parameter == 4 || parameter == 5 ? std::to_string(value2) : "0";
        const std::vector<std::string> words{"dunax_c_ParamsSet", std::to_string(parameter), first, second};
        uint8_t probe[mgmt::kCommandBytes];
        if (!mgmt::command_buffer(words, probe)) {
            push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
            return false;
        }
        return send_words(words, blk);
    } catch (...) {
        push(blk, err::HISTORIAN_NO_MEMORY);
        return false;
    }
}

}  // namespace dunax::historian
