/*
 * Gives each thread its own ErrorBlock, reached through a single BlockKind object initialised at
 * compile time.
 */
#include "kernel/foundation/error_block.h"

namespace dunax::ctx {

namespace {
constinit BlockKind<ErrorBlock> g_kind(kRankFoundation);
}

BlockRef<ErrorBlock> errors() noexcept { return g_kind.get(); }
Kind& errors_kind() noexcept { return g_kind.kind(); }

}  // namespace dunax::ctx
