// The message interface's per-thread block: copies of arrays taken out of
// parsed replies and requests, and the last message built of each kind
// (see kernel/foundation/thread_context.h for the mechanism). The server
// family's INIT_THREAD makes it.
#pragma once

#include <cstdint>

#include "kernel/foundation/owned_buf.h"
#include "kernel/foundation/thread_context.h"

namespace dunax::msg {

// Where the arrays of the GET reply held in a block's getReply lie: the
// reply builder records the layout of each reply it makes, so that the next
// reply of the same layout, whose caller wrote its values, tag statuses and
// timestamps straight into that reply, is made in place (of: the reply the
// record describes; null when none).
struct GetReplyLayout {
    const void* of = nullptr;
    uint64_t size = 0;
    uint32_t items = 0, tagItems = 0, valuesSize = 0, nameWidth = 0;
    int32_t numTags = 0;
    bool async = false, ids = false;
    uint64_t values = 0, status = 0, stamps = 0;  // offsets in the reply
};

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
    GetReplyLayout getReplyLayout;
    void free_all() noexcept;
};

ctx::BlockRef<MessageBlock> thread_block() noexcept;
ctx::Kind& thread_block_kind() noexcept;

}  // namespace dunax::msg
