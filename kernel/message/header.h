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

// A header field of msg, or `none` when there is no message.
template <class T>
T header_field(const DUNAX_MESSAGE* msg, T DUNAX_MSG_HEADER::*field, T none) noexcept {
    return msg ? msg->header.*field : none;
}

// The place of an address field of msg's header; null without a message.
inline DUNAX_ADDRESS* header_address(DUNAX_MESSAGE* msg, DUNAX_ADDRESS DUNAX_MSG_HEADER::*field) noexcept {
    return msg ? &(msg->header.*field) : nullptr;
}

// Copies addr's node and service into an address field of msg's header;
// nothing without a message or an address.
void set_header_address(DUNAX_MESSAGE* msg, DUNAX_ADDRESS DUNAX_MSG_HEADER::*field,
                        const DUNAX_ADDRESS* addr) noexcept;

// Sets msg's transaction number; nothing without a message.
void set_transnum(DUNAX_MESSAGE* msg, uint32_t trans_num) noexcept;

// The generic message: a header, a structure of one ASCII member and the
// caller's bytes. The thread keeps the last one built (genericMessage of
// its message block) until the next build.

// Frees the thread's previous generic message.
void drop_generic_message() noexcept;

// Builds a generic message to dest from this server (transNum a new number,
// msgType notification) into the thread's slot, in place of what it held, and
// hands it to *out. Pushes (8, 8057) for a missing destination, data or out
// pointer or a length of 0 or past the ASCII field, (8, 8058) when the
// process has no server name, (8, 8059) when memory runs out.
void build_generic_message(int32_t priority, const DUNAX_ADDRESS* dest, uint32_t length, const void* data,
                           DUNAX_MESSAGE** out, DUNAX_ERRBLK* blk) noexcept;

// Hands out any message's priority, sender, and its data block as plain
// bytes (a pointer into msg and its length). Pushes (8, 8060) for a missing
// message or out pointer, or a template that runs past msgSize.
void parse_generic_message(DUNAX_MESSAGE* msg, int32_t* priority, DUNAX_ADDRESS* src, uint32_t* length,
                           void** data, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::msg
