// The exported start-up, exit and thread calls of both families.
#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/runtime/runtime.h"
#include "kernel/server/startup.h"

using namespace dunax;
namespace bd = dunax::boundary;

extern "C" {

// start() makes this thread's error, transport and client blocks but no message block, so
// DUNAX_CLIENT_EXIT ends them with false. The report uses the service name from the stored
// application address, which exists only once start() has succeeded.
DUNAX_API void DUNAX_CLIENT_INIT(const char* name, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kReturn, err::INIT_THREAD_CONTEXT_FAILED, [&](DUNAX_ERRBLK* b) {
        if (!runtime::start(name, runtime::Family::Client, b)) return;
        const DUNAX_ADDRESS me = identity::application_address();
        runtime::report_missing_libraries(me.service, runtime::Family::Client);
    });
}

DUNAX_API void DUNAX_CLIENT_EXIT(DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kReturn, err::EXIT_TRANSPORT_CLOSE_FAILED, [&](DUNAX_ERRBLK* b) {
        // The thread's blocks go first, as runtime::stop expects them to be ended already.
        runtime::exit_thread(false);
        runtime::stop(b);
    });
}

DUNAX_API void DUNAX_CLIENT_INIT_THREAD(DUNAX_ERRBLK* blk) noexcept {
    // Unlike DUNAX_CLIENT_INIT this also makes the message block, so its counterpart passes true
    // to end all four.
    bd::enter(blk, bd::kPassNull, err::INIT_THREAD_CONTEXT_FAILED,
              [&](DUNAX_ERRBLK* b) { runtime::init_thread(b, true); });
}

DUNAX_API void DUNAX_CLIENT_EXIT_THREAD(DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPassNull, err::CLIENT_EXIT_THREAD_FAILED,
              [&](DUNAX_ERRBLK*) { runtime::exit_thread(true); });
}

DUNAX_API void DUNAX_SERVER_INIT(int32_t kind, const char* service, DUNAX_ADDRESS* address,
                                 DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, err::SRV_LIBRARY_INIT_FAILED, [&](DUNAX_ERRBLK* b) {
        // A refusal here ends the call before any part of the runtime is set up.
        if (!server::start_checks(kind, service, address, b)) return;
        if (!runtime::start(service, runtime::Family::Server, b)) {
            // Goes on top of the pairs start() left, so the caller sees the general failure first
            // and its cause below.
            push(b, err::SRV_LIBRARY_INIT_FAILED);
            return;
        }
        // start() can succeed and still leave pairs in b, for example from its mutex step. A block
        // of its own lets failed() judge init_thread alone; its pairs are not copied, b gets just
        // the one code.
        DUNAX_ERRBLK tb = cleared_block();
        runtime::init_thread(&tb, true);
        if (failed(&tb)) {
            push(b, err::SRV_THREAD_CONTEXT_INIT_FAILED);
            return;
        }
        server::start_identity(service, address);
        runtime::report_missing_libraries(service, runtime::Family::Server);
        server::start_queues(service, b);
    });
}

DUNAX_API void DUNAX_SERVER_EXIT(DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, err::SRV_THREAD_CONTEXT_EXIT_FAILED, [&](DUNAX_ERRBLK* b) {
        // Blocks, runtime and server layer are taken down in that order, and an error in one step
        // does not skip the next. runtime::stop first sleeps for the client disconnect time, so
        // this call can block.
        runtime::exit_thread(true);
        runtime::stop(b);
        server::stop(b);
    });
}

DUNAX_API void DUNAX_SERVER_INIT_THREAD(DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, err::SRV_THREAD_CONTEXT_INIT_FAILED,
              [&](DUNAX_ERRBLK* b) { runtime::init_thread(b, true); });
}

DUNAX_API void DUNAX_SERVER_EXIT_THREAD(DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, err::SRV_THREAD_CONTEXT_EXIT_FAILED,
              [&](DUNAX_ERRBLK*) { runtime::exit_thread(true); });
}

}  // extern "C"
