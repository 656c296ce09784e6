// Exported text queries to the management service.
#include "dunax/dunax_mgmt.h"
#include "kernel/foundation/codes.h"
#include "kernel/mgmt/boundary.h"
#include "kernel/mgmt/requests.h"
#include "kernel/mgmt/text_queries.h"

using namespace dunax;
using namespace dunax::mgmt;

extern "C" {

// The answer is the return value and blk carries the errors. There is no guard around the query,
// so no_write_option must not throw: an exception leaving this noexcept function would end the
// process.
DUNAX_API int32_t GetNoWriteOptionFromManager(const DUNAX_ADDRESS* own, const char* node,
                                              int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ERRBLK local;
    // With no block from the caller a local one is used, so the query still runs and its codes are
    // dropped on return.
    if (!blk) blk = &local;
    clear(blk);
    return no_write_option(own_or_identity(own), node, timeout, blk);
}

// The list kind is the one thing that separates this from the process data source query. list and
// length are handed to list_query untested, so any handling of null outputs is up to that
// function.
DUNAX_API int32_t GetListOpcUaEndPointsFromManager(const DUNAX_ADDRESS* own, const char* node,
                                                   const char* parameter, int32_t timeout,
                                                   char** list, int32_t* length, DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ERRBLK local;
    if (!blk) blk = &local;
    clear(blk);
    return list_query(ListKind::OpcUaEndpoints, own_or_identity(own), node, parameter, timeout, list,
                      length, blk);
}

// Same steps as the OPC UA endpoint query with the other ListKind. A further list would need a new
// kind and a wrapper of this shape.
DUNAX_API int32_t GetListProcessDataSourcesFromManager(const DUNAX_ADDRESS* own,
                                                       const char* node, const char* parameter,
                                                       int32_t timeout, char** list,
                                                       int32_t* length, DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ERRBLK local;
    if (!blk) blk = &local;
    clear(blk);
    return list_query(ListKind::ProcessDataSources, own_or_identity(own), node, parameter, timeout, list,
                      length, blk);
}

// Takes neither an own address nor a timeout, unlike the other queries here, so a caller cannot
// limit the waiting time through this call.
DUNAX_API int32_t DUNAX_MGMT_GetInterfaceSnFEnabledFlag(const char* service, const char* node,
                                                        DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ERRBLK local;
    if (!blk) blk = &local;
    clear(blk);
    return sf_enabled_flag(service, node, blk);
}

// flag and wait are passed on unchanged; wait is not reduced to a bool first, so its exact value
// reaches health_check_flag. The time limit is named in seconds here, while the other queries
// leave the unit open.
DUNAX_API int32_t DUNAX_MGMT_SetInterfaceHealthCheckEnabledFlag(const char* service,
                                                                const char* node,
                                                                int32_t operation,
                                                                int32_t timeout_seconds,
                                                                int32_t* flag, int32_t wait,
                                                                DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ERRBLK local;
    if (!blk) blk = &local;
    clear(blk);
    return health_check_flag(service, node, operation, timeout_seconds, flag, wait, blk);
}

}  // extern "C"
