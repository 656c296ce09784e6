// The device table: the logical devices this process uses, the addresses of
// the processes that serve each of them, and which of those connections are
// open.
//
// Locks, always taken in this order:
//  1. the table mutex: look-up, adding and removing entries;
//  2. an entry's mutex: its fields, held while a device transaction reads
//     where its request goes and while it marks connections lost after it,
//     and across the opening of a connection and a disconnect;
//  3. a connection's exchange lock, one per (node, service) this process
//     talks to (transport/peers.h): shared while a request is sent and its
//     reply awaited, so that the threads of one process have several
//     requests in flight on the connection they share (each reply is handed
//     to the thread waiting for its transaction number); exclusive while a
//     connection is opened with its CONNECT exchange or let go. A device
//     transaction gives up its exchange locks before it takes its entry's
//     mutex again.
#pragma once

#include <cstdint>

#include "dunax/dunax_client.h"
#include "dunax/dunax_types.h"

namespace dunax::client {

constexpr int kMaxDevices = DUNAX_MAX_DEVICES;  // 128 entries
constexpr uint32_t kDefaultDisconnectMs = 2000;
constexpr int32_t kShutdownSendTimeout = 200;   // tenths of a second
constexpr int kShortStem = 12;  // longest DLGP service used whole for the S&F names

// Results of find_device besides an index.
constexpr int kTableFull = -1;     // not in the table and not added
constexpr int kNotInFile = -2;     // the logical devices file has no such device

// Results of device_transaction.
constexpr int32_t kTxDone = 0, kTxSendFailed = -1, kTxTimeout = -2, kTxReceiveFailed = -3,
                  kTxBadSignature = -4;

enum Kind : int { kDlgp = 0, kHistory = 1, kScanner = 2, kStore = 3, kForward = 4 };

// True once library start-up has set the application identity (its node is
// not empty). Exit does not clear it.
bool initialised() noexcept;

// The DISCONNECT notification to (node, service) and the close of its
// connection (transport::peers::send_disconnect).
bool send_disconnect_msg(const char* node, const char* service, uint32_t sleep_ms,
                         DUNAX_ERRBLK* blk) noexcept;

// A transaction number for a request of this process: the millisecond
// clock, but never the same number twice in a row even when requests go
// out within one millisecond (replies are matched by number alone, so two
// requests with one number would take each other's replies).
uint32_t next_transnum() noexcept;

// The body of DUNAX_CLIENT_CONNECT after its block is cleared.
void connect_device(const char* device, DUNAX_ERRBLK* blk);
// The body of DUNAX_CLIENT_DISCONNECT after its block is cleared.
void disconnect_device(const char* device, DUNAX_ERRBLK* blk);
// DUNAX_CLIENT_DISCONNECT's body for a block that may be null: without one
// it only traces; blk, when given, is cleared.
void disconnect_or_trace(const char* device, DUNAX_ERRBLK* blk);
// Sends SHUT to every process of device; blk cleared, never null.
void shutdown_device(const char* device, DUNAX_ERRBLK* blk);
// Copies the table entry of device into entry (cleared first): entry, or
// null when there is no entry or no device; blk cleared, never null.
DUNAX_DEVICE_ENTRY* device_connection(const char* device, DUNAX_DEVICE_ENTRY* entry,
                                      DUNAX_ERRBLK* blk);
// Library exit: disconnects every device in the table that is not
// scanner-enabled, in table order; a failure pushes (4, 4020) and ends the
// loop.
void disconnect_plain_devices(DUNAX_ERRBLK* blk) noexcept;

// Clears all entries (no-write state -1). Called by library initialisation.
void table_init() noexcept;

// The disconnect time in milliseconds.
uint32_t disconnect_time() noexcept;
uint32_t set_disconnect_time(uint32_t ms) noexcept;

// Finds the entry of device (exact, with case, over 32 characters). With add
// set, a device that is not in the table is read from the logical devices
// file into the first free entry, with scanner as its scanner-enabled
// field. Returns the index, kTableFull or kNotInFile (the block then holds
// the look-up's 4505 or 4503). Pushes 4006 when the table lock fails.
int find_device(const char* device, bool add, bool scanner, DUNAX_ERRBLK* blk) noexcept;

// Scanner, Store and Forward services derived from the DLGP service:
// the service itself when it has at most 12 characters, else its 12
// characters from the 4th on; followed by "_SC", "_ST", "_FW".
void derive_sf_services(DUNAX_DEVICE_ENTRY* e) noexcept;

// Opens the connection to one process of an entry, with the CONNECT
// exchange, unless it is marked connected. True when connected.
bool connect_service(int index, int kind, DUNAX_ERRBLK* blk) noexcept;
// Sends the DISCONNECT notification to one process when it is marked
// connected and marks it not connected. False when closing failed.
bool disconnect_service(int index, int kind, DUNAX_ERRBLK* blk) noexcept;
// Frees an entry (all zero, no-write state -1).
void remove_device(int index, DUNAX_ERRBLK* blk) noexcept;

// Sends request to the process the transaction type, access type and
// frequency select, and for access type SYNC waits for the reply with the
// same transaction number, which is handed out in the calling thread's
// receive buffer. Requests of several threads, to one device or to devices
// served by one process, are in flight at once. Returns kTxDone or a
// failure (-1 .. -4), and marks the destination not connected after a
// failed send and the reply source after a lost connection. A send that
// finds the destination's connection closed by its peer, or already closed,
// before the request left whole reconnects once and sends the request
// again. A transaction type that is not routed fails with kTxSendFailed
// before anything is sent.
int32_t device_transaction(int index, int32_t trans_type, uint32_t trans_num, int32_t timeout,
                           int32_t access, int32_t frequency, const void* request, void** reply,
                           uint32_t* reply_len, DUNAX_ERRBLK* blk) noexcept;

// A copy of an entry, taken under its lock.
DUNAX_DEVICE_ENTRY entry_copy(int index) noexcept;
// The address of one process of an entry, taken under its lock (all zero
// for an index or kind out of range).
DUNAX_ADDRESS process_address(int index, int kind) noexcept;
// Whether the entry's device uses store-and-forward.
bool scanner_enabled(int index) noexcept;

// Indexes of the entries that have a device name and are not scanner-
// enabled, in table order (library exit disconnects them).
int plain_devices(int (&out)[kMaxDevices]) noexcept;

// The device name of an entry.
void entry_device(int index, char (&out)[DUNAX_NAME_LEN]) noexcept;

// Small changes of one entry: registered (READ and RECEIVE keep it alive),
// the scanner-enabled field (under the table mutex; 4006 when its wait
// fails, the field is set anyway), the last-heard time of a process, and a
// process marked not connected after its connection was lost.
void mark_registered(int index) noexcept;
void set_scanner_enabled(int index, bool on, DUNAX_ERRBLK* blk) noexcept;
void set_last_heard(int index, int kind, int32_t seconds) noexcept;
void mark_not_connected(int index, int kind) noexcept;

// The no-write state of an entry: -1 not yet asked, 0 writes allowed,
// above 0 the device server's node refuses writes.
int32_t no_write_state(int index) noexcept;
void set_no_write_state(int index, int32_t state) noexcept;

// Whether two process addresses name the same peer: nodes up to their
// first "." without regard to case, services exactly.
bool same_peer(const DUNAX_ADDRESS& a, const DUNAX_ADDRESS& b) noexcept;
// The first entry (in table order) one of whose processes is peer, with
// that process's kind in *kind; -1 when none is.
int find_peer(const DUNAX_ADDRESS& peer, int* kind) noexcept;
// Indexes of the entries that have a device name, in table order.
int named_devices(int (&out)[kMaxDevices]) noexcept;
// derive_sf_services for an entry of the table, under its lock.
void derive_sf_services(int index) noexcept;

}  // namespace dunax::client
