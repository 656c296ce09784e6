// SYNC GET round trips against the simulated device server, side by side
// with a plain blocking-socket ping-pong of the same request and reply byte
// counts whose server is one thread with poll() over its connections (the
// shape of a device server).
//
//   bench_get [--put] [--seconds S] [--repeat N] [--quick] [--rows TAGSxCLIENTS,...]
//             [--shape items|count|both] [--pin CPU | --no-pin] [--instructions]
//             [--diag-config FILE] [--threads T,...]
//
// --threads runs, for each row's tag count, one client process with T
// threads at a time (for each T given, e.g. 1,4,16) against the one
// simulator, all on the one connection the process has to it, and gives
// the rates next to that of the first T; runs of the thread counts
// alternate, nothing is pinned.
//
// --diag-config installs FILE as the diagnostics configuration of the
// simulator and the clients (scripts/bench_diag.sh compares the costs of
// diagnostics with it). With --put the round trips are SYNC PUTs of the same
// tags (each written as it is), next to a ping-pong of the PUT's bytes.
//
// Two shapes of tag template are measured: "items", one LONG item per tag
// (what dunax_cli and real clients send: a template of N + 1 items), and
// "count", one LONG item of count N.
//
// Every client is a process of its own with its own connection; rows with
// several clients run them at once against one server. Rows of one client
// run pinned: the server, the client (and the plain server and client) all
// on one CPU, so that a round trip costs what the two processes spend on it
// and nothing waits on another CPU's wake-up; rows of several clients run
// on every CPU. The table gives round trips per second over all clients, the
// median and 99th-percentile latency of single round trips, the CPU time per
// round trip of the server process and of a client, the client's heap
// allocations per round trip, and the ratio of the two rates. The runs of a
// row alternate (dunax, plain, dunax, plain, ... for each shape) N times
// and every figure is the median of the runs.
//
// --instructions counts, under callgrind, the instructions one round trip
// costs the client and the device server (and the plain client and server),
// with their heap allocations and memcpy/memmove calls: each side is run for
// two numbers of round trips and the difference divided, so start-up and
// exit fall out. Counts are repeatable on a loaded machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dunax/dunax.h"
#include "bench_driver.h"

extern char** environ;

// ---- the allocation counter ---------------------------------------------------
//
// The program's own malloc family stands in for the C library's (which it
// calls), so that every heap allocation in this process, the library's
// included, is counted.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<uint64_t> g_allocs{0};
}

