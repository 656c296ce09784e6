// Per-thread blocks of each layer.
//
// A buffer the library hands out lives in the calling thread's block of its
// layer and stays valid until the same kind of call is made again in that
// thread. A thread that never called INIT_THREAD gets its own blocks on first
// use, freed by a thread-exit destructor; only when that allocation fails
// does the thread fall back on the layer's one static block, and then every
// access to it is made under that block's lock (BlockRef holds it).
#pragma once

#include <mutex>

#include "dunax/dunax_types.h"
#include "kernel/foundation/owned_buf.h"

namespace dunax::ctx {

// Server message interface: copies of arrays taken out of parsed replies
// and requests, and the last message built of each kind.
struct ServerBlock {
    OwnedBuf getRepStatus, getRepTimestamps, getRepIntids;
    OwnedBuf declRepDeadbands;
    OwnedBuf putRepStatus, putRepTimestamps, putRepIntids, putRepOptypes;
    OwnedBuf unsStatus, unsTimestamps, unsIntids;
    OwnedBuf histRepCounts, histRepStartTimes, histRepEndTimes, histRepStatus,
        histRepTimestamps, histRepIntids;
    OwnedBuf putReqOptypes, putReqIntids;
    OwnedBuf putReply, getReply, histReply, declReply, cancReply, unsMessage,
        genericMessage, templateMessage;
    void free_all() noexcept;
};

// Client transactions' own buffers; defined by the client runtime
// (kernel/client/client_block.h), which also provides these three.
struct ClientBlock;
ClientBlock* client_block_new() noexcept;   // null when out of memory
void client_block_clear(ClientBlock* b) noexcept;  // frees buffers, keeps the block
void client_block_free(ClientBlock* b) noexcept;

// Transport: the last message this thread received.
struct TransportBlock {
    OwnedBuf lastReceived;
    void free_all() noexcept { lastReceived.reset(); }
};

// Error system: the formatters' texts and the lookup's made-up text.
struct ErrorBlock {
    OwnedBuf blockText;   // last DUNAX_ERR_FMTBLK result
    OwnedBuf statusText;  // last DUNAX_SERVER_FMTSTS result
    char lookupText[128] = {};
    void free_all() noexcept {
        blockText.reset();
        statusText.reset();
        lookupText[0] = '\0';
    }
};

// Historian integration handles; shaped by that subsystem.
struct HistorianBlock;

// Access to one layer's block for the calling thread. Holds the static
// block's lock when the thread runs on the shared fallback.
template <class B>
class BlockRef {
public:
    BlockRef(B* b, std::unique_lock<std::recursive_mutex> lk) noexcept
        : b_(b), lk_(std::move(lk)) {}
    B* operator->() const noexcept { return b_; }
    B& operator*() const noexcept { return *b_; }
    B* get() const noexcept { return b_; }
    bool shared() const noexcept { return lk_.owns_lock(); }

private:
    B* b_;
    std::unique_lock<std::recursive_mutex> lk_;
};

BlockRef<ServerBlock> server() noexcept;
BlockRef<ClientBlock> client() noexcept;
BlockRef<TransportBlock> transport() noexcept;
BlockRef<ErrorBlock> errors() noexcept;

// INIT_THREAD / EXIT_THREAD steps, also used by the process-level INIT and
// EXIT calls. Each pushes the pair its layer names on failure.
void init_thread(DUNAX_ERRBLK* blk) noexcept;            // all four layers
void init_thread_up_to_client(DUNAX_ERRBLK* blk) noexcept;  // errors, transport, client
void exit_thread(DUNAX_ERRBLK* blk) noexcept;            // all layers, top down
void exit_thread_client_down(DUNAX_ERRBLK* blk) noexcept;  // client, transport, errors

// Layers as bits, for the test hooks below.
enum Layer : unsigned { kLayerErrors = 1, kLayerTransport = 2, kLayerClient = 4, kLayerServer = 8 };
// Tests: block allocations of these layers fail in the calling thread
// (0 restores normal allocation).
void simulate_alloc_failure(unsigned layers) noexcept;
// Tests: whether the calling thread holds a block of its own of the layer.
bool has_own_block(Layer layer) noexcept;

}  // namespace dunax::ctx
