// Subscriptions: one device server whose 100 LONG tags change at a steady
// rate, K subscriber processes that each DECLARE the 100 tags and take the
// unsolicited data with READ, acknowledging every message; next to a plain
// TCP push of the same bytes (a poll() server that writes a message of the
// same size to K plain clients, each of which reads it whole and writes a
// 292-byte acknowledgement back).
//
//   bench_subs [--seconds S] [--repeat N] [--rows KxRATE,...] [--window W]
//              [--pin CPU | --no-pin] [--profile perf|strace]
//
// Both servers are one thread. At every change (RATE changes a second; 0:
// as fast as the subscribers take the values) all 100 values change, and
// each subscriber with fewer than W messages not yet acknowledged gets one
// with the current values; one that has W outstanding gets the newer values
// at a later change (a slow subscriber sees fewer updates, never an older
// one). The device server is built on the library here (a server of kind 1
// that answers DECLARE and CANCEL and builds each message with
// DUNAX_SERVER_BLD_UNSREPLY), not the simulated device server, which sends
// a moving value at most ten times a second.
//
// The first two values of every message carry the monotonic clock reading
// of the change (nanoseconds; the clock is shared by all processes of the
// machine), so each subscriber measures the delay from the change to the
// return of its READ. The table gives, for each row, the updates delivered
// per second over all subscribers (messages; each carries the 100 tags),
// the median and 99th-percentile delay, the CPU time of the server and of
// a subscriber per delivered update, and the ratio of the delivered rates.
// The runs of a row alternate (dunax, plain, dunax, plain, ...) N times and
// every figure is the median of the runs. Each server runs alone on one CPU
// (--pin; the last one allowed by default) and the subscribers on the
// others.
//
// --profile perf records both servers of the last run with `perf record
// -g` (perf.dunax, perf.plain in the installation, which is then kept);
// --profile strace counts their system calls with `strace -c -f`
// (strace.dunax, strace.plain). BENCH_SUBS_SERVER_PREFIX (words separated
// by blanks) replaces the profiler's command line.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dunax/dunax.h"
#include "bench_driver.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace bench;

namespace {

constexpr int kTags = 100;
constexpr int kNameWidth = 6;  // "T0000" and its NUL
constexpr int32_t kList = 7;
constexpr char kDevice[] = "SUBS";
constexpr char kService[] = "BENCHSUBS";
constexpr uint32_t kAckBytes = 292;  // a header-only ACK notification
constexpr int kMaxSubscribers = 64;

// The unsolicited data message of 100 LONG tags (one template item each):
// the header, the template of an ASYNC GET reply (24 items and the tag
// template's 101), the fixed fields, the tag template, the values, the tag
// statuses, the timestamps and the names.
constexpr uint32_t kUnsBytes =
    292 + 12 * (24 + kTags + 1) + 136 + 12 * (kTags + 1) + 4 * kTags + 12 * kTags + 8 * kTags + kNameWidth * kTags;

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

// The change time in the first two values of a message's value block.
void put_change(int32_t* values, int64_t t) {
    const auto u = static_cast<uint64_t>(t);
    values[0] = static_cast<int32_t>(u & 0xFFFFFFFFu);
    values[1] = static_cast<int32_t>(u >> 32);
}
int64_t change_of(const void* values) {
    uint32_t lo, hi;
    std::memcpy(&lo, values, 4);
    std::memcpy(&hi, static_cast<const uint8_t*>(values) + 4, 4);
    return static_cast<int64_t>((uint64_t{hi} << 32) | lo);
}

// A subscriber's results: its CPU time over the measured interval and the
// delays of the updates it read in it.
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
    return static_cast<bool>(
        f.read(reinterpret_cast<char*>(into->data() + at), static_cast<std::streamsize>(n * sizeof(float))));
}

// What a subscriber is told: measure for `seconds` from `start` (a common
// start of all subscribers), then end.
struct Run {
    double seconds = 0;
    int64_t start = 0;
    std::string out;
};

