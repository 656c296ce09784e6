// The exported receives and polls of the server.
//
// Every receive and poll runs on a private block when the caller gives
// none. A receive that meets an exception hands out nothing (0); the
// direct receive from one address reports it as its failure (-1).
#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/server/receive.h"

namespace {

namespace bd = dunax::boundary;
namespace server = dunax::server;
namespace err = dunax::err;

}  // namespace

extern "C" {

// No code is given to the boundary, so an exception is reported only through the fallback 0, which
// a caller cannot tell from a receive that hands out nothing.
DUNAX_API int32_t DUNAX_SERVER_RECEIVE(int32_t timeout, DUNAX_MESSAGE** message, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, bd::kNoCode, int32_t{0},
                     [&](DUNAX_ERRBLK* b) { return server::receive(timeout, message, b); });
}

// Works like DUNAX_SERVER_RECEIVE with a second out for the source; both outs are passed on
// unchecked, so receive2 decides how a null one is treated.
DUNAX_API int32_t DUNAX_SERVER_RECEIVE2(int32_t timeout, DUNAX_ADDRESS** source,
                                        DUNAX_MESSAGE** message, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, bd::kNoCode, int32_t{0},
                     [&](DUNAX_ERRBLK* b) { return server::receive2(timeout, source, message, b); });
}

DUNAX_API int32_t DUNAX_SERVER_RECEIVE_FROM(const DUNAX_ADDRESS* address, int32_t timeout,
                                            DUNAX_MESSAGE** message, DUNAX_ERRBLK* blk) noexcept {
    // The fallback -1 keeps an exception apart from an empty result, and this is the one receive
    // here that also names an error code for the boundary.
    return bd::enter(blk, bd::kPrivate, err::SRV_RECEIVE_FROM_FAILED, int32_t{-1},
                     [&](DUNAX_ERRBLK* b) {
                         return server::receive_from(address, timeout, message, b);
                     });
}

DUNAX_API int32_t DUNAX_SERVER_RECEIVE_MT_TT_FROM_SIZE(const DUNAX_ADDRESS* address,
                                                       const int32_t* msg_type,
                                                       const int32_t* trans_type,
                                                       const int32_t* data_size, int32_t timeout,
                                                       DUNAX_MESSAGE** message, DUNAX_ERRBLK* blk) noexcept {
    // The address and the three filter values are passed on as pointers and not read here, so the
    // meaning of a null filter is settled in receive_matching alone.
    return bd::enter(blk, bd::kPrivate, bd::kNoCode, int32_t{0}, [&](DUNAX_ERRBLK* b) {
        return server::receive_matching(address, msg_type, trans_type, data_size, timeout,
                                        message, b);
    });
}

// The number goes out through count while the return value is the status from poll_ready; an
// exception returns 0 and this layer does not touch count.
DUNAX_API int32_t DUNAX_SERVER_POLL(int32_t* count, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, bd::kNoCode, int32_t{0},
                     [&](DUNAX_ERRBLK* b) { return server::poll_ready(count, b); });
}

DUNAX_API int32_t DUNAX_SERVER_POLL_FROM(int32_t unused, const DUNAX_ADDRESS* address,
                                         int32_t wait_us, DUNAX_ERRBLK* blk) noexcept {
    // The first argument is still forwarded in spite of its name, so poll_from sees whatever the
    // caller passed. The wait is in microseconds, as the parameter name says, and is not converted
    // here.
    return bd::enter(blk, bd::kPrivate, bd::kNoCode, int32_t{0}, [&](DUNAX_ERRBLK* b) {
        return server::poll_from(unused, address, wait_us, b);
    });
}

DUNAX_API int32_t DUNAX_SERVER_ENABLE_RECEIVE_FROM_QUEUE_ENTRY(const DUNAX_ADDRESS* address,
                                                               const int32_t* msg_type,
                                                               const int32_t* trans_type,
                                                               const int32_t* data_size) noexcept {
    // There is no status block in this interface, so the return value is the only sign of the
    // outcome, and an exception gives 0.
    return bd::enter_plain(int32_t{0}, [&] {
        return server::enable_receive_from_filter(address, msg_type, trans_type, data_size);
    });
}

DUNAX_API int32_t DUNAX_SERVER_ADD_RECEIVE_FROM_QUEUE_ENTRY(const DUNAX_MESSAGE* message,
                                                            int32_t size) noexcept {
    // The signed size is passed on as it comes, with no range check against the message at this
    // level; add_receive_from_entry has to judge it.
    return bd::enter_plain(int32_t{0},
                           [&] { return server::add_receive_from_entry(message, size); });
}

}  // extern "C"
