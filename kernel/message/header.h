// Message header helpers shared by every builder and parser.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::msg {

constexpr uint32_t kHeaderSize = DUNAX_HEADER_SIZE;  // 292
constexpr uint32_t kItemSize = sizeof(DUNAX_TEMPLATE_ITEM);  // 12

inline DUNAX_MSG_HEADER* header(void* m) noexcept { return static_cast<DUNAX_MSG_HEADER*>(m); }
inline const DUNAX_MSG_HEADER* header(const void* m) noexcept {
    return static_cast<const DUNAX_MSG_HEADER*>(m);
}
inline DUNAX_TEMPLATE_ITEM* items(void* m) noexcept {
    return reinterpret_cast<DUNAX_TEMPLATE_ITEM*>(static_cast<uint8_t*>(m) + kHeaderSize);
}
inline const DUNAX_TEMPLATE_ITEM* items(const void* m) noexcept {
    return reinterpret_cast<const DUNAX_TEMPLATE_ITEM*>(static_cast<const uint8_t*>(m) + kHeaderSize);
}

// A new transaction number: the millisecond clock in 32 unsigned bits, or
// the number after the last one this process issued when the clock has not
// moved past it (two requests in one millisecond, a clock set back), so that
// no two numbers in a row are the same.
uint32_t new_transnum() noexcept;

// The rule itself: the number that follows `last` at clock reading `now`;
// `issued` is false before the process has issued any number.
uint32_t next_transnum(bool issued, uint32_t last, uint32_t now) noexcept;

// Forgets the numbers issued so far, as in a new process (tests only).
void forget_transnums_for_tests() noexcept;

// Fills a reply header from its request: signature, msgSize, the request's
// transNum, priority 1, reqSrc/replyDest/transType copied, msgSrc = the
// request's msgDest, msgDest = the request's replyDest for server kinds 1
// and 4 else its msgSrc, msgType 2, and tplsize. The other fields are zero.
void address_reply(const DUNAX_MSG_HEADER& request, uint32_t msg_size, int32_t tplsize,
                   DUNAX_MSG_HEADER* reply) noexcept;

}  // namespace dunax::msg
