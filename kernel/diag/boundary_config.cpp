// Exported operations: configuration and filters.
#include "dunax/dunax_diag.h"
#include "kernel/diag/boundary.h"
#include "kernel/diag/config.h"
#include "kernel/diag/dump.h"
#include "kernel/diag/sinks.h"

using namespace dunax;

extern "C" {

DUNAX_API void DUNAX_DIAG_INIT(DUNAX_ERRBLK* blk) {
    DUNAX_ERRBLK local;
    if (!blk) blk = &local;
    diag::guarded([&] { diag::start(blk); });
}

DUNAX_API void DUNAX_DIAG_EXIT(DUNAX_ERRBLK* blk) {
    DUNAX_ERRBLK local;
    if (!blk) blk = &local;
    diag::guarded([&] { diag::exit(blk); });
}

DUNAX_API void DUNAX_DIAG_SETDEVICE(const char* device, DUNAX_ERRBLK* blk) {
    DUNAX_ERRBLK local;
    diag::guarded([&] { diag::set_device(device, blk ? blk : &local); });
}

DUNAX_API void DUNAX_DIAG_SETDEVICE_SERV(const char* service, DUNAX_ERRBLK* blk) {
    DUNAX_ERRBLK local;
    diag::guarded([&] { diag::set_device_service(service, blk ? blk : &local); });
}

DUNAX_API void DUNAX_DIAG_SETAPP(const char* application, DUNAX_ERRBLK* blk) {
    DUNAX_ERRBLK local;
    diag::guarded([&] { diag::set_app(application, blk ? blk : &local); });
}

DUNAX_API void DUNAX_DIAG_SETTASK(const char* task, DUNAX_ERRBLK* blk) {
    DUNAX_ERRBLK local;
    diag::guarded([&] { diag::set_task(task, blk ? blk : &local); });
}

DUNAX_API int32_t DUNAX_DIAG_LOGSTATE(void) { return diag::log_state(); }

DUNAX_API int32_t DUNAX_OBTAIN_LISTID(const DUNAX_MESSAGE* msg) {
    if (!msg) return 0;
    return diag::obtain_listid(msg, msg->header.msgSize);
}

DUNAX_API void DUNAX_DIAG_ECHO_MESSAGES(int32_t on) {
    diag::set_echo(on ? stderr : nullptr);
    if (on) diag::install_sinks();
}

}  // extern "C"
