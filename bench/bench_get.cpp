// SYNC GET round trips against the simulated device server, side by side
// with a plain blocking-socket ping-pong of the same request and reply byte
// counts whose server is one thread with poll() over its connections (the
// shape of a device server).
//
//   bench_get [--seconds S] [--repeat N] [--quick] [--rows TAGSxCLIENTS,...]
//             [--diag-config FILE]
//
// --diag-config installs FILE as the diagnostics configuration of the
// simulator and the clients (scripts/bench_diag.sh compares the costs of
// diagnostics with it).
// Every client is a process of its own with its own connection; rows with
// several clients run them at once against one server. The table gives
// round trips per second over all clients, the median and 99th-percentile
// latency of single round trips, the CPU time per round trip of the server
// process and of a client, and the ratio of the two rates. With --repeat the two kinds of run
// alternate N times per row and every figure is the median of the runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dunax/dunax.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNameWidth = 6;        // "T0000" and its NUL
constexpr int kWarmupRounds = 50;
constexpr int kMaxTags = 1000;
constexpr char kDevice[] = "BENCH";
constexpr char kService[] = "BENCHSIM";

// Bytes on the wire of a SYNC GET of n LONG tags with the template
// (STRUCT, 1, 1), (LONG, 4, n) and names of kNameWidth bytes: the header,
// the 14-item request template, the fixed fields, the tag template and the
// names; the reply carries 20 template items, its fixed fields, the values,
// the tag statuses and the timestamps.
uint32_t request_bytes(uint32_t n) { return 292 + 12 * 14 + 56 + 12 * 2 + kNameWidth * n; }
uint32_t reply_bytes(uint32_t n) { return 292 + 12 * 20 + 136 + 4 * n + 12 * n + 8 * n; }

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void sleep_until_ns(int64_t t) {
    const int64_t d = t - now_ns();
    if (d > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(d));
}

// CPU time of the calling process, in nanoseconds.
int64_t own_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// A client's results: the CPU time its measured round trips took, and their
// latencies.
void write_results(const std::string& path, int64_t cpu_ns, const std::vector<float>& lat_us) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const uint64_t n = lat_us.size();
    f.write(reinterpret_cast<const char*>(&cpu_ns), sizeof cpu_ns);
    f.write(reinterpret_cast<const char*>(&n), sizeof n);
    f.write(reinterpret_cast<const char*>(lat_us.data()), static_cast<std::streamsize>(n * sizeof(float)));
}

bool read_results(const std::string& path, int64_t* cpu_ns, std::vector<float>* into) {
    std::ifstream f(path, std::ios::binary);
    uint64_t n = 0;
    int64_t cpu = 0;
    if (!f.read(reinterpret_cast<char*>(&cpu), sizeof cpu) || !f.read(reinterpret_cast<char*>(&n), sizeof n))
        return false;
    *cpu_ns += cpu;
    const size_t at = into->size();
    into->resize(at + n);
    return static_cast<bool>(f.read(reinterpret_cast<char*>(into->data() + at),
                                    static_cast<std::streamsize>(n * sizeof(float))));
}

// ---- the dunax client ---------------------------------------------------------

int dunax_client(uint32_t n, double seconds, int64_t start, const std::string& out) {
    DUNAX_ERRBLK b;
    const std::string name = "BENCH_" + std::to_string(getpid());
    DUNAX_CLIENT_INIT(name.c_str(), &b);
    if (b.code[0] > 0) return 1;
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    std::string names;
    for (uint32_t i = 0; i < n; ++i) {
        char t[kNameWidth];
        std::snprintf(t, sizeof t, "T%04u", i);
        names.append(t, kNameWidth);
    }
    DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1},
                                  {DUNAX_TYPE_LONG, 0, 4, static_cast<int32_t>(n)}};
    void* values;
    DUNAX_TAG_STATUS* st;
    DUNAX_TIMESTAMP* ts;
    auto one = [&] {
        DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, 5, 100, nullptr, kDevice, 0, 0, 1, n, names.data(), nullptr,
                         tpl, &values, &st, &ts, &b);
        return b.code[0] <= 0;
    };
    for (int i = 0; i < kWarmupRounds; ++i)
        if (!one()) {
            std::fprintf(stderr, "bench_get: GET failed (%d, %d)\n", b.facility[0], b.code[0]);
            return 1;
        }
    if (start <= 0) start = now_ns();  // no common start: begin at once
    sleep_until_ns(start);
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    std::vector<float> lat;
    lat.reserve(1 << 20);
    const int64_t cpu0 = own_cpu_ns();
    for (int64_t t0 = now_ns(); t0 < end; ) {
        if (!one()) return 1;
        const int64_t t1 = now_ns();
        lat.push_back(static_cast<float>((t1 - t0) / 1000.0));
        t0 = t1;
    }
    write_results(out, own_cpu_ns() - cpu0, lat);
    DUNAX_CLIENT_EXIT(&b);
    return 0;
}

