// Process-wide state of a server: its name as given to DUNAX_SERVER_INIT,
// the queue limit, the thread stack size, and the server mutex that guards
// the receive queues and the destination table. The server identity and
// kind live in kernel/foundation/identity.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "dunax/dunax_types.h"

namespace dunax::server {

constexpr int kNameLen = DUNAX_NAME_LEN;  // 31 characters and a NUL

// The service part of the address buffer given to DUNAX_SERVER_INIT, case
// kept; empty before. Names the server in its message-log lines.
std::string server_name();
void set_server_name(const char* name) noexcept;  // copies at most 31 characters

// "DUNAXQueueLimit": the number of GET requests of one list id that may
// wait in one queue; 0 for no limit.
int32_t queue_limit() noexcept;
void set_queue_limit(int32_t limit) noexcept;

uint32_t thread_stack_size() noexcept;
void set_thread_stack_size(uint32_t size) noexcept;

// "DUNAXShutOwnNodeOnly" (registry, 32-bit; default 1): a SHUT is accepted
// only from a peer whose connection comes from this machine. A SHUT stops
// the server for every client, and the one that is meant to send it, the
// node's own management service, runs on the server's node; 0 accepts a
// SHUT from anywhere.
bool shut_own_node_only() noexcept;
void set_shut_own_node_only(bool on) noexcept;

// The server mutex exists between DUNAX_SERVER_INIT and DUNAX_SERVER_EXIT.
// Without it every queue push is refused and every take finds nothing.
// create returns false when it could not be created, destroy when there was
// none to destroy.
bool server_mutex_create() noexcept;
bool server_mutex_destroy() noexcept;
bool server_mutex_ready() noexcept;

// Holds the server mutex for a scope; owns() is false when there is none.
class ServerLock {
public:
    ServerLock() noexcept;
    ~ServerLock();
    ServerLock(const ServerLock&) = delete;
    ServerLock& operator=(const ServerLock&) = delete;
    bool owns() const noexcept { return lk_.owns_lock(); }

private:
    std::unique_lock<std::mutex> lk_;
};

// Writes text to the message log under the given name (the server name, the
// application's service name, or "queue"). Failures of the log are not
// reported: the log is the last place a server can report to.
void log_text(const char* name, const std::string& text) noexcept;
// The application identity's service name, for lines logged under it.
std::string application_service();

// Resets the state above (tests only; the identity is reset separately).
void reset_state_for_tests() noexcept;

}  // namespace dunax::server
