/*
 * Gives each thread its own MessageBlock through a single BlockKind object and empties all the
 * buffers of such a block on request.
 */
#include "kernel/message/message_block.h"

namespace dunax::msg {

namespace {
constinit ctx::BlockKind<MessageBlock> g_kind(ctx::kRankMessage);
}

void MessageBlock::free_all() noexcept {
    for (OwnedBuf* b : {&getRepStatus, &getRepTimestamps, &getRepIntids, &declRepDeadbands,
                        &putRepStatus, &putRepTimestamps, &putRepIntids, &putRepOptypes,
                        &unsStatus, &unsTimestamps, &unsIntids, &histRepCounts,
                        &histRepStartTimes, &histRepEndTimes, &histRepStatus, &histRepTimestamps,
                        &histRepIntids, &putReqOptypes, &putReqIntids, &putReply, &getReply,
                        &histReply, &declReply, &cancReply, &unsMessage, &genericMessage,
                        &templateMessage})
        b->reset();
    // The record names the reply in getReply by address. Left standing after that buffer is freed,
    // it could match a later allocation at the same address.
    getReplyLayout = GetReplyLayout{};
}

ctx::BlockRef<MessageBlock> thread_block() noexcept { return g_kind.get(); }
ctx::Kind& thread_block_kind() noexcept { return g_kind.kind(); }

}  // namespace dunax::msg
