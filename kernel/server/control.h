// Service control and server utilities: shutting a service down,
// connecting and disconnecting it, generic messages, accepting clients,
// finding the logical device of a service, sleeping.
//
// Every operation with a block works on the caller's block, already
// cleared, and never null.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::server {

// The interface version text of both families.
inline constexpr const char* kVersionText = "V12.0";

// Opens a connection to (node, service) in the server's own name and sends
// it a header-only SHUT notification (shutdown_service) or CONNECT request
// (connect_service; the connection stays open). Missing names, a refused
// connection and a failed send each push their own code.
void shutdown_service(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept;
void connect_service(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept;

// Sends a DISCONNECT notification to (node, service) and closes the
// connection.
void disconnect_service(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept;

// Sends length bytes of data as a generic message from own (null: the
// server's identity) to dest and, with wait, waits up to timeout (0: no
// limit) for the reply with the same transaction number; its data goes to
// *reply_data and *reply_length.
void send_message(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* dest, int32_t timeout,
                  const void* data, uint32_t length, int32_t* trans_num, bool wait,
                  void** reply_data, uint32_t* reply_length, DUNAX_ERRBLK* blk);

// Accepts one client waiting at the server's listener: 1 when accepted, 0
// with the block left clear when nobody waits, 0 with (8, 8024) on failure.
int32_t accept_client(DUNAX_ERRBLK* blk);

// Copies the name (upper case, 32 bytes) of the first logical device whose
// service is service, without regard to case, into device.
void get_device(const char* service, char* device, DUNAX_ERRBLK* blk);

// Waits us microseconds, held in 32 bits: at most 4294.967295 seconds;
// nothing for a negative request.
void sleep_us(int64_t us) noexcept;

}  // namespace dunax::server
