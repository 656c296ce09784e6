// Library start-up and shut-down, shared by client and server processes,
// and the client family's INIT and EXIT.
#include "kernel/client/lifecycle.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "dunax/dunax_client.h"
#include "kernel/client/boundary.h"
#include "kernel/client/device_table.h"
#include "kernel/client/logical_devices.h"
#include "kernel/client/strings.h"
#include "kernel/client/transport_link.h"
#include "kernel/diag/config.h"
#include "kernel/diag/sinks.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/thread_context.h"
#include "kernel/foundation/threads.h"
#include "kernel/transport/node_name.h"

namespace dunax::client {

namespace {

constexpr size_t kMaxAppName = DUNAX_NAME_LEN - 1;  // 31 characters

// Diagnostics read their configuration file and install the transport's
// event sinks here; their failures never fail the initialisation.
void start_diagnostics() noexcept {
    DUNAX_ERRBLK own = cleared_block();
    diag::start(&own);
}
void end_diagnostics() noexcept {
    DUNAX_ERRBLK own = cleared_block();
    diag::exit(&own);
}
// Only a server's diagnostics take the DEVICE attribute of their filters
// from the first message they record; a client switches that off here.
void diagnostics_device_from_first_message(bool on) noexcept { diag::take_device_from_messages(on); }

// The historian integration's start-up report and exit; no historian
// programming interface is loaded, so there is nothing to report or end.
bool historian_library_missing() noexcept { return false; }
void historian_exit() noexcept {}

// Socket security is not configured, so its library cannot be missing.
bool security_library_missing() noexcept { return false; }
bool diagnostics_logging_on() noexcept { return diag::switched_on(); }

}  // namespace

bool initialised() noexcept { return identity::application_address().node[0] != '\0'; }

bool shared_init(const char* program_name, bool is_server, DUNAX_ERRBLK* blk) noexcept {
    if (!program_name || std::strlen(program_name) > kMaxAppName) {
        push(blk, err::INIT_BAD_APP_NAME);
        return false;
    }
    DUNAX_ADDRESS me{};
    set_field(me.service, program_name, DUNAX_NAME_LEN);
    upper(me.service);
    if (transport::node_name(me.node, sizeof me.node) != 0 || !me.node[0]) {
        push(blk, err::INIT_NO_HOST_NAME);
        return false;
    }
    identity::set_application_address(me);
    // A failure further down leaves the library uninitialised.
    auto fail = [] {
        identity::set_application_address(DUNAX_ADDRESS{});
        return false;
    };

    ctx::init_thread_up_to_client(blk);
    if (!util::init_process_mutexes()) push(blk, err::SRV_MUTEX_CREATE_FAILED);
    // The device table's mutexes are static objects and cannot fail to exist.

    ldev::compute_paths();
    const bool have_lock = ldev::open_lock();
    table_init();

    if (!log::start(program_name, blk)) return fail();
    if (!have_lock) log::message(program_name, "Unable to create lock mutex DUNAX_LOGICAL_DEVICES_LOCK");

    set_disconnect_time(kDefaultDisconnectMs);
    start_diagnostics();
    if (!link::init(program_name, is_server, blk)) return fail();

    DUNAX_ERRBLK thread_blk;
    clear(&thread_blk);
    ctx::init_thread_up_to_client(&thread_blk);
    if (failed(thread_blk)) {
        push(blk, err::INIT_THREAD_CONTEXT_FAILED);
        return fail();
    }
    return true;
}

void shared_exit(DUNAX_ERRBLK* blk) noexcept {
    // Notifications sent just before leave the socket buffers meanwhile.
    const uint32_t pause = disconnect_time();
    if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));

    int devices[kMaxDevices];
    const int n = plain_devices(devices);
    for (int i = 0; i < n; ++i) {
        char name[DUNAX_NAME_LEN];
        entry_device(devices[i], name);
        DUNAX_ERRBLK priv;
        DUNAX_CLIENT_DISCONNECT(name, &priv);
        if (failed(priv)) {
            push(blk, err::EXIT_DEVICE_DISCONNECT_FAILED);
            break;
        }
    }
    if (!link::exit(blk)) push(blk, err::EXIT_TRANSPORT_CLOSE_FAILED);
    if (!util::destroy_process_mutexes()) push(blk, err::SRV_MUTEX_DESTROY_FAILED);
    end_diagnostics();
}

}  // namespace dunax::client

using namespace dunax;

extern "C" {

DUNAX_API void DUNAX_CLIENT_INIT(const char* name, DUNAX_ERRBLK* blk) {
    if (!blk) return;
    clear(blk);
    client::guarded(blk, err::INIT_THREAD_CONTEXT_FAILED, [&] {
        if (!client::shared_init(name, false, blk)) return;
        client::diagnostics_device_from_first_message(false);
        const DUNAX_ADDRESS me = identity::application_address();
        if (client::diagnostics_logging_on()) {
            if (client::historian_library_missing())
                log::message(me.service, "Historian library could not be loaded\n");
            if (client::security_library_missing())
                log::message(me.service, "Security enabled but unavailable due to missing DLLs\n");
        }
    });
}

DUNAX_API void DUNAX_CLIENT_EXIT(DUNAX_ERRBLK* blk) {
    if (!blk) return;
    clear(blk);
    client::guarded(blk, err::EXIT_TRANSPORT_CLOSE_FAILED, [&] {
        DUNAX_ERRBLK thread_blk;
        clear(&thread_blk);
        ctx::exit_thread_client_down(&thread_blk);
        if (failed(thread_blk)) return (void)push(blk, err::CLIENT_EXIT_THREAD_FAILED);
        client::shared_exit(blk);
        client::historian_exit();
    });
}

}  // extern "C"
