/*
 * Starts programs and answers questions about the installation from the registry. The shell-style
 * and the direct launch differ in how they fill a spawn request and report errors, but both go
 * through the same spawn call. The task tool launch finds its program through the installation
 * look-up, builds a switch from a checked device name and hands both to the general launch.
 * Installation, cluster and common-folder results are read once per process into three shared
 * records, while single settings are read afresh on each call. Name expansion tries the
 * environment before those settings, and the file check builds on it.
 */
#include "kernel/mgmt/launch.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/mgmt/command_line.h"
#include "kernel/mgmt/links.h"
#include "kernel/mgmt/manager_log.h"
#include "kernel/mgmt/wire.h"
#include "kernel/platform/process.h"
#include "kernel/platform/registry.h"
#include "kernel/platform/spawn.h"

namespace dunax::mgmt {

namespace {

constexpr int32_t kSystemFacility = 121;
constexpr int32_t kStillActive = DUNAX_STILL_ACTIVE;
// A shell launch with the alive check looks this long for a program that
// ends at once.
constexpr int kAliveCheckMs = 250;
constexpr int kAliveCheckStepMs = 10;
constexpr int kTaskPollMs = 300;
// At 300 ms a poll, 4 polls wait about 1.2 seconds and 21 polls about 6.3 seconds. The longer
// limit applies to the stop operation only.
constexpr int kTaskPolls = 4, kTaskStopPolls = 21;
constexpr int32_t kTaskDiagCategory = 3001;

constexpr const char* kSetupKey = "SOFTWARE\\Corvane\\Setup";
constexpr const char* kDunaxKey = "SOFTWARE\\Corvane\\DUNAX";
constexpr const char* kHalvernProductKey = "SOFTWARE\\Corvane\\Setup\\Products\\Halvern";
constexpr const char* kHalvernX64ProductKey = "SOFTWARE\\Corvane\\Setup\\Products\\Halvernx64";
constexpr const char* kClusterKey = "SOFTWARE\\Corvane\\ZEDIvuruzi";
constexpr const char* kClusterVariable = "_CLUSTER_NETWORK_NAME_";
constexpr const char* kTaskTool = "Halvern/hvdb/Code/HVJOBRUN.EXE";

struct ShellError {
    int value;
    const char* text;
};
// The values have gaps, so the table is searched by value and not indexed.
constexpr ShellError kShellErrors[] = {
    {0, "The operating system is out of memory or resources."},
    {2, "The specified file was not found."},
    {3, "The specified path was not found."},
    {5, "Access denied."},
    {8, "Out of memory."},
    {11, "The .exe file is invalid (non-Microsoft Win32 .exe or error in .exe image)"},
    {26, "Cannot share an open file."},
    {27, "File association information not complete."},
    {28, "DDE operation timed out."},
    {29, "DDE operation failed."},
    {30, "DDE operation is busy."},
    {31, "File association not available."},
    {32, "Dynamic-link library not found."},
};
// Reported for a shell verb other than "open" and "runas", before anything is spawned.
constexpr int kNoAssociation = 31;

// The shell's error value for what kept a program from starting.
int shell_error(int e) {
    // An errno without a case here is passed on unchanged, so the result is not limited to the
    // values in the table above.
    switch (e) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return 5;
    case ENOMEM: return 8;
    case ENOEXEC: return 11;
    default: return e;
    }
}

// Table texts come back inside double quotes and other values as eight hex digits: 5 gives "Access
// denied." with its quotes, 13 gives Unknown error 0x0000000D.
std::string shell_error_text(int v) {
    for (const ShellError& s : kShellErrors)
        if (s.value == v) return std::string("\"") + s.text + "\"";
    char buf[48];
    std::snprintf(buf, sizeof buf, "Unknown error 0x%08X", static_cast<unsigned>(v));
    return buf;
}

// Compares without regard to case. The casts matter because tolower is undefined for negative char
// values.
bool same_word(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    // At least one string has ended here, so equality means both have: "open" and "opens" differ.
    return *a == *b;
}

const char* text_or_empty(const char* s) { return s ? s : ""; }

// The system code goes in before the general launch error. execute_task_client logs code[0] of the
// block as the system error, so keep this order in mind when changing it.
void fail_launch(DUNAX_ERRBLK* blk, int32_t value) {
    push_raw(blk, kSystemFacility, value);
    push(blk, err::MGMTFILE_LAUNCH_FAILED);
}

}  // namespace

