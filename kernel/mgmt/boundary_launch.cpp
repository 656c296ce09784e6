// Exported process launching and installation look-ups.
#include "dunax/dunax_mgmt.h"
#include "kernel/foundation/status.h"
#include "kernel/mgmt/launch.h"
#include "kernel/platform/process.h"
#include "kernel/platform/spawn.h"

using namespace dunax;
using namespace dunax::mgmt;

extern "C" {

// The result is 1 or 0, and blk holds the reason for a failure. check_alive is reduced to a bool,
// so 2 or -1 count the same as 1.
DUNAX_API uint8_t DUNAX_MGMT_CreateProcessEx(const char* name, const char* verb,
                                             const char* executable, const char* arguments,
                                             const DUNAX_LAUNCH_OPTIONS* options,
                                             const char* work_dir, int32_t show,
                                             DUNAX_PROCESS* process, int32_t check_alive,
                                             DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ERRBLK local;
    // A caller may pass no block: a local one takes its place, so create_process has a valid blk
    // to write to. The codes are then lost and only the return value tells of the failure.
    if (!blk) blk = &local;
    clear(blk);
    return create_process(verb, executable, arguments, options, work_dir, process, check_alive != 0, blk) ? 1
                                                                                                        : 0;
}

// Takes the same path into create_process as the Ex variant, including the local block for a null
// blk, so a change to one usually belongs in both.
DUNAX_API uint8_t DUNAX_MGMT_CreateProcess(const char* name, const char* verb,
                                           const char* executable, const char* arguments,
                                           const DUNAX_LAUNCH_OPTIONS* options,
                                           const char* work_dir, DUNAX_PROCESS* process,
                                           int32_t check_alive, DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ERRBLK local;
    if (!blk) blk = &local;
    clear(blk);
    return create_process(verb, executable, arguments, options, work_dir, process, check_alive != 0, blk) ? 1
                                                                                                        : 0;
}

// The return value says whether the query worked; the exit code comes through code. A process that
// ended with 3 gives 1 and *code = 3, one still running gives 1 and DUNAX_STILL_ACTIVE, and a
// failed query gives 0 and leaves *code as it was.
DUNAX_API int32_t DUNAX_MGMT_GetProcessExitCode(DUNAX_PROCESS process, int32_t* code) noexcept {
    bool running = false;
    int c = 0;
    if (pal::proc::exit_code(static_cast<long>(process), &running, &c) != 0) return 0;
    if (code) *code = running ? DUNAX_STILL_ACTIVE : c;
    return 1;
}

// The platform call reports success as 0, which is turned round here: 0 becomes 1 and any other
// result becomes 0.
DUNAX_API int32_t DUNAX_MGMT_TerminateProcess(DUNAX_PROCESS process, int32_t force) noexcept {
    return pal::proc::terminate(static_cast<long>(process), force != 0) == 0 ? 1 : 0;
}

DUNAX_API void DUNAX_MGMT_CloseProcessHandle(DUNAX_PROCESS process) noexcept {
    pal::proc::release(static_cast<long>(process));
}

// Changes no privilege. It gives 1 when a non-empty name is passed and the process runs as
// superuser, else 0; which privilege is named makes no difference. The tests run left to right, so
// a null name is never dereferenced.
DUNAX_API int32_t DUNAX_MGMT_SetProcessPrivileges(const char* privilege) noexcept {
    return privilege && *privilege && pal::is_superuser() ? 1 : 0;
}

DUNAX_API int32_t DUNAX_MGMT_ExecuteTaskClient(int32_t operation, const char* prefix,
                                               const char* device) noexcept {
    return execute_task_client(operation, prefix, device);
}

DUNAX_API const char* DUNAX_MGMT_GetHalvernCodeDirectory(int32_t* kind, int32_t* in_cluster,
                                                         char* cluster_name, char* directory_host,
                                                         char* shared_disk) noexcept {
    return halvern_code_directory(kind, in_cluster, cluster_name, directory_host, shared_disk);
}

DUNAX_API int32_t isNodeInCluster(char* cluster_name, char* directory_host, char* shared_disk) noexcept {
    return node_in_cluster(cluster_name, directory_host, shared_disk);
}

DUNAX_API int32_t DUNAX_MGMT_GetCORVANECOMMONKEYS(int32_t size, char* common, char* common64) noexcept {
    return common_keys(size, common, common64);
}

DUNAX_API int32_t GetDunaxVar(const char* name, char* data, uint32_t* size) noexcept {
    return dunax_var(name, data, size);
}

// The bool from expand_file_name becomes 1 or 0. No size is passed for result, so the caller must
// provide a buffer large enough for the expanded name.
DUNAX_API uint8_t DUNAX_MGMT_ExpandFileName(const char* text, char* result) noexcept {
    return expand_file_name(text, result) ? 1 : 0;
}

// Hands on the int of file_exists as it is, without reducing it to 0 or 1.
DUNAX_API int32_t DUNAX_MGMT_CheckFileExistance(const char* file, const char* folder) noexcept {
    return file_exists(file, folder);
}

}  // extern "C"
