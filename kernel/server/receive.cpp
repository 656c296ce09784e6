// The server receives and polls: every message that is ready is read and
// sorted into the queues, then one is handed out.
#include <cstdlib>
#include <cstring>

#include "dunax/dunax_server.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/status.h"
#include "kernel/message/header.h"
#include "kernel/platform/registry.h"
#include "kernel/server/queues.h"
#include "kernel/server/receive.h"
#include "kernel/server/server_state.h"
#include "kernel/server/transport_link.h"

namespace dunax::server {

namespace {

// Transport codes that end a receive loop: nothing came (3082 or 3090; the
// transport reports 3090, 3082 is taken alike), and the two failures that
// leave a message to hand out beside them.
constexpr int32_t kNothingWaiting = 3082;
constexpr int32_t kNothingReceived = err::MSG_RECV_TIMEOUT.code;
constexpr int32_t kChecksumMismatch = err::MSG_RECV_BAD_CHECKSUM.code;
constexpr int32_t kPeerRefused = err::MSG_RECV_PEER_REFUSED.code;
// Codes after which receiving from one address again cannot succeed.
constexpr int32_t kNoSizeOutput = err::MSG_RECV_NO_SIZE_OUTPUT.code;
constexpr int32_t kNoSuchConnection = err::MSG_RECV_NO_CONNECTION.code;
constexpr int32_t kNotInitialised = err::MSG_RECV_NOT_INITIALISED.code;

// A receive loop gives up after this many failed receives in a row; each
// failure closes the connection concerned, so the loop ends long before in
// practice.
constexpr int kMaxFailedRounds = 256;

// The messages handed out last by each queued receive; each operation frees
// its own at its next call. One thread at a time receives.
void* g_handed_receive = nullptr;
void* g_handed_receive2 = nullptr;
void* g_handed_pattern = nullptr;

bool nothing_came(int32_t code) { return code == kNothingWaiting || code == kNothingReceived; }

void clear_if_nothing_came(DUNAX_ERRBLK* blk) {
    if (nothing_came(blk->code[0])) clear(blk);
}

void set_nothing_received(DUNAX_ERRBLK* blk) { push(blk, err::MSG_RECV_TIMEOUT); }

// Hands out the head of the reply queue, else of the request queue.
uint32_t hand_out_reply_or_request(void** slot) {
    uint32_t size = 0;
    if (!queue_take(Queue::Reply, slot, &size)) queue_take(Queue::Request, slot, &size);
    return *slot ? size : 0;
}

bool queues_empty() { return queue_count(Queue::Request) == 0 && queue_count(Queue::Reply) == 0; }

int32_t as_result(uint32_t size) { return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size); }

// Ready sockets other than the listener.
int32_t connections_with_input(bool listener, int32_t count) { return count - (listener ? 1 : 0); }

// How a queued receive reads from the connections before it hands out:
// waiting for a message when there is nothing queued to hand out, else only
// taking what has come already (one look at the sockets, none at all when a
// message is held in the transport already). A client waiting at the
// listener is left to the accept.
enum class Read { Wait, NoWait };

Read how_to_read() { return queues_empty() ? Read::Wait : Read::NoWait; }

bool is_control(const DUNAX_MSG_HEADER& h) {
    return h.transType == DUNAX_TT_CONNECT || h.transType == DUNAX_TT_PING;
}

// The receive loop of DUNAX_SERVER_RECEIVE and RECEIVE2. With strict set
// (RECEIVE2) any failure other than "nothing came" ends it and is reported
// by returning false; `source` then follows every receive.
//
// The first round waits as `how` says. Later rounds take only what is there
// already without a look at the sockets: the messages held in the transport
// (a receive reads every connection its look found ready, and what came
// with a message), and the rest of a message whose start came with the one
// before (one look). Whatever arrives after the look is taken by the next
// receive.
bool read_ready(SortBy by, int32_t timeout, bool strict, Read how, DUNAX_ADDRESS** source,
                DUNAX_ERRBLK* blk) {
    clear(blk);
    int failed_rounds = 0;
    for (bool first = true;; first = false) {
        const int32_t newest = blk->code[0];
        if (nothing_came(newest)) break;
        if (!strict && (newest == kChecksumMismatch || newest == kPeerRefused)) break;
        if (queue_count(Queue::Request) >= 2) break;
        bool no_wait = !first || how == Read::NoWait;
        if (!first && !link::input_held()) {
            set_nothing_received(blk);
            break;
        }
        void* msg = nullptr;
        uint32_t size = 0;
        const DUNAX_ADDRESS* from = link::receive(nullptr, timeout, timeout, &msg, &size, blk, no_wait);
        if (source && from) *source = const_cast<DUNAX_ADDRESS*>(from);
        if (failed(blk) || !msg) {
            if (strict && !nothing_came(blk->code[0])) return false;
            if (++failed_rounds >= kMaxFailedRounds) break;
            continue;
        }
        failed_rounds = 0;
        // The queue keeps the transport's buffer itself: no copy.
        sort_message(by, msg, size, nullptr, link::take_received(msg));
    }
    return true;
}

}  // namespace

