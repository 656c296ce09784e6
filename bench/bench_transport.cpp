// Request-reply between two processes over loopback: framed messages through
// DUNAX_SEND_MSG / DUNAX_RECEIVE_MSG against a plain blocking-socket
// ping-pong of the same byte counts. The peer of each is a child forked
// before the runs. After the Google Benchmark runs the program measures both
// again side by side, in alternating rounds, and prints for each body size
// the round trips per second of both and their ratio (framed / plain).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dunax/dunax_server.h"

namespace {

// Body sizes in bytes. Each one gets its own framed peer, its own plain peer and its own line in
// the final table, and the Arg() calls below pick the sizes by index, so a third size needs a
// further Arg() there.
constexpr int kBodies[] = {512, 30 * 1024};
constexpr int kHeader = DUNAX_HEADER_SIZE;
// Each message carries two template items: a struct item and one ASCII item for the body. The
// plain runs add the same amount, so both kinds move equal byte counts.
constexpr int kTemplateBytes = 2 * static_cast<int>(sizeof(DUNAX_TEMPLATE_ITEM));
constexpr int kPeerLifetimeSec = 600;  // a forgotten peer ends by itself

std::string g_root;
// Peers of both kinds, in fork order; main() ends and reaps them.
std::vector<pid_t> g_children;

// Asks the kernel for an unused loopback port: sin_port stays 0 in the bind, and getsockname reads
// back the number chosen. The socket is closed again so that the peer can listen there itself.
// Returns 0 if a call fails.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// A private installation: services file, empty registry, log directory.
void set_up_installation() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/dunax-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_root = tmpl;
    std::ofstream(g_root + "/services") << "# bench\n";
    std::ofstream(g_root + "/registry.reg") << "Windows Registry Editor Version 5.00\r\n\r\n";
    ::mkdir((g_root + "/log").c_str(), 0755);
    // These settings must be in place before the first library call and before any fork, because
    // the children get them by inheriting the environment. The last argument, 1, replaces values
    // the caller's shell may have set.
    setenv("DUNAX_SERVICES_FILE", (g_root + "/services").c_str(), 1);
    setenv("DUNAX_REGISTRY_FILE", (g_root + "/registry.reg").c_str(), 1);
    setenv("DUNAXLOG", (g_root + "/log/").c_str(), 1);
    setenv("DUNAXDEF", (g_root + "/").c_str(), 1);
    setenv("DUNAX_LOCK_DIR", (g_root + "/").c_str(), 1);
    setenv("DUNAX_LISTEN_ADDRESS", "127.0.0.1", 1);
}

void add_service(const std::string& name, int port) {
    // The temporary stream closes at the end of the statement, so the entry is in the file before
    // the caller forks the peer that needs it.
    std::ofstream(g_root + "/services", std::ios::app) << name << "\t" << port << "/tcp\n";
}

// A child whose parent has died is normally adopted by process 1, which tells the peer that the
// benchmark is gone.
bool parent_gone() { return getppid() == 1; }

// ---- framed peer ------------------------------------------------------------

[[noreturn]] void framed_peer(const std::string& service) {
    // Echo loop of the child. It runs until the lifetime is over or the parent has gone, both of
    // which are tested only when no message came, so a busy peer is not cut off in the middle of a
    // run.
    DUNAX_ERRBLK blk;
    DUNAX_CONN_INIT(service.c_str(), 1, &blk);
    if (blk.code[0] > 0) _exit(2);
    const time_t end = time(nullptr) + kPeerLifetimeSec;
    for (;;) {
        uint32_t size = 0;
        DUNAX_MESSAGE* m = nullptr;
        const DUNAX_ADDRESS* from = DUNAX_RECEIVE_MSG(nullptr, nullptr, 10, 50, &size, &m, &blk);
        if (!m) {
            // Nothing within the wait, or a client waits on the listener.
            if (time(nullptr) >= end || parent_gone()) break;
            DUNAX_CONN_ACCEPT(service.c_str(), &blk);
            continue;
        }
        // Connect messages and anything that is not a request get no reply; answering them would
        // put an extra message in front of the one the client waits for.
        if (m->header.msgType != DUNAX_MT_REQUEST || m->header.transType == DUNAX_TT_CONNECT) continue;
        // The reply is the request itself with the addresses swapped.
        DUNAX_ADDRESS src = m->header.msgSrc;
        m->header.msgSrc = m->header.msgDest;
        m->header.msgDest = src;
        m->header.msgType = DUNAX_MT_REPLY;
        // One byte longer than the name and zeroed, so the strings are terminated even when a name
        // fills all DUNAX_NAME_LEN bytes.
        char node[DUNAX_NAME_LEN + 1] = {}, svc[DUNAX_NAME_LEN + 1] = {};
        std::memcpy(node, from->node, DUNAX_NAME_LEN);
        std::memcpy(svc, from->service, DUNAX_NAME_LEN);
        DUNAX_SEND_MSG(node, svc, 50, m, &blk);
    }
    // _exit skips the exit handlers and the stdio flush inherited from the parent, which would
    // otherwise run a second time here.
    _exit(0);
}

