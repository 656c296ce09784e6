// Taking apart the messages READ and RECEIVE hand to their callers: the
// unsolicited data and the replies of ASYNC requests.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"
#include "kernel/foundation/owned_buf.h"

namespace dunax::client {

// The parts of one message, pointing into it; a part the message does not
// carry has a null pointer and size 0.
struct Parts {
    int32_t listId = 0, unit = 0, numTags = 0, frequency = 0;
    const char* device = nullptr;  // a 32-byte field
    struct Span {
        const void* p = nullptr;
        uint64_t n = 0;
    };
    Span tpl, values, status, stamps, intids, names, optypes, deadbands, counts, starts, ends;
};

// Takes apart a message of transaction type 1 (GET reply), 2 (history
// reply), 3 (PUT reply), 4 (DECLARE reply), 5 (CANCEL reply) or 11 (UNS)
// with the message model's checked parsers; the buffer holds size bytes.
// False with the parser's cause in blk when the message does not hold
// together (its header's size beyond the buffer included) or has another
// type.
bool take_apart(const void* msg, uint32_t size, Parts* out, DUNAX_ERRBLK* blk) noexcept;

// Where the parts go: a 32-byte device name field and one buffer per part.
struct PartSlots {
    char* device;
    OwnedBuf *tpl, *values, *status, *stamps, *intids, *names, *optypes, *deadbands, *counts, *starts,
        *ends;  // a null slot means the caller does not keep that part
};

// Copies every part into its slot: all new buffers are had before any old
// one goes, so on false (out of memory) every slot keeps what it held. A
// part the message lacks leaves its slot empty. The names get a NUL after
// their block, the device name is cut to 31 characters.
bool keep_parts(const Parts& p, const PartSlots& slots) noexcept;

}  // namespace dunax::client
