// Exported operations of device start, stop and status.
#include <cstdlib>
#include <utility>

#include "dunax/dunax_mgmt.h"
#include "kernel/foundation/codes.h"
#include "kernel/mgmt/boundary.h"
#include "kernel/mgmt/devices.h"
#include "kernel/mgmt/requests.h"

using namespace dunax;

namespace {

// A pointer that is present leaves blk untouched. A missing one adds c to blk and gives false, so
// the caller can test and leave in one statement.
bool have(const void* p, DUNAX_ERRBLK* blk, Code c) {
    if (p) return true;
    push(blk, c);
    return false;
}

// Runs body for an operation on one device: blk is cleared, a missing
// device is refused with missing, and a throw becomes no_memory.
template <class F>
void on_device(const DUNAX_ADDRESS* device, DUNAX_ERRBLK* blk, Code missing, Code no_memory, F&& body) noexcept {
    // Without a block there is nowhere to report to, so the body is not run at all and no request
    // goes out.
    if (!blk) return;
    clear(blk);
    // Has to come before the body runs: the bodies passed in below dereference device without a
    // test of their own.
    if (!have(device, blk, missing)) return;
    mgmt::guarded(blk, no_memory, std::forward<F>(body));
}

}  // namespace

extern "C" {

// Start and stop share mgmt::start_stop, and the true passed here selects starting. The first code
// is pushed when device is null, the second when the body throws.
DUNAX_API void DUNAX_MGMT_START_DEVICE(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* device,
                                       int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    on_device(device, blk, err::MGMT_START_TEMPLATE_SIZE_FAILED, err::MGMT_START_NO_MEMORY, [&] {
        mgmt::start_stop(mgmt::own_or_identity(own), *device, timeout, true, blk);
    });
}

// Same path as starting, with false for stop and its own pair of codes, so a caller can tell from
// blk which operation was refused.
DUNAX_API void DUNAX_MGMT_STOP_DEVICE(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* device,
                                      int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    on_device(device, blk, err::MGMT_STOP_TEMPLATE_SIZE_FAILED, err::MGMT_STOP_NO_MEMORY, [&] {
        mgmt::start_stop(mgmt::own_or_identity(own), *device, timeout, false, blk);
    });
}

// The false passed to device_status goes with the DUNAX_DEVICE_STATUS layout and the V1 variant
// passes true. Flag and record type have to be changed together, or the record would be handled in
// the wrong layout.
DUNAX_API void DUNAX_MGMT_GET_DEVICE_STATUS(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* device,
                                            int32_t timeout, DUNAX_DEVICE_STATUS** record,
                                            DUNAX_ERRBLK* blk) noexcept {
    on_device(device, blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED, err::SRV_MSG_NO_MEMORY, [&] {
        mgmt::device_status(mgmt::own_or_identity(own), *device, timeout, false, record, blk);
    });
}

// Differs from the plain status query only in the record type and the matching true. Both use the
// same codes, so blk does not tell which of the two was called.
DUNAX_API void DUNAX_MGMT_GET_DEVICE_STATUS_V1(const DUNAX_ADDRESS* own,
                                               const DUNAX_ADDRESS* device, int32_t timeout,
                                               DUNAX_DEVICE_STATUS_V1** record, DUNAX_ERRBLK* blk) noexcept {
    on_device(device, blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED, err::SRV_MSG_NO_MEMORY, [&] {
        mgmt::device_status(mgmt::own_or_identity(own), *device, timeout, true, record, blk);
    });
}

// Has a request function of its own, with no layout flag, but reports a null device and a throw
// with the same codes as the other status queries.
DUNAX_API void DUNAX_MGMT_GET_UADEVICE_STATUS(const DUNAX_ADDRESS* own,
                                              const DUNAX_ADDRESS* device, int32_t timeout,
                                              DUNAX_UADEVICE_STATUS** record, DUNAX_ERRBLK* blk) noexcept {
    on_device(device, blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED, err::SRV_MSG_NO_MEMORY, [&] {
        mgmt::uadevice_status(mgmt::own_or_identity(own), *device, timeout, record, blk);
    });
}

DUNAX_API void DUNAX_MGMT_FreeDeviceStatus(DUNAX_DEVICE_STATUS* record) noexcept {
    mgmt::free_device_status(record);
}

DUNAX_API void DUNAX_MGMT_FreeDeviceStatus_V1(DUNAX_DEVICE_STATUS_V1* record) noexcept {
    mgmt::free_device_status(record);
}

// Clears blk itself, as there is no device pointer to check and on_device is not used. The parser
// runs outside guarded, so it must not throw: this function is noexcept and an exception would end
// the process. The size of the service buffer is not passed on, so the caller has to provide room
// for whatever the parser writes.
DUNAX_API void DUNAX_MGMT_PARSE_STARTDEVREQ(const DUNAX_MESSAGE* request, char* service,
                                            DUNAX_ERRBLK* blk) noexcept {
    if (!blk) return;
    clear(blk);
    mgmt::parse_service_request(request, {DUNAX_TT_START_SERVER}, service, blk);
}

// Same parser as for a start request. Only the accepted transaction type differs, which keeps a
// start request from being read as a stop.
DUNAX_API void DUNAX_MGMT_PARSE_STOPDEVREQ(const DUNAX_MESSAGE* request, char* service,
                                           DUNAX_ERRBLK* blk) noexcept {
    if (!blk) return;
    clear(blk);
    mgmt::parse_service_request(request, {DUNAX_TT_STOP_SERVER}, service, blk);
}

// Accepts both status transaction types, so one call serves requests for the plain record and for
// the V1 record. The service name alone comes out; a caller that must choose the matching reply
// builder has to look at the request's type itself.
DUNAX_API void DUNAX_MGMT_PARSE_GETDEVSTATREQ(const DUNAX_MESSAGE* request, char* service,
                                              DUNAX_ERRBLK* blk) noexcept {
    if (!blk) return;
    clear(blk);
    mgmt::parse_service_request(request, {DUNAX_TT_GET_SERVER_STATUS, DUNAX_TT_GET_SERVER_STATUS_V1},
                                service, blk);
}

// Two blocks with different roles: status is the outcome to be sent in the reply, while blk tells
// whether building that reply worked. blk is cleared first, so passing the same block for both
// would wipe the outcome before it is used.
DUNAX_API void DUNAX_MGMT_BLD_STARTDEVREPLY(const DUNAX_MESSAGE* request,
                                            const DUNAX_ERRBLK* status, DUNAX_MESSAGE** reply,
                                            DUNAX_ERRBLK* blk) noexcept {
    if (!blk) return;
    clear(blk);
    mgmt::guarded(blk, err::MSG_COPY_NO_MEMORY,
                  [&] { mgmt::build_status_reply(request, status, reply, blk); });
}

// Makes the same call as the start reply. Nothing but the request itself tells build_status_reply
// which operation is being answered.
DUNAX_API void DUNAX_MGMT_BLD_STOPDEVREPLY(const DUNAX_MESSAGE* request,
                                           const DUNAX_ERRBLK* status, DUNAX_MESSAGE** reply,
                                           DUNAX_ERRBLK* blk) noexcept {
    if (!blk) return;
    clear(blk);
    mgmt::guarded(blk, err::MSG_COPY_NO_MEMORY,
                  [&] { mgmt::build_status_reply(request, status, reply, blk); });
}

// The false has to agree with the DUNAX_DEVICE_STATUS record, as in the query. A throw while
// building is reported as MSG_COPY_NO_MEMORY.
DUNAX_API void DUNAX_MGMT_BLD_GETDEVSTATREPLY(const DUNAX_MESSAGE* request,
                                              const DUNAX_ERRBLK* status,
                                              const DUNAX_DEVICE_STATUS* record,
                                              DUNAX_MESSAGE** reply, DUNAX_ERRBLK* blk) noexcept {
    if (!blk) return;
    clear(blk);
    mgmt::guarded(blk, err::MSG_COPY_NO_MEMORY, [&] {
        mgmt::build_device_status_reply(request, status, record, false, reply, blk);
    });
}

// Passes true for the V1 layout. It belongs to requests of type DUNAX_TT_GET_SERVER_STATUS_V1,
// while the builder above belongs to the plain type.
DUNAX_API void DUNAX_MGMT_BLD_GETDEVSTATREPLY_V1(const DUNAX_MESSAGE* request,
                                                 const DUNAX_ERRBLK* status,
                                                 const DUNAX_DEVICE_STATUS_V1* record,
                                                 DUNAX_MESSAGE** reply, DUNAX_ERRBLK* blk) noexcept {
    if (!blk) return;
    clear(blk);
    mgmt::guarded(blk, err::MSG_COPY_NO_MEMORY, [&] {
        mgmt::build_device_status_reply(request, status, record, true, reply, blk);
    });
}

// Fills a record that the caller owns, unlike the status queries, which hand out a pointer through
// a double pointer. It runs outside guarded, so the parser must not let an exception out.
DUNAX_API void DUNAX_MGMT_PARSE_UADEVICE_STATUS(const DUNAX_MESSAGE* notification,
                                                DUNAX_UADEVICE_STATUS* record, DUNAX_ERRBLK* blk) noexcept {
    if (!blk) return;
    clear(blk);
    mgmt::parse_uadevice_status(notification, record, blk);
}

}  // extern "C"