// Calls one() until the end of the run; one() returns the change time of
// the update it took, 0 for none (a time-out), -1 on failure. Updates
// before the start are the warm-up.
template <class F>
int measure(const Run& run, F&& one) {
    std::vector<float> lat;
    lat.reserve(1 << 20);
    const int64_t end = run.start + static_cast<int64_t>(run.seconds * 1e9);
    int64_t cpu0 = -1;
    for (;;) {
        const int64_t changed = one();
        if (changed < 0) return 1;
        const int64_t t = now_ns();
        if (t >= end) break;
        if (t < run.start) continue;
        if (cpu0 < 0) cpu0 = own_cpu_ns();
        if (changed > 0) lat.push_back(static_cast<float>(static_cast<double>(t - changed) / 1000.0));
    }
    write_results(run.out, cpu0 < 0 ? 0 : own_cpu_ns() - cpu0, lat);
    return 0;
}

std::string names_block() {
    std::string names;
    for (int i = 0; i < kTags; ++i) {
        char t[kNameWidth];
        std::snprintf(t, sizeof t, "T%04d", i);
        names.append(t, kNameWidth);
    }
    return names;
}

std::vector<DUNAX_TEMPLATE_ITEM> tag_template() {
    std::vector<DUNAX_TEMPLATE_ITEM> t{{DUNAX_TYPE_STRUCT, 0, kTags, 1}};
    for (int i = 0; i < kTags; ++i) t.push_back({DUNAX_TYPE_LONG, 0, 4, 1});
    return t;
}

// ---- the device server on the library -----------------------------------------------

struct Subscriber {
    DUNAX_ADDRESS requester{}, receiver{};
    char device[DUNAX_NAME_LEN]{};
    int32_t list = 0, unit = 0;
    int outstanding = 0;
};

bool same(const DUNAX_ADDRESS& a, const DUNAX_ADDRESS& b) {
    return std::strncmp(a.node, b.node, DUNAX_NAME_LEN) == 0 &&
           std::strncmp(a.service, b.service, DUNAX_NAME_LEN) == 0;
}

void send_reply(DUNAX_MESSAGE* reply) {
    DUNAX_ERRBLK b;
    if (reply) DUNAX_SERVER_SEND(50, reply, &b);
}

