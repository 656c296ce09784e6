// The message interface's per-thread block: copies of arrays taken out of
// parsed replies and requests, and the last message built of each kind
// (see kernel/foundation/thread_context.h for the mechanism). The server
// family's INIT_THREAD makes it.
#pragma once

#include "kernel/foundation/owned_buf.h"
#include "kernel/foundation/thread_context.h"

namespace dunax::msg {

struct MessageBlock {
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

ctx::BlockRef<MessageBlock> thread_block() noexcept;
ctx::Kind& thread_block_kind() noexcept;

}  // namespace dunax::msg
