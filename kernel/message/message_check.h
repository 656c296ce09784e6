// The guard every received message passes before it is converted or parsed.
//
// Everything in a received message comes from a peer and may lie; only the
// buffer length is the receiver's own (the transport allocates msgSize
// bytes). A message passes when
//   - its msgSize equals the buffer length, at least the 292-byte header;
//   - tplsize is not negative and its items fit between offset 292 and
//     msgSize;
//   - a message with data bytes has a template, and a walk of that template
//     (in host order) stays within its tplsize items, with no unknown types,
//     negative counts or lengths, and nesting no deeper than kMaxNesting;
//   - the data the template describes fits in the bytes after the template.
// Every builder of this library produces messages that pass.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::msg {

// Returns true when the message passes. On false, the cause is pushed onto
// blk (nothing is cleared): (7, 7180) no message, (7, 7181) sizes or the
// template area inconsistent, a structure that runs past tplsize or too
// deep, data described beyond the message; (7, 7182) a member of unknown
// type or with a negative count.
bool check_received(const void* msg, uint32_t msg_size, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::msg