int dunax_server(int32_t rate, int window) {
    signal(SIGTERM, on_term);
    DUNAX_ADDRESS me{};
    std::snprintf(me.service, sizeof me.service, "%s", kService);
    DUNAX_ERRBLK b;
    DUNAX_SERVER_INIT(1, kService, &me, &b);
    if (b.code[0] > 0) {
        std::fprintf(stderr, "bench_subs: server init failed (%d, %d)\n", b.facility[0], b.code[0]);
        return 1;
    }
    DUNAX_USR_GetApplicationID(&me);
    std::printf("ready\n");
    std::fflush(stdout);

    const std::string names = names_block();
    const std::vector<DUNAX_TEMPLATE_ITEM> tpl = tag_template();
    std::vector<int32_t> values(kTags, 0);
    const std::vector<DUNAX_TAG_STATUS> statuses(kTags, DUNAX_TAG_STATUS{0, 0, 0});
    std::vector<DUNAX_TIMESTAMP> stamps(kTags);
    std::vector<DUNAX_TAG_STATUS> good(kTags, DUNAX_TAG_STATUS{0, 0, 0});
    std::vector<Subscriber> subs;
    const int64_t period = rate > 0 ? static_cast<int64_t>(1e9 / rate) : 0;
    int64_t next = now_ns();
    uint64_t changes = 0, sent = 0;

    // The 100 values change at `now`.
    auto change = [&](int64_t now) {
        ++changes;
        put_change(values.data(), now);
        for (int i = 2; i < kTags; ++i) values[i] = static_cast<int32_t>(changes);
        DUNAX_TIMESTAMP ts;
        DUNAX_SERVER_GETTIME(&ts);
        std::fill(stamps.begin(), stamps.end(), ts);
    };
    // The current values to s; false when s cannot be reached.
    auto push_to = [&](Subscriber& s) {
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_SERVER_BLD_UNSREPLY(&me, &s.receiver, &s.requester, &s.receiver, s.device, s.unit, s.list, 0, kTags,
                                  names.data(), nullptr, tpl.data(), values.data(), statuses.data(), stamps.data(),
                                  &m, &b);
        if (b.code[0] <= 0 && m) DUNAX_SERVER_SEND(50, m, &b);
        if (b.code[0] > 0 || !m) return false;
        ++s.outstanding;
        ++sent;
        return true;
    };
    // As fast as taken, every acknowledgement makes a change and sends it
    // to the subscriber that made room.
    auto feed = [&](Subscriber& s) {
        while (s.outstanding < window) {
            change(now_ns());
            if (!push_to(s)) return false;
        }
        return true;
    };
    auto drop = [&](auto&& gone) { subs.erase(std::remove_if(subs.begin(), subs.end(), gone), subs.end()); };

    // What a subscriber sent: its acknowledgements, its DECLARE and CANCEL.
    auto take = [&](DUNAX_MESSAGE& msg) {
        const DUNAX_MSG_HEADER& h = msg.header;
        DUNAX_MESSAGE* m = &msg;
        if (h.transType == DUNAX_TT_ACK || h.transType == DUNAX_TT_REJECT) {
            for (auto it = subs.begin(); it != subs.end(); ++it) {
                if (!same(it->receiver, h.msgSrc)) continue;
                if (it->outstanding > 0) --it->outstanding;
                if (!period && !feed(*it)) subs.erase(it);
                break;
            }
        } else if (h.transType == DUNAX_TT_DECL && h.msgType == DUNAX_MT_REQUEST) {
            Subscriber s;
            int32_t access = 0, n = 0;
            const char* device = nullptr;
            const DUNAX_ADDRESS* receiver = nullptr;
            DUNAX_SERVER_PARSE_DECLREQ(m, nullptr, &access, &s.list, &device, &s.unit, &n, nullptr, nullptr, nullptr,
                                       &receiver, nullptr, nullptr, &b);
            if (b.code[0] > 0 || n != kTags || !receiver) return;
            s.requester = h.reqSrc;
            s.receiver = *receiver;
            std::memcpy(s.device, device, DUNAX_NAME_LEN);
            DUNAX_ERRBLK ok;
            DUNAX_SERVER_INITBLK(&ok);
            DUNAX_MESSAGE* reply = nullptr;
            DUNAX_SERVER_BLD_DECLREPLY(m, &ok, good.data(), &reply, &b);
            if (access != DUNAX_ACCESS_NOREP) send_reply(reply);
            drop([&](const Subscriber& o) { return same(o.receiver, s.receiver); });
            if (period || feed(s)) subs.push_back(s);
        } else if (h.transType == DUNAX_TT_CANC && h.msgType == DUNAX_MT_REQUEST) {
            DUNAX_ERRBLK ok;
            DUNAX_SERVER_INITBLK(&ok);
            DUNAX_MESSAGE* reply = nullptr;
            DUNAX_SERVER_BLD_CANCREPLY(m, &ok, good.data(), &reply, &b);
            send_reply(reply);
            const DUNAX_ADDRESS requester = h.reqSrc;
            drop([&](const Subscriber& o) { return same(o.requester, requester); });
        } else if (h.transType == DUNAX_TT_DISCONNECT) {
            const DUNAX_ADDRESS gone = h.msgSrc;
            drop([&](const Subscriber& o) { return same(o.receiver, gone); });
        }
    };

    bool look_at_listener = true;
    while (!g_stop) {
        if (period) {
            // At the rate: the change when it is due, to every subscriber
            // with room; in between, what the subscribers sent, without
            // waiting past the next change.
            const int64_t now = now_ns();
            if (now >= next && !subs.empty()) {
                next = std::max(next + period, now - 10 * period);
                change(now);
                for (auto it = subs.begin(); it != subs.end();)
                    it = it->outstanding < window && !push_to(*it) ? subs.erase(it) : it + 1;
            }
            int32_t count = 0;
            const int32_t ready = DUNAX_SERVER_POLL(&count, &b);
            if (ready == 1) DUNAX_SERVER_ACCEPT(&b);
            if (ready != 1 && count == 0) {
                sleep_until_ns(subs.empty() ? now_ns() + 1000000 : next);
                continue;
            }
            // As many messages as connections have input (the queued one
            // when only the queue has something), so that no receive waits.
            const int32_t n = ready == 1 ? 1 : count;
            for (int32_t i = 0; i < n && !g_stop; ++i) {
                DUNAX_MESSAGE* m = nullptr;
                DUNAX_SERVER_RECEIVE(1, &m, &b);
                if (!m) break;
                take(*m);
            }
        } else {
            if (look_at_listener)
                while (DUNAX_SERVER_ACCEPT(&b) == 1) {
                }
            DUNAX_MESSAGE* m = nullptr;
            DUNAX_SERVER_RECEIVE(1, &m, &b);
            look_at_listener = !m;
            if (m) take(*m);
        }
    }
    std::printf("changes %llu sent %llu\n", static_cast<unsigned long long>(changes),
                static_cast<unsigned long long>(sent));
    DUNAX_SERVER_EXIT(&b);
    return 0;
}

