// What the client runtime uses of the transport, in one place.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::client::link {

// Opens the connection to (node, service) unless it exists, with the
// CONNECT exchange naming own as this program. False with the transport's
// codes in blk when it cannot be opened.
bool open(const DUNAX_ADDRESS& own, const char* node, const char* service,
          DUNAX_ERRBLK* blk) noexcept;
// Sends one message on the existing connection to (node, service).
void send(const char* node, const char* service, int32_t timeout, const void* msg,
          DUNAX_ERRBLK* blk) noexcept;
// Receives the next whole message from (node, service), or with both null
// from any connection, waiting up to timeout tenths (-1: no limit). The
// message lies in the thread's receive buffer; returns the address of the
// connection it came from (the thread's, valid until its next receive).
const DUNAX_ADDRESS* receive(const char* node, const char* service, int32_t timeout, uint32_t* size,
                             DUNAX_MESSAGE** msg, DUNAX_ERRBLK* blk) noexcept;
// Closes the connection to (node, service). False when that failed.
bool close(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept;

// One request and, with wait, its reply (the transport's transaction
// routine): 0 done, -1 send failed, -2 time-out, -3 receive failed, -4 reply
// without signature. *send_connected / *recv_connected drop to 0 when the
// transport lost that connection.
int32_t transact(int32_t timeout, uint32_t trans_num, const DUNAX_ADDRESS& dest,
                 int32_t* send_connected, const void* request, bool wait,
                 const DUNAX_ADDRESS* source, int32_t* recv_connected, void** reply,
                 uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept;

// Whether a failed send (the transport's codes in blk) found the connection
// gone before the message had left whole: there was no open connection, or
// the peer had closed or reset it. Such a message reached no peer (a peer
// acts only on whole messages), so it may be sent again on a new
// connection. A time-out or any other failure is not such a case.
bool connection_gone(const DUNAX_ERRBLK& blk) noexcept;

}  // namespace dunax::client::link
