// The runtime: the library's start-up and exit in one explicit order, the
// per-thread blocks of every layer, and the hook tables.
//
// Start-up runs each step in the order below; exit takes them down in the
// reverse order. Both run in one thread while no other thread uses the
// library.
//
//   step                       start                           stop
//   1 application identity     program name, this node         (kept)
//   2 thread blocks            errors, transport, client       (ended first by EXIT)
//   3 process mutexes          parse buffer, time text         destroyed
//   4 message log              started for the program         -
//   5 logical devices file     paths, node-wide lock           -
//   6 hook tables              diagnostics, security, manager  defaults back
//   7 transport                connection table, listener      every connection closed
//   8 device table             128 free entries, 2000 ms       pause, devices disconnected
//   9 thread blocks again      (4, 4022) on failure            -
//  10 historian integration    its load, once per process      session ended
//
// The server family wraps the same sequence in its own steps
// (kernel/server/startup.h) and makes the message block too.
#pragma once

#include "dunax/dunax_types.h"
#include "kernel/foundation/diag_hooks.h"
#include "kernel/transport/manager_hooks.h"

namespace dunax::runtime {

enum class Family { Client, Server };

// Start-up for program_name (steps 1 to 9). True when the library is
// usable; on false the block holds the pairs of the step that failed, newest
// first, and the application identity is empty again. The block is not
// cleared here. A second call after stop() starts again; parts still set up
// are kept.
bool start(const char* program_name, Family family, DUNAX_ERRBLK* blk) noexcept;

// Exit (steps 8 down to 3). The caller has already ended the calling
// thread's blocks. The application identity keeps its value.
void stop(DUNAX_ERRBLK* blk) noexcept;

// INIT_THREAD and EXIT_THREAD: the calling thread's blocks of the error
// system, transport and client and, with the message block, the message
// interface's, made in that order (a failure pushes the layer's code and
// leaves the layers after it alone) and ended in the reverse order.
bool init_thread(DUNAX_ERRBLK* blk, bool with_message_block) noexcept;
void exit_thread(bool with_message_block) noexcept;

// "Library missing" report of the INIT calls: when diagnostics logging is
// on, a line in the message log for each plug-in whose library could not be
// loaded (the historian integration, socket security).
void report_missing_libraries(const char* caller, Family family) noexcept;

// A subsystem above the runtime that supplies a hook table registers how it
// starts and stops (once, before the first start-up; a static registration
// of its folder). start() sets the subsystem up for program_name and returns
// its table (null: the default); stop() ends it after its table was taken
// back.
struct DiagnosticsSupplier {
    const diag_hooks::Table* (*start)(const char* program_name, bool is_server) noexcept = nullptr;
    void (*stop)() noexcept = nullptr;
};
void supply_diagnostics(const DiagnosticsSupplier& s) noexcept;

// The management subsystem (kernel/mgmt) in the same way: its table answers
// the transport's remote port questions and management messages.
struct ManagementSupplier {
    const transport::manager::Table* (*start)(const char* program_name, bool is_server) noexcept = nullptr;
    void (*stop)() noexcept = nullptr;
};
void supply_management(const ManagementSupplier& s) noexcept;

// The historian integration (kernel/historian) registers the same way:
// start() tries its load at the end of start-up (once per process),
// stop() ends its session after exit, missing() says whether the load
// failed.
struct HistorianSupplier {
    void (*start)() noexcept = nullptr;
    void (*stop)() noexcept = nullptr;
    bool (*missing)() noexcept = nullptr;
};
void supply_historian(const HistorianSupplier& s) noexcept;

}  // namespace dunax::runtime