// Returns true when the program was started and, for a shell launch with check_alive, was not seen
// to end during the wait. A null options pointer selects the shell launch. process may be null;
// when it is given it receives the pid, and the caller must release it later, as
// execute_task_client does. Failures after the argument check add errors to blk, but bad arguments
// are only logged and leave blk as it was.
bool create_process(const char* verb, const char* executable, const char* arguments,
                    const DUNAX_LAUNCH_OPTIONS* options, const char* work_dir,
                    DUNAX_PROCESS* process, bool check_alive, DUNAX_ERRBLK* blk) noexcept {
    try {
        const char* args = text_or_empty(arguments);
        // The null test comes first because the later strlen calls depend on it. The total counts
        // 2 extra characters: an executable of 1024 characters leaves 1293 - 2 - 1024 = 267 for
        // the arguments.
        const bool args_ok = executable && std::strlen(executable) <= kMaxExecutableChars && verb && *verb &&
                             std::strlen(executable) + std::strlen(args) + 2 <= kMaxCommandLineChars;
        // An empty executable passes the length tests, so it is refused here. Reading its first
        // character is valid because args_ok already proves the pointer is not null.
        if (!args_ok || !*executable) {
            log_format(__FILE__, __func__, __LINE__,
                       " Cannot start process with bad arguments.\nExecutable - [%s]\nVerb - [%s]\nArguments - "
                       "[%s]\nWork Directory - [%s]\n",
                       text_or_empty(executable), text_or_empty(verb), args, text_or_empty(work_dir));
            return false;
        }
        const bool shell = !options || options->useShell;
        pal::proc::SpawnSpec spec;
        spec.path = executable;
        // By convention argv[0] is the program itself; the split arguments follow it.
        spec.argv.push_back(executable);
        for (std::string& a : split_command_line(args)) spec.argv.push_back(std::move(a));
        if (shell) {
            // The verbs that start a program start it as it is; nothing here
            // elevates a process.
            if (!same_word(verb, "open") && !same_word(verb, "runas")) {
                fail_launch(blk, kNoAssociation);
                log_format(__FILE__, __func__, __LINE__,
                           " PID of process just created is not longer ACTIVE:%s\nExecutable - \"%s\" Arguments "
                           "-\"%s\" Work Directory -\"%s\"\n",
                           shell_error_text(kNoAssociation).c_str(), executable, args, text_or_empty(work_dir));
                return false;
            }
            // Only a bare name is searched for. A name with a slash, such as the task tool's path,
            // is taken as a path.
            spec.search_path = std::strchr(executable, '/') == nullptr;
            if (work_dir) spec.work_dir = work_dir;
            // The alive check has to query the pid after the spawn, so the handle is kept even
            // when the caller did not ask for it.
            spec.keep_handle = process != nullptr || check_alive;
        } else {
            spec.new_session = true;
            spec.keep_handle = process != nullptr;
            // Reading options is valid here: a null pointer has already chosen the shell branch.
            if (options->userToken) {
                spec.uid = options->userToken->uid;
                spec.gid = options->userToken->gid;
            }
        }
        long pid = 0;
        const int e = pal::proc::spawn(spec, &pid);
        if (e != 0) {
            if (shell) {
                // The shell branch reports the translated shell value, while the direct branch
                // reports the errno unchanged.
                const int v = shell_error(e);
                push_raw(blk, kSystemFacility, v);
                log_format(__FILE__, __func__, __LINE__,
                           " PID of process just created is not longer ACTIVE:%s\nExecutable - \"%s\" Arguments "
                           "-\"%s\" Work Directory -\"%s\"\n",
                           shell_error_text(v).c_str(), executable, args, text_or_empty(work_dir));
                push(blk, err::MGMTFILE_LAUNCH_FAILED);
            } else {
                fail_launch(blk, e);
            }
            return false;
        }
        if (process) *process = spec.keep_handle ? pid : 0;
        if (shell && check_alive) {
            bool running = true;
            int code = 0;
            // Checks at 0, 10, 20 and so on up to 250 ms, which makes 26 checks. The loop stops
            // early when the program has ended or its state cannot be read.
            for (int waited = 0; waited <= kAliveCheckMs; waited += kAliveCheckStepMs) {
                if (pal::proc::exit_code(pid, &running, &code) != 0 || !running) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(kAliveCheckStepMs));
            }
            // Without a process pointer nobody else knows the pid, so it is released here.
            // Otherwise it stays with the caller.
            if (!process) pal::proc::release(pid);
            // The exit code itself does not matter: a program that ends within the wait with code
            // 0 is also reported as a failed launch. If the state query failed while running was
            // still true, the launch counts as good.
            if (!running && code != kStillActive) {
                log_format(__FILE__, __func__, __LINE__,
                           " PID of process just created is not longer ACTIVE. Exit code - \"%d\"\nExecutable - "
                           "\"%s\" Arguments -\"%s\" Work Directory -\"%s\"\n",
                           code, executable, args, text_or_empty(work_dir));
                push(blk, err::MGMTFILE_LAUNCH_FAILED);
                return false;
            }
        }
        return true;
    } catch (...) {
        // An exception is reported as lack of memory, since it must not leave a noexcept function.
        fail_launch(blk, ENOMEM);
        return false;
    }
}

