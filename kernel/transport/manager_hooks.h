// The transport's conversation with the management service of a node.
//
// The management subsystem (kernel/mgmt) supplies the table; the runtime
// installs it at start-up (kernel/runtime/runtime.cpp) and puts the default
// back at exit. The default has nobody to ask: no remote port is known and
// a management message cannot be sent.
//
// Service resolution asks ask_remote_port before it falls back on the local
// services file, when the node is not this one and the service is not the
// management service itself, and the node's management service is newer
// than 12.3 or not known well enough. Entries are called from whichever
// thread resolves or sends; context is the table's own.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::transport::manager {

struct Table {
    void* context = nullptr;
    // The port (host order, in the low 16 bits) that the management service
    // on node reports for service, or 0 when the request failed (the cause
    // in blk).
    int32_t (*remote_port)(void* context, const char* node, const char* service,
                           DUNAX_ERRBLK* blk) noexcept = nullptr;
    // A generic management message to the management service on node and
    // its reply: request of request_size bytes; on true *reply (malloc'd,
    // the caller frees it) and *reply_size hold the reply. timeout in
    // tenths of a second. False with the cause in blk.
    bool (*converse)(void* context, const char* node, const void* request, uint32_t request_size,
                     int32_t timeout, void** reply, uint32_t* reply_size,
                     DUNAX_ERRBLK* blk) noexcept = nullptr;
};

// Installs t (null: the default). t stays valid until replaced; installed
// while no connection is being made.
void install(const Table* t) noexcept;

// The installed table's answer, or -1 when it has none (nothing is asked
// and nothing recorded).
int32_t ask_remote_port(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept;

// The name the management service listens under on every node.
inline constexpr char kManagerService[] = "DUNAXManager";

// The library's own conversation with the management service on node: a
// generic message (transaction type MSG, message type REQUEST, priority 1,
// from the application identity) carrying request_size bytes, sent over the
// connection to (node, "DUNAXManager"), opened with the CONNECT exchange
// when there is none, and the reply with the same transaction number,
// waited for up to timeout tenths (0: no limit). On true, *reply (malloc'd,
// one NUL byte past its end; the caller frees it) and *reply_size hold the
// reply's data. False with the cause in blk: the connection's codes when it
// cannot be opened; (4, 4083) out of memory, (4, 4084) a request too large
// for one message, (4, 4085) send, (4, 4086) time-out, (4, 4087) receive,
// (4, 4088) reply without signature (the latter also for a reply whose
// sizes do not hold together).
bool send_message(const char* node, const void* request, uint32_t request_size, int32_t timeout,
                  void** reply, uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept;

// The installed conversation, or send_message when the installed table has
// none.
bool converse(const char* node, const void* request, uint32_t request_size, int32_t timeout,
              void** reply, uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::transport::manager
