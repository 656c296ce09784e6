// Exported operations: configuration and filters. A failure of diagnostics
// never reaches the caller beyond the codes the operations push themselves.
#include "dunax/dunax_diag.h"
#include "kernel/diag/config.h"
#include "kernel/diag/dump.h"
#include "kernel/diag/sinks.h"
#include "kernel/foundation/boundary.h"

using namespace dunax;
namespace bd = dunax::boundary;

extern "C" {

DUNAX_API void DUNAX_DIAG_INIT(DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, bd::kNoCode, [&](DUNAX_ERRBLK* b) { diag::start(b); });
}

DUNAX_API void DUNAX_DIAG_EXIT(DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, bd::kNoCode, [&](DUNAX_ERRBLK* b) { diag::exit(b); });
}

DUNAX_API void DUNAX_DIAG_SETDEVICE(const char* device, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, bd::kNoCode, [&](DUNAX_ERRBLK* b) { diag::set_device(device, b); });
}

DUNAX_API void DUNAX_DIAG_SETDEVICE_SERV(const char* service, DUNAX_ERRBLK* blk) noexcept {
    // A service that the logical devices file does not list pushes a code and leaves the device
    // filter as it was. Before initialisation the name is only kept.
    bd::enter(blk, bd::kPrivate, bd::kNoCode, [&](DUNAX_ERRBLK* b) { diag::set_device_service(service, b); });
}

DUNAX_API void DUNAX_DIAG_SETAPP(const char* application, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, bd::kNoCode, [&](DUNAX_ERRBLK* b) { diag::set_app(application, b); });
}

DUNAX_API void DUNAX_DIAG_SETTASK(const char* task, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, bd::kNoCode, [&](DUNAX_ERRBLK* b) { diag::set_task(task, b); });
}

DUNAX_API int32_t DUNAX_DIAG_LOGSTATE(void) noexcept {
    // Asking for the state can itself reread the configuration file when the reload interval is
    // over, so two calls may give different answers.
    return bd::enter_plain(int32_t{diag::kStateDisable}, [] { return diag::log_state(); });
}

DUNAX_API int32_t DUNAX_OBTAIN_LISTID(const DUNAX_MESSAGE* msg) noexcept {
    // Without a message the list id is 0; otherwise the header's own msgSize is passed as the
    // length.
    return bd::enter_plain(int32_t{0}, [&] { return msg ? diag::obtain_listid(msg, msg->header.msgSize) : 0; });
}

DUNAX_API void DUNAX_DIAG_ECHO_MESSAGES(int32_t on) noexcept {
    bd::enter_plain([&] {
        diag::set_echo(on ? stderr : nullptr);
        // The echo stream is set first so that it is in place when the sinks are installed.
        // Switching off only clears the stream.
        if (on) diag::install_sinks();
    });
}

}  // extern "C"
