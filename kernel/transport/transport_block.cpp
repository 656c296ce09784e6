#include "kernel/transport/transport_block.h"

namespace dunax::ctx {

namespace {
constinit BlockKind<TransportBlock> g_kind(kRankTransport);
}

BlockRef<TransportBlock> transport() noexcept { return g_kind.get(); }
Kind& transport_kind() noexcept { return g_kind.kind(); }

}  // namespace dunax::ctx