// ---- the dunax subscriber ----------------------------------------------------------------

int dunax_client(const Run& run) {
    DUNAX_ERRBLK b;
    const std::string name = "SUB_" + std::to_string(getpid());
    DUNAX_CLIENT_INIT(name.c_str(), &b);
    if (b.code[0] > 0) return 1;
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    DUNAX_CLIENT_CONNECT(kDevice, &b);
    if (b.code[0] > 0) {
        std::fprintf(stderr, "bench_subs: connect failed (%d, %d)\n", b.facility[0], b.code[0]);
        return 1;
    }
    const std::string names = names_block();
    const std::vector<DUNAX_TEMPLATE_ITEM> tpl = tag_template();
    const std::vector<DUNAX_DEADBAND> bands(kTags, DUNAX_DEADBAND{DUNAX_DEADBAND_ABS, 0});
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_CLIENT_DECLARE(DUNAX_ACCESS_SYNC, 5, 100, nullptr, nullptr, kDevice, 0, 0, kList, kTags, names.data(),
                         nullptr, tpl.data(), bands.data(), &st, &b);
    if (b.code[0] > 0) {
        std::fprintf(stderr, "bench_subs: DECLARE failed (%d, %d)\n", b.facility[0], b.code[0]);
        return 1;
    }
    // ACK goes to the message's source: the device server.
    DUNAX_DEVICE_ENTRY e;
    DUNAX_CLIENT_GET_DEVCON(kDevice, &e, &b);
    DUNAX_MESSAGE from{};
    from.header.msgSrc = e.process[DUNAX_SVC_DLGP];

    int32_t tt = 0, unit = 0, list = 0, ntags = 0, freq = 0;
    char *device = nullptr, *tag_names = nullptr;
    int32_t *intids = nullptr, *optypes = nullptr;
    DUNAX_TEMPLATE_ITEM* got_tpl = nullptr;
    void *values = nullptr, *deadbands = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
    bool reported = false;
    auto one = [&]() -> int64_t {
        DUNAX_CLIENT_READ(10, &tt, &device, &unit, &list, &ntags, &freq, &tag_names, &intids, &got_tpl, &values, &st,
                          &ts, &optypes, &deadbands, &b);
        if (b.code[0] == 4418) return 0;  // nothing within the time-out
        if (b.code[0] > 0 || tt != DUNAX_TT_UNS || ntags != kTags) {
            if (!reported) std::fprintf(stderr, "bench_subs: READ (%d, %d) type %d\n", b.facility[0], b.code[0], tt);
            reported = true;
            return b.code[0] > 0 ? -1 : 0;
        }
        const int64_t changed = change_of(values);
        DUNAX_CLIENT_ACKMSG(&from, &b);
        return b.code[0] > 0 ? -1 : changed;
    };
    const int rc = measure(run, one);
    DUNAX_CLIENT_EXIT(&b);
    return rc;
}

// ---- the plain push -------------------------------------------------------------------------

// Where the value block lies in a message of kUnsBytes: after the header,
// the template, the fixed fields and the tag template.
constexpr size_t kValuesAt = 292 + 12 * (24 + kTags + 1) + 136 + 12 * (kTags + 1);

