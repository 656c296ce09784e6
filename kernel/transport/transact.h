// One request and its reply.
#pragma once

#include <cstdint>

#include "dunax/dunax_server.h"

namespace dunax::transport {

enum : int32_t {
    kTransactDone = 0,
    kTransactSendFailed = -1,
    kTransactTimeout = -2,
    kTransactReceiveFailed = -3,
    kTransactNoSignature = -4,
};

// Sends request to dest with a time-out of timeout tenths (-1: none) and,
// when wait is non-zero and source is given, waits until the message from
// source with transaction number trans_num arrives. Several threads may wait
// on one connection at once, each for its own number (waiters.h): whichever
// reads hands each reply to its waiter; a message for no waiter is dropped,
// and so is unsolicited data (transaction type UNS) whatever its number. The
// reply lies in the calling thread's receive buffer (valid until its next
// receive). *send_connected (may be null) drops to 0 when the send failed;
// *recv_connected (may be null) when a receive failed for any reason but the
// time-out (the receive has then closed the connection, or there was none;
// every thread that waited on it gets the same codes). Returns one of the
// values above; pushes nothing of its own.
int32_t dunax_transact(int32_t timeout, int32_t trans_num, const DUNAX_ADDRESS* dest,
                       int32_t* send_connected, const void* request, int32_t wait,
                       const DUNAX_ADDRESS* source, int32_t* recv_connected, DUNAX_MESSAGE** reply,
                       uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::transport
