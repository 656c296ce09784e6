/*
 * Gives each thread its own ClientBlock through one block kind and empties such a block on
 * request.
 */
#include "kernel/client/client_block.h"

#include <cstring>

namespace dunax::client {

namespace {
// constinit makes the compiler reject a run-time initialisation, so the kind is ready before any
// dynamic initialiser can ask for a block.
constinit ctx::BlockKind<ClientBlock> g_kind(ctx::kRankClient);
}

void ClientBlock::free_all() noexcept {
    // The list is written by hand: an OwnedBuf added to ClientBlock has to be added here too, or
    // free_all() leaves it filled.
    for (OwnedBuf* b : {&getValues, &getStatus, &getTimestamps, &getRequest, &putTimestamps, &putStatus,
                        &declStatus, &cancStatus, &rcvTagNames, &rcvIntids, &rcvTemplate,
                        &rcvValues, &rcvStatus, &rcvTimestamps, &rcvOptypes, &rcvDeadbands,
                        &rcvHistCounts, &rcvHistStartTimes, &rcvHistEndTimes, &histValues,
                        &histStatus, &histTimestamps, &readTagNames, &readIntids, &readTemplate,
                        &readValues, &readStatus, &readTimestamps, &readOptypes, &readDeadbands})
        b->reset();
    std::memset(rcvDevice, 0, sizeof rcvDevice);
    std::memset(readDevice, 0, sizeof readDevice);
    lastPing = DUNAX_TIMESTAMP{0, 0};
}

ctx::BlockRef<ClientBlock> thread_block() noexcept { return g_kind.get(); }
ctx::Kind& thread_block_kind() noexcept { return g_kind.kind(); }

}  // namespace dunax::client