extern "C" {
void* malloc(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t s) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, s);
}
void* realloc(void* p, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

namespace fs = std::filesystem;
using namespace bench;

namespace {

constexpr int kNameWidth = 6;        // "T0000" and its NUL
constexpr int kWarmupRounds = 50;
constexpr int kMaxTags = 1000;
constexpr char kDevice[] = "BENCH";
constexpr char kService[] = "BENCHSIM";

enum class Shape { items, count };

const char* shape_name(Shape s) { return s == Shape::items ? "items" : "count"; }

bool parse_shape(const std::string& s, Shape* out) {
    if (s == "items") *out = Shape::items;
    else if (s == "count") *out = Shape::count;
    else return false;
    return true;
}

// Items of the tag template: (STRUCT, n, 1) and n (LONG, 4, 1), or
// (STRUCT, 1, 1) and (LONG, 4, n).
uint32_t tag_items(uint32_t n, Shape s) { return s == Shape::items ? n + 1 : 2; }

std::vector<DUNAX_TEMPLATE_ITEM> tag_template(uint32_t n, Shape s) {
    std::vector<DUNAX_TEMPLATE_ITEM> t;
    if (s == Shape::items) {
        t.push_back({DUNAX_TYPE_STRUCT, 0, static_cast<int32_t>(n), 1});
        for (uint32_t i = 0; i < n; ++i) t.push_back({DUNAX_TYPE_LONG, 0, 4, 1});
    } else {
        t.push_back({DUNAX_TYPE_STRUCT, 0, 1, 1});
        t.push_back({DUNAX_TYPE_LONG, 0, 4, static_cast<int32_t>(n)});
    }
    return t;
}

// Bytes on the wire of a SYNC GET of n LONG tags with names of kNameWidth
// bytes: the header, the 14-item request template, the fixed fields, the
// tag template and the names; the reply carries 18 template items and the
// tag template's, its fixed fields, the values, the tag statuses and the
// timestamps.
// With --put (BENCH_GET_OP=put in the environment of the client processes)
// the round trips are SYNC PUTs: the request carries the tag template's
// items and 14 more, its fixed fields, the tag template, the values, the
// output types and the names; the reply 17 items, the status block with the
// fixed fields, the tag statuses and the timestamps.
bool g_put = false;
// Threads of a client process (BENCH_GET_THREADS in its environment).
int g_threads = 1;
uint32_t request_bytes(uint32_t n, Shape s) {
    if (g_put) return 292 + 12 * (14 + tag_items(n, s)) + 52 + 12 * tag_items(n, s) + 4 * n + 4 * n + kNameWidth * n;
    return 292 + 12 * 14 + 56 + 12 * tag_items(n, s) + kNameWidth * n;
}
uint32_t reply_bytes(uint32_t n, Shape s) {
    if (g_put) return 292 + 12 * 17 + 132 + 12 * n + 8 * n;
    return 292 + 12 * (18 + tag_items(n, s)) + 136 + 4 * n + 12 * n + 8 * n;
}

// A client's results: the CPU time and the heap allocations its measured
// round trips took, and their latencies.
void write_results(const std::string& path, int64_t cpu_ns, uint64_t allocs, const std::vector<float>& lat_us) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const uint64_t n = lat_us.size();
    f.write(reinterpret_cast<const char*>(&cpu_ns), sizeof cpu_ns);
    f.write(reinterpret_cast<const char*>(&allocs), sizeof allocs);
    f.write(reinterpret_cast<const char*>(&n), sizeof n);
    f.write(reinterpret_cast<const char*>(lat_us.data()), static_cast<std::streamsize>(n * sizeof(float)));
}

bool read_results(const std::string& path, int64_t* cpu_ns, uint64_t* allocs, std::vector<float>* into) {
    std::ifstream f(path, std::ios::binary);
    uint64_t n = 0, a = 0;
    int64_t cpu = 0;
    if (!f.read(reinterpret_cast<char*>(&cpu), sizeof cpu) || !f.read(reinterpret_cast<char*>(&a), sizeof a) ||
        !f.read(reinterpret_cast<char*>(&n), sizeof n))
        return false;
    *cpu_ns += cpu;
    *allocs += a;
    const size_t at = into->size();
    into->resize(at + n);
    return static_cast<bool>(f.read(reinterpret_cast<char*>(into->data() + at),
                                    static_cast<std::streamsize>(n * sizeof(float))));
}

// What a client process is told: run for `seconds` from `start` (a common
// start of all clients; 0 for at once), or, with rounds > 0, that many round
// trips after the warm-up and no timing.
struct ClientRun {
    double seconds = 0;
    int64_t start = 0;
    int64_t rounds = 0;
    std::string out;
};

// Runs one() for the measured part of a client run and writes the results.
template <class F>
int measure(const ClientRun& run, F&& one) {
    for (int i = 0; i < kWarmupRounds; ++i)
        if (!one()) return 1;
    std::vector<float> lat;
    if (run.rounds > 0) {
        const uint64_t a0 = g_allocs.load();
        for (int64_t i = 0; i < run.rounds; ++i)
            if (!one()) return 1;
        lat.assign(static_cast<size_t>(run.rounds), 0.0f);
        write_results(run.out, 0, g_allocs.load() - a0, lat);
        return 0;
    }
    const int64_t start = run.start > 0 ? run.start : now_ns();
    sleep_until_ns(start);
    const int64_t end = start + static_cast<int64_t>(run.seconds * 1e9);
    lat.reserve(1 << 20);
    const uint64_t a0 = g_allocs.load();
    const int64_t cpu0 = own_cpu_ns();
    for (int64_t t0 = now_ns(); t0 < end;) {
        if (!one()) return 1;
        const int64_t t1 = now_ns();
        lat.push_back(static_cast<float>((t1 - t0) / 1000.0));
        t0 = t1;
    }
    const int64_t cpu = own_cpu_ns() - cpu0;
    const uint64_t allocs = g_allocs.load() - a0;
    write_results(run.out, cpu, allocs, lat);
    return 0;
}

// measure() over `threads` threads of the process, each with its own
// round-trip function from make(); their latencies are merged and the CPU
// time and allocations are the whole process's.
template <class Make>
int measure_threads(const ClientRun& run, int threads, Make&& make) {
    if (threads <= 1) {
        auto one = make();
        return measure(run, one);
    }
    std::vector<std::vector<float>> lat(static_cast<size_t>(threads));
    std::atomic<int> bad{0}, warm{0};
    const int64_t start = run.start > 0 ? run.start : now_ns() + 200000000;
    const int64_t end = start + static_cast<int64_t>(run.seconds * 1e9);
    const int64_t rounds = run.rounds > 0 ? std::max<int64_t>(1, run.rounds / threads) : 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            auto one = make();
            for (int i = 0; i < kWarmupRounds; ++i)
                if (!one()) return (void)++bad;
            ++warm;
            std::vector<float>& mine = lat[static_cast<size_t>(t)];
            if (rounds > 0) {
                for (int64_t i = 0; i < rounds; ++i)
                    if (!one()) return (void)++bad;
                return;
            }
            sleep_until_ns(start);
            mine.reserve(1 << 18);
            for (int64_t t0 = now_ns(); t0 < end;) {
                if (!one()) return (void)++bad;
                const int64_t t1 = now_ns();
                mine.push_back(static_cast<float>((t1 - t0) / 1000.0));
                t0 = t1;
            }
        });
    }
    if (rounds == 0) sleep_until_ns(start);
    const uint64_t a0 = g_allocs.load();
    const int64_t cpu0 = own_cpu_ns();
    for (auto& th : pool) th.join();
    const int64_t cpu = own_cpu_ns() - cpu0;
    const uint64_t allocs = g_allocs.load() - a0;
    if (bad.load() > 0) return 1;
    std::vector<float> all;
    for (const auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    if (rounds > 0) all.assign(static_cast<size_t>(rounds * threads), 0.0f);
    write_results(run.out, rounds > 0 ? 0 : cpu, allocs, all);
    return 0;
}

