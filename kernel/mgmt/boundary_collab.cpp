// Exported collaborative source control: requests, answers and the node
// table.
#include "dunax/dunax_mgmt.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/mgmt/collab.h"
#include "kernel/mgmt/devices.h"
#include "kernel/mgmt/requests.h"

using namespace dunax;

namespace {

// Requests: a missing address is a request that cannot be built.
bool addresses(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* target, Code alloc, DUNAX_ERRBLK* b) {
    // Must come before own and target are dereferenced. The code pushed is the caller's own
    // out-of-memory code, so a missing address looks the same to the application as a failed
    // allocation.
    if (own && target) return true;
    push(b, alloc);
    return false;
}

}  // namespace

extern "C" {

// The refresh value goes on unchanged; no range is checked here.
DUNAX_API void DUNAX_MGMT_REFRESH_COLLABORATIVE(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* target,
                                                int32_t timeout, int32_t refresh, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kPrivate, err::MGMT_COLLAB_REFRESH_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        if (addresses(own, target, err::MGMT_COLLAB_REFRESH_NO_MEMORY, b))
            mgmt::collab_refresh(*own, *target, timeout, refresh, b);
    });
}

// Shares collab_value with the forward status request further down. The transaction type selects
// what is asked for, and the answer comes back as one 32-bit value.
DUNAX_API void DUNAX_MGMT_GET_COLLAB_CHANGETYPE(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* target,
                                                int32_t timeout, int32_t* change_type, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kPrivate, err::MGMT_COLLAB_CHANGETYPE_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        if (addresses(own, target, err::MGMT_COLLAB_CHANGETYPE_NO_MEMORY, b))
            mgmt::collab_value(DUNAX_TT_COLLABORATIVE_STATUS, *own, *target, timeout, change_type, b);
    });
}

// Carries no value either way; the outcome is in the error block alone.
DUNAX_API void DUNAX_MGMT_RESUME_COLLABORATIVE(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* target,
                                               int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kPrivate, err::MGMT_COLLAB_RESUME_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        if (addresses(own, target, err::MGMT_COLLAB_RESUME_NO_MEMORY, b))
            mgmt::collab_resume(*own, *target, timeout, b);
    });
}

// Same path as the change type request, with its own transaction type and its own memory code.
DUNAX_API void DUNAX_MGMT_GET_COLLAB_SRC_FWD_STS(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* target,
                                                 int32_t timeout, int32_t* status_value, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kPrivate, err::MGMT_COLLAB_FWD_STATUS_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        if (addresses(own, target, err::MGMT_COLLAB_FWD_STATUS_NO_MEMORY, b))
            mgmt::collab_value(DUNAX_TT_COLLAB_SOURCE_FWD_STATUS, *own, *target, timeout, status_value, b);
    });
}

// Only builds the message and leaves sending it to the caller. It reports under the codes of the
// resume request.
DUNAX_API void DUNAX_MGMT_BLD_COLLAB_PAUSESOURCE(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* target,
                                                 DUNAX_MESSAGE** message, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kPrivate, err::MGMT_COLLAB_RESUME_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        // The order matters: with message null, addresses() is not called, and the push below is
        // the only one. With message present, addresses() has already pushed its code. Either way
        // one code is reported and *message is not written.
        if (!message || !addresses(own, target, err::MGMT_COLLAB_RESUME_NO_MEMORY, b)) {
            if (!message) push(b, err::MGMT_COLLAB_RESUME_NO_MEMORY);
            return;
        }
        *message = mgmt::build_pause_source(*own, *target, b);
    });
}

// The pointers are handed on unchecked, as in the reply builders that follow.
DUNAX_API void DUNAX_MGMT_PARSE_REFRESH_COLLABREQ(const DUNAX_MESSAGE* request, int32_t* refresh,
                                                  DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_BAD_REQUEST_BODY,
                    [&](DUNAX_ERRBLK* b) { mgmt::parse_refresh_request(request, refresh, b); });
}

// The status given is the outcome to be sent to the requester, while blk reports whether the reply
// itself could be built. Mixing up the two would hide a failure from one side.
DUNAX_API void DUNAX_MGMT_BLD_REFRESH_COLLABREPLY(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* status,
                                                  DUNAX_MESSAGE** reply, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY,
                    [&](DUNAX_ERRBLK* b) { mgmt::build_status_reply(request, status, reply, b); });
}

// Sends a status and one number; the forward status reply uses the same builder, so a change to
// its layout affects both.
DUNAX_API void DUNAX_MGMT_BLD_COLLAB_CHANGETYPE_REPLY(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* status,
                                                      int32_t change_type, DUNAX_MESSAGE** reply,
                                                      DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY,
                    [&](DUNAX_ERRBLK* b) { mgmt::build_value_reply(request, status, change_type, reply, b); });
}

// Has the same content as the refresh reply: a status and nothing else.
DUNAX_API void DUNAX_MGMT_BLD_RESUME_COLLABREPLY(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* status,
                                                 DUNAX_MESSAGE** reply, DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY,
                    [&](DUNAX_ERRBLK* b) { mgmt::build_status_reply(request, status, reply, b); });
}

// The counterpart of DUNAX_MGMT_GET_COLLAB_SRC_FWD_STS; the value returned there is status_value
// here.
DUNAX_API void DUNAX_MGMT_GET_COLLAB_SRC_FWD_STS_REPLY(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* status,
                                                       int32_t status_value, DUNAX_MESSAGE** reply,
                                                       DUNAX_ERRBLK* blk) noexcept {
    boundary::enter(blk, boundary::kReturn, err::MSG_COPY_NO_MEMORY,
                    [&](DUNAX_ERRBLK* b) { mgmt::build_value_reply(request, status, status_value, reply, b); });
}

// Returns the pointer it was given, so the call can be used in an expression. A null table is
// returned as null without any load.
DUNAX_API DUNAX_COLLAB_TABLE* DUNAX_COLLAB_LOAD(DUNAX_COLLAB_TABLE* table) noexcept {
    return boundary::enter_plain(table, [&] {
        if (table) mgmt::collab_load(table);
        return table;
    });
}

// Turns the bool into exactly 1 or 0 for C callers.
DUNAX_API int32_t DUNAX_COLLAB_ISNODE(const DUNAX_COLLAB_TABLE* table, const char* node) noexcept {
    return boundary::enter_plain(0, [&] { return mgmt::collab_is_node(table, node) ? 1 : 0; });
}

// Works on the caller's message in place and has no error block to report through.
DUNAX_API void DUNAX_COLLAB_MSG_HEADER_UPDATE(DUNAX_MESSAGE* message, const char* node) noexcept {
    boundary::enter_plain([&] { mgmt::collab_header_update(message, node); });
}

}  // extern "C"
