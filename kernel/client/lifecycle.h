// Library start-up and shut-down shared by client and server processes.
//
// DUNAX_CLIENT_INIT runs shared_init with is_server false; DUNAX_SERVER_INIT
// runs it with is_server true after its own argument checks, and pushes its
// own failure code on top when it fails. The matching exits run shared_exit.
// Both run in one thread while no other thread uses the library.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::client {

// Brings up what every process of the library shares, in this order:
//  1. program_name must be present and shorter than 32 characters, else
//     (4, 4001);
//  2. the application identity: service = program_name upper-cased, node =
//     the local node name; no node name gives (4, 4003);
//  3. the calling thread's per-thread blocks;
//  4. the parse-buffer and time-text mutexes (failure pushes (8, 8120) and
//     goes on) and the device table mutex ((4, 4004), goes on);
//  5. the node-wide lock of the logical devices file (a failure is written
//     to the message log only);
//  6. the device table (128 free entries) and the paths of the logical
//     devices file and its backup;
//  7. the message log for program_name (its failure stops here);
//  8. the disconnect time (2000 ms), diagnostics, and the transport
//     (DUNAX_CONN_INIT with is_server: a server also gets the listener of
//     its service and per-connection send mutexes; its failure stops here);
//  9. the thread's blocks once more ((4, 4022) on failure).
// Returns true when the library is usable; on false the block holds the
// pairs of the step that failed, newest first. The block is not cleared
// here: callers clear it on entry. A second call after shared_exit
// initialises again; parts still set up are kept.
bool shared_init(const char* program_name, bool is_server, DUNAX_ERRBLK* blk) noexcept;

// Takes down what shared_init brought up:
//  1. sleeps the disconnect time (2000 ms unless changed with
//     DUNAX_CLIENT_DISCONNECT_TIME) so that notifications in flight leave;
//  2. disconnects every device in the table that is not scanner-enabled,
//     in table order (a failure pushes (4, 4020) and ends the loop);
//  3. closes every transport connection and a server's listener
//     ((4, 4021) on failure);
//  4. destroys the device table mutex ((4, 4005)) and the parse-buffer and
//     time-text mutexes ((8, 8121) each), and ends diagnostics.
// The caller has already ended the calling thread's blocks it owns. The
// application identity keeps its value.
void shared_exit(DUNAX_ERRBLK* blk) noexcept;

// True once shared_init has set the application identity (its node is not
// empty). Exit does not clear it.
bool initialised() noexcept;

// Tells the program at (node, service) that this process is going away: a
// header-only DISCONNECT notification sent with a time-out of 20 tenths,
// then a sleep of sleep_ms milliseconds (none when 0), then the transport
// connection to (node, service) is closed whatever the send's outcome.
// Returns true when the close succeeded; the block then holds nothing new
// from the close (a failed send leaves its codes). Servers use it with a
// sleep of 0 to disconnect a service.
bool send_disconnect_msg(const char* node, const char* service, uint32_t sleep_ms,
                         DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::client
