#include "kernel/client/client_block.h"

#include <cstring>
#include <new>

namespace dunax::ctx {

void ClientBlock::free_all() noexcept {
    for (OwnedBuf* b : {&getValues, &getStatus, &getTimestamps, &putTimestamps, &putStatus,
                        &declStatus, &cancStatus, &rcvTagNames, &rcvIntids, &rcvTemplate,
                        &rcvValues, &rcvStatus, &rcvTimestamps, &rcvOptypes, &rcvDeadbands,
                        &rcvHistCounts, &rcvHistStartTimes, &rcvHistEndTimes, &histValues,
                        &histStatus, &histTimestamps})
        b->reset();
    std::memset(rcvDevice, 0, sizeof rcvDevice);
    lastPing = DUNAX_TIMESTAMP{0, 0};
}

ClientBlock* client_block_new() noexcept { return new (std::nothrow) ClientBlock(); }

void client_block_clear(ClientBlock* b) noexcept {
    if (b) b->free_all();
}

void client_block_free(ClientBlock* b) noexcept {
    if (!b) return;
    b->free_all();
    delete b;
}

ClientBlock& client_block_shared() noexcept {
    // Built in static storage and never destroyed: threads may still use it
    // while the process ends.
    alignas(ClientBlock) static unsigned char storage[sizeof(ClientBlock)];
    static ClientBlock* b = new (storage) ClientBlock();
    return *b;
}

}  // namespace dunax::ctx
