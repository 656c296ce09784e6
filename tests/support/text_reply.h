// A stand-in management service's answer to a text message: the reply the
// management service itself builds, sent at once.
#pragma once

#include <cstdlib>
#include <string>

#include "dunax/dunax.h"
#include "tools/common/text_reply.h"

inline void send_text_reply(const DUNAX_MESSAGE* request, const DUNAX_ADDRESS& me, const std::string& text) {
    DUNAX_MESSAGE* m = build_text_reply(request, me, text);
    if (!m) return;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_SEND(50, m, &blk);
    std::free(m);
}
