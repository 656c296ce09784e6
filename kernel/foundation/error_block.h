// The error system's per-thread block: the formatters' texts and the
// lookup's made-up text (see thread_context.h for the mechanism).
#pragma once

#include "kernel/foundation/owned_buf.h"
#include "kernel/foundation/thread_context.h"

namespace dunax::ctx {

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

BlockRef<ErrorBlock> errors() noexcept;
Kind& errors_kind() noexcept;

}  // namespace dunax::ctx
