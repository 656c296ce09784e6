// The answering side's checks shared by every parse call, and the small
// request bodies several Parts of the protocol share.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "kernel/mgmt/conversation.h"
#include "kernel/mgmt/wire.h"

namespace dunax::mgmt {

// True when m is a message of one of the transaction types with the message
// type; (8, 8016) otherwise.
bool accept_message(const DUNAX_MESSAGE* m, std::initializer_list<int32_t> types, int32_t msg_type,
                    DUNAX_ERRBLK* blk) noexcept;

// A reader over a message handed to a parse call: its msgSize is all that
// tells its length.
inline Reader reader_of(const DUNAX_MESSAGE* m) noexcept {
    return Reader(m, m ? m->header.msgSize : 0);
}

// The 32 bytes that open a request body, into out (32 bytes); (8, 8015)
// when the body does not hold them.
bool take_leading_name(const DUNAX_MESSAGE* m, char* out, DUNAX_ERRBLK* blk) noexcept;

// A body of one 32-byte name: STRUCT of 1, ASCII 32.
Body name_body(const char (&name)[DUNAX_NAME_LEN]);
// A reply body carrying the status block alone (outer STRUCT of 1).
Body status_body(const DUNAX_ERRBLK& status);

// Sends a request whose reply is a status block only, and copies that
// block into blk. malformed is pushed for a reply too short to hold it.
void status_request(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest, int32_t trans_type,
                    const Body& body, int32_t timeout, const RequestCodes& codes, Code malformed,
                    DUNAX_ERRBLK* blk) noexcept;

// The own address of a request: the caller's, or this program's identity.
DUNAX_ADDRESS own_or_identity(const DUNAX_ADDRESS* own) noexcept;

}  // namespace dunax::mgmt
