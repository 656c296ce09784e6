/*
 * Forwards port questions through one process-wide atomic function pointer.
 */
#include "kernel/transport/remote_port.h"

#include <atomic>

namespace dunax::transport {

namespace {
std::atomic<RemotePortRequest> g_request{nullptr};
}  // namespace

void set_remote_port_request(RemotePortRequest f) noexcept { g_request.store(f); }

int32_t ask_remote_port(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    // Loaded once, so the null test and the call use the same pointer.
    RemotePortRequest f = g_request.load();
    return f ? f(node, service, blk) : -1;
}

}  // namespace dunax::transport
