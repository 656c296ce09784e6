// The exported header field operations, transaction numbers and the generic
// message. The field operations have no status block: without a message
// they read 0 (or null) and change nothing.
#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/message/header.h"

namespace {

namespace bd = dunax::boundary;
namespace msg = dunax::msg;
using dunax::boundary::kNoCode;
using H = DUNAX_MSG_HEADER;

}  // namespace

extern "C" {

// Offers single header fields, new transaction numbers and the generic message as C functions.
// Getters and setters select their field by a pointer to a header member and leave the access to
// shared helpers under enter_plain. Building and parsing the generic message run under enter
// instead, because they report through a status block. A pointer from one generic build must not
// be used after the next build call, even if that call fails.
DUNAX_API int32_t DUNAX_SERVER_MSGTYPE(const DUNAX_MESSAGE* m) noexcept {
    // Zero is both the fallback of enter_plain and the default of header_field, so a caller cannot
    // tell a missing message from a field that holds 0.
    return bd::enter_plain(int32_t{0}, [&] { return msg::header_field(m, &H::msgType, int32_t{0}); });
}

DUNAX_API int32_t DUNAX_SERVER_TRANSTYPE(const DUNAX_MESSAGE* m) noexcept {
    return bd::enter_plain(int32_t{0}, [&] { return msg::header_field(m, &H::transType, int32_t{0}); });
}

DUNAX_API uint32_t DUNAX_SERVER_TRANSNUM(const DUNAX_MESSAGE* m) noexcept {
    // The unsigned type keeps numbers above 2147483647 from turning negative.
    return bd::enter_plain(uint32_t{0}, [&] { return msg::header_field(m, &H::transNum, uint32_t{0}); });
}

DUNAX_API uint32_t DUNAX_SERVER_MSGSIZE(const DUNAX_MESSAGE* m) noexcept {
    return bd::enter_plain(uint32_t{0}, [&] { return msg::header_field(m, &H::msgSize, uint32_t{0}); });
}

DUNAX_API int32_t DUNAX_SERVER_PRIORITY(const DUNAX_MESSAGE* m) noexcept {
    return bd::enter_plain(int32_t{0}, [&] { return msg::header_field(m, &H::priority, int32_t{0}); });
}

DUNAX_API DUNAX_ADDRESS* DUNAX_SERVER_REQSRC(DUNAX_MESSAGE* m) noexcept {
    // The cast gives the fallback the type DUNAX_ADDRESS*; a bare nullptr would be a
    // std::nullptr_t. The message is not const here, unlike in the number getters, because the
    // address comes back writable.
    return bd::enter_plain(static_cast<DUNAX_ADDRESS*>(nullptr), [&] { return msg::header_address(m, &H::reqSrc); });
}

DUNAX_API DUNAX_ADDRESS* DUNAX_SERVER_REPDEST(DUNAX_MESSAGE* m) noexcept {
    return bd::enter_plain(static_cast<DUNAX_ADDRESS*>(nullptr), [&] { return msg::header_address(m, &H::replyDest); });
}

DUNAX_API DUNAX_ADDRESS* DUNAX_SERVER_MSGSRC(DUNAX_MESSAGE* m) noexcept {
    return bd::enter_plain(static_cast<DUNAX_ADDRESS*>(nullptr), [&] { return msg::header_address(m, &H::msgSrc); });
}

DUNAX_API DUNAX_ADDRESS* DUNAX_SERVER_MSGDEST(DUNAX_MESSAGE* m) noexcept {
    return bd::enter_plain(static_cast<DUNAX_ADDRESS*>(nullptr), [&] { return msg::header_address(m, &H::msgDest); });
}

DUNAX_API void DUNAX_SERVER_SET_MSGSRC(DUNAX_MESSAGE* m, const DUNAX_ADDRESS* addr) noexcept {
    // Nothing is returned and there is no status block, so a caller who must know that the address
    // was stored has to read it back.
    bd::enter_plain([&] { msg::set_header_address(m, &H::msgSrc, addr); });
}

DUNAX_API void DUNAX_SERVER_SET_MSGDEST(DUNAX_MESSAGE* m, const DUNAX_ADDRESS* addr) noexcept {
    bd::enter_plain([&] { msg::set_header_address(m, &H::msgDest, addr); });
}

DUNAX_API void DUNAX_SERVER_SET_REPDEST(DUNAX_MESSAGE* m, const DUNAX_ADDRESS* addr) noexcept {
    bd::enter_plain([&] { msg::set_header_address(m, &H::replyDest, addr); });
}

DUNAX_API void DUNAX_SERVER_SET_TRANSNUM(DUNAX_MESSAGE* m, uint32_t transNum) noexcept {
    bd::enter_plain([&] { msg::set_transnum(m, transNum); });
}

DUNAX_API uint32_t DUNAX_SERVER_GENERATE_TRANSNUM(void) noexcept {
    // The fallback is 0 here too, so a result of 0 may mean that no number was made.
    return bd::enter_plain(uint32_t{0}, [] { return msg::new_transnum(); });
}

DUNAX_API void DUNAX_SERVER_BLD_MSG(int32_t priority, const DUNAX_ADDRESS* dest, uint32_t length,
                                    const void* data, DUNAX_MESSAGE** out, DUNAX_ERRBLK* blk) noexcept {
    // The previous message goes on every call, also one without a status
    // block or one that then fails.
    bd::enter_plain([] { msg::drop_generic_message(); });
    // kNoCode stands where the GET, PUT and history builders name an out-of-memory code. The drop
    // above is a call of its own, so it does not depend on what enter does with blk.
    bd::enter(blk, bd::kReturn, kNoCode, [&](DUNAX_ERRBLK* b) {
        msg::build_generic_message(priority, dest, length, data, out, b);
    });
}

DUNAX_API void DUNAX_SERVER_PARSE_MSG(DUNAX_MESSAGE* m, int32_t* priority, DUNAX_ADDRESS* src,
                                      uint32_t* length, void** data, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kReturn, kNoCode, [&](DUNAX_ERRBLK* b) {
        // The outputs go on untested, so the rules for null pointers among them are kept in
        // parse_generic_message.
        msg::parse_generic_message(m, priority, src, length, data, b);
    });
}

}  // extern "C"