// ---- the plain ping-pong --------------------------------------------------------

bool read_full(int s, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n) {
        const ssize_t r = recv(s, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_full(int s, const void* buf, size_t n) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (n) {
        const ssize_t r = send(s, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One thread, poll() over the listener and every connection; each readable
// connection gets one whole request read and one reply written.
int plain_server(int listener, uint32_t req, uint32_t rep) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<uint8_t> in(req), out(rep, 0x5A);
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) return 1;
        if (fds[0].revents & POLLIN) {
            const int c = accept(listener, nullptr, nullptr);
            if (c >= 0) fds.push_back({c, POLLIN, 0});
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (!read_full(fds[i].fd, in.data(), req) || !write_full(fds[i].fd, out.data(), rep)) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                --i;
            }
        }
    }
}

int plain_client(int port, uint32_t req, uint32_t rep, double seconds, int64_t start, const std::string& out) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    std::vector<uint8_t> q(req, 0xA5), r(rep);
    auto one = [&] { return write_full(s, q.data(), req) && read_full(s, r.data(), rep); };
    for (int i = 0; i < kWarmupRounds; ++i)
        if (!one()) return 1;
    if (start <= 0) start = now_ns();  // no common start: begin at once
    sleep_until_ns(start);
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    std::vector<float> lat;
    lat.reserve(1 << 20);
    const int64_t cpu0 = own_cpu_ns();
    for (int64_t t0 = now_ns(); t0 < end; ) {
        if (!one()) return 1;
        const int64_t t1 = now_ns();
        lat.push_back(static_cast<float>((t1 - t0) / 1000.0));
        t0 = t1;
    }
    write_results(out, own_cpu_ns() - cpu0, lat);
    close(s);
    return 0;
}

// ---- the driver ----------------------------------------------------------------

std::string g_self;

