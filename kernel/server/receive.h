// Receiving and polling in the server: every message that is ready is read
// and sorted into the queues, then one is handed out.
//
// Every operation with a block works on the caller's block (a private one
// when the caller gave none), never null.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::server {

// Reads what is ready into the queues and hands out the head of the reply
// queue, else of the request queue; returns its size, 0 when nothing came.
// The message handed out by the previous call is freed. A timeout of 0
// waits without limit.
int32_t receive(int32_t timeout, DUNAX_MESSAGE** message, DUNAX_ERRBLK* blk);

// As receive, but a receive failure other than a time-out ends the call (0,
// failure in blk), and *source follows every receive.
int32_t receive2(int32_t timeout, DUNAX_ADDRESS** source, DUNAX_MESSAGE** message,
                 DUNAX_ERRBLK* blk);

// One message straight from the connection of address, past the queues:
// its size, 0 when nothing came, -1 with (8, ...) pushed on failure.
int32_t receive_from(const DUNAX_ADDRESS* address, int32_t timeout, DUNAX_MESSAGE** message,
                     DUNAX_ERRBLK* blk);

// Reads from address until a message of the given type, transaction and
// data size came, queuing the others, and hands out the head of the
// receive-from queue.
int32_t receive_matching(const DUNAX_ADDRESS* address, const int32_t* msg_type,
                         const int32_t* trans_type, const int32_t* data_size, int32_t timeout,
                         DUNAX_MESSAGE** message, DUNAX_ERRBLK* blk);

// Polls every connection without waiting (see DUNAX_SERVER_POLL's contract
// in the public header).
int32_t poll_ready(int32_t* count, DUNAX_ERRBLK* blk);

// 1 when the connection of address has input within wait_us microseconds.
int32_t poll_from(int32_t unused, const DUNAX_ADDRESS* address, int32_t wait_us,
                  DUNAX_ERRBLK* blk);

// Sets and enables the receive-from filter when all four are given (1),
// else disables it (0).
int32_t enable_receive_from_filter(const DUNAX_ADDRESS* address, const int32_t* msg_type,
                                   const int32_t* trans_type, const int32_t* data_size);

// Appends a copy of message to the receive-from queue: 1, or 0 (logged)
// when it cannot.
int32_t add_receive_from_entry(const DUNAX_MESSAGE* message, int32_t size);

}  // namespace dunax::server