// Null is refused but an empty string is accepted, so callers that need a name must test for
// emptiness themselves. execute_task_client does this for the device and lets an empty prefix
// through.
bool safe_switch_value(const char* s) noexcept {
    if (!s) return false;
    for (const char* p = s; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // The unsigned comparison with a blank covers the control characters as well. Bytes of
        // 0x80 and above pass, which they would not do as negative chars.
        if (c <= ' ' || c == '"' || c == '\'' || c == '/' || c == '\\' || c == 0x7F) return false;
    }
    return true;
}

// Operations 2, 3 and 4 remove, stop and start a task by name; other values pass the bare task
// name to the tool. A result of 0 is also given when no installation is found or the name is
// refused.
int32_t execute_task_client(int32_t operation, const char* prefix, const char* device) noexcept {
    try {
        int32_t kind = 0, in_cluster = 0;
        const std::string tool = halvern_code_directory(&kind, &in_cluster, nullptr, nullptr, nullptr);
        // Kind 0 means that no usable installation was found, so there is no tool path to start.
        if (kind == 0) return 0;
        // The device name goes into a command switch: one that could add
        // switches of its own is refused.
        std::string dev = device ? device : "";
        while (!dev.empty() && dev.front() == ' ') dev.erase(dev.begin());
        while (!dev.empty() && dev.back() == ' ') dev.pop_back();
        // Blanks around the device name were trimmed above, so a blank found now lies inside it.
        // The prefix is not trimmed and must pass as it is.
        if (dev.empty() || !safe_switch_value(dev.c_str()) || !safe_switch_value(prefix ? prefix : "")) {
            log_format(__FILE__, __func__, __LINE__,
                       "_ExecuteTaskClient: refused the device name [%s]: blanks, quotes and slashes are not "
                       "allowed\n",
                       device ? device : "");
            return 0;
        }
        for (char& c : dev) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // With prefix "A" and device " d1 ", the task is TSKAD1, and operation 3 gives the
        // arguments " /STOP_TASK_BY_NAME TSKAD1".
        const std::string task = std::string("TSK") + (prefix ? prefix : "") + dev;
        std::string args;
        int32_t result = 0;
        switch (operation) {
        case 2: args = " /REMOVE_TASK " + task; break;
        case 3: args = " /STOP_TASK_BY_NAME " + task; break;
        case 4: args = " /START_TASK_BY_NAME " + task; break;
        default:
            args = task;
            result = 1;
            break;
        }
        // The quoted form is for log texts only; the launch gets the path without quotes.
        const std::string cmd = "\"" + tool + "\"";
        if (links::diagnostics_state() == 0) {
            char text[kLogTextChars];
            std::snprintf(text, sizeof text, ">>>_TaskClient: Cmd=[%s] Arg=[%s] \n", cmd.c_str(), args.c_str());
            links::diagnostics_record(kTaskDiagCategory, "DUNAXMANAGER", text);
        }
        DUNAX_ERRBLK blk = cleared_block();
        DUNAX_PROCESS handle = 0;
        // Null options select the shell launch. The alive check is off because the tool may finish
        // quickly, which that check would report as a failure; the polls below watch it instead.
        if (!create_process("runas", tool.c_str(), args.c_str(), nullptr, nullptr, &handle, false, &blk)) {
            const std::string app = name32_text(identity::application_address().service);
            log::block(app.c_str(), &blk);
            log_format(__FILE__, __func__, __LINE__, "System error %d creating process for component %s at [%s] arg [%s]\n",
                       blk.code[0], "_ExecuteTaskClient", cmd.c_str(), args.c_str());
            if (links::diagnostics_state() == 0) {
                char text[kLogTextChars];
                std::snprintf(text, sizeof text,
                              ">>>_TaskClient: System error %d creating process for component %s at [%s] arg [%s]\n",
                              blk.code[0], "_ExecuteTaskClient", cmd.c_str(), args.c_str());
                links::diagnostics_record(kTaskDiagCategory, "DUNAXMANAGER", text);
            }
            return result;
        }
        // Stopping a task gets the longer wait.
        const int polls = operation == 3 ? kTaskStopPolls : kTaskPolls;
        bool running = true, queried = false;
        int code = kStillActive;
        for (int i = 0; i < polls && running; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTaskPollMs));
            // The first query comes after a full 300 ms sleep. A failed query ends the loop and
            // makes the result 0.
            queried = pal::proc::exit_code(static_cast<long>(handle), &running, &code) == 0;
            if (!queried) break;
        }
        if (links::diagnostics_state() == 0) {
            char text[kLogTextChars];
            std::snprintf(text, sizeof text, ">>>_TaskClient: Exitcode %d Return=%d for [%s] arg [%s]\n",
                          running ? kStillActive : code, queried ? 1 : 0, cmd.c_str(), args.c_str());
            links::diagnostics_record(kTaskDiagCategory, "DUNAXMANAGER", text);
        }
        pal::proc::release(static_cast<long>(handle));
        // The result says whether the state of the tool could be read, not how the tool ended. A
        // nonzero exit code, or a tool still running after the last poll, also gives 1.
        return queried ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// ---- installation look-ups --------------------------------------------------