std::vector<uint8_t> request(int body) {
    // Builds header, template and body in one block. For a body of 512 bytes, with a 292-byte
    // header and 12-byte template items, that is 292 + 24 + 512 = 828 bytes. All of it starts as
    // 'x'; the header and template are then overwritten, leaving only the body filled.
    std::vector<uint8_t> m(kHeader + kTemplateBytes + body, 'x');
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(m.data());
    std::memset(h, 0, sizeof *h);
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = static_cast<uint32_t>(m.size());
    h->transNum = 1;
    h->priority = 1;
    h->transType = DUNAX_TT_MSG;
    std::strcpy(h->msgSrc.node, "BENCHNODE");
    std::strcpy(h->msgSrc.service, "BENCHCLIENT");
    // The destination service stays empty here; the callers fill it in, since it depends on the
    // peer.
    std::strcpy(h->msgDest.node, "127.0.0.1");
    h->msgType = DUNAX_MT_REQUEST;
    h->tplsize = 2;
    DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_ASCII, 0, body, 1}};
    std::memcpy(m.data() + kHeader, tpl, sizeof tpl);
    return m;
}

std::map<int, std::string> g_framed;  // body size -> service of its peer
std::map<int, int> g_plain;           // body size -> connected plain socket

// Forks the framed peers before this process starts its own transport, so
// that no child inherits a connection table.
void start_framed_peers() {
    for (int body : kBodies) {
        std::string service = "BENCHECHO" + std::to_string(body);
        // The entry goes in before the fork, so the child finds its own port when it opens its
        // listener.
        add_service(service, free_port());
        pid_t pid = fork();
        // framed_peer does not return, so only the parent reaches the lines below and goes on
        // forking.
        if (pid == 0) framed_peer(service);
        g_children.push_back(pid);
        g_framed[body] = service;
    }
    DUNAX_ERRBLK blk;
    DUNAX_CONN_INIT("BENCHCLIENT", 0, &blk);
    DUNAX_ADDRESS own{};
    std::strcpy(own.node, "BENCHNODE");
    std::strcpy(own.service, "BENCHCLIENT");
    for (auto& [body, service] : g_framed) {
        // The child may not be listening yet, so the open is repeated: up to 500 tries with 10 ms
        // pauses, about 5 seconds per peer. A code of 0 or less ends the tries.
        for (int i = 0; i < 500; ++i) {
            DUNAX_CONN_OPEN(&own, "127.0.0.1", service.c_str(), &blk);
            if (blk.code[0] <= 0) break;
            usleep(10000);
        }
    }
}

