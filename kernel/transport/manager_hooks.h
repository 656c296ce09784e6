// The transport's conversation with the management service of a node.
//
// The management subsystem (kernel/mgmt) supplies the table; the runtime
// installs it at start-up (kernel/runtime/runtime.cpp) and puts the default
// back at exit. The default has nobody to ask: no remote port is known.
// The conversation with a management service itself is the transport's own
// (kernel/transport/manager_conversation.h).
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
};

// Installs t (null: the default). t stays valid until replaced; installed
// while no connection is being made.
void install(const Table* t) noexcept;

// The installed table's answer, or -1 when it has none (nothing is asked
// and nothing recorded).
int32_t ask_remote_port(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::transport::manager
