#include "kernel/message/message_block.h"

namespace dunax::ctx {

namespace {
constinit BlockKind<MessageBlock> g_kind(kRankMessage);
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
}

BlockRef<MessageBlock> message() noexcept { return g_kind.get(); }
Kind& message_kind() noexcept { return g_kind.kind(); }

}  // namespace dunax::ctx
