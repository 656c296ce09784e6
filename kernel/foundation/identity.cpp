/*
 * Holds two addresses and a kind number for the process, all zero until set. One mutex guards both
 * addresses, which are handed out as copies made under it; the kind is a lone atomic, read without
 * the lock.
 */
#include "kernel/foundation/identity.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace dunax::identity {

namespace {
std::mutex g_mu;
DUNAX_ADDRESS g_app{};
DUNAX_ADDRESS g_server{};
std::atomic<int32_t> g_kind{0};
}  // namespace

DUNAX_ADDRESS application_address() noexcept {
    std::lock_guard lk(g_mu);
    return g_app;
}
void set_application_address(const DUNAX_ADDRESS& a) noexcept {
    std::lock_guard lk(g_mu);
    g_app = a;
}
DUNAX_ADDRESS server_address() noexcept {
    std::lock_guard lk(g_mu);
    return g_server;
}
void set_server_address(const DUNAX_ADDRESS& a) noexcept {
    std::lock_guard lk(g_mu);
    g_server = a;
}
bool has_server_name() noexcept {
    std::lock_guard lk(g_mu);
    return g_server.service[0] != '\0';
}
int32_t server_kind() noexcept { return g_kind.load(); }
void set_server_kind(int32_t kind) noexcept { g_kind.store(kind); }
// The kind is zeroed before the lock is released, so a caller that then finds the server address
// empty also reads kind 0.
void reset() noexcept {
    std::lock_guard lk(g_mu);
    std::memset(&g_app, 0, sizeof g_app);
    std::memset(&g_server, 0, sizeof g_server);
    g_kind.store(0);
}

}  // namespace dunax::identity
