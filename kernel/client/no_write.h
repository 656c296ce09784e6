// The question a client asks before its first write to a device: does the
// device server's node refuse writes? The node's management service answers
// the text command "NoWriteOption".
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::client {

// Time-out of the question, in tenths of a second.
constexpr int32_t kNoWriteQueryTimeout = 100;

// Asks the management service on node for its no-write option (the text
// command "NoWriteOption" from own, through the transport's management
// conversation) and returns it: 0 writes allowed, above 0 refused; -1 when
// the question failed (the cause in blk, and a line in the message log
// under this program's application name) or the answer is not a number.
// The one implementation of the question: the client's first PUT and the
// management call that asks it both come here.
int32_t no_write_option(const DUNAX_ADDRESS& own, const char* node, int32_t timeout,
                        DUNAX_ERRBLK* blk) noexcept;

// The option in the reply data of a "NoWriteOption" question: its second
// word as a decimal number; -1 when it has no second word or the word is not
// a number. The words are NUL-terminated, back to back, within n bytes.
int32_t parse_no_write_reply(const char* data, uint32_t n) noexcept;

}  // namespace dunax::client