pid_t spawn(const std::vector<std::string>& args, const std::string& out_file = "") {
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

bool wait_ok(pid_t pid) {
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int free_listener(int* port) {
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

struct Figures {
    double rate = 0, median = 0, p99 = 0;
    double server_us = 0;  // the server's CPU time per round trip
    double client_us = 0;  // a client's CPU time per round trip
    bool ok = false;
};

// CPU time a process has run so far, in nanoseconds (the first field of
// /proc/PID/schedstat); -1 when it cannot be read.
int64_t cpu_ns(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    if (!(f >> ns)) return -1;
    return ns;
}

Figures summarise(std::vector<float>& lat, double seconds) {
    Figures f;
    if (lat.empty()) return f;
    std::sort(lat.begin(), lat.end());
    f.rate = static_cast<double>(lat.size()) / seconds;
    f.median = lat[lat.size() / 2];
    f.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    f.ok = true;
    return f;
}

// Runs `clients` client processes of one kind at once and merges what they
// measured; the CPU time of the server process is taken over the measured
// interval (after the warm-up).
Figures run_clients(const std::string& dir, int clients, double seconds, pid_t server,
                    const std::vector<std::string>& kind_args) {
    const int64_t start = now_ns() + static_cast<int64_t>(1.0e9 + clients * 3.0e7);
    std::vector<pid_t> pids;
    std::vector<std::string> outs;
    for (int c = 0; c < clients; ++c) {
        outs.push_back(dir + "/result" + std::to_string(c));
        std::vector<std::string> args = {g_self};
        args.insert(args.end(), kind_args.begin(), kind_args.end());
        args.insert(args.end(), {std::to_string(seconds), std::to_string(start), outs.back()});
        pids.push_back(spawn(args, outs.back() + ".log"));
    }
    sleep_until_ns(start);
    const int64_t cpu0 = cpu_ns(server);
    sleep_until_ns(start + static_cast<int64_t>(seconds * 1e9));
    const int64_t cpu1 = cpu_ns(server);
    bool ok = true;
    for (pid_t p : pids) ok = wait_ok(p) && ok;
    std::vector<float> lat;
    int64_t client_ns = 0;
    for (const auto& o : outs) ok = read_results(o, &client_ns, &lat) && ok;
    Figures f = summarise(lat, seconds);
    f.ok = f.ok && ok;
    if (cpu0 >= 0 && cpu1 >= cpu0 && !lat.empty())
        f.server_us = static_cast<double>(cpu1 - cpu0) / 1000.0 / static_cast<double>(lat.size());
    if (!lat.empty()) f.client_us = static_cast<double>(client_ns) / 1000.0 / static_cast<double>(lat.size());
    if (!ok) {
        for (const auto& o : outs) {
            std::ifstream l(o + ".log");
            std::stringstream ss;
            ss << l.rdbuf();
            if (!ss.str().empty()) std::fprintf(stderr, "%s", ss.str().c_str());
        }
    }
    return f;
}

struct Row {
    uint32_t tags;
    int clients;
};

// "10x1,100x8": rows of tags and clients; false when the text is not that.
bool parse_rows(const std::string& text, std::vector<Row>* rows) {
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        unsigned tags = 0;
        int clients = 0;
        char tail = 0;
        if (std::sscanf(item.c_str(), "%ux%d%c", &tags, &clients, &tail) != 2 || tags == 0 ||
            tags > kMaxTags || clients <= 0 || clients > 64)
            return false;
        rows->push_back({tags, clients});
    }
    return !rows->empty();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Each figure on its own the median over the runs.
Figures median_of(const std::vector<Figures>& runs) {
    std::vector<double> rate, med, p99, srv, cli;
    for (const Figures& f : runs) {
        rate.push_back(f.rate);
        med.push_back(f.median);
        p99.push_back(f.p99);
        srv.push_back(f.server_us);
        cli.push_back(f.client_us);
    }
    Figures m;
    m.rate = median(rate);
    m.median = median(med);
    m.p99 = median(p99);
    m.server_us = median(srv);
    m.client_us = median(cli);
    return m;
}

std::string g_diag_config;  // empty: no diagnostics configuration

int drive(double seconds, int repeat, std::vector<Row> rows) {
    char tmpl[] = "/tmp/dunax-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    fs::create_directories(root + "/def");
    fs::create_directories(root + "/log");
    fs::create_directories(root + "/locks");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(std::string(DUNAX_TOOLS_BIN_DIR) + "/../def", ec))
        fs::copy_file(e.path(), root + "/def/" + e.path().filename().string(),
                      fs::copy_options::overwrite_existing, ec);
    int sim_port = 0;
    const int probe = free_listener(&sim_port);
    close(probe);
    std::ofstream(root + "/services") << kService << "\t" << sim_port << "/tcp\n";
    std::ofstream(root + "/def/dunax_logical_devices.def") << kDevice << " localhost " << kService << "\n";
    std::ofstream(root + "/def/dunax_nodename.txt") << "localhost\n";
    std::ofstream(root + "/registry.reg") << "Windows Registry Editor Version 5.00\r\n\r\n";
    if (!g_diag_config.empty()) fs::copy_file(g_diag_config, root + "/def/dunax_diag.cfg", ec);
    {
        std::ofstream cfg(root + "/sim.cfg");
        for (int i = 0; i < kMaxTags; ++i) {
            char t[kNameWidth];
            std::snprintf(t, sizeof t, "T%04d", i);
            cfg << t << " LONG " << i << " constant\n";
        }
    }
    setenv("DUNAXDEF", (root + "/def/").c_str(), 1);
    setenv("DUNAXLOG", (root + "/log/").c_str(), 1);
    setenv("DUNAX_REGISTRY_FILE", (root + "/registry.reg").c_str(), 1);
    setenv("DUNAX_LOCK_DIR", (root + "/locks/").c_str(), 1);
    setenv("DUNAX_SERVICES_FILE", (root + "/services").c_str(), 1);
    setenv("DUNAX_LISTEN_ADDRESS", "127.0.0.1", 1);

    // BENCH_GET_SIM_PREFIX (words separated by blanks, e.g. a profiler and
    // its options) is put in front of the simulator's command line.
    std::vector<std::string> sim_cmd;
    if (const char* prefix = std::getenv("BENCH_GET_SIM_PREFIX")) {
        std::istringstream words(prefix);
        for (std::string w; words >> w;) sim_cmd.push_back(w);
    }
    sim_cmd.insert(sim_cmd.end(), {std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_dlgpsim", kService, root + "/sim.cfg"});
    const pid_t sim = spawn(sim_cmd, root + "/sim.out");
    bool serving = false;
    for (int i = 0; i < 200 && !serving; ++i) {
        std::ifstream f(root + "/sim.out");
        std::stringstream ss;
        ss << f.rdbuf();
        serving = ss.str().find("serving") != std::string::npos;
        if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!serving) {
        std::fprintf(stderr, "bench_get: the simulated device server did not start\n");
        stop(sim);
        return 1;
    }

    std::printf("SYNC GET of LONG tags against dunax_dlgpsim on loopback, %.1f s per measurement", seconds);
    if (repeat > 1) std::printf(", medians of %d alternating runs", repeat);
    std::printf("\nplain: blocking sockets, the same request and reply bytes, one poll() server thread\n");
    std::printf("srv us, cli us: CPU time of the server process and of one client per round trip\n\n");
    std::printf("%5s %7s %8s %8s | %10s %8s %8s %7s %7s | %10s %8s %8s %7s %7s | %6s\n", "tags", "clients",
                "req B", "reply B", "dunax rt/s", "med us", "p99 us", "srv us", "cli us", "plain rt/s", "med us",
                "p99 us", "srv us", "cli us", "ratio");
    int status = 0;
    for (const Row& r : rows) {
        const uint32_t req = request_bytes(r.tags), rep = reply_bytes(r.tags);
        // Runs of both kinds alternate, so that a change in the machine's
        // load falls on both alike; each figure is the median over the runs.
        std::vector<Figures> ds, ps;
        std::vector<double> ratios;
        for (int k = 0; k < repeat; ++k) {
            Figures d = run_clients(root, r.clients, seconds, sim, {"--dunax-client", std::to_string(r.tags)});
            int port = 0;
            const int ls = free_listener(&port);
            const pid_t srv = fork();
            if (srv == 0) _exit(plain_server(ls, req, rep));
            close(ls);
            Figures p = run_clients(root, r.clients, seconds, srv,
                                    {"--plain-client", std::to_string(port), std::to_string(req),
                                     std::to_string(rep)});
            stop(srv);
            if (!d.ok || !p.ok) status = 1;
            ds.push_back(d);
            ps.push_back(p);
            ratios.push_back(p.rate > 0 ? d.rate / p.rate : 0.0);
        }
        const Figures d = median_of(ds), p = median_of(ps);
        std::printf("%5u %7d %8u %8u | %10.0f %8.1f %8.1f %7.1f %7.1f | %10.0f %8.1f %8.1f %7.1f %7.1f | %6.2f\n",
                    r.tags, r.clients, req, rep, d.rate, d.median, d.p99, d.server_us, d.client_us, p.rate,
                    p.median, p.p99, p.server_us, p.client_us, median(ratios));
        std::fflush(stdout);
    }
    stop(sim);
    fs::remove_all(root, ec);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    g_self = fs::canonical("/proc/self/exe").string();
    std::vector<std::string> a(argv + 1, argv + argc);
    if (!a.empty() && a[0] == "--dunax-client" && a.size() == 5)
        return dunax_client(static_cast<uint32_t>(std::stoul(a[1])), std::stod(a[2]), std::stoll(a[3]), a[4]);
    if (!a.empty() && a[0] == "--plain-client" && a.size() == 7)
        return plain_client(std::stoi(a[1]), static_cast<uint32_t>(std::stoul(a[2])),
                            static_cast<uint32_t>(std::stoul(a[3])), std::stod(a[4]), std::stoll(a[5]), a[6]);
    double seconds = 2.0;
    int repeat = 1;
    std::vector<Row> rows = {{1, 1}, {10, 1}, {100, 1}, {1000, 1}, {10, 8}, {100, 8}, {10, 64}, {100, 64}};
    for (size_t i = 0; i < a.size(); ++i) {
        std::vector<Row> chosen;
        if (a[i] == "--seconds" && i + 1 < a.size()) {
            seconds = std::stod(a[++i]);
        } else if (a[i] == "--repeat" && i + 1 < a.size() && std::atoi(a[i + 1].c_str()) > 0) {
            repeat = std::atoi(a[++i].c_str());
        } else if (a[i] == "--diag-config" && i + 1 < a.size()) {
            g_diag_config = a[++i];
        } else if (a[i] == "--quick") {
            rows = {{1, 1}, {100, 1}, {10, 8}};
        } else if (a[i] == "--rows" && i + 1 < a.size() && parse_rows(a[i + 1], &chosen)) {
            rows = chosen;
            ++i;
        } else {
            std::fprintf(stderr, "usage: bench_get [--seconds S] [--repeat N] [--quick] [--rows TAGSxCLIENTS,...]\n"
                                 "  --repeat N  N alternating runs of each row, medians reported\n"
                                 "  --rows      e.g. 10x1,100x8 (1 to 1000 tags, 1 to 64 clients)\n");
            return 2;
        }
    }
    return drive(seconds, repeat, rows);
}
