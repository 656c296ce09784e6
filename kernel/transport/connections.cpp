#include "kernel/transport/connections.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <iterator>
#include <cstring>

#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/transport/transport_block.h"
#include "kernel/transport/events.h"
#include "kernel/transport/log_link.h"
#include "kernel/transport/names.h"
#include "kernel/transport/manager_hooks.h"
#include "kernel/platform/socket.h"
#include "kernel/transport/peer_limits.h"
#include "kernel/transport/security.h"
#include "kernel/transport/services.h"
#include "kernel/transport/socket_layer.h"

namespace dunax::transport {

namespace {

// Connection event numbers.
constexpr int32_t kEvOutbound = 1001, kEvInbound = 1002, kEvConfirmed = 1003, kEvBroken = 1004;
// Socket events of service resolution.
constexpr int32_t kEvRemotePort = 1019, kEvRemotePortFailed = 1020;

// A remote management service up to this version (12.3) answers port
// requests no better than the local file; it is asked again when what is
// known of it is older than this.
constexpr int32_t kManagerMajorAsked = 12, kManagerMinorAsked = 3;
constexpr int64_t kManagerVersionMaxAgeSec = 1800;

struct Entry {
    DUNAX_CONNECTION c{};
    std::mutex send_mu;
    // Beside the public record (entry lock): the peer's IPv4 address
    // (network order, 0 when unknown), when an accepted connection that has
    // not named itself yet was accepted (steady clock; 0 once named, and for
    // outgoing connections), and whether the peer authenticated on it.
    uint32_t peer_addr = 0;
    int64_t silent_since_ms = 0;
    bool authenticated = false;
    bool outbound = false;  // this process connected it (not accepted)
    // Output the peer has not taken yet (send lock).
    conn::OutQueue out;
    std::atomic<bool> has_out{false};
};

Entry g_table[kMaxSockets];
std::recursive_mutex g_table_mu;  // taking positions: connect, accept
std::mutex g_state_mu;            // every read and change of entry fields
std::atomic<bool> g_initialised{false};
std::atomic<bool> g_table_printed{false};
std::atomic<bool> g_server{false};
// Connections with output waiting, and the earliest time at which an
// accepted connection that is still silent runs out of time (LLONG_MAX:
// none), so that a receive looks at the table only when there is work.
std::atomic<int> g_outputs{0};
std::atomic<int64_t> g_next_silent_ms{LLONG_MAX};

int64_t now_ms() noexcept { return pal::net::coarse_ms(); }

uint32_t peer_address_of(int32_t s) noexcept {
    uint32_t a = 0;
    int err = 0;
    return pal::net::peer_endpoint(s, &a, nullptr, &err) ? a : 0;
}

std::string dotted(uint32_t addr_net) {
    char t[16];
    pal::net::format_ipv4(addr_net, t);
    return t;
}

// Positions from this one up are free (entry lock), so that walks over the
// table stop after the connections in use: positions are taken lowest first.
int g_top = kFirstConnPos;
// Changes whenever a position gets or loses its socket (changed under the
// entry lock), so that a receive's mask of every connection is built again
// only when connections come and go.
std::atomic<uint64_t> g_sockets_version{1};

void reset_locked(Entry& e) noexcept {
    DUNAX_CONNECTION& c = e.c;
    e.peer_addr = 0;
    e.silent_since_ms = 0;
    e.authenticated = false;
    e.outbound = false;
    std::memset(c.node, 0, sizeof c.node);
    std::memset(c.service, 0, sizeof c.service);
    c.socket = -1;
    g_sockets_version.fetch_add(1, std::memory_order_release);
    c.peerFormat = -1;
    c.peerVersion = DUNAX_VERSION{0, 0, 0, 0};
    c.versionTime = 0;
    c.sendMutex = nullptr;
}

// Frees position pos (entry lock held).
void free_locked(int pos) noexcept {
    reset_locked(g_table[pos]);
    while (g_top > kFirstConnPos && g_table[g_top - 1].c.socket == -1) --g_top;
}

// Puts socket s into the free position pos, its other fields reset (entry
// lock held).
DUNAX_CONNECTION& occupy_locked(int pos, int32_t s) noexcept {
    DUNAX_CONNECTION& c = g_table[pos].c;
    reset_locked(g_table[pos]);
    c.socket = s;
    g_sockets_version.fetch_add(1, std::memory_order_release);
    if (pos >= g_top) g_top = pos + 1;
    return c;
}

bool names_equal(const DUNAX_CONNECTION& c, const char* node, const char* service) noexcept {
    return std::strncmp(c.node, node, DUNAX_NAME_LEN) == 0 &&
           std::strncmp(c.service, service, DUNAX_NAME_LEN) == 0;
}

// The position that matches (node, service), or with both absent sock;
// -1 when none. *free_pos gets the first free position (or -1).
int find_locked(const char* node, const char* service, int32_t sock, int* free_pos) noexcept {
    const bool by_names = node && service;
    const bool by_socket = !node && !service;
    if (free_pos) *free_pos = -1;
    for (int i = kFirstConnPos; i < g_top; ++i) {
        const DUNAX_CONNECTION& c = g_table[i].c;
        if (c.socket == -1) {
            if (free_pos && *free_pos < 0) *free_pos = i;
            continue;
        }
        if (by_names && names_equal(c, node, service)) return i;
        if (by_socket && c.socket == sock) return i;
    }
    if (free_pos && *free_pos < 0 && g_top < kMaxSockets) *free_pos = g_top;
    return -1;
}

int first_free_locked() noexcept {
    for (int i = kFirstConnPos; i < g_top; ++i)
        if (g_table[i].c.socket == -1) return i;
    return g_top < kMaxSockets ? g_top : -1;
}

bool iequal(const char* a, const char* b) noexcept {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
        if (!x) return true;
    }
}

// The full table goes to the message log once until an entry is created again.
void table_full(DUNAX_ERRBLK* blk) noexcept {
    push(blk, err::CONN_TABLE_FULL);
    if (!g_table_printed.exchange(true)) conn::print();
}

// Detaches the entry at pos (frees the position) and closes its socket.
// The send lock is taken around the close so that a write in progress on
// another thread ends (the shutdown wakes it) before the number is released.
void close_position(int pos, DUNAX_ADDRESS* names, DUNAX_ERRBLK* blk) noexcept {
    DUNAX_CONNECTION was;
    {
        std::lock_guard lk(g_state_mu);
        was = g_table[pos].c;
        if (pos == kListenerPos)
            reset_locked(g_table[pos]);
        else
            free_locked(pos);
    }
    if (names) {
        std::memcpy(names->node, was.node, DUNAX_NAME_LEN);
        std::memcpy(names->service, was.service, DUNAX_NAME_LEN);
    }
    DUNAX_ADDRESS peer;
    std::memcpy(peer.node, was.node, DUNAX_NAME_LEN);
    std::memcpy(peer.service, was.service, DUNAX_NAME_LEN);
    security::release_peer(peer);
    events::connection(kEvBroken, pos, was);
    if (was.socket >= 0) {
        // Wake a writer first, then wait for it to let go of the send lock.
        sock::shutdown(was.socket);
        std::lock_guard sl(g_table[pos].send_mu);
        sock::close(was.socket, blk);
        conn::OutQueue& q = g_table[pos].out;
        if (g_table[pos].has_out.exchange(false)) g_outputs.fetch_sub(1);
        q = conn::OutQueue{};
    }
}

// The position of the accepted connection that has been silent longest
// (never named itself); -1 when there is none (entry lock held).
int oldest_silent_locked() noexcept {
    int best = -1;
    for (int i = kFirstConnPos; i < g_top; ++i) {
        const Entry& e = g_table[i];
        if (e.c.socket < 0 || e.silent_since_ms == 0 || e.c.service[0]) continue;
        if (best < 0 || e.silent_since_ms < g_table[best].silent_since_ms) best = i;
    }
    return best;
}

// An accepted connection starts its wait for a first message (entry lock
// held).
void start_silence_locked(Entry& e) noexcept {
    e.silent_since_ms = now_ms();
    if (e.silent_since_ms == 0) e.silent_since_ms = 1;
    const int32_t limit = limits::first_message_tenths();
    if (limit <= 0) return;
    const int64_t at = e.silent_since_ms + static_cast<int64_t>(limit) * 100;
    int64_t cur = g_next_silent_ms.load();
    while (at < cur && !g_next_silent_ms.compare_exchange_weak(cur, at)) {
    }
}

}  // namespace

