// The transport's per-thread block: the last message this thread received
// (see kernel/foundation/thread_context.h for the mechanism).
#pragma once

#include "kernel/foundation/owned_buf.h"
#include "kernel/foundation/thread_context.h"

namespace dunax::transport {

struct TransportBlock {
    OwnedBuf lastReceived;
    void free_all() noexcept { lastReceived.reset(); }
};

ctx::BlockRef<TransportBlock> thread_block() noexcept;
ctx::Kind& thread_block_kind() noexcept;

}  // namespace dunax::transport
