// What the process-driving benchmarks share: clocks, blocking whole reads
// and writes on a plain socket, a loopback listener, starting and stopping
// child processes, CPU time of a child, medians and the default CPU to pin.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline void sleep_until_ns(int64_t t) {
    const int64_t d = t - now_ns();
    if (d > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(d));
}

// CPU time of the calling process, in nanoseconds.
inline int64_t own_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// CPU time a process has run so far, in nanoseconds (the first field of
// /proc/PID/schedstat); -1 when it cannot be read.
inline int64_t cpu_ns(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    if (!(f >> ns)) return -1;
    return ns;
}

inline bool read_full(int s, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n) {
        const ssize_t r = recv(s, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool write_full(int s, const void* buf, size_t n) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (n) {
        const ssize_t r = send(s, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline int free_listener(int* port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 128) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return s;
}

inline pid_t spawn(const std::vector<std::string>& args, const std::string& out_file = "") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out_file.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

inline bool wait_ok(pid_t pid) {
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// SIGTERM, then up to `patience` for the process to end, then SIGKILL.
inline void stop(pid_t pid, std::chrono::milliseconds patience) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto until = Clock::now() + patience;
    while (Clock::now() < until) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What the driver was allowed at start (the driver fills it in first).
inline cpu_set_t g_all_cpus;

// The CPU to pin to when none is named: the last one the driver may use.
inline int default_pin_cpu() {
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
        if (CPU_ISSET(c, &g_all_cpus)) return c;
    return 0;
}

// The node files of a benchmark's installation in root (whose def, log and
// locks folders exist): device served by service on port of this node, an
// empty registry; and this process's environment pointed at them, so that
// it and the processes it starts use the installation.
inline void write_node_files(const std::string& root, const char* device, const char* service, int port) {
    std::ofstream(root + "/services") << service << "\t" << port << "/tcp\n";
    std::ofstream(root + "/def/dunax_logical_devices.def") << device << " localhost " << service << "\n";
    std::ofstream(root + "/def/dunax_nodename.txt") << "localhost\n";
    std::ofstream(root + "/registry.reg") << "Windows Registry Editor Version 5.00\r\n\r\n";
}
inline void use_installation(const std::string& root) {
    setenv("DUNAXDEF", (root + "/def/").c_str(), 1);
    setenv("DUNAXLOG", (root + "/log/").c_str(), 1);
    setenv("DUNAX_REGISTRY_FILE", (root + "/registry.reg").c_str(), 1);
    setenv("DUNAX_LOCK_DIR", (root + "/locks/").c_str(), 1);
    setenv("DUNAX_SERVICES_FILE", (root + "/services").c_str(), 1);
    setenv("DUNAX_LISTEN_ADDRESS", "127.0.0.1", 1);
}

}  // namespace bench