// One thread: poll() over the listener and the subscribers; the same
// changes and the same window as the device server.
int plain_server(int listener, int32_t rate, int window) {
    signal(SIGTERM, on_term);
    struct Conn {
        int fd;
        int outstanding;
    };
    std::vector<Conn> conns;
    std::vector<pollfd> fds;
    std::vector<uint8_t> msg(kUnsBytes, 0x5A), ack(kAckBytes);
    auto* values = reinterpret_cast<int32_t*>(msg.data() + kValuesAt);
    const int64_t period = rate > 0 ? static_cast<int64_t>(1e9 / rate) : 0;
    int64_t next = now_ns();
    uint64_t changes = 0;
    auto change = [&](int64_t now) {
        ++changes;
        int32_t v[kTags];
        put_change(v, now);
        for (int i = 2; i < kTags; ++i) v[i] = static_cast<int32_t>(changes);
        std::memcpy(values, v, sizeof v);
    };
    auto push_to = [&](Conn& c) {
        if (!write_full(c.fd, msg.data(), msg.size())) return false;
        ++c.outstanding;
        return true;
    };
    auto feed = [&](Conn& c) {
        while (c.outstanding < window) {
            change(now_ns());
            if (!push_to(c)) return false;
        }
        return true;
    };
    while (!g_stop) {
        const int64_t now = now_ns();
        if (period && now >= next && !conns.empty()) {
            next = std::max(next + period, now - 10 * period);
            change(now);
            for (Conn& c : conns)
                if (c.outstanding < window && !push_to(c)) {
                    close(c.fd);
                    c.fd = -1;
                }
        }
        conns.erase(std::remove_if(conns.begin(), conns.end(), [](const Conn& c) { return c.fd < 0; }), conns.end());
        fds.assign(1, pollfd{listener, POLLIN, 0});
        for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
        int64_t wait = 100000000;  // ns
        if (period && !conns.empty()) wait = std::max<int64_t>(0, next - now_ns());
        const timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
        if (ppoll(fds.data(), fds.size(), &ts, nullptr) < 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                Conn c{fd, 0};
                if (period || feed(c)) conns.push_back(c);
                else close(fd);
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Conn& c = conns[i - 1];
            if (!read_full(c.fd, ack.data(), ack.size())) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            if (c.outstanding > 0) --c.outstanding;
            if (!period && !feed(c)) {
                close(c.fd);
                c.fd = -1;
            }
        }
    }
    for (const Conn& c : conns)
        if (c.fd >= 0) close(c.fd);
    return 0;
}

int plain_client(int port, const Run& run) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    std::vector<uint8_t> msg(kUnsBytes), ack(kAckBytes, 0xA5);
    auto one = [&]() -> int64_t {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 1000) == 0) return 0;  // as READ's time-out
        if (!read_full(s, msg.data(), msg.size())) return -1;
        const int64_t changed = change_of(msg.data() + kValuesAt);
        return write_full(s, ack.data(), ack.size()) ? changed : -1;
    };
    const int rc = measure(run, one);
    close(s);
    return rc;
}

// ---- the driver ---------------------------------------------------------------------------

std::string g_self;

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The temporary installation (registry, services file, logical devices)
// the environment points at.
std::string make_installation() {
    char tmpl[] = "/tmp/dunax-bench-subs-XXXXXX";
    if (!mkdtemp(tmpl)) return "";
    const std::string root = tmpl;
    for (const char* d : {"/def", "/log", "/locks"}) fs::create_directories(root + d);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(std::string(DUNAX_TOOLS_BIN_DIR) + "/../def", ec))
        fs::copy_file(e.path(), root + "/def/" + e.path().filename().string(), fs::copy_options::overwrite_existing,
                      ec);
    int port = 0;
    close(free_listener(&port));
    write_node_files(root, kDevice, kService, port);
    use_installation(root);
    return root;
}

struct Figures {
    double rate = 0, median = 0, p99 = 0;
    double server_us = 0;  // the server's CPU time per delivered update
    double client_us = 0;  // a subscriber's CPU time per update it took
    bool ok = false;
};

