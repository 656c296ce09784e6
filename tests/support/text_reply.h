// The reply a management service gives to a text message: the request's
// header turned round, one structure holding one text.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dunax/dunax.h"

inline void send_text_reply(const DUNAX_MESSAGE* request, const DUNAX_ADDRESS& me, const std::string& text) {
    const size_t size = DUNAX_HEADER_SIZE + 2 * sizeof(DUNAX_TEMPLATE_ITEM) + text.size();
    auto* m = static_cast<uint8_t*>(std::calloc(1, size));
    if (!m) return;
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(m);
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = static_cast<uint32_t>(size);
    h->transNum = request->header.transNum;
    h->priority = 1;
    h->reqSrc = request->header.reqSrc;
    h->replyDest = request->header.replyDest;
    h->transType = DUNAX_TT_MSG;
    h->msgSrc = me;
    h->msgDest = request->header.replyDest;
    h->msgType = DUNAX_MT_REPLY;
    h->tplsize = 2;
    const DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1},
                                        {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(text.size()), 1}};
    std::memcpy(m + DUNAX_HEADER_SIZE, tpl, sizeof tpl);
    std::memcpy(m + DUNAX_HEADER_SIZE + sizeof tpl, text.data(), text.size());
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_SEND(50, reinterpret_cast<DUNAX_MESSAGE*>(m), &blk);
    std::free(m);
}
