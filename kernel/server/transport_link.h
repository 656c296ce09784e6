// What the server runtime uses of the transport and its neighbours, in one
// place.
#pragma once

#include <cstdint>
#include <string>

#include "dunax/dunax_types.h"

namespace dunax::server::link {

// Polls without an address (every connection and the listener) or, with
// one, only that connection, waiting wait_us microseconds. *count receives
// the number of ready sockets. Returns true when the listener has a client
// waiting. A select failure is in blk.
bool poll(const DUNAX_ADDRESS* address, uint32_t wait_us, int32_t* count, DUNAX_ERRBLK* blk) noexcept;

// True when a message whose header has been read already waits on some
// connection (a header kept from an earlier receive): it can be received
// without waiting, and no poll is needed to know that there is input.
bool message_waiting() noexcept;
// True when a message, whole or only its start, came with an earlier one
// and waits in the transport: a receive may find it without waiting.
bool input_held() noexcept;

// Receives one message from every connection (address null) or only from the
// connection of address, waiting up to select_timeout for a header and
// read_timeout for the body (tenths; -1 no limit). On success *msg points at
// the calling thread's receive buffer and *size is its length. Returns the
// transport's result address (the connection the message came from).
// With no_wait only what has come already is taken, in one look at the
// sockets; nothing whole there is the time-out (3, 3090).
const DUNAX_ADDRESS* receive(const DUNAX_ADDRESS* address, int32_t select_timeout,
                             int32_t read_timeout, void** msg, uint32_t* size,
                             DUNAX_ERRBLK* blk, bool no_wait = false) noexcept;

// Hands the calling thread's receive buffer over to the caller (who frees
// it) when msg is that buffer, as receive() gave it out; null otherwise, and
// the buffer stays the transport's.
void* take_received(void* msg) noexcept;

// Sends msg on the existing connection to (node, service).
void send(const char* node, const char* service, int32_t timeout, const void* msg,
          DUNAX_ERRBLK* blk) noexcept;

// Opens the connection to (node, service) unless it exists, with the
// CONNECT exchange naming own as this program. Returns 1 when it existed,
// 0 otherwise; failures are in blk.
int32_t open(const DUNAX_ADDRESS* own, const char* node, const char* service,
             DUNAX_ERRBLK* blk) noexcept;

// Accepts at most one client waiting at the listener of service; 3024 in blk
// when nobody waits.
void accept(const char* service, DUNAX_ERRBLK* blk) noexcept;

// The transaction routine: sends request to dest and, with wait, reads from
// source until the message with trans_num arrives. 0 done, -1 send failed,
// -2 time-out, -3 receive failed, -4 reply without signature.
int32_t transact(int32_t timeout, uint32_t trans_num, const DUNAX_ADDRESS& dest,
                 const void* request, bool wait, const DUNAX_ADDRESS* source, void** reply,
                 uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept;

// This machine's node name, upper case; false when it cannot be had.
bool node_name(char (&out)[DUNAX_NAME_LEN]) noexcept;

// Whether service is defined in the local services database.
enum class ServiceCheck { Defined, NotDefined, Unverifiable };
ServiceCheck check_service(const char* service) noexcept;
// The path of that database.
std::string services_file();

// Socket security: whether it is active, and taking on the identity of the
// client a request came from (for GET, GETHIST and PUT requests).
bool security_active() noexcept;
void impersonate_client(const DUNAX_ADDRESS& client) noexcept;
// Gives up the identity impersonate_client took on (none taken: nothing).
void revert_client() noexcept;

}  // namespace dunax::server::link
