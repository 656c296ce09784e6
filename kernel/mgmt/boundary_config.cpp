// Exported operations of server configuration, removal, logical device
// registration and the management parameters.
#include <cstdlib>

#include "dunax/dunax_mgmt.h"
#include "kernel/foundation/codes.h"
#include "kernel/mgmt/boundary.h"
#include "kernel/mgmt/config.h"
#include "kernel/mgmt/devices.h"
#include "kernel/mgmt/requests.h"

using namespace dunax;
using namespace dunax::mgmt;

namespace {

// Opens nearly every operation below. A null block makes the operation do nothing, as there would
// be nowhere to report to. Clearing must come before the first push, or an old error would be
// taken for a new one.
bool begin(DUNAX_ERRBLK* blk) {
    if (!blk) return false;
    clear(blk);
    return true;
}

// Gives the address of the management service on the node of a; the service name in a is not used.
// The temporary text lives until the call has returned.
DUNAX_ADDRESS manager_of(const DUNAX_ADDRESS& a) { return manager_address(name32_text(a.node).c_str()); }

// Common tail of the removals. server and body are dereferenced here, so callers must have checked
// them; own may be null as far as this code goes and is left to own_or_identity.
void remove_request(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* server, int32_t trans_type,
                    const Body* body, int32_t timeout, DUNAX_ERRBLK* blk) {
    // The request goes to the manager on the server's node, not to the server, which is named only
    // in the body.
    status_request(own_or_identity(own), manager_of(*server), trans_type, *body, timeout, kRemoveCodes,
                   kRemoveCodes.receive, blk);
}

}  // namespace