int32_t receive(int32_t timeout, DUNAX_MESSAGE** message, DUNAX_ERRBLK* blk) {
    if (timeout == 0) timeout = -1;
    std::free(g_handed_receive);
    g_handed_receive = nullptr;
    if (message) *message = nullptr;

    clear(blk);
    // The previous request's client is done with: its identity goes.
    link::revert_client();
    // One receive, with the checks of the messages it reads, sees one
    // reading of the registry, taken at its first check (after any wait).
    pal::reg::ReadScope one_reading;
    read_ready(SortBy::Receive, timeout, false, how_to_read(), nullptr, blk);

    const uint32_t size = hand_out_reply_or_request(&g_handed_receive);
    clear_if_nothing_came(blk);
    if (!g_handed_receive) return 0;
    if (message) *message = static_cast<DUNAX_MESSAGE*>(g_handed_receive);

    // A secured server acts for the client while it serves its request.
    const auto& h = *msg::header(g_handed_receive);
    if (h.msgType == DUNAX_MT_REQUEST &&
        (h.transType == DUNAX_TT_GET || h.transType == DUNAX_TT_GETHIST ||
         h.transType == DUNAX_TT_PUT) &&
        link::security_active())
        link::impersonate_client(h.msgSrc);
    return as_result(size);
}

int32_t receive2(int32_t timeout, DUNAX_ADDRESS** source, DUNAX_MESSAGE** message,
                 DUNAX_ERRBLK* blk) {
    if (timeout == 0) timeout = -1;
    std::free(g_handed_receive2);
    g_handed_receive2 = nullptr;
    if (message) *message = nullptr;

    clear(blk);
    pal::reg::ReadScope one_reading;
    if (!read_ready(SortBy::Receive2, timeout, true, how_to_read(), source, blk)) return 0;
    const uint32_t size = hand_out_reply_or_request(&g_handed_receive2);
    clear_if_nothing_came(blk);
    if (!g_handed_receive2) return 0;
    if (message) *message = static_cast<DUNAX_MESSAGE*>(g_handed_receive2);
    return as_result(size);
}

int32_t receive_from(const DUNAX_ADDRESS* address, int32_t timeout, DUNAX_MESSAGE** message,
                     DUNAX_ERRBLK* blk) {
    if (timeout == 0) timeout = -1;
    if (message) *message = nullptr;
    clear(blk);
    if (!address) {
        push(blk, err::SRV_RECEIVE_FROM_FAILED);
        return -1;
    }
    for (;;) {
        void* msg = nullptr;
        uint32_t size = 0;
        link::receive(address, timeout, timeout, &msg, &size, blk);
        if (nothing_came(blk->code[0])) {
            clear(blk);
            return 0;
        }
        if (failed(blk) || !msg) {
            push(blk, err::SRV_RECEIVE_FROM_FAILED);
            return -1;
        }
        if (size < msg::kHeaderSize || is_control(*msg::header(msg))) continue;
        if (message) *message = static_cast<DUNAX_MESSAGE*>(msg);
        return as_result(size);
    }
}

