// The management subsystem's answers to the transport (the manager hook
// table, kernel/transport/manager_hooks.h), supplied to the runtime when the
// library is loaded.
#include <cstdlib>
#include <cstring>

#include "kernel/foundation/identity.h"
#include "kernel/mgmt/conversation.h"
#include "kernel/mgmt/ports.h"
#include "kernel/runtime/runtime.h"

namespace dunax::mgmt {

namespace {

int32_t hook_remote_port(void*, const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    return remote_service_port(service, node, blk);
}

bool hook_converse(void*, const char* node, const void* request, uint32_t request_size, int32_t timeout,
                   void** reply, uint32_t* reply_size, DUNAX_ERRBLK* blk) noexcept {
    if (!reply || !reply_size) return false;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    send_message(identity::application_address(), node ? node : "", timeout, request, request_size, true,
                 &data, &length, blk);
    if (failed(blk)) return false;
    void* copy = std::malloc(length ? length : 1);
    if (!copy) return false;
    if (length) std::memcpy(copy, data, length);
    *reply = copy;
    *reply_size = length;
    return true;
}

const transport::manager::Table kTable{nullptr, hook_remote_port, hook_converse};

const transport::manager::Table* runtime_start(const char*, bool) noexcept { return &kTable; }
void runtime_stop() noexcept {}

// Registered when the library is loaded; it only stores two pointers.
const bool g_supplied = [] {
    runtime::supply_management({runtime_start, runtime_stop});
    return true;
}();

}  // namespace

}  // namespace dunax::mgmt
