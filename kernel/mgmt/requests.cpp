/*
 * Checks that an incoming message is of the expected kind and opens with a name, and builds or
 * sends the small bodies that several requests have in common, with failures reported through the
 * caller's blk.
 */
#include "kernel/mgmt/requests.h"

#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"

namespace dunax::mgmt {

bool accept_message(const DUNAX_MESSAGE* m, std::initializer_list<int32_t> types, int32_t msg_type,
                    DUNAX_ERRBLK* blk) noexcept {
    if (m && m->header.msgType == msg_type) {
        for (int32_t t : types)
            if (m->header.transType == t) return true;
    }
    push(blk, err::MSG_NOT_THAT_REQUEST);
    return false;
}

bool take_leading_name(const DUNAX_MESSAGE* m, char* out, DUNAX_ERRBLK* blk) noexcept {
    // The name is read into a local first, so out stays untouched when the body is too short; a
    // null out makes the call a check alone.
    Reader r = reader_of(m);
    char name[DUNAX_NAME_LEN];
    if (!r.take(name, DUNAX_NAME_LEN)) {
        push(blk, err::MSG_BAD_REQUEST_BODY);
        return false;
    }
    if (out) std::memcpy(out, name, DUNAX_NAME_LEN);
    return true;
}

Body name_body(const char (&name)[DUNAX_NAME_LEN]) {
    Body b;
    b.structure(1);
    b.name32(name);
    return b;
}

Body status_body(const DUNAX_ERRBLK& status) {
    Body b;
    b.structure(1);
    b.status_block(status);
    return b;
}

void status_request(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest, int32_t trans_type,
                    const Body& body, int32_t timeout, const RequestCodes& codes, Code malformed,
                    DUNAX_ERRBLK* blk) noexcept {
    Reply r;
    // The reply's status is copied only once request() has succeeded, and malformed concerns that
    // copying step alone.
    if (!request(own, dest, trans_type, body, timeout, true, codes, &r, blk)) return;
    copy_reply_status(r, blk, malformed);
}

DUNAX_ADDRESS own_or_identity(const DUNAX_ADDRESS* own) noexcept {
    return own ? *own : identity::application_address();
}

}  // namespace dunax::mgmt