// ---- the dunax client ---------------------------------------------------------

int dunax_client(uint32_t n, Shape shape, const ClientRun& run) {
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
    const std::vector<DUNAX_TEMPLATE_ITEM> tpl = tag_template(n, shape);
    std::vector<int32_t> written(n), optypes(n, DUNAX_OPTYPE_GOOD);
    for (uint32_t i = 0; i < n; ++i) written[i] = static_cast<int32_t>(i);
    // One round trip of one thread, with the thread's own outputs.
    auto make = [&] {
        return [&, b = DUNAX_ERRBLK{}, values = static_cast<void*>(nullptr),
                st = static_cast<DUNAX_TAG_STATUS*>(nullptr), ts = static_cast<DUNAX_TIMESTAMP*>(nullptr),
                reported = false]() mutable {
            if (g_put)
                DUNAX_CLIENT_PUT(DUNAX_ACCESS_SYNC, 5, 100, nullptr, kDevice, 0, 1, n, names.data(), nullptr,
                                 tpl.data(), written.data(), optypes.data(), &st, &ts, &b);
            else
                DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, 5, 100, nullptr, kDevice, 0, 0, 1, n, names.data(), nullptr,
                                 tpl.data(), &values, &st, &ts, &b);
            if (b.code[0] > 0 && !reported) {
                std::fprintf(stderr, "bench_get: %s failed (%d, %d)\n", g_put ? "PUT" : "GET", b.facility[0],
                             b.code[0]);
                reported = true;
            }
            return b.code[0] <= 0;
        };
    };
    const int rc = measure_threads(run, g_threads, make);
    DUNAX_CLIENT_EXIT(&b);
    return rc;
}

// ---- the plain ping-pong --------------------------------------------------------

// One thread, poll() over the listener and every connection; each readable
// connection gets one whole request read and one reply written. With
// `until_idle` it ends when its last connection has gone.
int plain_server(int listener, uint32_t req, uint32_t rep, bool until_idle) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<uint8_t> in(req), out(rep, 0x5A);
    bool served = false;
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) return 1;
        if (fds[0].revents & POLLIN) {
            const int c = accept(listener, nullptr, nullptr);
            if (c >= 0) fds.push_back({c, POLLIN, 0});
            served = true;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (!read_full(fds[i].fd, in.data(), req) || !write_full(fds[i].fd, out.data(), rep)) {
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                --i;
            }
        }
        if (until_idle && served && fds.size() == 1) return 0;
    }
}

int plain_client(int port, uint32_t req, uint32_t rep, const ClientRun& run) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    std::vector<uint8_t> q(req, 0xA5), r(rep);
    auto one = [&] { return write_full(s, q.data(), req) && read_full(s, r.data(), rep); };
    const int rc = measure(run, one);
    close(s);
    return rc;
}

// ---- the driver ----------------------------------------------------------------

std::string g_self;

// ---- CPU pinning ------------------------------------------------------------------


// Sets the CPUs of every thread of pid (0: the driver itself, whose
// children inherit them); cpu < 0 gives back every CPU the driver had.
void set_cpus(pid_t pid, int cpu) {
    cpu_set_t set;
    if (cpu < 0) {
        set = g_all_cpus;
    } else {
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
    }
    if (pid == 0) {
        sched_setaffinity(0, sizeof set, &set);
        return;
    }
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        sched_setaffinity(static_cast<pid_t>(std::stol(t.path().filename().string())), sizeof set, &set);
}

// ---- the installation and the simulator --------------------------------------------

std::string g_diag_config;  // empty: no diagnostics configuration

// Makes the temporary installation (registry, services file, logical
// devices, the simulator's tags) and points the environment at it.
std::string make_installation(int* sim_port) {
    char tmpl[] = "/tmp/dunax-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return "";
    const std::string root = tmpl;
    fs::create_directories(root + "/def");
    fs::create_directories(root + "/log");
    fs::create_directories(root + "/locks");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(std::string(DUNAX_TOOLS_BIN_DIR) + "/../def", ec))
        fs::copy_file(e.path(), root + "/def/" + e.path().filename().string(),
                      fs::copy_options::overwrite_existing, ec);
    const int probe = free_listener(sim_port);
    close(probe);
    write_node_files(root, kDevice, kService, *sim_port);
    if (!g_diag_config.empty()) fs::copy_file(g_diag_config, root + "/def/dunax_diag.cfg", ec);
    {
        std::ofstream cfg(root + "/sim.cfg");
        for (int i = 0; i < kMaxTags; ++i) {
            char t[kNameWidth];
            std::snprintf(t, sizeof t, "T%04d", i);
            cfg << t << " LONG " << i << " constant writable\n";
        }
    }
    use_installation(root);
    return root;
}