int32_t receive_matching(const DUNAX_ADDRESS* address, const int32_t* msg_type,
                         const int32_t* trans_type, const int32_t* data_size, int32_t timeout,
                         DUNAX_MESSAGE** message, DUNAX_ERRBLK* blk) {
    if (timeout == 0) timeout = -1;
    std::free(g_handed_pattern);
    g_handed_pattern = nullptr;
    if (message) *message = nullptr;
    clear(blk);

    Pattern pattern{};
    const bool full_pattern = address && msg_type && trans_type && data_size;
    if (full_pattern) pattern = Pattern{*msg_type, *trans_type, *address, *data_size};

    int32_t count = 0;
    const bool listener = link::poll(address, 0, &count, blk);
    if (connections_with_input(listener, count) > 0 || listener ||
        queue_count(Queue::ReceiveFrom) == 0) {
        clear(blk);
        // Wait for a message in the first round and after messages that
        // did not match, until one matches; from then on only what is
        // there already is read, so a matching message is never held
        // back by a wait for more.
        bool wait_next = true;
        bool matched_any = false;
        int failed_rounds = 0;
        while (!nothing_came(blk->code[0])) {
            if (!wait_next) {
                int32_t n = 0;
                bool l = link::poll(address, 0, &n, blk);
                if (connections_with_input(l, n) <= 0) {
                    set_nothing_received(blk);
                    break;
                }
            }
            void* msg = nullptr;
            uint32_t size = 0;
            link::receive(address, timeout, timeout, &msg, &size, blk);
            if (failed(blk) || !msg) {
                // Without a connection to the address (or a transport) the
                // next receive cannot fare better.
                const int32_t c = blk->code[0];
                if (c == kNoSuchConnection || c == kNotInitialised || c == kNoSizeOutput) break;
                if (++failed_rounds >= kMaxFailedRounds) break;
                wait_next = true;
                continue;
            }
            failed_rounds = 0;
            const auto& h = *msg::header(msg);
            const bool matched = full_pattern && size >= msg::kHeaderSize && !is_control(h) &&
                                 pattern_matches(pattern, h);
            sort_message(SortBy::PatternReceive, msg, size, full_pattern ? &pattern : nullptr);
            matched_any = matched_any || matched;
            wait_next = !matched_any;
        }
    }
    uint32_t size = 0;
    queue_take(Queue::ReceiveFrom, &g_handed_pattern, &size);
    clear_if_nothing_came(blk);
    if (!g_handed_pattern) return 0;
    if (message) *message = static_cast<DUNAX_MESSAGE*>(g_handed_pattern);
    return as_result(size);
}

int32_t poll_ready(int32_t* count, DUNAX_ERRBLK* blk) {
    int32_t n = 0;
    clear(blk);
    const bool listener = link::poll(nullptr, 0, &n, blk);
    int32_t result = 0;
    if (listener) {
        result = 1;
    } else if (!queues_empty()) {
        n = 1;
        result = 1;
    }
    if (count) *count = n;
    return result;
}

int32_t poll_from(int32_t, const DUNAX_ADDRESS* address, int32_t wait_us, DUNAX_ERRBLK* blk) {
    clear(blk);
    if (!address) return 0;
    int32_t n = 0;
    link::poll(address, wait_us > 0 ? static_cast<uint32_t>(wait_us) : 0, &n, blk);
    return n > 0 ? 1 : 0;
}

int32_t enable_receive_from_filter(const DUNAX_ADDRESS* address, const int32_t* msg_type,
                                   const int32_t* trans_type, const int32_t* data_size) {
    if (!address || !msg_type || !trans_type || !data_size) {
        filter_disable();
        return 0;
    }
    filter_enable(Pattern{*msg_type, *trans_type, *address, *data_size});
    return 1;
}

int32_t add_receive_from_entry(const DUNAX_MESSAGE* message, int32_t size) {
    if (!message || size < 0 || !queue_push(Queue::ReceiveFrom, message, static_cast<uint32_t>(size))) {
        log_text(server_name().c_str(),
                 "DUNAX_SERVER_ADD_RECEIVE_FROM_QUEUE_ENTRY, receiveFrom Queue full, message will be lost\n");
        return 0;
    }
    return 1;
}

}  // namespace dunax::server
