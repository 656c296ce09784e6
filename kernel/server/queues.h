// The server's receive queues, the receive-from filter and the destination
// table.
//
// Three first-in first-out queues of message copies live for the whole
// process: requests (and notifications) for this server, replies to its own
// requests, and messages that match a receive-from pattern. A receive reads
// whatever is ready on the connections, sorts each message into a queue and
// hands messages out from the queues, replies first. All queue and
// destination-table operations run under the server mutex.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::server {

enum class Queue { Request, Reply, ReceiveFrom };

constexpr int kDestinations = 128;      // entries of the destination table
constexpr uint32_t kMaxDrainWaitUs = 5000;  // longest wait of the drain before a send

// Appends a copy of size bytes of msg to the queue. Refused (false) when the
// server mutex is not there, when the queue limit stops a GET request, or
// when memory runs out. The "Queue limit of" line is written here; the
// caller writes its own line for other refusals. With `owned` (msg itself,
// malloc'ed, handed over by the caller) the queue keeps msg in place of a
// copy, or frees it when the push is refused.
bool queue_push(Queue q, const void* msg, uint32_t size, void* owned = nullptr) noexcept;

// Removes the head of the queue. With a head, returns true and hands out a
// malloc'ed copy in *msg (the caller frees it) and its size; when that copy
// cannot be allocated the head is removed all the same and *msg is null with
// *size 0. With the queue empty (or no server mutex) returns false.
bool queue_take(Queue q, void** msg, uint32_t* size) noexcept;

int32_t queue_count(Queue q) noexcept;

// Empties every queue (tests only).
void queue_clear_all_for_tests() noexcept;

// The data size of a message: msgSize - 292 - 12 * tplsize (may be
// negative for a malformed header).
int64_t data_size(const DUNAX_MSG_HEADER& h) noexcept;

// The list id of a GET request of size bytes; false when msg is not a GET
// request or too short to hold one.
bool get_request_list_id(const void* msg, uint32_t size, int32_t* list_id) noexcept;

// ---- receive-from filter ----------------------------------------------------

struct Pattern {
    int32_t msg_type;
    int32_t trans_type;
    DUNAX_ADDRESS source;
    int32_t data_size;
};

void filter_enable(const Pattern& p) noexcept;
void filter_disable() noexcept;
// True when the filter is enabled and msg matches it.
bool filter_matches(const DUNAX_MSG_HEADER& h) noexcept;
// True when msg matches p: message type, transaction type, msgSrc node and
// service exactly, and data size.
bool pattern_matches(const Pattern& p, const DUNAX_MSG_HEADER& h) noexcept;

// ---- destination table -------------------------------------------------------

// Before a request or notification of msg_size bytes goes to dest: finds or
// adds its entry, counts one more outstanding message, and returns the drain
// wait in microseconds (twice the largest message sent there before, at most
// kMaxDrainWaitUs; 0 when the table is full or the mutex is not there).
uint32_t destination_before_send(const DUNAX_ADDRESS& dest, uint32_t msg_size) noexcept;
// A reply came from src: one fewer outstanding message when src has an
// entry.
void destination_reply_from(const DUNAX_ADDRESS& src) noexcept;

struct DestinationInfo {
    bool found;
    int32_t outstanding;
    int32_t largest;
};
DestinationInfo destination_info(const DUNAX_ADDRESS& dest) noexcept;
void destination_clear_for_tests() noexcept;

// ---- sorting a received message ---------------------------------------------

// Which operation sorts: it decides the texts written when a push is
// refused, and whether replies count down the destination table.
enum class SortBy { Receive, Receive2, Send, PatternReceive };

// Puts a received message where it belongs: CONNECT and PING are dropped,
// PUTs that the server may not accept are dropped, a message matching the
// filter (or `pattern`, for the pattern receive) goes to the receive-from
// queue, replies to the reply queue (counting down the destination table),
// anything else to the request queue. A refused push writes its text under
// the server name; the message is lost. `owned` as for queue_push: a
// message that goes to no queue is freed.
void sort_message(SortBy by, const void* msg, uint32_t size, const Pattern* pattern = nullptr,
                  void* owned = nullptr) noexcept;

// Whether a received PUT request may reach the server's code. The switches
// that can forbid PUTs (no-write mode, the PUT-operations file of the
// service) are consulted here, and only here.
bool put_accepted(const void* msg) noexcept;

}  // namespace dunax::server