namespace {

// kind is 0 for none, 1 for the plain product and 2 for the x64 product. tool holds the full path
// of the task program and stays empty for kind 0.
struct Installation {
    std::once_flag once;
    int32_t kind = 0;
    std::string tool;
};
// Name, host and disk stay empty when the cluster key or the single value is missing.
struct Cluster {
    std::once_flag once;
    bool in_cluster = false;
    std::string name, host, disk;
};
// failure holds the errno that common_keys returns on each call, so a missing setup key is
// remembered too.
struct Common {
    std::once_flag once;
    int32_t failure = 0;
    bool have64 = false, have32 = false;
    std::string common, common64;
};

// Held by pointer because a once_flag can be neither reset nor assigned; the test function swaps
// in whole new records.
std::unique_ptr<Installation> g_install = std::make_unique<Installation>();
std::unique_ptr<Cluster> g_cluster = std::make_unique<Cluster>();
std::unique_ptr<Common> g_common = std::make_unique<Common>();

// A missing value and an empty one both come back as an empty string. Longer text is cut to 259
// characters, so that it fits a 260-byte buffer with its NUL.
std::string setup_value(const char* key, const char* name) {
    auto v = pal::reg::get_string(key, name);
    if (!v) return {};
    if (v->size() >= kSetupValueChars) v->resize(kSetupValueChars - 1);
    return *v;
}

// A buffer that is given must have room for kSetupValueChars bytes. An empty value leaves it
// untouched, so callers should set it up beforehand.
void copy_out(char* out, const std::string& s) {
    if (!out || s.empty()) return;
    std::snprintf(out, kSetupValueChars, "%s", s.c_str());
}

// Drops leading blanks and adds a slash only when the root lacks a separator: " /opt/x" and
// "/opt/x/" both give "/opt/x/Halvern/hvdb/Code/HVJOBRUN.EXE".
std::string folder_path(std::string root) {
    while (!root.empty() && root.front() == ' ') root.erase(root.begin());
    if (!root.empty() && root.back() != '/' && root.back() != '\\') root += '/';
    return root + kTaskTool;
}

}  // namespace

