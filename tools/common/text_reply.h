// The reply a management service gives to a text message: the request's
// header turned round, with the answer after one structure of one text (no
// template at all for an empty answer).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dunax/dunax.h"

// The reply to request from me carrying text, allocated with calloc (the
// caller frees it); null when out of memory.
inline DUNAX_MESSAGE* build_text_reply(const DUNAX_MESSAGE* request, const DUNAX_ADDRESS& me,
                                       const std::string& text) {
    const uint32_t items = text.empty() ? 0 : 2;
    const size_t size = DUNAX_HEADER_SIZE + items * sizeof(DUNAX_TEMPLATE_ITEM) + text.size();
    auto* m = static_cast<uint8_t*>(std::calloc(1, size));
    if (!m) return nullptr;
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
    h->tplsize = static_cast<int32_t>(items);
    if (items) {
        const DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1},
                                            {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(text.size()), 1}};
        std::memcpy(m + DUNAX_HEADER_SIZE, tpl, sizeof tpl);
        std::memcpy(m + DUNAX_HEADER_SIZE + sizeof tpl, text.data(), text.size());
    }
    return reinterpret_cast<DUNAX_MESSAGE*>(m);
}
