// Pieces every client tag transaction shares: argument checks, the reply
// destination and receiver addresses, the results of the device transaction
// and the status block at the start of a reply.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "dunax/dunax_types.h"
#include "kernel/foundation/status.h"

namespace dunax::client {

constexpr int32_t kMinPriority = 1, kMaxPriority = 9;

inline bool valid_priority(int32_t p) noexcept { return p >= kMinPriority && p <= kMaxPriority; }

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// An address a caller may give for replies or unsolicited data: none gives
// me; an empty service is refused (false); an empty node takes my node.
// The result is upper-cased, each part at most 31 characters.
bool caller_address(const DUNAX_ADDRESS* given, const DUNAX_ADDRESS& me, DUNAX_ADDRESS* out) noexcept;

// me with its service part replaced by service (at most 31 characters).
DUNAX_ADDRESS acting_for(const DUNAX_ADDRESS& me, const char* service) noexcept;

// The codes one operation pushes for the failures of the device transaction.
struct TxCodes {
    Code send_failed, timeout, receive_failed, no_signature;
};

// True for a done transaction; otherwise pushes the code of the failure.
bool transaction_done(int32_t r, const TxCodes& codes, DUNAX_ERRBLK* blk) noexcept;

// The status block a reply of reply_len bytes carries after its header and
// template, copied into blk (less its oldest entry when all ten are taken,
// so that a code pushed here always lands). False when the reply reports a
// failure (reported is pushed above it) or when it is too short to hold its
// header, template and status block, or its header's size is larger than
// what was received (malformed is pushed).
bool take_reply_status(const void* reply, uint32_t reply_len, Code reported, Code malformed,
                       DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::client
