// Exported services-file operations, remote port look-up and port
// agreement.
#include "dunax/dunax_mgmt.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/mgmt/ports.h"
#include "kernel/mgmt/requests.h"
#include "kernel/mgmt/services_file.h"
#include "kernel/transport/services.h"

using namespace dunax;
namespace sf = dunax::mgmt::services_file;

extern "C" {

// Port 0 means that the look-up found nothing: it gives 0 and adds
// MGMT_SERVICE_NOT_IN_SERVICES_FILE, while a port such as 5000 gives 1. A null service is looked
// up as an empty name.
DUNAX_API int32_t CheckServicesFile(const char* service, DUNAX_ERRBLK* blk) noexcept {
    return boundary::enter(blk, boundary::kPrivate, boundary::kNoCode, 0, [&](DUNAX_ERRBLK* b) {
        if (transport::services::lookup_port_any(service ? service : "") != 0) return 1;
        push(b, err::MGMT_SERVICE_NOT_IN_SERVICES_FILE);
        return 0;
    });
}

// Same look-up as CheckServicesFile, but it returns the port itself and has no error block, so 0
// is the only sign of an unknown service.
DUNAX_API int32_t DUNAX_MGMT_GetServicePort(const char* service) noexcept {
    return boundary::enter_plain(0, [&] {
        return static_cast<int32_t>(transport::services::lookup_port_any(service ? service : ""));
    });
}

// service is passed on as a writable pointer, so callers should give a buffer of their own and not
// a string literal; proposal is only read.
DUNAX_API int32_t CheckPortNumber(char* service, const int32_t* proposal, int32_t* found) noexcept {
    return boundary::enter_plain(0, [&] { return sf::check_port_number(service, proposal, found); });
}

DUNAX_API int32_t AddServiceToFile(const char* service, int32_t port) noexcept {
    return boundary::enter_plain(0, [&] { return sf::add_service(service, port); });
}

DUNAX_API int32_t RemoveServiceFromFile(const char* service) noexcept {
    return boundary::enter_plain(-1, [&] { return sf::remove_service(service); });
}

// service and node go on as they are, without the empty string that the local look-ups put in for
// null. An out-of-memory code is given to enter here, where the local check uses kNoCode.
DUNAX_API int32_t DUNAX_MGMT_GetRemoteServicePort(const char* service, const char* node,
                                                  DUNAX_ERRBLK* blk) noexcept {
    return boundary::enter(blk, boundary::kPrivate, err::SRV_MSG_NO_MEMORY, 0,
                           [&](DUNAX_ERRBLK* b) { return mgmt::remote_service_port(service, node, b); });
}

// The own address is resolved inside the body, so that step runs under enter as well. -1 is given
// to enter as the value beside the body, where the port look-ups give 0.
DUNAX_API int32_t DUNAX_MGMT_AgreeOnPort(const DUNAX_ADDRESS* own, const char* service, const char* node,
                                         int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    return boundary::enter(blk, boundary::kPrivate, err::SRV_MSG_NO_MEMORY, -1, [&](DUNAX_ERRBLK* b) {
        return mgmt::agree_on_port(mgmt::own_or_identity(own), service, node, timeout, b);
    });
}

// Variant for two nodes: both names go to one agree_on_port2 call, so the agreement is reached
// there and not by two calls of the single-node form.
DUNAX_API int32_t DUNAX_MGMT_AgreeOnPort2(const DUNAX_ADDRESS* own, const char* service,
                                          const char* node_a, const char* node_b, int32_t timeout,
                                          DUNAX_ERRBLK* blk) noexcept {
    return boundary::enter(blk, boundary::kPrivate, err::SRV_MSG_NO_MEMORY, -1, [&](DUNAX_ERRBLK* b) {
        return mgmt::agree_on_port2(mgmt::own_or_identity(own), service, node_a, node_b, timeout, b);
    });
}

}  // extern "C"
