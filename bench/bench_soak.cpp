// Legitimate clients beside hostile peers: 64 client processes (each its own
// library, its own connection) read a tag from the simulated device server
// again and again, first alone and then while attackers work on the same
// server from raw sockets: a flood of silent connections, peers that do not
// read their replies, bodies sent a byte at a time, messages that claim the
// clients' names from another address, periodic lists beyond the cap and
// SHUT notifications from another address. The table gives, for each run,
// the clients' GETs, the share that succeeded and the latency percentiles.
//
//   bench_soak [--seconds S] [--clients N] [--attacks flood,deaf,slow,spoof,greedy,shut]
//
// Not part of the tests: it runs minutes and measures.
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dunax/dunax.h"
#include "bench_driver.h"
#include "kernel/message/get_body.h"
#include "kernel/message/wire.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::spawn;
using Bytes = std::vector<uint8_t>;

constexpr char kService[] = "SOAKSIM";
constexpr char kDevice[] = "SOAKDEV";
constexpr int32_t kGetTimeoutTenths = 30;
constexpr auto kThink = std::chrono::milliseconds(10);

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// ---- a legitimate client process ------------------------------------------------

int client(const std::string& name, double seconds, const std::string& out) {
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_INIT(name.c_str(), &b);
    if (b.code[0] > 0) return 1;
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    static const char names[] = "COUNT.A";
    DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}};
    std::vector<float> ok_us;
    long failed = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        void* values = nullptr;
        DUNAX_TAG_STATUS* st = nullptr;
        DUNAX_TIMESTAMP* ts = nullptr;
        const int64_t t0 = now_us();
        DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, 5, kGetTimeoutTenths, nullptr, kDevice, 0, 0, 7, 1, names, nullptr, tpl,
                         &values, &st, &ts, &b);
        const int64_t t1 = now_us();
        if (b.code[0] <= 0 && values)
            ok_us.push_back(static_cast<float>(t1 - t0));
        else
            ++failed;
        std::this_thread::sleep_for(kThink);
    }
    std::ofstream f(out, std::ios::binary);
    const long n = static_cast<long>(ok_us.size());
    f.write(reinterpret_cast<const char*>(&n), sizeof n);
    f.write(reinterpret_cast<const char*>(&failed), sizeof failed);
    f.write(reinterpret_cast<const char*>(ok_us.data()), static_cast<std::streamsize>(n * sizeof(float)));
    DUNAX_CLIENT_EXIT(&b);
    return 0;
}

// ---- attackers, from raw sockets ------------------------------------------------

int g_port = 0;