// Each output may be null. The first call may also change the environment of this process; later
// calls only copy the stored values.
int32_t node_in_cluster(char* cluster_name, char* directory_host, char* shared_disk) noexcept {
    try {
        Cluster& c = *g_cluster;
        // If the lambda throws, call_once leaves the flag unset and the next call reads the
        // registry again.
        std::call_once(c.once, [&] {
            if (!pal::reg::key_exists(kClusterKey)) return;
            c.in_cluster = true;
            c.name = setup_value(kClusterKey, "OmraClusterNetworkName");
            c.host = setup_value(kClusterKey, "OmraDirectoryHost");
            c.disk = setup_value(kClusterKey, "OmraSharedDisk");
            // A value already in the environment wins over the registry and is left alone.
            if (!pal::env(kClusterVariable) && !c.name.empty()) {
                pal::proc::set_env(kClusterVariable, c.name.c_str());
                std::printf("\nNode in cluster; _CLUSTER_NETWORK_NAME_ assigned cluster network name in registry %s\n",
                            c.name.c_str());
                std::fflush(stdout);
            }
        });
        copy_out(cluster_name, c.name);
        copy_out(directory_host, c.host);
        copy_out(shared_disk, c.disk);
        return c.in_cluster ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Returns the path of the task program, not of its folder. The text belongs to the shared record,
// so it must not be freed, and it dies when testing_forget_installation replaces that record.
const char* halvern_code_directory(int32_t* kind, int32_t* in_cluster, char* cluster_name,
                                   char* directory_host, char* shared_disk) noexcept {
    Installation& in = *g_install;
    try {
        std::call_once(in.once, [&] {
            const std::string root64 = setup_value(kSetupKey, "CORVANEROOT64");
            const std::string root = setup_value(kSetupKey, "CORVANEROOT");
            const bool halvern = pal::reg::key_exists(kHalvernProductKey);
            const bool x64 = pal::reg::key_exists(kHalvernX64ProductKey);
            // Having both product keys selects the 64-bit root, and the plain key alone selects
            // the 32-bit one. The x64 key alone, or an empty matching root, leaves kind at 0.
            if (halvern && x64 && !root64.empty()) {
                in.tool = folder_path(root64);
                // Set after the path, so an exception while building the path leaves kind at 0.
                in.kind = 2;
            } else if (halvern && !x64 && !root.empty()) {
                in.tool = folder_path(root);
                in.kind = 1;
            }
        });
    } catch (...) {
    }
    if (kind) *kind = in.kind;
    // Asked whether or not a product was found, so the cluster outputs do not depend on kind.
    const int32_t c = node_in_cluster(cluster_name, directory_host, shared_disk);
    if (in_cluster) *in_cluster = c;
    return in.tool.c_str();
}

// size is the capacity of each buffer with its NUL. Returns 0, ENOENT without a setup key, or 8
// when a value does not fit.
int32_t common_keys(int32_t size, char* common, char* common64) noexcept {
    try {
        Common& c = *g_common;
        std::call_once(c.once, [&] {
            if (!pal::reg::key_exists(kSetupKey)) {
                c.failure = ENOENT;
                return;
            }
            auto v64 = pal::reg::get_string(kSetupKey, "CORVANECOMMON64");
            if (v64) {
                c.common64 = v64->substr(0, kSetupValueChars - 1);
                c.have64 = true;
            }
            auto v = pal::reg::get_string(kSetupKey, "CORVANECOMMON");
            if (v) {
                c.common = v->substr(0, kSetupValueChars - 1);
                c.have32 = true;
            }
        });
        if (c.failure) return c.failure;
        int32_t result = 0;
        // A value of 10 characters needs a size of 11. One that does not fit is left out whole,
        // and the other is still tried. Empty values do not touch the buffer.
        auto give = [&](char* out, const std::string& s) {
            if (s.empty() || !out) return;
            if (size >= static_cast<int32_t>(s.size()) + 1)
                std::memcpy(out, s.c_str(), s.size() + 1);
            else
                result = 8;
        };
        give(common64, c.common64);
        give(common, c.common);
        return result;
    } catch (...) {
        return ENOMEM;
    }
}

// size holds the capacity on entry and the used length with its NUL on success. On failure, data
// and size stay unchanged.
int32_t dunax_var(const char* name, char* data, uint32_t* size) noexcept {
    try {
        if (!name || !data || !size) return 0;
        // Without this key the result is 0, even when the setup key read further down has the
        // value.
        if (!pal::reg::key_exists(kDunaxKey)) return 0;
        // Text is tried before a number, and a number is turned into decimal text: 42 becomes "42"
        // with a size of 3.
        auto read = [&](const char* key) -> std::optional<std::string> {
            if (auto s = pal::reg::get_string(key, name)) return s;
            if (auto d = pal::reg::get_dword(key, name)) return std::to_string(*d);
            return std::nullopt;
        };
        auto v = read(kDunaxKey);
        if (!v) v = read(kSetupKey);
        if (!v || v->size() + 1 > *size) return 0;
        std::memcpy(data, v->c_str(), v->size() + 1);
        *size = static_cast<uint32_t>(v->size() + 1);
        return 1;
    } catch (...) {
        return 0;
    }
}

// result must have room for kExpandedChars bytes. Longer output is cut to fit.
bool expand_file_name(const char* text, char* result) noexcept {
    try {
        if (!result) return false;
        result[0] = '\0';
        if (!text) return false;
        std::string out;
        const std::string s = text;
        size_t i = 0;
        while (i < s.size()) {
            const size_t open = s.find('%', i);
            const size_t close = open == std::string::npos ? std::string::npos : s.find('%', open + 1);
            // Without a closing percent sign the rest is plain text, including a single open one.
            if (close == std::string::npos) {
                out.append(s, i, std::string::npos);
                break;
            }
            out.append(s, i, open - i);
            const std::string name = s.substr(open + 1, close - open - 1);
            // In "a%%b" the name is empty: the first sign is copied and the search goes on at the
            // second, which has no partner. The text comes out unchanged.
            if (name.empty() || name.size() > kMaxReferenceChars) {
                // Not a reference: the first percent sign is text.
                out += '%';
                i = open + 1;
                continue;
            }
            std::optional<std::string> value = pal::env(name.c_str());
            if (!value) {
                char buf[kExpandedChars];
                uint32_t n = sizeof buf;
                if (dunax_var(name.c_str(), buf, &n)) value = std::string(buf);
            }
            if (!value) {
                // An unknown name ends the expansion. result then holds the text before the
                // reference: "x/%NONE%/y" leaves "x/".
                std::snprintf(result, kExpandedChars, "%s", out.c_str());
                return false;
            }
            // The value is not scanned again, so percent signs inside it stay text.
            out += value->substr(0, kExpandedChars - 1);
            i = close + 1;
        }
        std::snprintf(result, kExpandedChars, "%s", out.c_str());
        return true;
    } catch (...) {
        return false;
    }
}

// Returns 1 only if the expanded path can be opened for reading, so a file without read permission
// counts as missing. The folder is optional, and both parts may hold %NAME% references.
int32_t file_exists(const char* file, const char* folder) noexcept {
    try {
        if (!file) return 0;
        std::string path;
        if (folder && *folder) {
            path = folder;
            if (path.back() != '/') path += '/';
        }
        path += file;
        char expanded[kExpandedChars];
        if (!expand_file_name(path.c_str(), expanded)) return 0;
        std::FILE* f = std::fopen(expanded, "rb");
        if (!f) return 0;
        std::fclose(f);
        return 1;
    } catch (...) {
        return 0;
    }
}

void testing_forget_installation() noexcept {
    // A once_flag cannot be reset: the records are replaced (while no other
    // thread looks).
    g_install = std::make_unique<Installation>();
    g_cluster = std::make_unique<Cluster>();
    g_common = std::make_unique<Common>();
}

}  // namespace dunax::mgmt
