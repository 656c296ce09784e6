#include "kernel/server/server_state.h"

#include <atomic>
#include <cstring>

#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/name_field.h"

namespace dunax::server {

namespace {

std::mutex g_state_mu;  // guards the name
char g_name[kNameLen] = {};
std::atomic<int32_t> g_queue_limit{0};
std::atomic<uint32_t> g_stack_size{0};
std::atomic<bool> g_shut_own_node_only{true};

// The server mutex itself never goes away (a thread that still holds it
// while another ends the server must not find it freed); "created" says
// whether the queues may use it.
std::mutex g_server_mu;
std::atomic<bool> g_server_mu_ready{false};

}  // namespace

std::string server_name() {
    std::lock_guard lk(g_state_mu);
    return std::string(g_name);
}

void set_server_name(const char* name) noexcept {
    std::lock_guard lk(g_state_mu);
    util::copy_name(g_name, name);
}

int32_t queue_limit() noexcept { return g_queue_limit.load(); }
void set_queue_limit(int32_t limit) noexcept { g_queue_limit.store(limit); }

uint32_t thread_stack_size() noexcept { return g_stack_size.load(); }

bool shut_own_node_only() noexcept { return g_shut_own_node_only.load(); }
void set_shut_own_node_only(bool on) noexcept { g_shut_own_node_only.store(on); }
void set_thread_stack_size(uint32_t size) noexcept { g_stack_size.store(size); }

bool server_mutex_create() noexcept {
    g_server_mu_ready.store(true);
    return true;
}

bool server_mutex_destroy() noexcept { return g_server_mu_ready.exchange(false); }

bool server_mutex_ready() noexcept { return g_server_mu_ready.load(); }

ServerLock::ServerLock() noexcept {
    if (!g_server_mu_ready.load()) return;
    lk_ = std::unique_lock<std::mutex>(g_server_mu);
}

ServerLock::~ServerLock() = default;

void log_text(const char* name, const std::string& text) noexcept {
    try {
        // A process that never named itself a server logs under its
        // application name.
        std::string fallback;
        if (!name || !*name) {
            fallback = application_service();
            name = fallback.c_str();
        }
        if (*name) log::message(name, text.c_str());
    } catch (...) {
    }
}

std::string application_service() {
    const DUNAX_ADDRESS a = identity::application_address();
    return util::name_text(a.service);
}

void reset_state_for_tests() noexcept {
    set_server_name(nullptr);
    g_queue_limit.store(0);
    g_stack_size.store(0);
    g_shut_own_node_only.store(true);
}

}  // namespace dunax::server