// Runs the subscribers of one kind against a server that is up, each
// process told to measure over the same interval.
Figures run_subscribers(const std::string& dir, int k, double seconds, pid_t server,
                        const std::vector<std::string>& kind_args) {
    // Time for every subscriber to start and subscribe before the interval.
    const int64_t start = now_ns() + static_cast<int64_t>(1.5e9 + k * 4e7);
    std::vector<pid_t> pids;
    std::vector<std::string> outs;
    for (int c = 0; c < k; ++c) {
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
    Figures f;
    if (!lat.empty()) {
        std::sort(lat.begin(), lat.end());
        const double n = static_cast<double>(lat.size());
        f.rate = n / seconds;
        f.median = lat[lat.size() / 2];
        f.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
        if (cpu0 >= 0 && cpu1 >= cpu0) f.server_us = static_cast<double>(cpu1 - cpu0) / 1000.0 / n;
        f.client_us = static_cast<double>(client_ns) / 1000.0 / n;
    }
    f.ok = ok && !lat.empty();
    if (!f.ok)
        for (const auto& o : outs) std::fprintf(stderr, "%s", slurp(o + ".log").c_str());
    return f;
}

struct Row {
    int subscribers;
    int32_t rate;
};

bool parse_rows(const std::string& text, std::vector<Row>* rows) {
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        int k = 0, rate = 0;
        char tail = 0;
        if (std::sscanf(item.c_str(), "%dx%d%c", &k, &rate, &tail) != 2 || k <= 0 || k > kMaxSubscribers ||
            rate < 0 || rate > 100000)
            return false;
        rows->push_back({k, rate});
    }
    return !rows->empty();
}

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

struct Options {
    double seconds = 2.0;
    int repeat = 3;
    int window = 16;
    std::vector<Row> rows = {{8, 100}, {64, 100}, {8, 1000}, {64, 1000}, {8, 0}, {64, 0}};
    std::string profile;  // "", "perf" or "strace"
    int pin = -2;         // -2: the default CPU, -1: no pinning
};

// ---- CPU pinning -----------------------------------------------------------------------------
//
// A server runs alone on its CPU, the subscribers on all the others, so
// that the server's cost per update is not shared with a subscriber's.


// The driver's CPUs (which the processes it starts inherit): only cpu, or
// every CPU but cpu (others), or all of them back (cpu < 0).
void pin_driver(int cpu, bool others) {
    cpu_set_t set = g_all_cpus;
    if (cpu >= 0 && others) {
        CPU_CLR(cpu, &set);
    } else if (cpu >= 0) {
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}

int g_pin = -1;  // the servers' CPU of this run, -1 for none

// spawn() for a server: on its own CPU when pinning.
pid_t spawn_server(const std::vector<std::string>& args, const std::string& out) {
    pin_driver(g_pin, false);
    const pid_t pid = spawn(args, out);
    pin_driver(g_pin, true);
    return pid;
}

// The children of pid.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> kids;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(t.path() / "children");
        for (long k; f >> k;) kids.push_back(static_cast<pid_t>(k));
    }
    return kids;
}

// The words of BENCH_SUBS_SERVER_PREFIX, or the --profile choice, put in
// front of a profiled server's command line.
std::vector<std::string> profiler(const std::string& root, const Options& o, const std::string& what) {
    std::vector<std::string> args;
    std::istringstream prefix(std::getenv("BENCH_SUBS_SERVER_PREFIX") ? std::getenv("BENCH_SUBS_SERVER_PREFIX") : "");
    for (std::string w; prefix >> w;) args.push_back(w);
    if (!args.empty()) return args;
    if (o.profile == "perf") return {"perf", "record", "-g", "-q", "-o", root + "/perf." + what, "--"};
    if (o.profile == "strace") return {"strace", "-c", "-f", "-o", root + "/strace." + what};
    return {};
}

// Stops a server; a profiled one through its profiler's child, so that the
// profiler writes its data and ends.
void stop_server(pid_t srv, pid_t measured) {
    if (measured != srv) kill(measured, SIGTERM);
    stop(srv, std::chrono::milliseconds(measured != srv ? 60000 : 10000));
}

