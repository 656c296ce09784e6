// Messages and helpers shared by the server runtime tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dunax/dunax.h"
#include "kernel/message/get_body.h"

namespace dunax::test {

inline DUNAX_ADDRESS address(const char* node, const char* service) {
    DUNAX_ADDRESS a{};
    std::strncpy(a.node, node, DUNAX_NAME_LEN - 1);
    std::strncpy(a.service, service, DUNAX_NAME_LEN - 1);
    return a;
}

// A message of the header alone, or with `data` bytes of data behind a
// two-item template (STRUCT 1, ASCII data).
inline std::vector<uint8_t> plain_message(int32_t trans_type, int32_t msg_type, uint32_t trans_num,
                                          const DUNAX_ADDRESS& src, const DUNAX_ADDRESS& dest,
                                          uint32_t data = 0) {
    const uint32_t items = data ? 2 : 0;
    std::vector<uint8_t> m(DUNAX_HEADER_SIZE + 12 * items + data, 0);
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(m.data());
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = static_cast<uint32_t>(m.size());
    h->transNum = trans_num;
    h->priority = 1;
    h->reqSrc = src;
    h->replyDest = src;
    h->transType = trans_type;
    h->msgSrc = src;
    h->msgDest = dest;
    h->msgType = msg_type;
    h->tplsize = static_cast<int32_t>(items);
    if (data) {
        DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1},
                                      {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(data), 1}};
        std::memcpy(m.data() + DUNAX_HEADER_SIZE, tpl, sizeof tpl);
        for (uint32_t i = 0; i < data; ++i) m[DUNAX_HEADER_SIZE + 24 + i] = static_cast<uint8_t>('a' + i % 26);
    }
    return m;
}

inline const DUNAX_MSG_HEADER& header_of(const std::vector<uint8_t>& m) {
    return *reinterpret_cast<const DUNAX_MSG_HEADER*>(m.data());
}

// A GET request for LONG tags named `names` (all of the width of the first
// plus one, as requesters pad them).
inline std::vector<uint8_t> get_request(int32_t list_id, const std::vector<std::string>& names,
                                        int32_t access, int32_t frequency, const DUNAX_ADDRESS& src,
                                        const DUNAX_ADDRESS& dest, const DUNAX_ADDRESS& reply_dest,
                                        int32_t type = DUNAX_TYPE_LONG, int32_t length = 4) {
    size_t w = names.empty() ? 1 : names[0].size() + 1;
    std::string block;
    for (const auto& n : names) {
        std::string padded = n;
        padded.resize(w, '\0');
        block += padded;
    }
    DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1},
                                  {static_cast<int16_t>(type), 0, length,
                                   static_cast<int32_t>(names.size())}};
    msg::GetRequestSpec spec{};
    spec.transNum = 1000 + static_cast<uint32_t>(list_id);
    spec.priority = 1;
    spec.accessType = access;
    spec.reqSrc = &src;
    spec.replyDest = &reply_dest;
    spec.msgSrc = &src;
    spec.msgDest = &dest;
    spec.device = "SIMDEV";
    spec.unit = 1;
    spec.frequency = frequency;
    spec.listId = list_id;
    spec.numTags = static_cast<uint32_t>(names.size());
    spec.tagNames = block.data();
    spec.intids = nullptr;
    spec.tagTemplate = tpl;
    DUNAX_MESSAGE* out = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_INITBLK(&blk);
    if (msg::build_get_request(spec, &out, &blk) != msg::BuildResult::ok) return {};
    std::vector<uint8_t> m(reinterpret_cast<uint8_t*>(out),
                           reinterpret_cast<uint8_t*>(out) + out->header.msgSize);
    std::free(out);
    return m;
}

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool block_is_clear(const DUNAX_ERRBLK& b) {
    for (int i = 0; i < DUNAX_ERRBLK_ENTRIES; ++i)
        if (b.facility[i] != -1 || b.code[i] != -1) return false;
    return true;
}

// The (facility, code) pairs of a block, newest first, as "f:c f:c".
inline std::string pairs(const DUNAX_ERRBLK& b) {
    std::string s;
    for (int i = 0; i < DUNAX_ERRBLK_ENTRIES && b.facility[i] != -1; ++i) {
        if (!s.empty()) s += ' ';
        s += std::to_string(b.facility[i]) + ":" + std::to_string(b.code[i]);
    }
    return s;
}

}  // namespace dunax::test
