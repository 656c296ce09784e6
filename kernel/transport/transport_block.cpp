/*
 * Holds the one BlockKind object through which each thread reaches its own TransportBlock;
 * constinit has it initialised before any dynamic initialiser runs.
 */
#include "kernel/transport/transport_block.h"

namespace dunax::transport {

namespace {
constinit ctx::BlockKind<TransportBlock> g_kind(ctx::kRankTransport);
}

ctx::BlockRef<TransportBlock> thread_block() noexcept { return g_kind.get(); }
ctx::Kind& thread_block_kind() noexcept { return g_kind.kind(); }

}  // namespace dunax::transport