int raw_connect(const char* from = nullptr) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &me.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
            ::close(s);
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(g_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool send_all(int s, const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    while (n > 0) {
        ssize_t r = ::send(s, c, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void put32(Bytes& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A header-only message in network order.
Bytes header(int32_t trans_type, int32_t msg_type, const char* src_node, const char* src_service) {
    Bytes b(DUNAX_HEADER_SIZE, 0);
    b[0] = b[1] = 0x5A;
    put32(b, 4, DUNAX_HEADER_SIZE);
    put32(b, 8, 1);
    put32(b, 12, 1);
    put32(b, 16, 2);
    put32(b, 152, static_cast<uint32_t>(trans_type));
    std::strncpy(reinterpret_cast<char*>(&b[156]), src_node, 31);
    std::strncpy(reinterpret_cast<char*>(&b[188]), src_service, 31);
    std::strncpy(reinterpret_cast<char*>(&b[220]), "LOCALHOST", 31);
    std::strncpy(reinterpret_cast<char*>(&b[252]), kService, 31);
    put32(b, 284, static_cast<uint32_t>(msg_type));
    return b;
}

Bytes get_request(const char* src_service, int32_t list_id, int32_t access, int32_t frequency, int n) {
    DUNAX_ADDRESS src{}, dest{};
    std::strcpy(src.node, "RAWNODE");
    std::strncpy(src.service, src_service, 31);
    std::strcpy(dest.node, "LOCALHOST");
    std::strcpy(dest.service, kService);
    std::string names;
    for (int i = 0; i < n; ++i) names += std::string("COUNT.A") + '\0';
    DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_DOUBLE, 0, 8, n}};
    dunax::msg::GetRequestSpec spec{};
    spec.transNum = 9000 + static_cast<uint32_t>(list_id);
    spec.priority = 1;
    spec.accessType = access;
    spec.reqSrc = spec.replyDest = spec.msgSrc = &src;
    spec.msgDest = &dest;
    spec.device = kDevice;
    spec.unit = 1;
    spec.frequency = frequency;
    spec.listId = list_id;
    spec.numTags = static_cast<uint32_t>(n);
    spec.tagNames = names.data();
    spec.tagTemplate = tpl;
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    if (dunax::msg::build_get_request(spec, &m, &blk) != dunax::msg::BuildResult::ok) return {};
    Bytes b(reinterpret_cast<uint8_t*>(m), reinterpret_cast<uint8_t*>(m) + m->header.msgSize);
    std::free(m);
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(b.data());
    h->platformCode = 2;
    h->bodyEncoding = 0;
    dunax::msg::header_to_wire(h);
    return b;
}

struct Attack {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;

    void sleep(int ms) {
        for (int i = 0; i < ms / 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void start(int clients, const std::string& which) {
        auto on = [&](const char* name) { return which.find(name) != std::string::npos; };
        // 150 silent connections, opened again every 3 s.
        if (on("flood")) threads.emplace_back([this] {
            while (!stop) {
                std::vector<int> socks;
                for (int i = 0; i < 150 && !stop; ++i)
                    if (int s = raw_connect(); s >= 0) socks.push_back(s);
                sleep(3000);
                for (int s : socks) ::close(s);
            }
        });
        // Two peers asking for large replies that they never read.
        for (int k = 0; k < 2 && on("deaf"); ++k)
            threads.emplace_back([this, k] {
                const std::string name = "DEAF" + std::to_string(k);
                while (!stop) {
                    int s = raw_connect();
                    if (s < 0) {
                        sleep(100);
                        continue;
                    }
                    int small = 4096;
                    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                    for (int i = 0; i < 50 && !stop; ++i) {
                        const Bytes r = get_request(name.c_str(), i, 0, 0, 20000);
                        if (!send_all(s, r.data(), r.size())) break;
                        sleep(50);
                    }
                    ::close(s);
                }
            });
        // Four peers sending a GET request one byte every 50 ms.
        for (int k = 0; k < 4 && on("slow"); ++k)
            threads.emplace_back([this, k] {
                const std::string name = "SLOW" + std::to_string(k);
                while (!stop) {
                    int s = raw_connect();
                    if (s < 0) {
                        sleep(100);
                        continue;
                    }
                    const Bytes r = get_request(name.c_str(), 1, 0, 0, 1);
                    for (size_t i = 0; i < r.size() && !stop; ++i) {
                        if (!send_all(s, &r[i], 1)) break;
                        sleep(50);
                    }
                    ::close(s);
                }
            });
        // Messages that claim the clients' names, from another address.
        if (on("spoof")) threads.emplace_back([this, clients] {
            for (int i = 0; !stop; ++i) {
                int s = raw_connect("127.0.0.2");
                if (s >= 0) {
                    char name[32];
                    std::snprintf(name, sizeof name, "SOAK%03d", i % clients);
                    const Bytes h = header(DUNAX_TT_MSG, DUNAX_MT_REQUEST, "LOCALHOST", name);
                    send_all(s, h.data(), h.size());
                    sleep(20);
                    ::close(s);
                }
                sleep(20);
            }
        });
        // A peer registering periodic lists without end, reading its replies.
        if (on("greedy")) threads.emplace_back([this] {
            while (!stop) {
                int s = raw_connect();
                if (s < 0) {
                    sleep(100);
                    continue;
                }
                uint8_t sink[65536];
                for (int i = 0; i < 20000 && !stop; ++i) {
                    const Bytes r = get_request("GREEDY", i, 1, 1, 1);
                    if (!send_all(s, r.data(), r.size())) break;
                    while (::recv(s, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                    }
                    if (i % 50 == 0) sleep(10);
                }
                ::close(s);
            }
        });
        // SHUT notifications from another address.
        if (on("shut")) threads.emplace_back([this] {
            while (!stop) {
                int s = raw_connect("127.0.0.2");
                if (s >= 0) {
                    const Bytes h = header(DUNAX_TT_SHUT, DUNAX_MT_NOTIFICATION, "FARNODE", "STOPPER");
                    send_all(s, h.data(), h.size());
                    sleep(200);
                    ::close(s);
                }
                sleep(300);
            }
        });
    }

    void end() {
        stop = true;
        for (auto& t : threads) t.join();
        threads.clear();
    }
};

// ---- the driver -----------------------------------------------------------------

std::string g_self;

void stop_process(pid_t pid) { bench::stop(pid, std::chrono::milliseconds(5000)); }

struct Figures {
    long ok = 0, failed = 0;
    double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;
};

std::string g_attacks = "flood,deaf,slow,spoof,greedy,shut";

Figures run(const std::string& root, int clients, double seconds, bool attacked, pid_t sim) {
    Attack attack;
    if (attacked) attack.start(clients, g_attacks);
    std::vector<pid_t> pids;
    for (int i = 0; i < clients; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "SOAK%03d", i);
        pids.push_back(spawn({g_self, "--client", name, std::to_string(seconds),
                              root + "/client" + std::to_string(i) + ".bin"}));
    }
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    if (attacked) attack.end();
    Figures f;
    std::vector<float> all;
    for (int i = 0; i < clients; ++i) {
        std::ifstream in(root + "/client" + std::to_string(i) + ".bin", std::ios::binary);
        long n = 0, failed = 0;
        if (!in.read(reinterpret_cast<char*>(&n), sizeof n) || !in.read(reinterpret_cast<char*>(&failed), sizeof failed)) {
            f.failed += 1;  // a client that reported nothing
            continue;
        }
        std::vector<float> lat(static_cast<size_t>(n));
        in.read(reinterpret_cast<char*>(lat.data()), static_cast<std::streamsize>(n * sizeof(float)));
        all.insert(all.end(), lat.begin(), lat.end());
        f.ok += n;
        f.failed += failed;
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double q) {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(all.size() * q))] / 1000.0;
    };
    f.p50 = pct(0.5);
    f.p90 = pct(0.9);
    f.p99 = pct(0.99);
    f.p999 = pct(0.999);
    f.max = all.empty() ? 0 : all.back() / 1000.0;
    if (kill(sim, 0) != 0) std::fprintf(stderr, "bench_soak: the device server is gone\n");
    return f;
}

int drive(double seconds, int clients) {
    char tmpl[] = "/tmp/dunax-soak-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    fs::create_directories(root + "/def");
    fs::create_directories(root + "/log");
    fs::create_directories(root + "/locks");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(std::string(DUNAX_TOOLS_BIN_DIR) + "/../def", ec))
        fs::copy_file(e.path(), root + "/def/" + e.path().filename().string(), fs::copy_options::overwrite_existing,
                      ec);
    ::close(bench::free_listener(&g_port));
    bench::write_node_files(root, kDevice, kService, g_port);
    std::ofstream(root + "/sim.cfg") << "COUNT.A LONG 100 counter step=1\n";
    bench::use_installation(root);

    const pid_t sim =
        spawn({std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_dlgpsim", kService, root + "/sim.cfg"}, root + "/sim.out");
    bool serving = false;
    for (int i = 0; i < 200 && !serving; ++i) {
        std::ifstream f(root + "/sim.out");
        std::stringstream ss;
        ss << f.rdbuf();
        serving = ss.str().find("serving") != std::string::npos;
        if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!serving) {
        std::fprintf(stderr, "bench_soak: the simulated device server did not start\n");
        stop_process(sim);
        return 1;
    }
    std::printf("%d client processes, SYNC GET of one tag with a %d-tenths time-out and %lld ms between GETs, "
                "%.0f s per run\n\n",
                clients, kGetTimeoutTenths, static_cast<long long>(kThink.count()), seconds);
    std::printf("attacks: %s\n", g_attacks.c_str());
    std::printf("%-16s %9s %9s %9s %9s %9s %9s %9s %9s\n", "run", "GETs", "failed", "success", "p50 ms", "p90 ms",
                "p99 ms", "p99.9 ms", "max ms");
    int status = 0;
    for (bool attacked : {false, true}) {
        const Figures f = run(root, clients, seconds, attacked, sim);
        const long total = f.ok + f.failed;
        std::printf("%-16s %9ld %9ld %8.3f%% %9.2f %9.2f %9.2f %9.2f %9.1f\n", attacked ? "with attackers" : "alone",
                    total, f.failed, total ? 100.0 * static_cast<double>(f.ok) / static_cast<double>(total) : 0.0,
                    f.p50, f.p90, f.p99, f.p999, f.max);
        std::fflush(stdout);
        if (total == 0) status = 1;
    }
    stop_process(sim);
    fs::remove_all(root, ec);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    g_self = fs::canonical("/proc/self/exe").string();
    std::vector<std::string> a(argv + 1, argv + argc);
    if (!a.empty() && a[0] == "--client" && a.size() == 4) return client(a[1], std::stod(a[2]), a[3]);
    double seconds = 60;
    int clients = 64;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--seconds" && i + 1 < a.size()) {
            seconds = std::stod(a[++i]);
        } else if (a[i] == "--attacks" && i + 1 < a.size()) {
            g_attacks = a[++i];
        } else if (a[i] == "--clients" && i + 1 < a.size() && std::atoi(a[i + 1].c_str()) > 0) {
            clients = std::atoi(a[++i].c_str());
        } else {
            std::fprintf(stderr, "usage: bench_soak [--seconds S] [--clients N] [--attacks flood,deaf,slow,spoof,greedy,shut]\n");
            return 2;
        }
    }
    return drive(seconds, clients);
}