// ---- service resolution -----------------------------------------------------------

namespace {

// The answer of the remote node's management service for one address,
// asked before the connection table lock is taken: the question may open a
// connection of its own, which takes that lock under the management
// exchange lock, so asking it under the table lock could deadlock with a
// thread that holds the exchange lock. Kept for the calling thread until
// the connect that follows takes it (or the next lookup replaces it).
struct RemoteAnswer {
    bool asked = false;
    char node[DUNAX_NAME_LEN] = {};
    char service[DUNAX_NAME_LEN] = {};
    uint16_t port = 0;  // 0: none; the local services file decides
};
thread_local RemoteAnswer t_remote;

// Whether a connection to node/service asks the node's management service
// for the port first (a node other than this one, a service other than the
// manager's, and no recent word from that manager that it is too old).
bool asks_remote(const char* node, const char* service) noexcept {
    if (!given(service) || !given(node)) return false;
    DUNAX_ADDRESS own = identity::application_address();
    if (iequal(node, own.node) || iequal(service, kManagerService)) return false;
    DUNAX_VERSION v{};
    int64_t when = 0;
    int pos = conn::get_peer_version(node, kManagerService, -1, &v, &when);
    int64_t now = clk::now().seconds;
    bool newer = v.major > kManagerMajorAsked || (v.major == kManagerMajorAsked && v.minor > kManagerMinorAsked);
    return pos < 0 || newer || now - when > kManagerVersionMaxAgeSec;
}

uint16_t ask_remote(const char* node, const char* service) noexcept {
    DUNAX_ERRBLK tmp = cleared_block();
    int32_t port = manager::ask_remote_port(node, service, &tmp);
    if (port > 0 && (port & 0xFFFF) != 0) {
        if (events::socket_wanted())
            events::socket(kEvRemotePort, -1, nullptr, node, service,
                           events::format("Obtained port %d for service %s remotely from node %s", port & 0xFFFF,
                                          service, node)
                               .c_str(),
                           nullptr);
        return static_cast<uint16_t>(port & 0xFFFF);
    }
    if (port == 0 && events::socket_wanted())
        events::socket(kEvRemotePortFailed, -1, nullptr, node, service,
                       events::format("Failed to obtain service %s port number from node "
                                      "%s.  Will attempt to obtain it locally.",
                                      service, node)
                           .c_str(),
                       &tmp);
    return 0;
}

// Asks now, without the table lock, what the connect to node/service would ask.
void ask_remote_before_connect(const char* node, const char* service) noexcept {
    t_remote = RemoteAnswer{};
    if (!asks_remote(node, service)) return;
    t_remote.port = ask_remote(node, service);
    copy_name(t_remote.node, node);
    copy_name(t_remote.service, service);
    t_remote.asked = true;
}

}  // namespace

