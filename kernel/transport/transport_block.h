// The transport's per-thread block: the last message this thread received
// (see kernel/foundation/thread_context.h for the mechanism).
#pragma once

#include "kernel/foundation/owned_buf.h"
#include "kernel/foundation/thread_context.h"

namespace dunax::ctx {

struct TransportBlock {
    OwnedBuf lastReceived;
    void free_all() noexcept { lastReceived.reset(); }
};

BlockRef<TransportBlock> transport() noexcept;
Kind& transport_kind() noexcept;

}  // namespace dunax::ctx