// Words separated by blanks.
std::vector<std::string> words(const char* text) {
    std::vector<std::string> w;
    if (!text) return w;
    std::istringstream in(text);
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// Starts the simulator, with `prefix` (e.g. a profiler and its options) in
// front of its command line, and waits until it serves; -1 when it does not
// come up within `limit`.
pid_t start_sim(const std::string& root, std::vector<std::string> prefix, std::chrono::seconds limit) {
    prefix.insert(prefix.end(), {std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_dlgpsim", kService, root + "/sim.cfg"});
    const pid_t sim = spawn(prefix, root + "/sim.out");
    const auto until = Clock::now() + limit;
    while (sim > 0 && Clock::now() < until) {
        std::ifstream f(root + "/sim.out");
        std::stringstream ss;
        ss << f.rdbuf();
        if (ss.str().find("serving") != std::string::npos) return sim;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "bench_get: the simulated device server did not start\n");
    stop(sim, std::chrono::milliseconds(5000));
    return -1;
}

// ---- timed runs ----------------------------------------------------------------------

struct Figures {
    double rate = 0, median = 0, p99 = 0;
    double server_us = 0;  // the server's CPU time per round trip
    double client_us = 0;  // a client's CPU time per round trip
    double allocs = 0;     // a client's heap allocations per round trip
    bool ok = false;
};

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

std::vector<std::string> client_args(const std::vector<std::string>& kind_args, const ClientRun& r) {
    std::vector<std::string> args = {g_self};
    args.insert(args.end(), kind_args.begin(), kind_args.end());
    args.insert(args.end(), {std::to_string(r.seconds), std::to_string(r.start), std::to_string(r.rounds), r.out});
    return args;
}

void print_logs(const std::vector<std::string>& outs) {
    for (const auto& o : outs) {
        std::ifstream l(o + ".log");
        std::stringstream ss;
        ss << l.rdbuf();
        if (!ss.str().empty()) std::fprintf(stderr, "%s", ss.str().c_str());
    }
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
        ClientRun r;
        r.seconds = seconds;
        r.start = start;
        r.out = outs.back();
        pids.push_back(spawn(client_args(kind_args, r), outs.back() + ".log"));
    }
    sleep_until_ns(start);
    const int64_t cpu0 = cpu_ns(server);
    sleep_until_ns(start + static_cast<int64_t>(seconds * 1e9));
    const int64_t cpu1 = cpu_ns(server);
    bool ok = true;
    for (pid_t p : pids) ok = wait_ok(p) && ok;
    std::vector<float> lat;
    int64_t client_ns = 0;
    uint64_t allocs = 0;
    for (const auto& o : outs) ok = read_results(o, &client_ns, &allocs, &lat) && ok;
    Figures f = summarise(lat, seconds);
    f.ok = f.ok && ok;
    if (cpu0 >= 0 && cpu1 >= cpu0 && !lat.empty())
        f.server_us = static_cast<double>(cpu1 - cpu0) / 1000.0 / static_cast<double>(lat.size());
    if (!lat.empty()) {
        f.client_us = static_cast<double>(client_ns) / 1000.0 / static_cast<double>(lat.size());
        f.allocs = static_cast<double>(allocs) / static_cast<double>(lat.size());
    }
    if (!ok) print_logs(outs);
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

// "1,4,16": thread counts of 1 to 64; false when the text is not that.
bool parse_threads(const std::string& text, std::vector<int>* out) {
    std::stringstream ss(text);
    std::string item;
    out->clear();
    while (std::getline(ss, item, ',')) {
        int t = 0;
        char tail = 0;
        if (std::sscanf(item.c_str(), "%d%c", &t, &tail) != 1 || t < 1 || t > 64) return false;
        out->push_back(t);
    }
    return !out->empty();
}

// Each figure on its own the median over the runs.
Figures median_of(const std::vector<Figures>& runs) {
    std::vector<double> rate, med, p99, srv, cli, al;
    for (const Figures& f : runs) {
        rate.push_back(f.rate);
        med.push_back(f.median);
        p99.push_back(f.p99);
        srv.push_back(f.server_us);
        cli.push_back(f.client_us);
        al.push_back(f.allocs);
    }
    Figures m;
    m.rate = median(rate);
    m.median = median(med);
    m.p99 = median(p99);
    m.server_us = median(srv);
    m.client_us = median(cli);
    m.allocs = median(al);
    return m;
}

struct Options {
    double seconds = 1.0;
    int repeat = 3;
    std::vector<Row> rows = {{1, 1}, {10, 1}, {100, 1}, {1000, 1}, {10, 8}, {100, 8}, {10, 64}, {100, 64}};
    std::vector<Shape> shapes = {Shape::items, Shape::count};
    int pin = -2;  // -2: the default CPU, -1: no pinning
    bool instructions = false;
    std::vector<int> threads;  // --threads: thread counts of one client process
};

// Runs one measurement of the plain ping-pong with a fresh server.
Figures plain_run(const std::string& root, const Row& r, uint32_t req, uint32_t rep, double seconds) {
    int port = 0;
    const int ls = free_listener(&port);
    const pid_t srv = fork();
    if (srv == 0) _exit(plain_server(ls, req, rep, false));
    close(ls);
    Figures p = run_clients(root, r.clients, seconds, srv,
                            {"--plain-client", std::to_string(port), std::to_string(req), std::to_string(rep)});
    stop(srv, std::chrono::milliseconds(5000));
    return p;
}

int timed(const std::string& root, pid_t sim, const Options& o) {
    const int pin = o.pin == -2 ? default_pin_cpu() : o.pin;
    std::printf(g_put ? "SYNC PUT" : "SYNC GET");
    std::printf(" of LONG tags against dunax_dlgpsim on loopback, %.1f s per measurement", o.seconds);
    std::printf(", medians of %d alternating runs\n", o.repeat);
    std::printf("shape items: one template item per tag; count: one item of count N\n");
    std::printf("plain: blocking sockets, the same request and reply bytes, one poll() server thread\n");
    std::printf("pin: the CPU that server and client share (rows of one client), '-' for none\n");
    std::printf("srv us, cli us: CPU time of the server process and of one client per round trip;"
                " cli al: its heap allocations\n\n");
    std::printf("%5s %7s %5s %4s %6s %7s | %10s %7s %7s %6s %6s %6s | %10s %7s %7s %6s %6s | %6s\n", "tags",
                "clients", "shape", "pin", "req B", "reply B", "dunax rt/s", "med us", "p99 us", "srv us", "cli us",
                "cli al", "plain rt/s", "med us", "p99 us", "srv us", "cli us", "ratio");
    int status = 0;
    for (const Row& r : o.rows) {
        const int cpu = r.clients == 1 ? pin : -1;
        set_cpus(0, cpu);
        set_cpus(sim, cpu);
        // Runs of both kinds alternate, so that a change in the machine's
        // load falls on both alike; each figure is the median over the runs.
        std::map<Shape, std::vector<Figures>> ds, ps;
        std::map<Shape, std::vector<double>> ratios;
        for (int k = 0; k < o.repeat; ++k) {
            for (Shape s : o.shapes) {
                const uint32_t req = request_bytes(r.tags, s), rep = reply_bytes(r.tags, s);
                Figures d = run_clients(root, r.clients, o.seconds, sim,
                                        {"--dunax-client", std::to_string(r.tags), shape_name(s)});
                Figures p = plain_run(root, r, req, rep, o.seconds);
                if (!d.ok || !p.ok) status = 1;
                ds[s].push_back(d);
                ps[s].push_back(p);
                ratios[s].push_back(p.rate > 0 ? d.rate / p.rate : 0.0);
            }
        }
        for (Shape s : o.shapes) {
            const Figures d = median_of(ds[s]), p = median_of(ps[s]);
            const std::string where = cpu >= 0 ? std::to_string(cpu) : "-";
            std::printf("%5u %7d %5s %4s %6u %7u | %10.0f %7.1f %7.1f %6.1f %6.1f %6.1f | %10.0f %7.1f %7.1f %6.1f "
                        "%6.1f | %6.2f\n",
                        r.tags, r.clients, shape_name(s), where.c_str(), request_bytes(r.tags, s),
                        reply_bytes(r.tags, s), d.rate, d.median, d.p99, d.server_us, d.client_us, d.allocs,
                        p.rate, p.median, p.p99, p.server_us, p.client_us, median(ratios[s]));
        }
        std::fflush(stdout);
    }
    set_cpus(0, -1);
    set_cpus(sim, -1);
    return status;
}

// --threads: one client process at a time, with each of the thread counts,
// against the one simulator; nothing pinned.
int timed_threads(const std::string& root, pid_t sim, const Options& o) {
    set_cpus(0, -1);
    set_cpus(sim, -1);
    std::printf(g_put ? "SYNC PUT" : "SYNC GET");
    std::printf(" of LONG tags against dunax_dlgpsim on loopback from the threads of one client process"
                " (one connection), %.1f s per measurement, medians of %d alternating runs, %ld CPUs\n",
                o.seconds, o.repeat, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("srv us, cli us: CPU time of the server and of the client process per round trip;"
                " ratio: the rate over that of %d thread(s)\n\n", o.threads.front());
    std::printf("%5s %5s %7s | %10s %7s %7s %6s %6s %6s | %6s\n", "tags", "shape", "threads", "rt/s", "med us",
                "p99 us", "srv us", "cli us", "cli al", "ratio");
    int status = 0;
    std::vector<uint32_t> tags;
    for (const Row& r : o.rows)
        if (std::find(tags.begin(), tags.end(), r.tags) == tags.end()) tags.push_back(r.tags);
    for (uint32_t n : tags) {
        for (Shape s : o.shapes) {
            std::map<int, std::vector<Figures>> runs;
            for (int k = 0; k < o.repeat; ++k) {
                for (int t : o.threads) {
                    setenv("BENCH_GET_THREADS", std::to_string(t).c_str(), 1);
                    Figures f = run_clients(root, 1, o.seconds, sim, {"--dunax-client", std::to_string(n), shape_name(s)});
                    if (!f.ok) status = 1;
                    runs[t].push_back(f);
                }
            }
            unsetenv("BENCH_GET_THREADS");
            const double base = median_of(runs[o.threads.front()]).rate;
            for (int t : o.threads) {
                const Figures f = median_of(runs[t]);
                std::printf("%5u %5s %7d | %10.0f %7.1f %7.1f %6.1f %6.1f %6.1f | %6.2f\n", n, shape_name(s), t,
                            f.rate, f.median, f.p99, f.server_us, f.client_us, f.allocs, base > 0 ? f.rate / base : 0.0);
            }
            std::fflush(stdout);
        }
    }
    return status;
}

// ---- instruction counts --------------------------------------------------------

// What one process did under callgrind: instructions, heap allocations
// (calls into the C library's malloc, calloc, realloc) and memcpy/memmove
// calls.
struct Counts {
    double ir = 0, allocs = 0, copies = 0;
    bool ok = false;
};

// Reads a callgrind output file. Calls are counted by callee; a callee's
// object is the one its cob= line names, else the calling function's.
Counts read_callgrind(const std::string& path) {
    Counts c;
    std::ifstream f(path);
    std::map<std::string, std::string> fn_names, ob_names;
    // The name of a compressed "(id) name" or "(id)" reference.
    auto name_of = [](std::map<std::string, std::string>& table, const std::string& ref) {
        if (ref.empty() || ref[0] != '(') return ref;
        const size_t close = ref.find(')');
        const std::string id = ref.substr(0, close + 1);
        if (close + 2 <= ref.size()) table[id] = ref.substr(close + 2);
        return table[id];
    };
    std::string ob, cob, cfn;
    bool have_cob = false;
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("ob=", 0) == 0) {
            ob = name_of(ob_names, line.substr(3));
        } else if (line.rfind("cob=", 0) == 0) {
            cob = name_of(ob_names, line.substr(4));
            have_cob = true;
        } else if (line.rfind("fn=", 0) == 0) {
            name_of(fn_names, line.substr(3));
        } else if (line.rfind("cfn=", 0) == 0) {
            cfn = name_of(fn_names, line.substr(4));
        } else if (line.rfind("calls=", 0) == 0) {
            const double n = std::atof(line.c_str() + 6);
            const std::string& callee_ob = have_cob ? cob : ob;
            have_cob = false;
            if (callee_ob.find("libc.so") == std::string::npos) continue;
            if (cfn == "malloc" || cfn == "calloc" || cfn == "realloc" || cfn == "__libc_malloc" ||
                cfn == "__libc_calloc" || cfn == "__libc_realloc")
                c.allocs += n;
            else if (cfn.find("memcpy") != std::string::npos || cfn.find("memmove") != std::string::npos)
                c.copies += n;
        } else if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
            c.ir = std::atof(line.c_str() + line.find(':') + 1);
            c.ok = true;
        }
    }
    return c;
}

std::vector<std::string> callgrind(const std::string& out) {
    return {"valgrind", "--tool=callgrind", "-q", "--callgrind-out-file=" + out};
}

// One measurement with `rounds` round trips: the client and the server each
// under callgrind.
bool counted_dunax(const std::string& root, uint32_t tags, Shape shape, int64_t rounds, Counts* client,
                   Counts* server) {
    const std::string sout = root + "/cg.server", cout = root + "/cg.client";
    const pid_t sim = start_sim(root, callgrind(sout), std::chrono::seconds(60));
    if (sim < 0) return false;
    ClientRun r;
    r.rounds = rounds;
    r.out = root + "/result";
    std::vector<std::string> args = callgrind(cout);
    const std::vector<std::string> rest = client_args({"--dunax-client", std::to_string(tags), shape_name(shape)}, r);
    args.insert(args.end(), rest.begin(), rest.end());
    const bool ok = wait_ok(spawn(args, r.out + ".log"));
    stop(sim, std::chrono::seconds(60));
    if (!ok) print_logs({r.out});
    *client = read_callgrind(cout);
    *server = read_callgrind(sout);
    return ok && client->ok && server->ok;
}

bool counted_plain(const std::string& root, uint32_t req, uint32_t rep, int64_t rounds, Counts* client,
                   Counts* server) {
    const std::string sout = root + "/cg.pserver", cout = root + "/cg.pclient";
    int port = 0;
    const int ls = free_listener(&port);
    std::vector<std::string> sargs = callgrind(sout);
    sargs.insert(sargs.end(), {g_self, "--plain-server", std::to_string(ls), std::to_string(req), std::to_string(rep)});
    const pid_t srv = spawn(sargs, root + "/pserver.log");
    close(ls);
    ClientRun r;
    r.rounds = rounds;
    r.out = root + "/result";
    std::vector<std::string> args = callgrind(cout);
    const std::vector<std::string> rest =
        client_args({"--plain-client", std::to_string(port), std::to_string(req), std::to_string(rep)}, r);
    args.insert(args.end(), rest.begin(), rest.end());
    const bool ok = wait_ok(spawn(args, r.out + ".log"));
    const bool srv_ok = wait_ok(srv);  // it ends when its client has gone
    *client = read_callgrind(cout);
    *server = read_callgrind(sout);
    return ok && srv_ok && client->ok && server->ok;
}

Counts per_round(const Counts& small, const Counts& large, int64_t rounds) {
    Counts d;
    const double n = static_cast<double>(rounds);
    d.ir = (large.ir - small.ir) / n;
    d.allocs = (large.allocs - small.allocs) / n;
    d.copies = (large.copies - small.copies) / n;
    d.ok = small.ok && large.ok;
    return d;
}

int instructions(const std::string& root, const Options& o) {
    constexpr int64_t kFew = 100, kMany = 600;
    set_cpus(0, o.pin == -2 ? default_pin_cpu() : o.pin);
    std::vector<uint32_t> tags;
    for (const Row& r : o.rows)
        if (std::find(tags.begin(), tags.end(), r.tags) == tags.end()) tags.push_back(r.tags);
    std::printf("Instructions per SYNC GET round trip under callgrind (the difference of %lld and %lld round trips)\n",
                static_cast<long long>(kMany), static_cast<long long>(kFew));
    std::printf("al: heap allocations, cp: memcpy/memmove calls, per round trip\n\n");
    std::printf("%5s %5s | %10s %5s %5s %10s %5s %5s | %10s %10s | %6s\n", "tags", "shape", "cli Ir", "al", "cp",
                "srv Ir", "al", "cp", "plain cli", "plain srv", "ratio");
    int status = 0;
    for (uint32_t n : tags) {
        for (Shape s : o.shapes) {
            Counts c1, s1, c2, s2, pc1, ps1, pc2, ps2;
            const uint32_t req = request_bytes(n, s), rep = reply_bytes(n, s);
            if (!counted_dunax(root, n, s, kFew, &c1, &s1) || !counted_dunax(root, n, s, kMany, &c2, &s2) ||
                !counted_plain(root, req, rep, kFew, &pc1, &ps1) || !counted_plain(root, req, rep, kMany, &pc2, &ps2)) {
                std::fprintf(stderr, "bench_get: a counted run failed (%u tags, %s)\n", n, shape_name(s));
                status = 1;
                continue;
            }
            const Counts c = per_round(c1, c2, kMany - kFew), sv = per_round(s1, s2, kMany - kFew);
            const Counts pc = per_round(pc1, pc2, kMany - kFew), ps = per_round(ps1, ps2, kMany - kFew);
            std::printf("%5u %5s | %10.0f %5.1f %5.1f %10.0f %5.1f %5.1f | %10.0f %10.0f | %6.2f\n", n, shape_name(s),
                        c.ir, c.allocs, c.copies, sv.ir, sv.allocs, sv.copies, pc.ir, ps.ir,
                        (c.ir + sv.ir) / std::max(1.0, pc.ir + ps.ir));
            std::fflush(stdout);
        }
    }
    set_cpus(0, -1);
    return status;
}

int drive(const Options& o) {
    int sim_port = 0;
    const std::string root = make_installation(&sim_port);
    if (root.empty()) return 1;
    int status = 0;
    if (o.instructions) {
        status = instructions(root, o);
    } else {
        // BENCH_GET_SIM_PREFIX (words separated by blanks, e.g. a profiler
        // and its options) is put in front of the simulator's command line.
        const pid_t sim = start_sim(root, words(std::getenv("BENCH_GET_SIM_PREFIX")), std::chrono::seconds(10));
        if (sim < 0) return 1;
        status = o.threads.empty() ? timed(root, sim, o) : timed_threads(root, sim, o);
        stop(sim, std::chrono::milliseconds(5000));
    }
    // BENCH_GET_KEEP keeps the installation, with the callgrind files of
    // the last counted runs, for a closer look.
    if (std::getenv("BENCH_GET_KEEP")) {
        std::fprintf(stderr, "bench_get: kept %s\n", root.c_str());
    } else {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    return status;
}

ClientRun client_run(const std::vector<std::string>& a, size_t at) {
    ClientRun r;
    r.seconds = std::stod(a[at]);
    r.start = std::stoll(a[at + 1]);
    r.rounds = std::stoll(a[at + 2]);
    r.out = a[at + 3];
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    g_self = fs::canonical("/proc/self/exe").string();
    sched_getaffinity(0, sizeof g_all_cpus, &g_all_cpus);
    std::vector<std::string> a(argv + 1, argv + argc);
    if (const char* op = std::getenv("BENCH_GET_OP")) g_put = std::strcmp(op, "put") == 0;
    if (const char* t = std::getenv("BENCH_GET_THREADS")) g_threads = std::clamp(std::atoi(t), 1, 64);
    Shape shape = Shape::items;
    if (!a.empty() && a[0] == "--dunax-client" && a.size() == 7 && parse_shape(a[2], &shape))
        return dunax_client(static_cast<uint32_t>(std::stoul(a[1])), shape, client_run(a, 3));
    if (!a.empty() && a[0] == "--plain-client" && a.size() == 8)
        return plain_client(std::stoi(a[1]), static_cast<uint32_t>(std::stoul(a[2])),
                            static_cast<uint32_t>(std::stoul(a[3])), client_run(a, 4));
    if (!a.empty() && a[0] == "--plain-server" && a.size() == 4)
        return plain_server(std::stoi(a[1]), static_cast<uint32_t>(std::stoul(a[2])),
                            static_cast<uint32_t>(std::stoul(a[3])), true);
    Options o;
    bool rows_given = false;
    for (size_t i = 0; i < a.size(); ++i) {
        std::vector<Row> chosen;
        if (a[i] == "--put") {
            g_put = true;
            setenv("BENCH_GET_OP", "put", 1);  // for the client processes
        } else if (a[i] == "--seconds" && i + 1 < a.size()) {
            o.seconds = std::stod(a[++i]);
        } else if (a[i] == "--repeat" && i + 1 < a.size() && std::atoi(a[i + 1].c_str()) > 0) {
            o.repeat = std::atoi(a[++i].c_str());
        } else if (a[i] == "--diag-config" && i + 1 < a.size()) {
            g_diag_config = a[++i];
        } else if (a[i] == "--quick") {
            o.rows = {{1, 1}, {100, 1}, {10, 8}};
            o.repeat = 1;
        } else if (a[i] == "--rows" && i + 1 < a.size() && parse_rows(a[i + 1], &chosen)) {
            o.rows = chosen;
            rows_given = true;
            ++i;
        } else if (a[i] == "--shape" && i + 1 < a.size() &&
                   (a[i + 1] == "both" || parse_shape(a[i + 1], &shape))) {
            o.shapes = a[i + 1] == "both" ? std::vector<Shape>{Shape::items, Shape::count} : std::vector<Shape>{shape};
            ++i;
        } else if (a[i] == "--pin" && i + 1 < a.size() && std::atoi(a[i + 1].c_str()) >= 0 &&
                   std::atoi(a[i + 1].c_str()) < CPU_SETSIZE && CPU_ISSET(std::atoi(a[i + 1].c_str()), &g_all_cpus)) {
            o.pin = std::atoi(a[++i].c_str());
        } else if (a[i] == "--no-pin") {
            o.pin = -1;
        } else if (a[i] == "--threads" && i + 1 < a.size() && parse_threads(a[i + 1], &o.threads)) {
            ++i;
            if (!rows_given) o.rows = {{10, 1}};
        } else if (a[i] == "--instructions") {
            o.instructions = true;
            o.rows = {{1, 1}, {100, 1}, {1000, 1}};
        } else {
            std::fprintf(stderr,
                         "usage: bench_get [--put] [--seconds S] [--repeat N] [--quick] [--rows TAGSxCLIENTS,...]\n"
                         "                 [--shape items|count|both] [--pin CPU | --no-pin] [--instructions]\n"
                         "                 [--diag-config FILE] [--threads T,...]\n"
                         "  --repeat N      N alternating runs of each row, medians reported (default 3)\n"
                         "  --rows          e.g. 10x1,100x8 (1 to 1000 tags, 1 to 64 clients)\n"
                         "  --shape         one template item per tag, one item of count N, or both (default)\n"
                         "  --pin CPU       the CPU of rows with one client (default: the last one allowed)\n"
                         "  --no-pin        no pinning\n"
                         "  --instructions  callgrind counts per round trip at 1, 100 and 1000 tags\n"
                         "                  (--rows after it chooses the tag counts)\n"
                         "  --threads T,...  one client process with T threads (1 to 64) on its one\n"
                         "                  connection, for each T (e.g. 1,4,16; tag counts from --rows,\n"
                         "                  default 10)\n");
            return 2;
        }
    }
    return drive(o);
}