extern "C" {

// The target is checked before guarded() because the lambda dereferences it. The same pattern
// holds for the requests that follow: begin, check, then the guarded work.
DUNAX_API void DUNAX_MGMT_GET_SRV_CFG(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* server,
                                      int32_t timeout, DUNAX_SERVER_CONFIG* config,
                                      DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    if (!server) return (void)push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
    guarded(blk, err::SRV_MSG_NO_MEMORY,
            [&] { get_config(own_or_identity(own), *server, timeout, config, blk); });
}

// Any nonzero add counts as true. error_component is passed on unchecked, while a missing node or
// config is refused before anything is sent.
DUNAX_API void DUNAX_MGMT_SET_SRV_CFG(uint8_t add, const DUNAX_ADDRESS* own,
                                      const DUNAX_ADDRESS* node, int32_t timeout,
                                      const DUNAX_SERVER_CONFIG* config, int32_t* error_component,
                                      DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    if (!node || !config) return (void)push(blk, err::MSG_REPLY_BUILD_FAILED);
    guarded(blk, err::MSG_COPY_NO_MEMORY, [&] {
        set_config(add != 0, own_or_identity(own), *node, timeout, config, error_component, blk);
    });
}

// The older form, whose body holds the service name alone; the later forms add an option word.
DUNAX_API void DUNAX_MGMT_REMOVE_SERVER(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* server,
                                        int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    if (!server) return (void)push(blk, err::MGMT_REMOVE_TEMPLATE_SIZE_FAILED);
    guarded(blk, err::MGMT_REMOVE_NO_MEMORY, [&] {
        const Body b = name_body(server->service);
        remove_request(own, server, DUNAX_TT_REMOVE_SERVER, &b, timeout, blk);
    });
}

DUNAX_API void DUNAX_MGMT_REMOVE_SERVER2(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* server,
                                         const int32_t* option, int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    if (!server) return (void)push(blk, err::MGMT_REMOVE_TEMPLATE_SIZE_FAILED);
    guarded(blk, err::MGMT_REMOVE_NO_MEMORY, [&] {
        // A null option is sent as 0, so the receiver cannot tell it from an explicit 0.
        const Body b = name_option_body(server->service, option ? *option : 0);
        remove_request(own, server, DUNAX_TT_REMOVE_SERVER, &b, timeout, blk);
    });
}

// Builds the same body as DUNAX_MGMT_REMOVE_SERVER2; only the transaction type differs.
DUNAX_API void DUNAX_MGMT_REMOVE_SERVER_SF_SERVICES(const DUNAX_ADDRESS* own,
                                                    const DUNAX_ADDRESS* server,
                                                    const int32_t* option, int32_t timeout,
                                                    DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    if (!server) return (void)push(blk, err::MGMT_REMOVE_TEMPLATE_SIZE_FAILED);
    guarded(blk, err::MGMT_REMOVE_NO_MEMORY, [&] {
        const Body b = name_option_body(server->service, option ? *option : 0);
        remove_request(own, server, DUNAX_TT_REMOVE_SF_SERVICES, &b, timeout, blk);
    });
}

DUNAX_API void DUNAX_MGMT_REMOVE_SERVER_TCPIP_SERVICE(const DUNAX_ADDRESS* own,
                                                      const DUNAX_ADDRESS* node,
                                                      const char* service, int32_t timeout,
                                                      DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    if (!node || !service) return (void)push(blk, err::MGMT_REMOVE_TEMPLATE_SIZE_FAILED);
    guarded(blk, err::MGMT_REMOVE_NO_MEMORY, [&] {
        // The service comes as a plain C string here, not as the name field of an address, so it
        // is first put into a field of that fixed length. The option word is sent as 0.
        char name[DUNAX_NAME_LEN];
        set_name32(name, service);
        const Body b = name_option_body(name, 0);
        remove_request(own, node, DUNAX_TT_REMOVE_TCPIP_SERVICE, &b, timeout, blk);
    });
}

// Setting and deleting a logical device send the same body to the same manager and differ only in
// the transaction type. Both report under the start codes, so a code alone does not tell which of
// the two failed.
DUNAX_API void DUNAX_MGMT_SET_LOG_DEV(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* node,
                                      const DUNAX_LOGICAL_DEVICE_RECORD* record, int32_t timeout,
                                      DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    if (!node || !record) return (void)push(blk, err::MGMT_START_TEMPLATE_SIZE_FAILED);
    guarded(blk, err::MGMT_START_NO_MEMORY, [&] {
        status_request(own_or_identity(own), manager_of(*node), DUNAX_TT_SET_LOGICAL_DEVICE,
                       logical_device_body(*record), timeout, kStartCodes, kStartCodes.receive, blk);
    });
}

// Takes the full record although it deletes; the body is built from it just as for setting.
DUNAX_API void DUNAX_MGMT_DEL_LOG_DEV(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* node,
                                      const DUNAX_LOGICAL_DEVICE_RECORD* record, int32_t timeout,
                                      DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    if (!node || !record) return (void)push(blk, err::MGMT_START_TEMPLATE_SIZE_FAILED);
    guarded(blk, err::MGMT_START_NO_MEMORY, [&] {
        status_request(own_or_identity(own), manager_of(*node), DUNAX_TT_DEL_LOGICAL_DEVICE,
                       logical_device_body(*record), timeout, kStartCodes, kStartCodes.receive, blk);
    });
}

// Hands the node on as it is, where the setter below turns it into the manager's address itself. A
// missing node is reported with the out-of-memory code.
DUNAX_API void DUNAX_MGMT_GET_MGMT_CFG(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* node,
                                       int32_t timeout, int32_t* connect_timeout,
                                       int32_t* check_period, DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    if (!node) return (void)push(blk, err::GET_NO_MEMORY);
    guarded(blk, err::GET_NO_MEMORY, [&] {
        get_params(own_or_identity(own), *node, timeout, connect_timeout, check_period, blk);
    });
}

// Sends both values together, so to change one of them a caller has to supply the current value of
// the other. No range is checked here.
DUNAX_API void DUNAX_MGMT_SET_MGMT_CFG(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* node,
                                       int32_t timeout, int32_t connect_timeout,
                                       int32_t check_period, DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    if (!node) return (void)push(blk, err::MSG_REPLY_BUILD_FAILED);
    guarded(blk, err::MSG_COPY_NO_MEMORY, [&] {
        request(own_or_identity(own), manager_of(*node), DUNAX_TT_SET_MGMT_PARAMS,
                params_body(connect_timeout, check_period), timeout, false, kSetConfigCodes, nullptr,
                blk);
    });
}

DUNAX_API void DUNAX_MGMT_FreeSrvCfg(DUNAX_SERVER_CONFIG* config) noexcept { free_config(config); }

// Gives a component a new, zero-filled buffer for its executable name. size counts the terminator
// too: a name of 10 characters needs 11. With componentCount 2 the valid indexes are 0 and 1; any
// other, or a size below 1, returns null and leaves the component alone.
DUNAX_API char* DUNAX_MGMT_MallocCompExe(DUNAX_SERVER_CONFIG* config, int32_t index, int32_t size) noexcept {
    if (!config || !config->components || index < 0 || index >= config->componentCount || size <= 0)
        return nullptr;
    DUNAX_SERVER_COMPONENT* p = config->components[index];
    if (!p) return nullptr;
    // The old name is released first, so it is gone even if the allocation fails; executable is
    // then null rather than pointing at freed memory. Callers that still need the old name must
    // copy it beforehand.
    std::free(p->executable);
    p->executable = static_cast<char*>(std::calloc(1, static_cast<size_t>(size)));
    return p->executable;
}

// Releases the name but keeps the component and its other fields.
DUNAX_API void DUNAX_MGMT_FreeCompExe(DUNAX_SERVER_CONFIG* config, int32_t index) noexcept {
    if (!config || !config->components || index < 0 || index >= config->componentCount) return;
    DUNAX_SERVER_COMPONENT* p = config->components[index];
    if (!p) return;
    std::free(p->executable);
    // Makes a second call for the same index harmless, since freeing null does nothing.
    p->executable = nullptr;
}

// Has no error block and hands the output pointers on unchecked, as does the OPC UA counterpart
// below.
DUNAX_API void DUNAX_MGMT_GetStoFwdServ(const char* service, char* scanner, char* store,
                                        char* forward) noexcept {
    sf_names(service, scanner, store, forward);
}

DUNAX_API void DUNAX_MGMT_GetOPCUAServ(const char* service, char* read, char* write, char* unsol) noexcept {
    opcua_names(service, read, write, unsol);
}

// Parses without guarded(), like the other request parsers here, so an exception from one of them
// would end the process at the noexcept boundary.
DUNAX_API void DUNAX_MGMT_PARSE_GETSERVCONFREQ(const DUNAX_MESSAGE* request, char* service,
                                               DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    parse_service_request(request, {DUNAX_TT_GET_SERVER_CONFIGURATION}, service, blk);
}

DUNAX_API void DUNAX_MGMT_BLD_GETSERVCONFREPLY(const DUNAX_MESSAGE* request,
                                               const DUNAX_ERRBLK* status,
                                               const DUNAX_SERVER_CONFIG* config,
                                               DUNAX_MESSAGE** reply, DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    // config is missing from this test and goes to config_body as a pointer. status is required
    // because it is dereferenced to become part of the body.
    if (!request || !status || !reply) return (void)push(blk, err::MSG_REPLY_BUILD_FAILED);
    guarded(blk, err::MSG_COPY_NO_MEMORY,
            [&] { build_reply(request, config_body(config, *status), reply, blk); });
}

// Fills a configuration from the request; the name, the add flag and the record are passed on
// unchecked.
DUNAX_API void DUNAX_MGMT_PARSE_SETSERVCONFREQ(const DUNAX_MESSAGE* request, char* service,
                                               uint8_t* add, DUNAX_SERVER_CONFIG* config,
                                               DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    parse_set_config(request, service, add, config, blk);
}

DUNAX_API void DUNAX_MGMT_BLD_SETSERVCONFREPLY(const DUNAX_MESSAGE* request,
                                               const DUNAX_ERRBLK* status, int32_t error_component,
                                               DUNAX_MESSAGE** reply, DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    if (!request || !status || !reply) return (void)push(blk, err::MSG_REPLY_BUILD_FAILED);
    guarded(blk, err::MSG_COPY_NO_MEMORY, [&] {
        Body b;
        // The 2 counts the members that follow, the status block and then error_component. Adding
        // a member means raising the count, and the order is part of the message layout.
        b.structure(2);
        b.status_block(*status);
        b.long32(error_component);
        build_reply(request, b, reply, blk);
    });
}

// Passes null for the option because the older request is parsed without one; the flag has to
// agree with that.
DUNAX_API void DUNAX_MGMT_PARSE_REMOVESRVREQ(const DUNAX_MESSAGE* request, char* service,
                                             DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    parse_remove(request, false, service, nullptr, blk);
}

// Pairs with the removal requests that send an option word.
DUNAX_API void DUNAX_MGMT_PARSE_REMOVESRVREQ2(const DUNAX_MESSAGE* request, char* service,
                                              int32_t* option, DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    parse_remove(request, true, service, option, blk);
}

// Has no checks of its own, unlike the configuration replies: it dereferences nothing and hands
// all pointers to build_status_reply.
DUNAX_API void DUNAX_MGMT_BLD_REMOVESRVREPLY(const DUNAX_MESSAGE* request,
                                             const DUNAX_ERRBLK* status, DUNAX_MESSAGE** reply,
                                             DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    guarded(blk, err::MSG_COPY_NO_MEMORY, [&] { build_status_reply(request, status, reply, blk); });
}

// Set and delete requests share one parser because their bodies have the same layout. The record
// does not say which was asked for; the caller must know that from the request.
DUNAX_API void DUNAX_MGMT_PARSE_SETLOGDEVREQ(const DUNAX_MESSAGE* request,
                                             DUNAX_LOGICAL_DEVICE_RECORD* record,
                                             DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    parse_logical_device(request, record, blk);
}

DUNAX_API void DUNAX_MGMT_PARSE_DELLOGDEVREQ(const DUNAX_MESSAGE* request,
                                             DUNAX_LOGICAL_DEVICE_RECORD* record,
                                             DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    parse_logical_device(request, record, blk);
}

// Setting and deleting are answered alike, with the status alone.
DUNAX_API void DUNAX_MGMT_BLD_SETLOGDEVREPLY(const DUNAX_MESSAGE* request,
                                             const DUNAX_ERRBLK* status, DUNAX_MESSAGE** reply,
                                             DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    guarded(blk, err::MSG_COPY_NO_MEMORY, [&] { build_status_reply(request, status, reply, blk); });
}

DUNAX_API void DUNAX_MGMT_BLD_DELLOGDEVREPLY(const DUNAX_MESSAGE* request,
                                             const DUNAX_ERRBLK* status, DUNAX_MESSAGE** reply,
                                             DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    guarded(blk, err::MSG_COPY_NO_MEMORY, [&] { build_status_reply(request, status, reply, blk); });
}

// Carries the two parameters and no status, so this reply cannot tell the requester of a failure.
// params_body also builds the set request, which keeps the order of the two values the same in
// both.
DUNAX_API void DUNAX_MGMT_BLD_GETMGMTCONFREPLY(const DUNAX_MESSAGE* request,
                                               int32_t connect_timeout, int32_t check_period,
                                               DUNAX_MESSAGE** reply, DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    if (!request || !reply) return (void)push(blk, err::MSG_REPLY_BUILD_FAILED);
    guarded(blk, err::MSG_COPY_NO_MEMORY,
            [&] { build_reply(request, params_body(connect_timeout, check_period), reply, blk); });
}

// Reads back the pair that DUNAX_MGMT_SET_MGMT_CFG sends, connect timeout first.
DUNAX_API void DUNAX_MGMT_PARSE_SETMGMTCONFREQ(const DUNAX_MESSAGE* request,
                                               int32_t* connect_timeout, int32_t* check_period,
                                               DUNAX_ERRBLK* blk) noexcept {
    if (!begin(blk)) return;
    parse_set_params(request, connect_timeout, check_period, blk);
}

}  // extern "C"
