// Whole messages over the connections: DUNAX_SEND_MSG and DUNAX_RECEIVE_MSG.
//
// A message on the wire is its 292-byte header in network order, the
// template and the data, msgSize bytes in all; the body is converted only
// for peers that need it (wire.h). An optional 16-bit checksum, switched on
// by the registry value "DUNAXChecksum", covers every byte but the checksum
// field itself.
//
// Threads. Each thread has its own receive buffer and its own result
// address, both valid until its next receive; header slots are shared (see
// socket_layer.h) and claimed per position, so several threads receive on
// different connections at once. Sends on one connection are serialised by
// its send lock.
#pragma once

#include <cstdint>

#include "dunax/dunax_server.h"

namespace dunax::transport {

// The 16-bit checksum of a message of size bytes: bytes 0 and 1 and 4 to
// size - 1 added up.
uint16_t checksum(const uint8_t* msg, uint32_t size) noexcept;
// Whether messages to or from node carry the checksum: the registry value
// "DUNAXChecksum" is non-zero and node has no non-zero value under the key
// "ExcludedChecksumNodes". Both are read again when the copy in hand is a
// second old, so a change takes effect within a second.
bool checksum_enabled(const char* node) noexcept;
// Makes the next message read the checksum settings again at once.
void reread_checksum_settings() noexcept;

// A server's output that its peers have not taken yet: sends what their
// sockets take now, and closes the connections of peers that have taken
// nothing for their sends' time-outs. Receives call it; cheap when there is
// none.
void flush_outputs() noexcept;

// These clear blk on entry.
void send_msg(const char* node, const char* service, int32_t timeout, const void* msg,
              DUNAX_ERRBLK* blk) noexcept;
// With no_wait the receive takes only what has come already: it looks at
// the sockets once and, when no message is whole, reports the time-out
// (3, 3090) at once.
const DUNAX_ADDRESS* receive_msg(const char* node, const char* service, int32_t select_timeout,
                                 int32_t read_timeout, uint32_t* size, DUNAX_MESSAGE** msg,
                                 DUNAX_ERRBLK* blk, bool no_wait = false) noexcept;

}  // namespace dunax::transport
