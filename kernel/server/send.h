// Sending a message from the server: the header check, the drain of
// pending input from the destination, and the send itself.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::server {

// Sends message to its msgDest; a timeout of 0 waits without limit. blk is
// the caller's block (a private one when the caller gave none), cleared,
// never null.
void send(int32_t timeout, const DUNAX_MESSAGE* message, DUNAX_ERRBLK* blk);

}  // namespace dunax::server
