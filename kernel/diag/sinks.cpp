#include "kernel/diag/sinks.h"

#include <cstring>

#include "kernel/diag/config.h"
#include "kernel/diag/dump.h"
#include "kernel/diag/records.h"
#include "kernel/foundation/diag_hooks.h"
#include "kernel/runtime/runtime.h"
#include "kernel/transport/events.h"

namespace dunax::diag {

namespace {

void on_socket(const transport::events::SocketEvent& e) {
    socket_event(SocketEventArgs{e.number, e.sock, e.addr, e.node, e.service, e.text, e.blk});
}

void on_connection(int32_t number, int32_t position, const DUNAX_CONNECTION& entry) {
    connection_event(number, position, entry);
}

#ifndef DUNAX_NO_MESSAGE_RECORDER
void on_message(bool, const void* msg, uint32_t size) { record_message(msg, size); }
#endif

bool on_switched_off() { return disabled() && !echo_on(); }

// The table through which every layer records and traces.
constexpr int32_t kKernelDebugNumber = 122030;

bool hook_wanted(void*, const char*) noexcept { return !quiet(); }

void hook_record(void*, const char* category, int32_t entry, const char* text) noexcept {
    const bool trace = entry == 0 && category && std::strcmp(category, diag_hooks::kKernelDebug) == 0;
    log_text(category, trace ? kKernelDebugNumber : entry, text);
}

bool hook_logging_on(void*) noexcept { return switched_on(); }

void hook_device(void*, bool on) noexcept { take_device_from_messages(on); }

const diag_hooks::Table kTable{nullptr, hook_wanted, hook_record, hook_logging_on, hook_device};

const diag_hooks::Table* runtime_start(const char*, bool) noexcept {
    DUNAX_ERRBLK own = cleared_block();
    start(&own);
    return &kTable;
}

void runtime_stop() noexcept {
    DUNAX_ERRBLK own = cleared_block();
    exit(&own);
    transport::events::install(transport::events::Sinks{});
}

// Registered when the library is loaded; it only stores two pointers.
const bool g_supplied = [] {
    runtime::supply_diagnostics({runtime_start, runtime_stop});
    return true;
}();

}  // namespace

void install_sinks() noexcept {
    transport::events::Sinks s;
    s.switched_off = on_switched_off;
    // Switched off for good (until the next initialisation): the transport
    // then formats no event texts at all.
    if (disabled() && !echo_on()) {
        transport::events::install(s);
        return;
    }
    // While no record can be written, the transport formats no event texts;
    // the messages still let the configuration be looked at when due.
    if (!quiet() || echo_on()) {
        s.socket = on_socket;
        s.connection = on_connection;
    }
#ifndef DUNAX_NO_MESSAGE_RECORDER
    s.message = on_message;
#endif
    transport::events::install(s);
}

void start(DUNAX_ERRBLK* blk) noexcept {
    init(blk);
    install_sinks();
}

}  // namespace dunax::diag