uint16_t resolve_port(const char* node, const char* service, DUNAX_ERRBLK* blk,
                      std::string* text) noexcept {
    if (!given(service)) {
        push(blk, err::SOCK_NO_SERVICE_PORT);
        return 0;
    }
    if (given(node)) {
        if (t_remote.asked && iequal(node, t_remote.node) && iequal(service, t_remote.service)) {
            // Asked already, before the table lock was taken.
            const uint16_t port = t_remote.port;
            t_remote = RemoteAnswer{};
            if (port != 0) return port;
        } else if (asks_remote(node, service)) {
            const uint16_t port = ask_remote(node, service);
            if (port != 0) return port;
        }
    }
    uint16_t port = 0;
    try {
        port = services::lookup_port(service, "tcp");
    } catch (...) {
        port = 0;
    }
    if (port == 0) {
        push(blk, err::SOCK_NO_SERVICE_PORT);
        if (text)
            *text = events::format(
                "Failed to obtain service %s port by local routine getservbyname for node %s "
                "connection",
                service, node ? node : "");
    }
    return port;
}

namespace conn {

bool initialised() noexcept { return g_initialised.load(); }

void init(const char* service, bool server, DUNAX_ERRBLK* blk) noexcept {
    if (g_initialised.load()) return;
    (void)transport::thread_block();  // the calling thread's receive buffer slot
    if (!sock::ensure_started(blk)) return;
    limits::load();
    g_server.store(server);
    g_next_silent_ms.store(LLONG_MAX);
    {
        std::lock_guard tl(g_table_mu);
        std::lock_guard lk(g_state_mu);
        for (Entry& e : g_table) reset_locked(e);
        g_top = kFirstConnPos;
    }
    g_table_printed.store(false);
    if (server) {
        DUNAX_ERRBLK b = cleared_block();
        accept(service, &b);
        // Nobody waiting yet is the normal case at start-up.
        bool none = b.code[0] == err::CONN_ACCEPT_NONE_WAITING.code ||
                    b.code[0] == err::SOCK_ACCEPT_NONE_WAITING.code;
        if (failed(b) && !none) {
            append_block(blk, b);
            push(blk, err::CONN_INIT_LISTEN_FAILED);
        }
    }
    g_initialised.store(true);
}

void exit(DUNAX_ERRBLK* blk) noexcept {
    for (int i = 0; i < kMaxSockets; ++i) {
        int32_t s;
        {
            std::lock_guard lk(g_state_mu);
            s = g_table[i].c.socket;
        }
        if (s >= 0) close_position(i, nullptr, nullptr);
    }
    sock::cleanup();
    g_initialised.store(false);
    (void)blk;
}

int32_t lookup(const char* node, const char* service, int32_t sock, bool create, int32_t* found,
               DUNAX_ERRBLK* blk) noexcept {
    if (found) *found = 0;
    const bool names = node && service;
    const bool service_only = !node && given(service);
    if (!create || (!names && !service_only)) {
        std::lock_guard lk(g_state_mu);
        int pos = find_locked(node, service, sock, nullptr);
        if (pos >= 0 && found) *found = 1;
        return pos >= 0 ? pos : -2;
    }
    if (names) {
        {
            std::lock_guard lk(g_state_mu);
            int pos = find_locked(node, service, sock, nullptr);
            if (pos >= 0) {
                if (found) *found = 1;
                return pos;
            }
        }
        ask_remote_before_connect(node, service);
    }
    // The answer serves this lookup's connect only.
    struct ForgetAnswer {
        ~ForgetAnswer() { t_remote = RemoteAnswer{}; }
    } forget_answer;
    std::lock_guard tl(g_table_mu);
    int free_pos;
    {
        std::lock_guard lk(g_state_mu);
        int pos = names ? find_locked(node, service, sock, &free_pos) : -1;
        if (!names) free_pos = first_free_locked();
        if (pos >= 0) {
            if (found) *found = 1;
            return pos;
        }
    }
    if (names) {
        // An outgoing connection.
        if (free_pos < 0) {
            table_full(blk);
            return -1;
        }
        g_table_printed.store(false);
        int32_t s = sock::connect(node, service, blk);
        if (s < 0) {
            push(blk, err::CONN_CONNECT_FAILED);
            return free_pos;
        }
        DUNAX_CONNECTION made;
        {
            std::lock_guard lk(g_state_mu);
            if (g_table[free_pos].c.socket != -1) free_pos = first_free_locked();
            if (free_pos >= 0) {
                DUNAX_CONNECTION& c = occupy_locked(free_pos, s);
                g_table[free_pos].peer_addr = peer_address_of(s);
                g_table[free_pos].outbound = true;
                copy_name(c.node, node);
                copy_name(c.service, service);
                c.peerVersion = kOwnVersion;
                made = c;
            }
        }
        if (free_pos < 0) {
            sock::close(s, nullptr);
            table_full(blk);
            return -1;
        }
        events::connection(kEvOutbound, free_pos, made);
        return free_pos;
    }

    // Only the service: a server accepting on its listener.
    int32_t listener;
    {
        std::lock_guard lk(g_state_mu);
        listener = g_table[kListenerPos].c.socket;
    }
    if (listener < 0) {
        listener = sock::listen(service, blk);
        if (listener < 0) {
            push(blk, err::CONN_LISTENER_FAILED);
            return -1;
        }
        std::lock_guard lk(g_state_mu);
        g_table[kListenerPos].c.socket = listener;
        g_sockets_version.fetch_add(1, std::memory_order_release);
        g_table[kListenerPos].c.peerVersion = kOwnVersion;
    }
    uint32_t peer = 0;
    int32_t s = sock::accept(listener, blk, &peer);
    if (s < 0 && blk && blk->code[0] == err::SOCK_ACCEPT_NONE_WAITING.code) {
        push(blk, err::CONN_ACCEPT_NONE_WAITING);
        return -1;
    }
    if (s >= 0 && free_pos < 0) {
        // A full table gives way: the connection that has been silent
        // longest goes, so that connections nobody uses cannot keep out a
        // peer that will name itself.
        int victim;
        {
            std::lock_guard lk(g_state_mu);
            victim = oldest_silent_locked();
        }
        if (victim >= 0) {
            close_position(victim, nullptr, nullptr);
            std::lock_guard lk(g_state_mu);
            free_pos = first_free_locked();
        }
    }
    if (s < 0 || free_pos < 0) {
        if (s >= 0) sock::close(s, nullptr);
        if (free_pos < 0) {
            clear(blk);
            table_full(blk);
        } else {
            push(blk, err::CONN_ACCEPT_FAILED);
        }
        return -1;
    }
    g_table_printed.store(false);
    DUNAX_CONNECTION made;
    {
        std::lock_guard lk(g_state_mu);
        if (g_table[free_pos].c.socket != -1) free_pos = first_free_locked();
        if (free_pos >= 0) {
            made = occupy_locked(free_pos, s);
            g_table[free_pos].peer_addr = peer;
            start_silence_locked(g_table[free_pos]);
        }
    }
    if (free_pos < 0) {
        sock::close(s, nullptr);
        table_full(blk);
        return -1;
    }
    if (found) *found = 1;
    events::connection(kEvInbound, free_pos, made);
    return free_pos;
}

int32_t close(const char* node, const char* service, int32_t sock, DUNAX_ADDRESS* names,
              DUNAX_ERRBLK* blk) noexcept {
    int pos;
    {
        std::lock_guard lk(g_state_mu);
        if (node && service)
            pos = find_locked(node, service, sock, nullptr);
        else if (!node && !service)
            pos = find_locked(nullptr, nullptr, sock, nullptr);
        else
            pos = -1;
    }
    if (pos < 0) return -2;
    close_position(pos, names, blk);
    return pos;
}

void accept(const char* service, DUNAX_ERRBLK* blk) noexcept {
    if (!given(service)) {
        push(blk, err::CONN_ACCEPT_NO_SERVICE);
        return;
    }
    lookup(nullptr, service, -1, true, nullptr, blk);
}

void disconnect(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    if (!given(node) && given(service)) {
        push(blk, err::CONN_DISCONNECT_NO_NODE);
        return;
    }
    if (given(node) && !given(service)) {
        push(blk, err::CONN_DISCONNECT_NO_SERVICE);
        return;
    }
    if (!initialised()) {
        push(blk, err::CONN_DISCONNECT_NOT_INITIALISED);
        return;
    }
    if (given(node)) {
        DUNAX_ERRBLK b = cleared_block();
        if (close(node, service, -1, nullptr, &b) < 0 || failed(b)) {
            append_block(blk, b);
            push(blk, err::CONN_DISCONNECT_CLOSE_FAILED);
        }
        return;
    }
    for (int i = kFirstConnPos; i < kMaxSockets; ++i) {
        bool open;
        {
            std::lock_guard lk(g_state_mu);
            open = g_table[i].c.socket >= 0;
        }
        if (!open) continue;
        DUNAX_ERRBLK b = cleared_block();
        close_position(i, nullptr, &b);
        if (failed(b)) {
            append_block(blk, b);
            push(blk, err::CONN_DISCONNECT_CLOSE_FAILED);
            return;
        }
    }
}

int32_t poll(const DUNAX_ADDRESS* addr, int64_t wait_us, int32_t* count, DUNAX_ERRBLK* blk) noexcept {
    if (count) *count = 0;
    int32_t socks[kMaxSockets];
    int32_t ready[kMaxSockets];
    int any = 0, top = 0;
    std::fill(std::begin(socks), std::end(socks), -1);
    char node[DUNAX_NAME_LEN + 1] = {}, service[DUNAX_NAME_LEN + 1] = {};
    if (addr) {
        std::memcpy(node, addr->node, DUNAX_NAME_LEN);
        std::memcpy(service, addr->service, DUNAX_NAME_LEN);
    }
    {
        std::lock_guard lk(g_state_mu);
        // Positions from g_top up are free.
        top = g_top;
        for (int i = 0; i < top; ++i) {
            const DUNAX_CONNECTION& c = g_table[i].c;
            if (c.socket < 0) continue;
            if (addr) {
                if (i == kListenerPos) continue;
                if (!names_equal(c, node, service)) continue;
                socks[i] = c.socket;
                ++any;
                break;
            }
            socks[i] = c.socket;
            ++any;
        }
    }
    if (any == 0) return 0;
    // A message whose header was read with an earlier message is ready
    // although its socket has nothing more.
    bool held[kMaxSockets];
    const int nheld = sock::held_headers(socks, top, held);
    DUNAX_ERRBLK b = cleared_block();
    int rc = sock::select(0, top, socks, nheld ? 0 : wait_us, ready, &b);
    if (rc < 0) {
        append_block(blk, b);
        push(blk, err::CONN_POLL_FAILED);
        return 0;
    }
    for (int i = kFirstConnPos; i < top; ++i)
        if (held[i] && ready[i] < 0) ++rc;
    if (count) *count = rc;
    return ready[kListenerPos] >= 0 ? 1 : 0;
}

void snapshot(DUNAX_CONNECTION (&out)[kMaxSockets]) noexcept {
    std::lock_guard lk(g_state_mu);
    for (int i = 0; i < kMaxSockets; ++i) out[i] = g_table[i].c;
}

std::string format_table(const DUNAX_CONNECTION (&table)[kMaxSockets], bool only_open,
                         int marked) {
    static constexpr const char* kHead = "\n%2s %3s      %2.2s %6s  %-30.30s %-30.30s %-30.30s";
    static constexpr const char* kRow = "\n%4d %4d   %2.2s %6d  %-30.30s %-30.30s %-30.30s";
    std::string out = events::format(kHead, " ", "Pos", " ", "Socket", "Node    ", "Service", "Version");
    out += events::format(kHead, " ", "---", " ", "------", "--------", "--------", "--------");
    int line = 0;
    for (int i = 0; i < kMaxSockets; ++i) {
        const DUNAX_CONNECTION& c = table[i];
        if (only_open && c.socket == -1) continue;
        char node[DUNAX_NAME_LEN + 1] = {}, service[DUNAX_NAME_LEN + 1] = {};
        std::memcpy(node, c.node, DUNAX_NAME_LEN);
        std::memcpy(service, c.service, DUNAX_NAME_LEN);
        const char* n = node;
        const char* s = service;
        if (c.socket != -1) {
            if (!*n) n = i == kListenerPos ? "Listener Socket" : "******";
            if (!*s && i != kListenerPos) s = "******";
        } else {
            n = "";
            s = "";
        }
        std::string version = events::format("%d.%d.%d.%d", c.peerVersion.major, c.peerVersion.minor,
                                             c.peerVersion.revision, c.peerVersion.build);
        out += events::format(kRow, ++line, i, i == marked ? "->" : "  ", c.socket, n, s,
                              version.c_str());
    }
    out += "\n";
    return out;
}

void print() noexcept {
    if (events::diagnostics_switched_off()) return;
    try {
        DUNAX_CONNECTION t[kMaxSockets];
        snapshot(t);
        std::string text = format_table(t, false, -1);
        DUNAX_ADDRESS own = identity::application_address();
        char name[DUNAX_NAME_LEN + 1] = {};
        std::memcpy(name, own.service, DUNAX_NAME_LEN);
        write_message_log(name, text);
    } catch (...) {
    }
}

int32_t set_peer_version(const char* node, const char* service, int32_t sock,
                         const DUNAX_VERSION* version, int64_t time) noexcept {
    std::lock_guard lk(g_state_mu);
    int pos = -1;
    if (node && service)
        pos = find_locked(node, service, sock, nullptr);
    else if (!node && !service && sock != -1)
        pos = find_locked(nullptr, nullptr, sock, nullptr);
    if (pos < 0) return -1;
    if (version) g_table[pos].c.peerVersion = *version;
    if (time != -1) g_table[pos].c.versionTime = time;
    return pos;
}

int32_t get_peer_version(const char* node, const char* service, int32_t sock,
                         DUNAX_VERSION* version, int64_t* time) noexcept {
    if (!version || !time) return -1;
    std::lock_guard lk(g_state_mu);
    int pos = -1;
    if (node && service && *service)
        pos = find_locked(node, service, sock, nullptr);
    else if (!node && !service && sock != -1)
        pos = find_locked(nullptr, nullptr, sock, nullptr);
    else if (node && (!service || !*service) && sock != -1) {
        for (int i = kFirstConnPos; i < kMaxSockets && pos < 0; ++i)
            if (g_table[i].c.socket != -1 && std::strncmp(g_table[i].c.node, node, DUNAX_NAME_LEN) == 0)
                pos = i;
    }
    if (pos < 0) return -1;
    *version = g_table[pos].c.peerVersion;
    *time = g_table[pos].c.versionTime;
    return pos;
}

bool find_open(const char* node, const char* service, int* pos, int32_t* sock,
               int32_t* peer_format) noexcept {
    std::lock_guard lk(g_state_mu);
    int p = find_locked(node, service, -1, nullptr);
    if (p < 0) return false;
    *pos = p;
    *sock = g_table[p].c.socket;
    *peer_format = g_table[p].c.peerFormat;
    return true;
}

std::mutex& send_lock(int pos) noexcept { return g_table[pos].send_mu; }

bool holds(int pos, int32_t sock) noexcept {
    std::lock_guard lk(g_state_mu);
    return g_table[pos].c.socket == sock && sock >= 0;
}

uint64_t sockets_version() noexcept { return g_sockets_version.load(std::memory_order_acquire); }

int build_mask(const char* node, const char* service, int32_t (&mask)[kMaxSockets], int* top) noexcept {
    int n = 0;
    std::lock_guard lk(g_state_mu);
    if (top) *top = g_top;
    mask[kListenerPos] = g_table[kListenerPos].c.socket;
    for (int i = g_top; i < kMaxSockets; ++i) mask[i] = -1;
    for (int i = kFirstConnPos; i < g_top; ++i) {
        const DUNAX_CONNECTION& c = g_table[i].c;
        mask[i] = -1;
        if (c.socket < 0) continue;
        if (node && service && !names_equal(c, node, service)) continue;
        mask[i] = c.socket;
        ++n;
    }
    return n;
}

void note_received(int32_t chosen_sock, const DUNAX_ADDRESS& src, int32_t platform_code,
                   DUNAX_ADDRESS* result) noexcept {
    char node[DUNAX_NAME_LEN], service[DUNAX_NAME_LEN];
    copy_name(node, src.node);
    copy_name(service, src.service);
    int named = -1;
    DUNAX_CONNECTION made{};
    {
        std::lock_guard lk(g_state_mu);
        for (int i = kFirstConnPos; i < g_top; ++i) {
            DUNAX_CONNECTION& c = g_table[i].c;
            if (c.socket != chosen_sock || c.socket < 0) continue;
            if (c.peerFormat == -1) c.peerFormat = platform_code;
            if (!c.service[0]) {
                copy_name(c.node, node);
                copy_name(c.service, service);
                g_table[i].silent_since_ms = 0;
                named = i;
                made = c;
            }
            std::memcpy(result->node, c.node, DUNAX_NAME_LEN);
            std::memcpy(result->service, c.service, DUNAX_NAME_LEN);
            break;
        }
    }
    if (named >= 0) events::connection(kEvConfirmed, named, made);
}

Claim close_replaced(const DUNAX_ADDRESS& src, int32_t except_sock, bool security_active) noexcept {
    char node[DUNAX_NAME_LEN], service[DUNAX_NAME_LEN];
    copy_name(node, src.node);
    copy_name(service, src.service);
    int old[kMaxSockets];
    int n = 0, newcomer = -1;
    uint32_t new_addr = 0, old_addr = 0;
    // With security active, a peer that authenticated on this connection
    // has proved who it is.
    bool authenticated = security_active && security::peer_authenticated(src, except_sock);
    {
        std::lock_guard lk(g_state_mu);
        for (int i = kFirstConnPos; i < g_top; ++i) {
            const Entry& e = g_table[i];
            if (e.c.socket < 0) continue;
            if (e.c.socket == except_sock) {
                newcomer = i;
                new_addr = e.peer_addr;
                authenticated = authenticated || e.authenticated;
            } else if (names_equal(e.c, node, service)) {
                old[n++] = i;
            }
        }
        // A reconnect comes from where the old connection came from (or has
        // proved who it is); anyone else only claims the name.
        bool replace = authenticated;
        if (!replace && n > 0) {
            replace = true;
            for (int k = 0; k < n && replace; ++k) {
                old_addr = g_table[old[k]].peer_addr;
                replace = old_addr != 0 && old_addr == new_addr;
            }
        }
        if (n > 0 && !replace) {
            if (security_active) return Claim::Undecided;
            n = -1;
        }
    }
    if (n < 0) {
        if (newcomer >= 0) {
            write_message_log("KERNEL",
                              events::format("Connection from %s claimed to be service %s on node %s, "
                                             "which is connected from %s: closed it and kept the "
                                             "existing connection\n",
                                             dotted(new_addr).c_str(), service, node,
                                             dotted(old_addr).c_str()));
            close_position(newcomer, nullptr, nullptr);
        }
        return Claim::Refused;
    }
    for (int k = 0; k < n; ++k) {
        // Closed only while it still is the entry that was found.
        DUNAX_CONNECTION c;
        {
            std::lock_guard lk(g_state_mu);
            c = g_table[old[k]].c;
        }
        if (c.socket >= 0 && c.socket != except_sock && names_equal(c, node, service))
            close_position(old[k], nullptr, nullptr);
    }
    return Claim::Kept;
}

bool is_outbound(int pos, int32_t sock) noexcept {
    if (pos < kFirstConnPos || pos >= kMaxSockets || sock < 0) return false;
    std::lock_guard lk(g_state_mu);
    return g_table[pos].c.socket == sock && g_table[pos].outbound;
}

void mark_authenticated(int32_t sock) noexcept {
    std::lock_guard lk(g_state_mu);
    for (int i = kFirstConnPos; i < g_top; ++i)
        if (g_table[i].c.socket == sock && sock >= 0) g_table[i].authenticated = true;
}

bool peer_address(const DUNAX_ADDRESS& names, uint32_t* addr_net) noexcept {
    char node[DUNAX_NAME_LEN], service[DUNAX_NAME_LEN];
    copy_name(node, names.node);
    copy_name(service, names.service);
    std::lock_guard lk(g_state_mu);
    int pos = find_locked(node, service, -1, nullptr);
    if (pos < 0 || g_table[pos].peer_addr == 0) return false;
    *addr_net = g_table[pos].peer_addr;
    return true;
}

PeerPlace peer_place(const DUNAX_ADDRESS& names, std::string* where) noexcept {
    uint32_t a = 0;
    if (!peer_address(names, &a)) {
        if (where) *where = "an unknown address";
        return PeerPlace::Unknown;
    }
    try {
        if (where) *where = dotted(a);
    } catch (...) {
    }
    return pal::net::is_own_address(a) ? PeerPlace::ThisNode : PeerPlace::OtherNode;
}

bool is_server() noexcept { return g_server.load(std::memory_order_relaxed); }

int close_silent() noexcept {
    const int64_t now = now_ms();
    if (now < g_next_silent_ms.load(std::memory_order_relaxed)) return 0;
    const int32_t limit = limits::first_message_tenths();
    int expired[kMaxSockets];
    int n = 0;
    int64_t next = LLONG_MAX;
    {
        std::lock_guard lk(g_state_mu);
        for (int i = kFirstConnPos; i < g_top; ++i) {
            const Entry& e = g_table[i];
            if (e.c.socket < 0 || e.silent_since_ms == 0 || e.c.service[0] || limit <= 0) continue;
            const int64_t at = e.silent_since_ms + static_cast<int64_t>(limit) * 100;
            if (at <= now)
                expired[n++] = i;
            else if (at < next)
                next = at;
        }
        g_next_silent_ms.store(next);
    }
    for (int k = 0; k < n; ++k) {
        int32_t s;
        {
            std::lock_guard lk(g_state_mu);
            const Entry& e = g_table[expired[k]];
            s = e.silent_since_ms != 0 && !e.c.service[0] ? e.c.socket : -1;
        }
        if (s >= 0) close(nullptr, nullptr, s, nullptr, nullptr);
    }
    return n;
}

int64_t next_silent_deadline() noexcept { return g_next_silent_ms.load(std::memory_order_relaxed); }

OutQueue& out_queue(int pos) noexcept { return g_table[pos].out; }

void note_output(int pos, bool pending) noexcept {
    if (g_table[pos].has_out.exchange(pending) != pending) g_outputs.fetch_add(pending ? 1 : -1);
}

int outputs_pending() noexcept { return g_outputs.load(std::memory_order_relaxed); }

int output_positions(int* pos, int32_t* socks) noexcept {
    int n = 0;
    std::lock_guard lk(g_state_mu);
    for (int i = kFirstConnPos; i < g_top; ++i)
        if (g_table[i].has_out.load() && g_table[i].c.socket >= 0) {
            pos[n] = i;
            socks[n++] = g_table[i].c.socket;
        }
    return n;
}

}  // namespace conn
}  // namespace dunax::transport
