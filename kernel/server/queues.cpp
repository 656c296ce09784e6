/*
 * Sorts received messages into three linked queues and hands them out again in order of arrival,
 * and keeps a table of destinations from which the wait before a send is worked out. sort_message
 * is the way in: it drops what the server need not see, tests the rest against a pattern, and
 * passes it to queue_push; queue_take later gives the buffer to the caller. Queues and table share
 * the server mutex, while the filter has its own lock, which is released before the server mutex
 * is taken.
 */
#include "kernel/server/queues.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/foundation/identity.h"
#include "kernel/message/header.h"
#include "kernel/server/put_permission.h"
#include "kernel/server/server_state.h"

namespace dunax::server {

namespace {

// A node owns one malloc'ed message copy; a node whose copy could not be
// allocated stays in the queue with size 0 (and is handed out as nothing).
struct Node {
    Node* next;
    void* msg;
    uint32_t size;
};

// head and tail are both null or both set, and count is the number of nodes, including those whose
// copy could not be allocated.
struct MessageQueue {
    int32_t count = 0;
    Node* head = nullptr;
    Node* tail = nullptr;
};

// Indexed by the value of Queue, so the size must follow its enumerators.
MessageQueue g_queues[3];

MessageQueue& queue_of(Queue q) { return g_queues[static_cast<int>(q)]; }

// GET request body: intidFlag, accessType, listId, ... (data offsets).
constexpr uint32_t kListIdOffset = 8;

// Counts the GET requests of list_id in q, stopping at limit.
int32_t count_list(const MessageQueue& q, int32_t list_id, int32_t limit) {
    int32_t n = 0;
    for (const Node* p = q.head; p && n < limit; p = p->next) {
        int32_t id = 0;
        // Passes over nodes without a message. The walk may stop at limit because queue_push asks
        // no more than whether that number is reached.
        if (p->msg && get_request_list_id(p->msg, p->size, &id) && id == list_id) ++n;
    }
    return n;
}

// Receive-from filter, guarded by its own lock (it is read for every message
// sorted and set from any thread).
std::mutex g_filter_mu;
bool g_filter_on = false;
Pattern g_filter{};

// An entry with an empty node name is free. Entries are not given up during normal running, so a
// slot stays with its destination once filled.
struct Destination {
    char node[DUNAX_NAME_LEN];
    char service[DUNAX_NAME_LEN];
    int32_t outstanding;
    int32_t largest;
};
Destination g_dest[kDestinations];

// Stops at the terminator or at the field's end, so bytes behind a terminator do not count and a
// full field is not overrun.
bool same_name(const char* a, const char* b) {
    return std::strncmp(a, b, DUNAX_NAME_LEN) == 0;
}

// The caller must hold the server lock, and must keep it while it uses the returned index.
int find_destination(const DUNAX_ADDRESS& d) {
    for (int i = 0; i < kDestinations; ++i) {
        if (g_dest[i].node[0] && same_name(g_dest[i].node, d.node) &&
            same_name(g_dest[i].service, d.service))
            return i;
    }
    return -1;
}

struct SortTexts {
    const char* reply;
    const char* request;
    const char* receive_from;
};

const SortTexts& texts_for(SortBy by) {
    // One row per SortBy value, in the order of the enum: Receive, Receive2, Send, PatternReceive.
    static const SortTexts kTexts[] = {
        {"DUNAX_SERVER_RECEIVE, queue full, will lose reply\n",
         "DUNAX_SERVER_RECEIVE, queue full, will lose request\n",
         "DUNAX_SERVER_RECEIVE, receiveFrom queue full, will lose request\n"},
        {"DUNAX_SERVER_RECEIVE2, queue full, will lose reply\n",
         "DUNAX_SERVER_RECEIVE2, queue full, will lose request\n",
         "DUNAX_SERVER_RECEIVE2, receiveFrom queue full, will lose request\n"},
        {"DUNAX_SERVER_SEND, reply queue full, will lose reply\n",
         "DUNAX_SERVER_SEND, request queue full, will lose request\n",
         "DUNAX_SERVER_SEND, receiveFrom queue full, will lose request\n"},
        {"DUNAX_SERVER_RECEIVE_MT_TT_FROM_SIZE, replyQueue queue full, will lose reply\n",
         "DUNAX_SERVER_RECEIVE_MT_TT_FROM_SIZE, requestQueue queue full, will lose request\n",
         "DUNAX_SERVER_RECEIVE_MT_TT_FROM_SIZE, receiveFrom queue full, will lose request\n"},
    };
    return kTexts[static_cast<int>(by)];
}

bool is_kind_1_or_4() {
    int32_t k = identity::server_kind();
    return k == 1 || k == 4;
}

}  // namespace

int64_t data_size(const DUNAX_MSG_HEADER& h) noexcept {
    // Worked out in 64 bits so that a malformed header gives a negative number and does not wrap.
    // With msgSize 340 and tplsize 2 the result is 340 - 292 - 24 = 24.
    return static_cast<int64_t>(h.msgSize) - msg::kHeaderSize -
           static_cast<int64_t>(msg::kItemSize) * h.tplsize;
}

bool get_request_list_id(const void* msg, uint32_t size, int32_t* list_id) noexcept {
    if (!msg || size < msg::kHeaderSize) return false;
    const auto* h = msg::header(msg);
    if (h->transType != DUNAX_TT_GET || h->msgType != DUNAX_MT_REQUEST || h->tplsize < 0)
        return false;
    const uint64_t at =
        msg::kHeaderSize + static_cast<uint64_t>(msg::kItemSize) * static_cast<uint32_t>(h->tplsize) +
        kListIdOffset;
    // The sum is 64-bit, so a huge tplsize cannot wrap past this test. With tplsize 1 the id lies
    // at 292 + 12 + 8 = 312 and size must be at least 316. On false, *list_id is left untouched.
    if (at + sizeof(int32_t) > size) return false;
    std::memcpy(list_id, static_cast<const uint8_t*>(msg) + at, sizeof(int32_t));
    return true;
}

// Takes over owned on every path: it is either kept in a node or freed before a refusal returns. A
// caller must therefore not touch it after the call, whatever the result.
bool queue_push(Queue which, const void* msg, uint32_t size, void* owned) noexcept {
    ServerLock lock;
    if (!lock.owns()) {
        std::free(owned);
        return false;
    }
    MessageQueue& q = queue_of(which);

    // The queue limit holds back floods of GET requests for one list.
    const int32_t limit = queue_limit();
    int32_t list_id = 0;
    // A limit of 0 or less turns the check off. With a limit of 3 and three GETs for list 7 in
    // this queue, a fourth for list 7 is refused, while one for list 8 still goes in.
    if (q.count > 0 && limit > 0 && get_request_list_id(msg, size, &list_id) &&
        count_list(q, list_id, limit) >= limit) {
        char text[192];
        std::snprintf(text, sizeof text,
                      "Queue limit of %d has been reached; queue count = %d\n"
                      "Disregarding the latest get request for list id %d\n",
                      limit, q.count, list_id);
        log_text("queue", text);
        std::free(owned);
        return false;
    }

    auto* node = static_cast<Node*>(std::malloc(sizeof(Node)));
    if (!node) {
        std::free(owned);
        return false;
    }
    node->next = nullptr;
    // At least one byte is requested, so a null pointer here means that memory ran out and not
    // that the message was empty.
    node->msg = owned ? owned : std::malloc(size ? size : 1);
    node->size = node->msg ? size : 0;
    if (!owned && node->msg && size) std::memcpy(node->msg, msg, size);
    if (q.tail) q.tail->next = node;
    else q.head = node;
    q.tail = node;
    ++q.count;
    // False here still leaves the node linked and counted; queue_take later removes it and hands
    // out nothing.
    return node->msg != nullptr;
}

bool queue_take(Queue which, void** msg, uint32_t* size) noexcept {
    *msg = nullptr;
    *size = 0;
    ServerLock lock;
    if (!lock.owns()) return false;
    MessageQueue& q = queue_of(which);
    Node* head = q.head;
    if (!head) return false;
    q.head = head->next;
    // Without this, tail would point to the node freed below and the next push would write through
    // it.
    if (!q.head) q.tail = nullptr;
    --q.count;
    // The node's copy is handed over as it is: the copy the caller gets.
    if (head->msg && head->size) {
        *msg = head->msg;
        *size = head->size;
    } else {
        std::free(head->msg);
    }
    // Frees the node alone; the message buffer now belongs to the caller, who releases it with
    // free.
    std::free(head);
    // True means that a head was removed, even if *msg is null. The receives rely on it: after an
    // empty reply node they do not go on to the request queue in the same call.
    return true;
}

// The number holds for the moment of the call, and 0 can also mean that the server mutex was not
// available.
int32_t queue_count(Queue q) noexcept {
    ServerLock lock;
    return lock.owns() ? queue_of(q).count : 0;
}

void queue_clear_all_for_tests() noexcept {
    ServerLock lock;
    for (auto& q : g_queues) {
        while (Node* n = q.head) {
            q.head = n->next;
            std::free(n->msg);
            std::free(n);
        }
        q.tail = nullptr;
        q.count = 0;
    }
}

void filter_enable(const Pattern& p) noexcept {
    std::lock_guard lk(g_filter_mu);
    // Pattern and flag change under one lock, so filter_matches cannot see a half-copied pattern.
    g_filter = p;
    g_filter_on = true;
}

void filter_disable() noexcept {
    std::lock_guard lk(g_filter_mu);
    g_filter_on = false;
}

bool pattern_matches(const Pattern& p, const DUNAX_MSG_HEADER& h) noexcept {
    // Every field must be equal; there are no wildcards. A pattern with data_size 24 matches a
    // header with msgSize 340 and tplsize 2 if the other fields agree.
    return h.msgType == p.msg_type && h.transType == p.trans_type &&
           same_name(h.msgSrc.node, p.source.node) && same_name(h.msgSrc.service, p.source.service) &&
           data_size(h) == p.data_size;
}

bool filter_matches(const DUNAX_MSG_HEADER& h) noexcept {
    std::lock_guard lk(g_filter_mu);
    return g_filter_on && pattern_matches(g_filter, h);
}

uint32_t destination_before_send(const DUNAX_ADDRESS& dest, uint32_t msg_size) noexcept {
    ServerLock lock;
    if (!lock.owns()) return 0;
    int i = find_destination(dest);
    if (i < 0) {
        for (int j = 0; j < kDestinations; ++j) {
            if (!g_dest[j].node[0]) {
                i = j;
                break;
            }
        }
        if (i < 0) return 0;  // table full: no drain wait
        Destination& e = g_dest[i];
        std::memset(&e, 0, sizeof e);
        std::memcpy(e.node, dest.node, DUNAX_NAME_LEN);
        std::memcpy(e.service, dest.service, DUNAX_NAME_LEN);
        e.node[DUNAX_NAME_LEN - 1] = e.service[DUNAX_NAME_LEN - 1] = '\0';
    }
    Destination& e = g_dest[i];
    ++e.outstanding;
    // Uses the largest size before this message is counted. For sends of 1000, 3000 and 10 bytes
    // to a new destination the waits are 0, 2000 and 5000 microseconds, the last cut down from
    // 6000. Doubling in 64 bits keeps a large value from overflowing.
    const uint64_t twice = 2ull * static_cast<uint32_t>(e.largest < 0 ? 0 : e.largest);
    const uint32_t wait = twice > kMaxDrainWaitUs ? kMaxDrainWaitUs : static_cast<uint32_t>(twice);
    if (msg_size > static_cast<uint32_t>(e.largest))
        e.largest = msg_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(msg_size);
    return wait;
}

void destination_reply_from(const DUNAX_ADDRESS& src) noexcept {
    ServerLock lock;
    if (!lock.owns()) return;
    int i = find_destination(src);
    // No lower bound is applied, so more replies than counted sends take the number below zero.
    // The drain wait depends on largest and not on this count.
    if (i >= 0) --g_dest[i].outstanding;
}

DestinationInfo destination_info(const DUNAX_ADDRESS& dest) noexcept {
    ServerLock lock;
    if (!lock.owns()) return {false, 0, 0};
    int i = find_destination(dest);
    // The same answer as for a missing mutex: found is false in both cases.
    if (i < 0) return {false, 0, 0};
    return {true, g_dest[i].outstanding, g_dest[i].largest};
}

void destination_clear_for_tests() noexcept {
    ServerLock lock;
    std::memset(g_dest, 0, sizeof g_dest);
}

bool put_accepted(const void* msg) noexcept {
    // No-write mode and the PUT-operations file of the service decide here.
    return put_request_accepted(msg);
}

// Takes over owned like queue_push: each path either frees it through drop or passes it to a push.
// When owned is null, msg stays with the caller and the queue makes a copy.
void sort_message(SortBy by, const void* msg, uint32_t size, const Pattern* pattern, void* owned) noexcept {
    auto drop = [owned] { std::free(owned); };
    if (!msg || size < msg::kHeaderSize) return drop();
    const DUNAX_MSG_HEADER& h = *msg::header(msg);
    // The transport has answered CONNECT already; PING only proves liveness.
    if (h.transType == DUNAX_TT_CONNECT || h.transType == DUNAX_TT_PING) return drop();
    // Stands before the pattern test, so a forbidden PUT is dropped even if a receive-from pattern
    // would match it.
    if (h.transType == DUNAX_TT_PUT && h.msgType == DUNAX_MT_REQUEST && !put_accepted(msg)) return drop();

    const SortTexts& t = texts_for(by);
    // A pattern receive goes by its own pattern and ignores the shared filter; with a null pattern
    // nothing matches, and the message is sorted by its type.
    const bool matches = by == SortBy::PatternReceive ? (pattern && pattern_matches(*pattern, h))
                                                      : filter_matches(h);
    // What the texts need of the header is read before the push: a kept
    // message belongs to the queue from then on.
    if (matches) {
        // Returns before the reply branch, so a reply that matches does not count down the
        // destination table.
        if (!queue_push(Queue::ReceiveFrom, msg, size, owned)) log_text(server_name().c_str(), t.receive_from);
        return;
    }
    if (h.msgType == DUNAX_MT_REPLY) {
        // Reads h, which lies inside msg, so it must come before the push: a refused push frees an
        // owned buffer. Replies sorted during a send count down just for server kinds 1 and 4.
        if (by != SortBy::Send || is_kind_1_or_4()) destination_reply_from(h.msgSrc);
        if (!queue_push(Queue::Reply, msg, size, owned)) log_text(server_name().c_str(), t.reply);
        return;
    }
    // Takes what is left, notifications as well as requests. The text also follows a refusal by
    // the queue limit, in addition to the line queue_push writes.
    if (!queue_push(Queue::Request, msg, size, owned)) log_text(server_name().c_str(), t.request);
}

}  // namespace dunax::server
