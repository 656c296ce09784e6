// The library's start-up and exit sequence (see runtime.h for the order).
#include "kernel/runtime/runtime.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "kernel/client/client_block.h"
#include "kernel/client/device_table.h"
#include "kernel/client/logical_devices.h"
#include "kernel/client/strings.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/diag_hooks.h"
#include "kernel/foundation/error_block.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/node_name.h"
#include "kernel/foundation/threads.h"
#include "kernel/message/message_block.h"
#include "kernel/security/hooks.h"
#include "kernel/transport/connections.h"
#include "kernel/transport/events.h"
#include "kernel/transport/manager_hooks.h"
#include "kernel/transport/names.h"
#include "kernel/transport/security.h"
#include "kernel/transport/transport_block.h"

namespace dunax::runtime {

namespace {

constexpr size_t kMaxAppName = DUNAX_NAME_LEN - 1;  // 31 characters

// ---- step 6: the hook tables ---------------------------------------------
// Each later subsystem arrives as one folder whose start supplies its
// tables; this step installs them in this order, and exit puts the
// permissive defaults back in the reverse order:
//   diagnostics (kernel/diag):  diag_hooks::Table and the transport's
//                               events::Sinks;
//   socket security (kernel/security): transport::security::Table;
//   management (kernel/mgmt):   transport::manager::Table.
struct Tables {
    const diag_hooks::Table* diagnostics = nullptr;
    const transport::security::Table* security = nullptr;
    const transport::manager::Table* manager = nullptr;
};

// Diagnostics (kernel/diag) and management (kernel/mgmt) register their
// start and stop from their own folders; socket security (kernel/security)
// sits below the runtime and gives its table directly.
std::atomic<const diag_hooks::Table* (*)(const char*, bool) noexcept> g_diag_start{nullptr};
std::atomic<void (*)() noexcept> g_diag_stop{nullptr};
std::atomic<const transport::manager::Table* (*)(const char*, bool) noexcept> g_mgmt_start{nullptr};
std::atomic<void (*)() noexcept> g_mgmt_stop{nullptr};

Tables supplied_tables(const char* program_name, Family family) noexcept {
    Tables t;
    if (auto start = g_diag_start.load()) t.diagnostics = start(program_name, family == Family::Server);
    t.security = security::table();
    if (auto start = g_mgmt_start.load()) t.manager = start(program_name, family == Family::Server);
    return t;
}

void install_tables(const Tables& t) noexcept {
    diag_hooks::install(t.diagnostics);
    transport::security::install(t.security);
    transport::manager::install(t.manager);
}

void remove_tables() noexcept {
    transport::manager::install(nullptr);
    if (auto stop = g_mgmt_stop.load()) stop();
    transport::security::install(nullptr);
    diag_hooks::install(nullptr);
    if (auto stop = g_diag_stop.load()) stop();
}

// The historian integration (kernel/historian) registers from its folder.
std::atomic<void (*)() noexcept> g_hist_start{nullptr};
std::atomic<void (*)() noexcept> g_hist_stop{nullptr};
std::atomic<bool (*)() noexcept> g_hist_missing{nullptr};

// Whether the historian integration's library could not be loaded.
bool historian_library_missing() noexcept {
    auto missing = g_hist_missing.load();
    return missing && missing();
}

// ---- steps 2 and 9: the calling thread's blocks --------------------------
bool init_blocks_up_to_client(DUNAX_ERRBLK* blk) noexcept {
    return ctx::errors_kind().init_thread(blk, err::ERRSYS_THREAD_BLOCK_NO_MEMORY) &&
           transport::thread_block_kind().init_thread(blk, err::TRANSPORT_THREAD_BLOCK_NO_MEMORY) &&
           client::thread_block_kind().init_thread(blk, err::CLIENT_THREAD_BLOCK_NO_MEMORY);
}

}  // namespace

bool init_thread(DUNAX_ERRBLK* blk, bool with_message_block) noexcept {
    if (!init_blocks_up_to_client(blk)) return false;
    return !with_message_block ||
           msg::thread_block_kind().init_thread(blk, err::SERVER_THREAD_BLOCK_NO_MEMORY);
}

void exit_thread(bool with_message_block) noexcept {
    if (with_message_block) msg::thread_block_kind().exit_thread();
    client::thread_block_kind().exit_thread();
    transport::thread_block_kind().exit_thread();
    ctx::errors_kind().exit_thread();
}

bool start(const char* program_name, Family family, DUNAX_ERRBLK* blk) noexcept {
    const bool is_server = family == Family::Server;
    // 1. The application identity.
    if (!program_name || std::strlen(program_name) > kMaxAppName) {
        push(blk, err::INIT_BAD_APP_NAME);
        return false;
    }
    DUNAX_ADDRESS me{};
    client::set_field(me.service, program_name, DUNAX_NAME_LEN);
    client::upper(me.service);
    if (node::node_name(me.node, sizeof me.node) != 0 || !me.node[0]) {
        push(blk, err::INIT_NO_HOST_NAME);
        return false;
    }
    identity::set_application_address(me);
    // A failure further down leaves the library uninitialised.
    auto fail = [] {
        identity::set_application_address(DUNAX_ADDRESS{});
        return false;
    };

    // 2. The thread's blocks; a failure is in blk and start-up goes on
    // (step 9 decides).
    init_blocks_up_to_client(blk);

    // 3. The process mutexes (the device table's are static objects and
    // cannot fail to exist).
    if (!util::init_process_mutexes()) push(blk, err::SRV_MUTEX_CREATE_FAILED);

    // 4. The message log.
    if (!log::start(program_name, blk)) return fail();

    // 5. The logical devices file.
    ldev::compute_paths();
    if (!client::devices::open_lock())
        log::message(program_name, "Unable to create lock mutex DUNAX_LOGICAL_DEVICES_LOCK");

    // 6. The hook tables.
    install_tables(supplied_tables(program_name, family));

    // 7. The transport: a server also gets the listener of its service and
    // per-connection send mutexes.
    {
        DUNAX_ERRBLK b = cleared_block();
        transport::conn::init(program_name, is_server, &b);
        if (failed(b)) {
            transport::append_block(blk, b);
            return fail();
        }
    }

    // 8. The device table.
    client::table_init();
    client::set_disconnect_time(client::kDefaultDisconnectMs);

    // 9. The thread's blocks once more.
    DUNAX_ERRBLK thread_blk = cleared_block();
    init_blocks_up_to_client(&thread_blk);
    if (failed(thread_blk)) {
        push(blk, err::INIT_THREAD_CONTEXT_FAILED);
        return fail();
    }

    diag_hooks::device_from_first_message(is_server);

    // 10. The historian integration's load (tried once per process).
    if (auto hist = g_hist_start.load()) hist();
    return true;
}

void stop(DUNAX_ERRBLK* blk) noexcept {
    // 8. Notifications sent just before leave the socket buffers meanwhile;
    // then the devices are let go.
    const uint32_t pause = client::disconnect_time();
    if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    client::disconnect_plain_devices(blk);

    // 7. Every transport connection and a server's listener.
    {
        DUNAX_ERRBLK b = cleared_block();
        transport::conn::exit(&b);
        if (failed(b)) {
            transport::append_block(blk, b);
            push(blk, err::EXIT_TRANSPORT_CLOSE_FAILED);
        }
    }

    // 6. The hook tables go back to their defaults.
    remove_tables();

    // 5 and 4 have nothing to take down; 3. the process mutexes.
    if (!util::destroy_process_mutexes()) push(blk, err::SRV_MUTEX_DESTROY_FAILED);

    // 10. The historian's session ends; its libraries stay loaded.
    if (auto hist = g_hist_stop.load()) hist();
}

void supply_historian(const HistorianSupplier& s) noexcept {
    g_hist_start.store(s.start);
    g_hist_stop.store(s.stop);
    g_hist_missing.store(s.missing);
}

void supply_diagnostics(const DiagnosticsSupplier& s) noexcept {
    g_diag_start.store(s.start);
    g_diag_stop.store(s.stop);
}

void supply_management(const ManagementSupplier& s) noexcept {
    g_mgmt_start.store(s.start);
    g_mgmt_stop.store(s.stop);
}

void report_missing_libraries(const char* caller, Family family) noexcept {
    if (!diag_hooks::logging_on()) return;
    const bool server = family == Family::Server;
    if (historian_library_missing())
        log::message(caller, server ? "Info: the plant historian library could not be loaded\n"
                                    : "Historian library could not be loaded\n");
    if (transport::security::library_missing())
        log::message(caller, server ? "Info: security enabled but unavailable due to missing DLLs\n"
                                    : "Security enabled but unavailable due to missing DLLs\n");
}

}  // namespace dunax::runtime