// The dunax server of one run, up and serving; -1 when it did not start.
pid_t start_dunax_server(const std::string& root, const Row& r, const Options& o, bool profiled) {
    std::vector<std::string> args = profiled ? profiler(root, o, "dunax") : std::vector<std::string>{};
    args.insert(args.end(), {g_self, "--dunax-server", std::to_string(r.rate), std::to_string(o.window)});
    const std::string out = root + "/server.out";
    const pid_t pid = spawn_server(args, out);
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (pid > 0 && Clock::now() < until) {
        if (slurp(out).find("ready") != std::string::npos) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "bench_subs: the device server did not start: %s\n", slurp(out).c_str());
    stop(pid, std::chrono::milliseconds(10000));
    return -1;
}

Figures dunax_run(const std::string& root, const Row& r, const Options& o, bool profiled) {
    const pid_t srv = start_dunax_server(root, r, o, profiled);
    if (srv < 0) return {};
    // Under a profiler the server is the profiler's child: it is the one
    // measured and the one told to end (the profiler then writes its data
    // and ends too).
    const std::vector<pid_t> kids = profiled ? children_of(srv) : std::vector<pid_t>{};
    const pid_t measured = kids.size() == 1 ? kids[0] : srv;
    Figures f = run_subscribers(root, r.subscribers, o.seconds, measured, {"--dunax-client"});
    stop_server(srv, measured);
    return f;
}

Figures plain_run(const std::string& root, const Row& r, const Options& o, bool profiled) {
    int port = 0;
    const int ls = free_listener(&port);
    std::vector<std::string> args = profiled ? profiler(root, o, "plain") : std::vector<std::string>{};
    args.insert(args.end(),
                {g_self, "--plain-server", std::to_string(ls), std::to_string(r.rate), std::to_string(o.window)});
    const pid_t srv = spawn_server(args, root + "/plain.out");
    close(ls);
    std::this_thread::sleep_for(std::chrono::milliseconds(profiled ? 1000 : 50));
    const std::vector<pid_t> kids = profiled ? children_of(srv) : std::vector<pid_t>{};
    const pid_t measured = kids.size() == 1 ? kids[0] : srv;
    Figures f = run_subscribers(root, r.subscribers, o.seconds, measured, {"--plain-client", std::to_string(port)});
    stop_server(srv, measured);
    return f;
}

int timed(const std::string& root, const Options& o) {
    g_pin = o.pin == -2 ? default_pin_cpu() : o.pin;
    pin_driver(g_pin, true);
    std::printf("Subscriptions of %d LONG tags (unsolicited data of %u bytes, ACK of %u) on loopback, %.1f s per\n"
                "measurement, medians of %d alternating runs, at most %d messages outstanding per subscriber\n",
                kTags, kUnsBytes, kAckBytes, o.seconds, o.repeat, o.window);
    std::printf("dunax: a device server on the library, subscribers DECLARE, READ and ACK\n");
    std::printf("plain: one poll() server thread writing the same bytes, blocking clients\n");
    std::printf("rate: changes of the 100 values per second (0: as fast as taken); upd/s: messages delivered\n");
    std::printf("over all subscribers; delay: change to READ; srv us, sub us: CPU time of the server and of a\n");
    std::printf("subscriber per delivered update; ");
    if (g_pin >= 0)
        std::printf("each server alone on CPU %d, the subscribers on the others\n\n", g_pin);
    else
        std::printf("no pinning\n\n");
    std::printf("%4s %6s | %9s %8s %8s %7s %7s | %9s %8s %8s %7s %7s | %6s\n", "subs", "rate", "dunax upd/s",
                "med us", "p99 us", "srv us", "sub us", "plain upd/s", "med us", "p99 us", "srv us", "sub us",
                "ratio");
    int status = 0;
    for (size_t i = 0; i < o.rows.size(); ++i) {
        const Row& r = o.rows[i];
        std::vector<Figures> ds, ps;
        std::vector<double> ratios;
        for (int k = 0; k < o.repeat; ++k) {
            const bool profiled = !o.profile.empty() && i + 1 == o.rows.size() && k + 1 == o.repeat;
            Figures d = dunax_run(root, r, o, profiled);
            Figures p = plain_run(root, r, o, profiled);
            if (!d.ok || !p.ok) status = 1;
            ds.push_back(d);
            ps.push_back(p);
            ratios.push_back(p.rate > 0 ? d.rate / p.rate : 0.0);
        }
        const Figures d = median_of(ds), p = median_of(ps);
        std::printf("%4d %6d | %11.0f %8.0f %8.0f %7.1f %7.1f | %11.0f %8.0f %8.0f %7.1f %7.1f | %6.2f\n",
                    r.subscribers, r.rate, d.rate, d.median, d.p99, d.server_us, d.client_us, p.rate, p.median, p.p99,
                    p.server_us, p.client_us, median(ratios));
        std::fflush(stdout);
    }
    pin_driver(-1, false);
    return status;
}

