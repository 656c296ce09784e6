#include "server_state.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config_file.h"

namespace manager {

namespace {

constexpr size_t kMaxLine = 8192;       // longer lines are not ours
constexpr size_t kMaxEntries = 4096;    // a file with more was not written by a manager
constexpr const char kDeleted[] = " (deleted)";

std::string read_small(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string s(kMaxLine, '\0');
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    s.resize(static_cast<size_t>(in.gcount()));
    return s;
}

std::string boot_id() {
    std::string s = read_small("/proc/sys/kernel/random/boot_id");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The state letter and the start time of /proc/<pid>/stat. The command
// name in parentheses may itself hold blanks and parentheses: the fields
// are counted after the last ')'.
bool read_stat(long pid, char* state, unsigned long long* start) {
    const std::string s = read_small("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(s.substr(close + 1));
    std::string f;
    // Field 3 is the state, field 22 the start time.
    for (int field = 3; field <= 22 && in >> f; ++field) {
        if (field == 3) {
            if (f.size() != 1) return false;
            *state = f[0];
        } else if (field == 22) {
            char* end = nullptr;
            errno = 0;
            *start = std::strtoull(f.c_str(), &end, 10);
            return errno == 0 && end && *end == '\0';
        }
    }
    return false;
}

std::string executable_of(long pid) {
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string e(buf, static_cast<size_t>(n));
    // A program file replaced since the start (an update) still names the
    // same program.
    if (e.size() > sizeof kDeleted - 1 && e.ends_with(kDeleted)) e.resize(e.size() - (sizeof kDeleted - 1));
    return e;
}

bool parse_number(const std::string& s, unsigned long long* out) {
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    *out = std::strtoull(s.c_str(), nullptr, 10);
    return errno == 0;
}

}  // namespace

bool identify(long pid, ProcessIdentity* out) {
    if (pid <= 0) return false;
    ProcessIdentity id;
    id.pid = pid;
    char state = 0;
    if (!read_stat(pid, &state, &id.start_ticks) || state == 'Z' || state == 'X') return false;
    id.boot_id = boot_id();
    id.executable = executable_of(pid);
    if (id.boot_id.empty() || id.executable.empty()) return false;
    *out = id;
    return true;
}

bool still_same(const ProcessIdentity& id) {
    ProcessIdentity now;
    return identify(id.pid, &now) && now.start_ticks == id.start_ticks && now.boot_id == id.boot_id &&
           now.executable == id.executable;
}

bool signal_same(const ProcessIdentity& id, int sig) {
    if (id.pid <= 0) return false;
    int fd = -1;
#ifdef SYS_pidfd_open
    // Taken before the check, the descriptor keeps naming this process even
    // if it ends and its number is given to another one meanwhile.
    fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id.pid), 0));
    if (fd < 0 && errno != ENOSYS) return false;
#endif
    bool sent = false;
    if (still_same(id)) {
#ifdef SYS_pidfd_send_signal
        if (fd >= 0) sent = ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
#endif
        if (fd < 0) sent = ::kill(static_cast<pid_t>(id.pid), sig) == 0;
    }
    if (fd >= 0) ::close(fd);
    return sent;
}

long running_seconds(const ProcessIdentity& id) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    const std::string up = read_small("/proc/uptime");
    char* end = nullptr;
    const double since_boot = std::strtod(up.c_str(), &end);
    if (hz <= 0 || end == up.c_str()) return 0;
    const double age = since_boot - static_cast<double>(id.start_ticks) / static_cast<double>(hz);
    return age > 0 ? static_cast<long>(age) : 0;
}

std::vector<StateEntry> load_state(const std::string& path, int* skipped) {
    std::vector<StateEntry> out;
    *skipped = 0;
    std::ifstream in(path);
    std::string line;
    while (out.size() < kMaxEntries && std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t at = 0;
        // Four tab-separated fields, then the executable (which may hold tabs).
        for (int k = 0; k < 4; ++k) {
            const size_t tab = line.find('\t', at);
            if (tab == std::string::npos) break;
            f.push_back(line.substr(at, tab - at));
            at = tab + 1;
        }
        unsigned long long pid = 0, start = 0;
        if (line.size() > kMaxLine || f.size() != 4 || f[0].empty() || !parse_number(f[1], &pid) || pid == 0 ||
            pid > 0x7FFFFFFFull || !parse_number(f[2], &start) || f[3].empty() || at >= line.size()) {
            ++*skipped;
            continue;
        }
        StateEntry e;
        e.service = f[0];
        e.id.pid = static_cast<long>(pid);
        e.id.start_ticks = start;
        e.id.boot_id = f[3];
        e.id.executable = line.substr(at);
        out.push_back(std::move(e));
    }
    return out;
}

bool save_state(const std::string& path, const std::vector<StateEntry>& entries, std::string* error) {
    std::string text =
        "# dunax_manager: the device server processes it started and has not seen end.\n"
        "# Written by dunax_manager at every start and end of one; read by the next\n"
        "# manager to take them over. Fields, tab-separated:\n"
        "# service, pid, start time (clock ticks after boot), boot id, executable.\n";
    for (const StateEntry& e : entries) {
        // A name or path with a line break would split its line: such an
        // entry is left out (its process is then stopped by its service only).
        if (e.service.find_first_of("\t\n") != std::string::npos || e.id.executable.find('\n') != std::string::npos)
            continue;
        text += e.service + '\t' + std::to_string(e.id.pid) + '\t' + std::to_string(e.id.start_ticks) + '\t' +
                e.id.boot_id + '\t' + e.id.executable + '\n';
    }
    return write_private_file(path, text, error);
}

}  // namespace manager