void BM_FramedRoundTrip(benchmark::State& state) {
    const int body = static_cast<int>(state.range(0));
    const std::string service = g_framed[body];
    std::vector<uint8_t> req = request(body);
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(req.data());
    // request() zeroed the header, so copying at most DUNAX_NAME_LEN - 1 bytes keeps a terminating
    // zero.
    std::strncpy(h->msgDest.service, service.c_str(), DUNAX_NAME_LEN - 1);
    DUNAX_ERRBLK blk;
    for (auto _ : state) {
        DUNAX_SEND_MSG("127.0.0.1", service.c_str(), 50, reinterpret_cast<DUNAX_MESSAGE*>(req.data()), &blk);
        uint32_t size = 0;
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_RECEIVE_MSG("127.0.0.1", service.c_str(), 50, 50, &size, &m, &blk);
        // A missing reply or one of another length stops the run, so that a broken exchange does
        // not show up as a fast one.
        if (!m || size != req.size()) {
            state.SkipWithError("framed exchange failed");
            break;
        }
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
    // Twice the message size, because request and reply both travel: 1656 bytes per iteration for
    // the 512-byte body.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(req.size()) * 2);
}

// ---- plain peer ---------------------------------------------------------------

bool read_all(int s, uint8_t* p, size_t n) {
    // TCP may deliver a block in pieces, so the loop goes on until n bytes are in. End of stream
    // and errors both return false.
    while (n > 0) {
        ssize_t r = ::recv(s, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int s, const uint8_t* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the process.
        ssize_t r = ::send(s, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Echoes blocks of n bytes on one accepted connection until it ends.
[[noreturn]] void plain_peer(int listener, size_t n) {
    int s = ::accept(listener, nullptr, nullptr);
    std::vector<uint8_t> buf(n);
    // A whole block is read before any of it is written back, so both sides must use the same n. A
    // failed accept skips the loop.
    while (s >= 0 && read_all(s, buf.data(), n) && write_all(s, buf.data(), n)) {
    }
    _exit(0);
}

int plain_connection(int body) {
    // Same total as request() builds, so the two kinds differ in handling and not in size.
    const size_t n = static_cast<size_t>(kHeader + kTemplateBytes + body);
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The socket listens before the fork, so the parent can connect at once, even if the child has
    // not reached accept yet; the connection waits in the backlog.
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 5) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) plain_peer(l, n);
    g_children.push_back(pid);
    ::close(l);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The same socket buffers as the library's sockets.
    int buf = 64000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    // The -1 ends up in g_plain, where BM_PlainRoundTrip reports it as a failed exchange.
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return s;
}

void start_plain_peers() {
    for (int body : kBodies) g_plain[body] = plain_connection(body);
}

void BM_PlainRoundTrip(benchmark::State& state) {
    const int body = static_cast<int>(state.range(0));
    const int s = g_plain[body];
    const size_t n = static_cast<size_t>(kHeader + kTemplateBytes + body);
    std::vector<uint8_t> out(n, 'x'), in(n);
    for (auto _ : state) {
        if (s < 0 || !write_all(s, out.data(), n) || !read_all(s, in.data(), n)) {
            state.SkipWithError("plain exchange failed");
            break;
        }
        benchmark::DoNotOptimize(in.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n) * 2);
}

// Wall-clock time is what counts here: this process sleeps while the peer works, and CPU time
// would leave that out.
BENCHMARK(BM_PlainRoundTrip)->Arg(kBodies[0])->Arg(kBodies[1])->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_FramedRoundTrip)->Arg(kBodies[0])->Arg(kBodies[1])->MinTime(1.0)->UseRealTime();

// One round of count exchanges of each kind; round trips per second.
double plain_rate(int body, int count) {
    const int s = g_plain[body];
    const size_t n = static_cast<size_t>(kHeader + kTemplateBytes + body);
    std::vector<uint8_t> out(n, 'x'), in(n);
    // The clock starts after the buffers are allocated and filled, so only the exchanges are
    // timed. A failed exchange gives a rate of 0.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        if (!write_all(s, out.data(), n) || !read_all(s, in.data(), n)) return 0;
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return count / d.count();
}

double framed_rate(int body, int count) {
    const std::string& service = g_framed[body];
    std::vector<uint8_t> req = request(body);
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(req.data());
    std::strncpy(h->msgDest.service, service.c_str(), DUNAX_NAME_LEN - 1);
    DUNAX_ERRBLK blk;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        DUNAX_SEND_MSG("127.0.0.1", service.c_str(), 50, reinterpret_cast<DUNAX_MESSAGE*>(req.data()), &blk);
        uint32_t size = 0;
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_RECEIVE_MSG("127.0.0.1", service.c_str(), 50, 50, &size, &m, &blk);
        if (!m) return 0;
    }
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return count / d.count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Takes a sorted copy. With 21 rounds this is index 10, the true middle; an even count would
    // give the upper of the two middle values.
    return v.empty() ? 0 : v[v.size() / 2];
}

// The two side by side: rounds of each in turn, so that both see the same
// load of the machine; the medians of the rates and of the per-round ratios.
void side_by_side() {
    constexpr int kRounds = 21, kPerRound = 3000;
    std::printf("\nSide by side, %d rounds of %d round trips each (medians):\n", kRounds, kPerRound);
    std::printf("%-10s %14s %14s %8s\n", "body", "plain rt/s", "framed rt/s", "ratio");
    for (int body : kBodies) {
        std::vector<double> p, f, r;
        for (int i = 0; i < kRounds; ++i) {
            double a = plain_rate(body, kPerRound), b = framed_rate(body, kPerRound);
            p.push_back(a);
            f.push_back(b);
            // Framed over plain within one round: 30000 against 40000 gives 0.75. A failed plain
            // round counts as 0 instead of dividing by zero. The median of these ratios need not
            // equal the ratio of the two medians printed beside it.
            r.push_back(a > 0 ? b / a : 0);
        }
        std::printf("%-10d %14.0f %14.0f %8.3f\n", body, median(p), median(f), median(r));
    }
}

}  // namespace

int main(int argc, char** argv) {
    set_up_installation();
    // A run of chosen benchmarks only skips the side-by-side rounds.
    bool chosen = false;
    // Has to run before Initialize, which takes the flags it recognizes out of argv. 18 is the
    // length of the flag's name, so any value after it matches.
    for (int i = 1; i < argc; ++i) chosen |= std::strncmp(argv[i], "--benchmark_filter", 18) == 0;
    benchmark::Initialize(&argc, argv);
    // Framed peers come first: they must be forked before this process opens its transport. The
    // plain peers fork afterwards but use bare sockets only.
    start_framed_peers();
    start_plain_peers();
    benchmark::RunSpecifiedBenchmarks();
    if (!chosen) side_by_side();
    for (pid_t pid : g_children) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    // Runs after the peers have been reaped, so none of them still writes into the directory.
    std::string cmd = "rm -rf '" + g_root + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", g_root.c_str());
    benchmark::Shutdown();
    return 0;
}