Run run_of(const std::vector<std::string>& a, size_t at) {
    Run r;
    r.seconds = std::stod(a[at]);
    r.start = std::stoll(a[at + 1]);
    r.out = a[at + 2];
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    g_self = fs::canonical("/proc/self/exe").string();
    sched_getaffinity(0, sizeof g_all_cpus, &g_all_cpus);
    std::vector<std::string> a(argv + 1, argv + argc);
    if (!a.empty() && a[0] == "--dunax-server" && a.size() == 3)
        return dunax_server(std::stoi(a[1]), std::stoi(a[2]));
    if (!a.empty() && a[0] == "--dunax-client" && a.size() == 4) return dunax_client(run_of(a, 1));
    if (!a.empty() && a[0] == "--plain-client" && a.size() == 5) return plain_client(std::stoi(a[1]), run_of(a, 2));
    if (!a.empty() && a[0] == "--plain-server" && a.size() == 4)
        return plain_server(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]));
    Options o;
    for (size_t i = 0; i < a.size(); ++i) {
        std::vector<Row> chosen;
        if (a[i] == "--seconds" && i + 1 < a.size() && std::stod(a[i + 1]) > 0) {
            o.seconds = std::stod(a[++i]);
        } else if (a[i] == "--repeat" && i + 1 < a.size() && std::atoi(a[i + 1].c_str()) > 0) {
            o.repeat = std::atoi(a[++i].c_str());
        } else if (a[i] == "--window" && i + 1 < a.size() && std::atoi(a[i + 1].c_str()) > 0) {
            o.window = std::atoi(a[++i].c_str());
        } else if (a[i] == "--rows" && i + 1 < a.size() && parse_rows(a[i + 1], &chosen)) {
            o.rows = chosen;
            ++i;
        } else if (a[i] == "--pin" && i + 1 < a.size() && std::atoi(a[i + 1].c_str()) >= 0 &&
                   std::atoi(a[i + 1].c_str()) < CPU_SETSIZE && CPU_ISSET(std::atoi(a[i + 1].c_str()), &g_all_cpus)) {
            o.pin = std::atoi(a[++i].c_str());
        } else if (a[i] == "--no-pin") {
            o.pin = -1;
        } else if (a[i] == "--profile" && i + 1 < a.size() && (a[i + 1] == "perf" || a[i + 1] == "strace")) {
            o.profile = a[++i];
        } else {
            std::fprintf(stderr,
                         "usage: bench_subs [--seconds S] [--repeat N] [--rows KxRATE,...] [--window W]\n"
                         "                  [--pin CPU | --no-pin] [--profile perf|strace]\n"
                         "  --rows     subscribers (1 to 64) and changes per second (0: as fast as taken),\n"
                         "             e.g. 8x100,64x0 (default 8x100,64x100,8x1000,64x1000,8x0,64x0)\n"
                         "  --window   messages a subscriber may have outstanding (default 16)\n"
                         "  --pin CPU  the servers' CPU (default: the last one allowed; the subscribers get the rest)\n"
                         "  --no-pin   no pinning\n"
                         "  --profile  both servers of the last run under perf record -g or strace -c -f\n");
            return 2;
        }
    }
    const std::string root = make_installation();
    if (root.empty()) return 1;
    const int status = timed(root, o);
    if (!o.profile.empty() || std::getenv("BENCH_SUBS_KEEP")) {
        std::fprintf(stderr, "bench_subs: kept %s\n", root.c_str());
    } else {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    return status;
}
