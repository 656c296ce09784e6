// Conversations with a management service (or any program that answers
// management requests): one request out, its reply back, one conversation
// with a peer at a time in this process.
//
// The generic message to "DUNAXManager" lives here, below the management
// subsystem, so that the client runtime (the no-write question before a
// first PUT) and the management requests (kernel/mgmt) share one
// implementation; kernel/mgmt builds its typed requests on exchange().
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"
#include "kernel/foundation/status.h"

namespace dunax::transport::manager {

// The name the management service listens under on every node.
inline constexpr char kManagerService[] = "DUNAXManager";

// What an exchange pushes when its bookkeeping cannot be allocated (alloc),
// for the results -1 .. -4 of the transaction (send, time-out, receive,
// signature) and for a reply too short for a header (receive).
struct ExchangeCodes {
    Code alloc, send, timeout, receive, signature;
};

// Sends the request m (a whole message: header, template and data; its
// transNum is the one waited for) from own to dest and, with wait, waits
// for the reply with the same transaction number, up to timeout tenths (0:
// no limit). Runs under the peer's exchange lock (kernel/transport/peers.h),
// so that two threads never wait on one connection for each other's
// replies. The connection is opened with the CONNECT exchange when there
// is none; a kept connection that its peer closed meanwhile (a restarted
// management service) makes the send fail, and the request goes out once
// more on a new connection. True when the exchange succeeded; with wait,
// *reply and *reply_size then hold the reply, in the calling thread's
// receive buffer (valid until its next receive). A connection that cannot
// be opened leaves blk as the transport filled it; the other failures push
// the codes.
bool exchange(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest, const void* m, int32_t timeout,
              bool wait, const ExchangeCodes& codes, const uint8_t** reply, uint32_t* reply_size,
              DUNAX_ERRBLK* blk) noexcept;

// The generic message (transaction type MSG, message type REQUEST,
// priority 1) from own to the management service of node: its template
// (STRUCT, 1, 1), (ASCII, length, 1) and the length bytes of data. With
// wait, *reply_data and *reply_length get the reply's data (whatever
// follows its header and template), in the calling thread's receive
// buffer. Codes (facility 4): 4083 out of memory, 4084 the request cannot
// be sized (no data, data missing, too long for one message; the message
// model's cause below it), 4085 send, 4086 time-out, 4087 receive (also a
// reply whose sizes do not hold together), 4088 reply without signature;
// a connection that cannot be opened leaves the transport's codes.
bool send_message(const DUNAX_ADDRESS& own, const char* node, int32_t timeout, const void* data,
                  uint32_t length, bool wait, const uint8_t** reply_data, uint32_t* reply_length,
                  DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::transport::manager
