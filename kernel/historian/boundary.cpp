// Exported historian operations.
#include <cstring>
#include <string>

#include "dunax/dunax_historian.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/historian/api.h"
#include "kernel/historian/enumerate.h"
#include "kernel/historian/records.h"
#include "kernel/historian/tasks.h"

using namespace dunax;
using namespace dunax::historian;
using boundary::enter;
using boundary::enter_plain;

namespace {

// Copies the whole text or nothing: a missing value, a null buffer or too small a size answers 0
// and leaves out untouched. The NUL counts, so "7.5" needs a size of at least 4.
int32_t copy_out(const std::optional<std::string>& v, char* out, int32_t size) {
    if (!v || !out || size <= 0 || v->size() + 1 > static_cast<size_t>(size)) return 0;
    std::memcpy(out, v->c_str(), v->size() + 1);
    return 1;
}

// Exactly one letter counts as yes: "Y" and "y" are true, while null, "" and "YES" are false.
bool flag(const char* f) { return f && (f[0] == 'Y' || f[0] == 'y') && f[1] == '\0'; }

}  // namespace

extern "C" {

// A repeated call does not try again; it answers the result of the first attempt.
DUNAX_API int32_t DUNAXADM_LOADTORVIK(DUNAX_ERRBLK* blk) noexcept {
    return enter(blk, boundary::kPassNull, err::HISTORIAN_NO_MEMORY, int32_t{0},
                 [&](DUNAX_ERRBLK* b) { return load(b) ? 1 : 0; });
}

// More than a query: it loads the libraries and opens the session if that has not happened yet. A
// session that could not be started is tried again on the next call.
DUNAX_API int32_t IsHalvernInit(void) noexcept {
    return enter_plain(int32_t{0}, [] { return session_open() ? 1 : 0; });
}

// Does not start a load, so it answers 0 until some other call has loaded the libraries.
DUNAX_API int32_t Halvern_ERRMESS(int32_t code, char* text, int32_t size) noexcept {
    return enter_plain(int32_t{0}, [&] { return error_text(code, text, size) ? 1 : 0; });
}

// 0 stands both for an unknown version and for a buffer that cannot hold it with its NUL.
DUNAX_API int32_t DUNAX_GetCurrentHalvernVersion(char* version, int32_t size) noexcept {
    return enter_plain(int32_t{0}, [&] { return copy_out(installed_version(), version, size); });
}

DUNAX_API int32_t DUNAX_GetCurrentHalvernBase(char* base, int32_t size) noexcept {
    return enter_plain(int32_t{0}, [&] { return copy_out(installed_base(), base, size); });
}

// A null group answers 0 without reaching next_task_order.
DUNAX_API int32_t DUNAX_GetNextTaskOrder(const char* group) noexcept {
    return enter_plain(int32_t{0}, [&] { return group ? next_task_order(group) : 0; });
}

DUNAX_API int32_t DUNAX_AddTaskToRegistry(const char* group, const char* task, const char* executable,
                                          int32_t order) noexcept {
    // All three texts must be present, otherwise the answer is 0 and nothing is passed to
    // add_task; order goes on unchecked.
    return enter_plain(int32_t{0}, [&] {
        return group && task && executable && add_task(group, task, executable, order) ? 1 : 0;
    });
}

DUNAX_API int32_t DUNAX_AddTasksToRegistry(const char* group, const char* device, const char* async_flag,
                                           const char* unsol_flag, const char* history_flag,
                                           const char* changeover_task) noexcept {
    // Only group is tested here; device and changeover_task are handed on as they came. The three
    // flags pass through flag(), so a null or a longer word such as "YES" switches that task off.
    return enter_plain(int32_t{0}, [&] {
        return group && add_device_tasks(group, device, flag(async_flag), flag(unsol_flag), flag(history_flag),
                                         changeover_task)
                   ? 1
                   : 0;
    });
}

// Any nonzero history counts as true.
DUNAX_API int32_t DUNAXADM_SendDeviceCreateTasksInRegistry(const char* device, int32_t history,
                                                           DUNAX_ERRBLK* blk) noexcept {
    return enter(blk, boundary::kPrivate, err::HISTORIAN_NO_MEMORY, int32_t{0},
                 [&](DUNAX_ERRBLK* b) { return send_create_tasks(device, history != 0, b) ? 1 : 0; });
}

DUNAX_API int32_t DUNAXADM_SendDeviceStartTasks(const char* device, const char* detect_task, int32_t history) noexcept {
    return enter_plain(int32_t{0}, [&] { return start_device_tasks(device, detect_task, history != 0) ? 1 : 0; });
}

DUNAX_API int32_t DUNAXADM_SendDeviceDeleteTasks(const char* device) noexcept {
    return enter_plain(int32_t{0}, [&] { return delete_device_tasks(device) ? 1 : 0; });
}

// Shares set_detect_task with DUNAXADM_StopDetectTask; the second argument alone tells start from
// stop.
DUNAX_API int32_t DUNAXADM_StartDetectTask(const char* task) noexcept {
    return enter_plain(int32_t{0}, [&] { return set_detect_task(task, true) ? 1 : 0; });
}

DUNAX_API int32_t DUNAXADM_StopDetectTask(const char* task) noexcept {
    return enter_plain(int32_t{0}, [&] { return set_detect_task(task, false) ? 1 : 0; });
}

// Passes false for the V2 fields, so the redundancy, secondary and changeover members of record
// are not read. The stored record then gets "N" for REDUNDANT and empty names for the others, even
// if a V2 call had set them before.
DUNAX_API int32_t DunaxHalvernSetIODeviceRecord(const DUNAX_HIST_IODEVICE* record, DUNAX_ERRBLK* blk) noexcept {
    return enter(blk, boundary::kPrivate, err::HISTORIAN_NO_MEMORY, int32_t{0}, [&](DUNAX_ERRBLK* b) {
        // Refused here because set_io_device takes a reference and cannot test for null itself.
        if (!record) {
            push(b, err::HISTDEV_RECORD_UPDATE_FAILED);
            return 0;
        }
        return set_io_device(*record, false, b) ? 1 : 0;
    });
}

// Differs from the older call only in passing true, which makes set_io_device read the redundancy,
// secondary and changeover members too. The caller must therefore have filled them in.
DUNAX_API int32_t DunaxHalvernSetIODeviceRecord_V2(const DUNAX_HIST_IODEVICE* record, DUNAX_ERRBLK* blk) noexcept {
    return enter(blk, boundary::kPrivate, err::HISTORIAN_NO_MEMORY, int32_t{0}, [&](DUNAX_ERRBLK* b) {
        if (!record) {
            push(b, err::HISTDEV_RECORD_UPDATE_FAILED);
            return 0;
        }
        return set_io_device(*record, true, b) ? 1 : 0;
    });
}

// A device without a record answers 0 with no code pushed by get_io_device, which tells it apart
// from a bad name or a historian failure.
DUNAX_API int32_t DunaxHalvernGetIODeviceRecord(const char* device, DUNAX_HIST_IODEVICE* record,
                                                DUNAX_ERRBLK* blk) noexcept {
    return enter(blk, boundary::kPrivate, err::HISTORIAN_NO_MEMORY, int32_t{0},
                 [&](DUNAX_ERRBLK* b) { return get_io_device(device, record, b) ? 1 : 0; });
}

// Answers 0 both for a device that has no record and for one that other records still refer to;
// only the second pushes codes.
DUNAX_API int32_t DunaxHalvernDeleteIODeviceRecord(const char* device, DUNAX_ERRBLK* blk) noexcept {
    return enter(blk, boundary::kPrivate, err::HISTORIAN_NO_MEMORY, int32_t{0},
                 [&](DUNAX_ERRBLK* b) { return delete_io_device(device, b) ? 1 : 0; });
}

// Answers a code, not a yes or no: 0 is success, kNotLoaded means there is no session, and other
// values come from the historian calls.
DUNAX_API int32_t Dunax_Get_Cooperative_Cfg(int32_t* enabled, int32_t* consistent, int32_t* status) noexcept {
    return enter_plain(kNotLoaded, [&] { return get_cooperative(enabled, consistent, status); });
}

// Uses the same kind of result as Dunax_Get_Cooperative_Cfg, so 0 is success here as well.
DUNAX_API int32_t Dunax_Set_Cooperative_Cfg(int32_t status) noexcept {
    return enter_plain(kNotLoaded, [&] { return set_cooperative(status); });
}

DUNAX_API int32_t dunax_c_get_cooperative_status(void) noexcept {
    return enter_plain(int32_t{0}, [] { return cooperative_status(); });
}

// The array stays owned by the library and must not be freed by the caller. Null together with a
// count of 0 may also mean an empty list, so blk has to be looked at to recognise a failure.
DUNAX_API const DUNAX_SERVER_CONFIG* EnumerateServerInstances(const char* node, int32_t timeout, int32_t* count,
                                                              DUNAX_ERRBLK* blk) noexcept {
    return enter(blk, boundary::kPrivate, err::HISTORIAN_NO_MEMORY, static_cast<const DUNAX_SERVER_CONFIG*>(nullptr),
                 [&](DUNAX_ERRBLK* b) { return enumerate_servers(node, timeout, count, b); });
}

// Here the block belongs to the caller, who releases it with free, unlike the array of
// EnumerateServerInstances.
DUNAX_API char* EnumerateDLGPServices(const char* node, int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    return enter(blk, boundary::kPrivate, err::HISTORIAN_NO_MEMORY, static_cast<char*>(nullptr),
                 [&](DUNAX_ERRBLK* b) { return enumerate_dlgp_services(node, timeout, b); });
}

DUNAX_API int32_t Remote_dunax_c_ParamsSet(int32_t parameter, int32_t value, const char* text, int32_t value2,
                                           DUNAX_ERRBLK* blk) noexcept {
    return enter(blk, boundary::kPrivate, err::HISTORIAN_NO_MEMORY, int32_t{0},
                 [&](DUNAX_ERRBLK* b) { return send_params_set(parameter, value, text, value2, b) ? 1 : 0; });
}

// Data-source discovery needs a directory service this system does not have.
DUNAX_API int32_t OMRA_FindDataSources(const char* node, int32_t* count) noexcept {
    (void)node;
    return enter_plain(int32_t{-1}, [&] {
        // Cleared so that a caller that loops over the count without testing the result finds
        // nothing.
        if (count) *count = 0;
        return -1;
    });
}

DUNAX_API int32_t OMRA_GetPDServerType(const char* source) noexcept {
    (void)source;
    return enter_plain(int32_t{-1}, [] { return -1; });
}

DUNAX_API char* DUNAX_MGMT_GetListProcessDataSourcesDirectly(const char* node, DUNAX_ERRBLK* blk) noexcept {
    (void)node;
    return enter(blk, boundary::kPassNull, err::HISTORIAN_NO_MEMORY, static_cast<char*>(nullptr), [](DUNAX_ERRBLK* b) {
        // The null result comes with a code, so a caller can tell an unavailable discovery from an
        // empty list.
        push(b, err::HISTORIAN_DISCOVERY_UNAVAILABLE);
        return static_cast<char*>(nullptr);
    });
}

}  // extern "C"
