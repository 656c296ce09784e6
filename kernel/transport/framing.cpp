#include "kernel/transport/framing.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/foundation/codes.h"
#include "kernel/transport/transport_block.h"
#include "kernel/message/header.h"
#include "kernel/message/wire.h"
#include "kernel/platform/registry.h"
#include "kernel/platform/socket.h"
#include "kernel/transport/connections.h"
#include "kernel/transport/events.h"
#include "kernel/transport/handshake.h"
#include "kernel/transport/log_link.h"
#include "kernel/transport/names.h"
#include "kernel/transport/peer_limits.h"
#include "kernel/transport/security.h"
#include "kernel/transport/socket_layer.h"

namespace dunax::transport {

namespace {

constexpr const char* kDunaxKey = "SOFTWARE\\Corvane\\DUNAX";
constexpr const char* kExcludedKey = "SOFTWARE\\Corvane\\DUNAX\\ExcludedChecksumNodes";
constexpr const char* kChecksumValue = "DUNAXChecksum";

// A send copy of up to this size is kept for the thread's next send.
constexpr size_t kKeptSendBuffer = 1u << 20;

// The calling thread's buffer for the converted copy of a message it sends.
struct SendBuffer {
    uint8_t* p = nullptr;
    size_t cap = 0;
    ~SendBuffer() { std::free(p); }
    uint8_t* get(size_t n) noexcept {
        if (n > cap) {
            std::free(p);
            p = static_cast<uint8_t*>(std::malloc(n));
            cap = p ? n : 0;
        }
        return p;
    }
    void trim() noexcept {
        if (cap > kKeptSendBuffer) {
            std::free(p);
            p = nullptr;
            cap = 0;
        }
    }
};

SendBuffer& send_buffer() noexcept {
    static thread_local SendBuffer b;
    return b;
}

// The calling thread's result address of its last receive.
DUNAX_ADDRESS& result_address() noexcept {
    static thread_local DUNAX_ADDRESS a;
    return a;
}

int64_t steady_ms() noexcept { return pal::net::coarse_ms(); }

// A name cut to 31 characters.
struct Name {
    char s[DUNAX_NAME_LEN];
    explicit Name(const char* in) noexcept { copy_name(s, in); }
    Name(const char (&in)[DUNAX_NAME_LEN], int) noexcept { copy_name(s, in); }
};

// Closes the connection of sock; its names go into the result address so
// that the caller learns whose connection failed.
void close_with_result(int32_t s) noexcept {
    DUNAX_ERRBLK b = cleared_block();
    conn::close(nullptr, nullptr, s, &result_address(), &b);
}

struct Host {
    DUNAX_MSG_HEADER h;
};

// Orders ready messages: lower priority value first, then the header read
// earlier, then the lower transaction number.
bool before(const DUNAX_MSG_HEADER& a, uint32_t ta, const DUNAX_MSG_HEADER& b, uint32_t tb) noexcept {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (ta != tb) return ta < tb;
    return a.transNum < b.transNum;
}

}  // namespace

uint16_t checksum(const uint8_t* m, uint32_t size) noexcept {
    uint32_t sum = 0;
    if (size > 0) sum += m[0];
    if (size > 1) sum += m[1];
    for (uint32_t i = 4; i < size; ++i) sum += m[i];
    return static_cast<uint16_t>(sum);
}

namespace {

// The checksum settings as last read from the registry. They are read again
// when older than kChecksumSettingsMaxAgeMs, so a change takes effect within
// that time without a registry read for every message.
constexpr int64_t kChecksumSettingsMaxAgeMs = 1000;

struct ChecksumSettings {
    std::mutex mu;
    int64_t read_at_ms = -1;
    bool on = false;
    std::vector<std::string> excluded;  // nodes with a non-zero value
};

ChecksumSettings& checksum_settings() noexcept {
    static ChecksumSettings s;
    return s;
}

bool iequal(const std::string& a, const char* b) noexcept {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool checksum_enabled(const char* node) noexcept {
    ChecksumSettings& cs = checksum_settings();
    try {
        std::lock_guard lk(cs.mu);
        const int64_t now = steady_ms();
        if (cs.read_at_ms < 0 || now - cs.read_at_ms >= kChecksumSettingsMaxAgeMs) {
            auto on = pal::reg::get_dword(kDunaxKey, kChecksumValue);
            cs.on = on && *on != 0;
            cs.excluded.clear();
            if (cs.on) {
                for (const std::string& name : pal::reg::value_names(kExcludedKey)) {
                    auto v = pal::reg::get_dword(kExcludedKey, name);
                    if (v && *v != 0) cs.excluded.push_back(name);
                }
            }
            cs.read_at_ms = now;
        }
        if (!cs.on) return false;
        for (const std::string& n : cs.excluded)
            if (iequal(n, node ? node : "")) return false;
        return true;
    } catch (...) {
        return false;
    }
}

void reread_checksum_settings() noexcept {
    ChecksumSettings& cs = checksum_settings();
    std::lock_guard lk(cs.mu);
    cs.read_at_ms = -1;
}

namespace {

// ---- output a peer has not taken yet ------------------------------------------
//
// A server never waits on one peer's socket: a message goes out as far as
// the socket takes it at once, and the rest waits in the connection's output
// queue, which later sends and receives move on as the peer reads. A peer
// whose queue would grow past the limit, or that takes nothing for its
// send's time-out, is closed. Clients write blocking, as they wait for the
// reply anyway.

enum class Flush { Done, Waiting, Failed };

// Sends what the socket takes of q (send lock held).
Flush flush_locked(conn::OutQueue& q, int32_t s, DUNAX_ERRBLK* blk) noexcept {
    if (q.size() == 0) return Flush::Done;
    const size_t left = q.size();
    const uint32_t n = left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
    const int64_t r = sock::send_available(s, q.bytes.data() + q.head, n, blk);
    if (r < 0) return Flush::Failed;
    if (r > 0) {
        q.head += static_cast<size_t>(r);
        q.moved_ms = steady_ms();
    }
    if (q.size() == 0) {
        q = conn::OutQueue{};
        return Flush::Done;
    }
    // Bytes sent go from the front now and then, not at every send.
    if (q.head > (1u << 20) && q.head > q.bytes.size() / 2) {
        q.bytes.erase(q.bytes.begin(), q.bytes.begin() + static_cast<std::ptrdiff_t>(q.head));
        q.head = 0;
    }
    return Flush::Waiting;
}

bool stalled(const conn::OutQueue& q) noexcept {
    return q.size() > 0 && q.stall_limit_ms >= 0 && steady_ms() - q.moved_ms >= q.stall_limit_ms;
}

void report_closed_reader(int pos, const char* why, size_t waiting) noexcept {
    DUNAX_CONNECTION t[kMaxSockets];
    conn::snapshot(t);
    const Name n(t[pos].node, 0), sv(t[pos].service, 0);
    write_message_log("KERNEL", events::format("Closed the connection to %s on node %s: %s (%zu bytes "
                                               "not taken)\n",
                                               sv.s, n.s, why, waiting));
}

// Queues the bytes of out from byte `sent` on for the peer at pos (send
// lock held); false when the queue is full.
bool enqueue_locked(conn::OutQueue& q, int pos, const sock::OutBytes& out, uint32_t sent,
                    int32_t timeout) noexcept {
    const size_t limit = limits::output_queue_bytes();
    const uint32_t rest = out.size() - sent;
    // An empty queue always takes the rest of one message.
    if (q.size() > 0 && q.size() + rest > limit) return false;
    try {
        if (q.size() == 0) {
            q = conn::OutQueue{};
            q.moved_ms = steady_ms();
        }
        if (sent < out.head_n) q.bytes.insert(q.bytes.end(), out.head + sent, out.head + out.head_n);
        const uint32_t from = sent > out.head_n ? sent - out.head_n : 0;
        if (out.rest_n > from) q.bytes.insert(q.bytes.end(), out.rest + from, out.rest + out.rest_n);
    } catch (...) {
        return false;
    }
    q.stall_limit_ms = timeout > 0 ? static_cast<int64_t>(timeout) * 100 : -1;
    conn::note_output(pos, true);
    return true;
}

// A server's send: the queue first, then what the socket takes of the
// message, then the rest into the queue. False with the codes in blk when
// the connection is to be closed. peek as for sock::send_available.
bool send_without_waiting(int pos, int32_t s, const sock::OutBytes& out, bool peek, int32_t timeout,
                          DUNAX_ERRBLK* blk, size_t* waiting) noexcept {
    conn::OutQueue& q = conn::out_queue(pos);
    const uint32_t size = out.size();
    uint32_t sent = 0;
    if (q.size() > 0) {
        const Flush f = flush_locked(q, s, blk);
        if (f == Flush::Failed) return false;
        if (f == Flush::Done) conn::note_output(pos, false);
    }
    if (q.size() == 0) {
        const int64_t r = sock::send_available(s, out, peek, blk);
        if (r < 0) return false;
        sent = static_cast<uint32_t>(r);
    }
    if (sent == size) return true;
    if (stalled(q) || !enqueue_locked(q, pos, out, sent, timeout)) {
        *waiting = q.size() + (size - sent);
        push(blk, err::SOCK_WRITE_TIMEOUT);
        return false;
    }
    return true;
}

}  // namespace

void flush_outputs() noexcept {
    if (conn::outputs_pending() == 0) return;
    int pos[kMaxSockets];
    int32_t socks[kMaxSockets];
    const int n = conn::output_positions(pos, socks);
    for (int k = 0; k < n; ++k) {
        const char* why = nullptr;
        size_t waiting = 0;
        {
            std::unique_lock lk(conn::send_lock(pos[k]), std::try_to_lock);
            if (!lk.owns_lock()) continue;  // its sender moves it on
            if (!conn::holds(pos[k], socks[k])) continue;
            conn::OutQueue& q = conn::out_queue(pos[k]);
            DUNAX_ERRBLK b = cleared_block();
            const Flush f = flush_locked(q, socks[k], &b);
            if (f == Flush::Done) {
                conn::note_output(pos[k], false);
            } else if (f == Flush::Failed) {
                why = "sending failed";
            } else if (stalled(q)) {
                why = "it takes nothing of what is sent to it";
                waiting = q.size();
            }
        }
        if (why) {
            report_closed_reader(pos[k], why, waiting);
            DUNAX_ERRBLK cb = cleared_block();
            conn::close(nullptr, nullptr, socks[k], nullptr, &cb);
        }
    }
}

void send_msg(const char* node_in, const char* service_in, int32_t timeout, const void* msg_in,
              DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    if (!given(node_in)) {
        push(blk, err::MSG_SEND_NO_NODE);
        return;
    }
    if (!given(service_in)) {
        push(blk, err::MSG_SEND_NO_SERVICE);
        return;
    }
    const Name node(node_in), service(service_in);
    const auto* msg = static_cast<const uint8_t*>(msg_in);
    if (!msg || msg::header(msg)->msgsig != DUNAX_MSG_SIGNATURE) {
        push(blk, err::MSG_SEND_BAD_MESSAGE);
        return;
    }
    if (!conn::initialised()) {
        push(blk, err::MSG_SEND_NOT_INITIALISED);
        return;
    }
    int pos;
    int32_t s, peer_format;
    if (!conn::find_open(node.s, service.s, &pos, &s, &peer_format)) {
        push(blk, err::MSG_SEND_NO_CONNECTION);
        return;
    }
    const uint32_t size = msg::header(msg)->msgSize;
    if (size < DUNAX_HEADER_SIZE) {
        push(blk, err::MSG_SEND_BAD_MESSAGE);
        return;
    }
    if (events::messages_wanted()) record_message(true, msg, size);

    // What goes out has platform code 2, the header in network order and the
    // body encoding the peer needs; the caller's message stays in machine
    // order. When the body goes as it is (a peer of this layout), only the
    // header is converted, in a copy of its own, and the body is written
    // straight from the caller's message; otherwise the whole message is
    // converted in the thread's send copy.
    SendBuffer& sb = send_buffer();
    uint8_t head[DUNAX_HEADER_SIZE];
    sock::OutBytes out;
    uint8_t* wire_head;
    if (msg::body_encoding_for(peer_format) == msg::kEncodingNone) {
        std::memcpy(head, msg, DUNAX_HEADER_SIZE);
        // The header alone: its msgSize still says the whole message.
        if (msg::convert_for_send(head, DUNAX_HEADER_SIZE, peer_format, blk) != msg::SendConversion::ok) {
            push(blk, err::MSG_SEND_CONVERT_FAILED);
            return;
        }
        wire_head = head;
        out.head = head;
        out.head_n = DUNAX_HEADER_SIZE;
        out.rest = msg + DUNAX_HEADER_SIZE;
        out.rest_n = size - DUNAX_HEADER_SIZE;
    } else {
        uint8_t* copy = sb.get(size);
        if (!copy) {
            push(blk, err::MSG_SEND_NO_MEMORY);
            return;
        }
        std::memcpy(copy, msg, size);
        switch (msg::convert_for_send(copy, size, peer_format, blk)) {
            case msg::SendConversion::ok: break;
            case msg::SendConversion::data_failed:
                push(blk, err::MSG_SEND_CONVERT_FAILED);
                sb.trim();
                return;
            case msg::SendConversion::template_failed:
                push(blk, err::MSG_SEND_TEMPLATE_CONVERT_FAILED);
                sb.trim();
                return;
        }
        wire_head = copy;
        out.head = copy;
        out.head_n = size;
    }
    if (checksum_enabled(node.s)) {
        // Over the bytes as they go out: the header's and the body's.
        uint16_t c = checksum(out.head, out.head_n);
        for (uint32_t i = 0; i < out.rest_n; ++i) c = static_cast<uint16_t>(c + out.rest[i]);
        wire_head[2] = static_cast<uint8_t>(c >> 8);
        wire_head[3] = static_cast<uint8_t>(c & 0xFF);
    }

    // The peer's closing is found by a one-byte peek before each chunk, so
    // that a send to a peer that has gone fails with the write's codes. A
    // server's reply skips it: the next thing the server does on that
    // connection is to receive from it (its receives look at every
    // connection), and that receive finds the closing all the same and
    // closes the connection, as the failed send would have. Requests and
    // notifications keep it, since no reply may follow them, and so do
    // clients, whose callers tell a failed send from a failed receive.
    const bool is_server = conn::is_server();
    const bool peek = !(is_server && msg::header(msg)->msgType == DUNAX_MT_REPLY);
    bool gone = false;
    size_t waiting = 0;
    {
        std::lock_guard lk(conn::send_lock(pos));
        // The connection may have been closed (and its position reused)
        // since it was looked up.
        if (!conn::holds(pos, s))
            gone = true;
        else if (is_server)
            send_without_waiting(pos, s, out, peek, timeout, blk, &waiting);
        else
            sock::write_parts(s, out, timeout, blk);
    }
    sb.trim();
    if (gone) {
        push(blk, err::MSG_SEND_NO_CONNECTION);
        return;
    }
    if (failed(blk)) {
        if (waiting > 0) report_closed_reader(pos, "it does not take what is sent to it", waiting);
        DUNAX_ERRBLK cb = cleared_block();
        conn::close(nullptr, nullptr, s, nullptr, &cb);
        push(blk, err::MSG_SEND_WRITE_FAILED);
    }
}

const DUNAX_ADDRESS* receive_msg(const char* node_in, const char* service_in,
                                 int32_t select_timeout, int32_t read_timeout, uint32_t* size,
                                 DUNAX_MESSAGE** msg_out, DUNAX_ERRBLK* blk, bool no_wait) noexcept {
    clear(blk);
    // The checks made for one message (security, the peer's rights) see one
    // reading of the registry.
    pal::reg::ReadScope one_reading;
    DUNAX_ADDRESS& result = result_address();
    std::memset(&result, 0, sizeof result);
    if (msg_out) *msg_out = nullptr;
    if (!size) {
        push(blk, err::MSG_RECV_NO_SIZE_OUTPUT);
        return &result;
    }
    if (!conn::initialised()) {
        push(blk, err::MSG_RECV_NOT_INITIALISED);
        return &result;
    }

    // Step 1: the positions to watch. The mask of every connection is kept
    // from one receive to the next, and built again only when connections
    // have come or gone since.
    int32_t named_mask[kMaxSockets];
    static thread_local int32_t all_mask[kMaxSockets];
    static thread_local int all_positions = kMaxSockets;
    static thread_local uint64_t all_version = 0;
    const bool by_name = node_in || service_in;
    int32_t* mask = by_name ? named_mask : all_mask;
    int positions = by_name ? kMaxSockets : all_positions;
    const Name want_node(node_in), want_service(service_in);
    auto build = [&]() {
        if (by_name) return conn::build_mask(want_node.s, want_service.s, named_mask, &positions);
        const uint64_t v = conn::sockets_version();
        if (v != all_version) {
            conn::build_mask(nullptr, nullptr, all_mask, &all_positions);
            all_version = v;
        }
        positions = all_positions;
        return 1;  // only a mask by name can be empty for the caller
    };
    if (build() == 0 && by_name) {
        push(blk, err::MSG_RECV_NO_CONNECTION);
        return &result;
    }

    // Step 2: collect until a whole message can be taken for this thread.
    // A server also sends meanwhile what its peers' sockets take of their
    // waiting output, and closes the connections that stay silent too long.
    const int32_t ts = effective_timeout(select_timeout);
    const int64_t deadline = no_wait ? steady_ms() : steady_ms() + static_cast<int64_t>(ts) * 100;
    static thread_local sock::Header hdrs[kMaxSockets];
    // Headers converted and checked by an earlier receive of this thread, by
    // position (known: the socket and seq of the header held there), so that
    // a message that waits while others are taken is looked at once, and a
    // receive among many waiting messages costs little for each of them.
    static thread_local DUNAX_MSG_HEADER seen[kMaxSockets];
    static thread_local sock::KnownHeader known[kMaxSockets];
    const DUNAX_MSG_HEADER* host[kMaxSockets];
    const bool server = conn::is_server();
    int n = 0, best = -1;
    for (;;) {
        int32_t out_socks[kMaxSockets];
        int out_pos[kMaxSockets];
        int nout = 0;
        bool writable = false;
        sock::WriteWatch watch{out_socks, 0, &writable};
        if (server) {
            flush_outputs();
            if (conn::close_silent() > 0 && build() == 0 && by_name) {
                push(blk, err::MSG_RECV_NO_CONNECTION);
                return &result;
            }
            if (conn::outputs_pending() > 0) nout = conn::output_positions(out_pos, out_socks);
            watch.n = nout;
        }
        int64_t now = steady_ms();
        int64_t left_ms = deadline - now;
        // A silent connection that runs out of time before the wait ends
        // cuts the wait short, so that it is closed on time.
        bool cut = false;
        if (server) {
            const int64_t silent_at = conn::next_silent_deadline();
            if (silent_at - now < left_ms) {
                left_ms = silent_at - now;
                cut = true;
            }
        }
        int32_t left = left_ms < 100 ? 1 : static_cast<int32_t>(left_ms / 100);
        int32_t failed_sock = -1;
        n = sock::collect_headers(mask, no_wait ? ts : left, hdrs, &failed_sock, blk, positions, true,
                                  server ? &watch : nullptr, no_wait, known);
        if (n < 0) {
            // A failure within a body carries the body read's codes.
            const int32_t c = blk->code[0];
            Code code = err::MSG_RECV_HEADERS_FAILED;
            if (c == err::SOCK_HEADERS_PEER_GONE.code)
                code = err::MSG_RECV_PEER_GONE;
            else if (c == err::SOCK_READ_FAILED.code)
                code = blk->facility[1] == 1 && blk->code[1] == ENOMEM ? err::MSG_RECV_NO_MEMORY
                                                                       : err::MSG_RECV_PEER_GONE;
            else if (c == err::SOCK_READ_TIMEOUT.code)
                code = err::MSG_RECV_BODY_FAILED;
            if (failed_sock >= 0) close_with_result(failed_sock);
            push(blk, code);
            return &result;
        }
        if (n == 0) {
            if ((writable || cut) && steady_ms() < deadline) continue;
            push(blk, err::MSG_RECV_TIMEOUT);
            return &result;
        }
        // Every collected header is checked before one is chosen; the first
        // bad one closes its connection.
        for (int i = 0; i < n; ++i) {
            const int p = hdrs[i].pos;
            host[i] = &seen[p];
            if (hdrs[i].known) continue;  // checked when it was first collected
            known[p] = sock::KnownHeader{};
            seen[p] = hdrs[i].wire;
            msg::header_from_wire(&seen[p]);
            const DUNAX_MSG_HEADER& h = seen[p];
            Code bad{0, 0};
            if (h.msgsig != DUNAX_MSG_SIGNATURE)
                bad = err::MSG_RECV_BAD_SIGNATURE;
            else if (!h.msgSrc.node[0] || !h.msgSrc.service[0])
                bad = err::MSG_RECV_NO_SOURCE;
            else if (h.msgSize < DUNAX_HEADER_SIZE || h.msgSize > limits::max_message_size() ||
                     h.msgSize - DUNAX_HEADER_SIZE <
                         static_cast<uint64_t>(sizeof(DUNAX_TEMPLATE_ITEM)) *
                             static_cast<uint32_t>(h.tplsize))
                bad = err::MSG_RECV_BAD_SIZE;
            if (bad.code != 0) {
                close_with_result(hdrs[i].sock);
                push(blk, bad);
                return &result;
            }
            known[p] = sock::KnownHeader{hdrs[i].sock, hdrs[i].seq};
        }
        // What the headers tell the table: a peer that has reconnected
        // replaces its old connection, one that only claims another's name
        // is closed. Headers stay in their slots until their messages are
        // read, and are collected again by later receives: each is looked at
        // once.
        bool refused = false;
        for (int i = 0; i < n; ++i) {
            if (hdrs[i].source_checked) continue;
            const conn::Claim c = conn::close_replaced(host[i]->msgSrc, hdrs[i].sock, security::own_security_mode() != 0);
            if (c == conn::Claim::Refused ||
                (c == conn::Claim::Undecided && host[i]->transType != DUNAX_TT_CONNECT)) {
                if (c == conn::Claim::Undecided) close_with_result(hdrs[i].sock);
                refused = true;
                continue;
            }
            if (c == conn::Claim::Kept) sock::mark_source_checked(hdrs[i].pos, hdrs[i].sock, hdrs[i].seq);
        }
        if (refused) {
            // The slots of the closed connections are empty now; look again.
            build();
            if (steady_ms() >= deadline) {
                push(blk, err::MSG_RECV_TIMEOUT);
                return &result;
            }
            continue;
        }
        best = 0;
        for (int i = 1; i < n; ++i)
            if (before(*host[i], hdrs[i].read_time, *host[best], hdrs[best].read_time)) best = i;
        if (sock::claim(hdrs[best].pos, hdrs[best].sock)) break;
        // Another thread took that message meanwhile: look again.
        if (steady_ms() >= deadline) {
            push(blk, err::MSG_RECV_TIMEOUT);
            return &result;
        }
    }
    const sock::Header& chosen = hdrs[best];
    // A copy: what the receive does below may collect (and see) again.
    const DUNAX_MSG_HEADER h = *host[best];

    // Step 3: a new inbound connection gets its names.
    conn::note_received(chosen.sock, h.msgSrc, h.platformCode, &result);

    // Step 4: the body, into this thread's receive buffer. A large message
    // came into a buffer of its own, which becomes that buffer as it is; a
    // small one is copied out of its slot.
    const uint32_t msg_size = h.msgSize;
    uint8_t* buf = nullptr;
    size_t cap = 0;
    uint8_t* whole = sock::take_message_buffer(chosen.pos, chosen.sock, msg_size, &cap);
    {
        auto tb = transport::thread_block();
        if (whole) {
            tb->lastReceived.reset(whole, cap);
            buf = whole;
        } else {
            buf = static_cast<uint8_t*>(tb->lastReceived.alloc(msg_size));
        }
    }
    if (!buf) {
        sock::release(chosen.pos);
        close_with_result(chosen.sock);
        push(blk, err::MSG_RECV_NO_MEMORY);
        return &result;
    }
    std::memcpy(buf, &h, DUNAX_HEADER_SIZE);
    if (whole)
        clear(blk);  // as read_body does
    else
        sock::read_body(chosen.pos, chosen.sock, static_cast<int32_t>(msg_size - DUNAX_HEADER_SIZE),
                        buf + DUNAX_HEADER_SIZE, read_timeout, blk);
    sock::release(chosen.pos);
    if (failed(blk)) {
        bool gone = blk->code[0] == err::SOCK_READ_FAILED.code;
        close_with_result(chosen.sock);
        push(blk, gone ? err::MSG_RECV_PEER_GONE : err::MSG_RECV_BODY_FAILED);
        return &result;
    }

    // Step 5: the checksum, over the host-order header and the body as received.
    const Name src_node(h.msgSrc.node, 0);
    const uint16_t expected = checksum_enabled(src_node.s) ? checksum(buf, msg_size) : 0;
    if (expected != h.checksum) {
        close_with_result(chosen.sock);
        push(blk, err::MSG_RECV_BAD_CHECKSUM);
        return &result;
    }
    *size = msg_size;

    // Step 6: the body in machine order, checked before anyone reads it.
    if (!msg::convert_received(buf, msg_size, blk)) {
        close_with_result(chosen.sock);
        push(blk, err::MSG_RECV_CONVERT_FAILED);
        return &result;
    }
    if (msg_out) *msg_out = reinterpret_cast<DUNAX_MESSAGE*>(buf);
    if (events::messages_wanted()) record_message(false, buf, msg_size);

    // Step 7: a CONNECT is answered; requests only from peers that may make them.
    if (h.msgType == DUNAX_MT_REQUEST) {
        bool allowed = security::peer_may_request(result);
        if (!allowed) {
            const Name rn(result.node, 0), rs(result.service, 0);
            write_message_log("LOG", events::format("Client %s on Node %s  Not Allowed to Make Requests\n",
                                                    rs.s, rn.s));
        } else if (h.transType == DUNAX_TT_CONNECT && msg_size > DUNAX_HEADER_SIZE) {
            allowed = answer_connect(buf, msg_size, chosen.sock, result);
            if (allowed && security::own_security_mode() != 0) {
                // Authenticated: now it may take the place of an older
                // connection under its name.
                conn::mark_authenticated(chosen.sock);
                conn::close_replaced(h.msgSrc, chosen.sock, true);
            }
        } else if (!security::peer_authenticated(result, chosen.sock)) {
            // With security active, only a peer that authenticated on this
            // connection (by its CONNECT) may make requests.
            allowed = false;
            const Name rn(result.node, 0), rs(result.service, 0);
            write_message_log("LOG", events::format("Client %s on Node %s  Not Authenticated\n", rs.s,
                                                    rn.s));
        }
        if (!allowed) {
            close_with_result(chosen.sock);
            if (msg_out) *msg_out = nullptr;
            push(blk, err::MSG_RECV_PEER_REFUSED);
            return &result;
        }
    }
    return &result;
}

}  // namespace dunax::transport
