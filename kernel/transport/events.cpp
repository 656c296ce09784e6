/*
 * Keeps one process-wide set of sink pointers, each in its own atomic, and passes a report
 * straight on to the matching sink in the caller's thread.
 */
#include "kernel/transport/events.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace dunax::transport::events {

namespace {
std::atomic<void (*)(const SocketEvent&)> g_socket{nullptr};
std::atomic<void (*)(int32_t, int32_t, const DUNAX_CONNECTION&)> g_connection{nullptr};
std::atomic<void (*)(bool, const void*, uint32_t)> g_message{nullptr};
std::atomic<bool (*)()> g_switched_off{nullptr};
}  // namespace

// Four separate stores, not one step: a report running meanwhile could meet old and new sinks
// mixed. A null member turns its kind of report off.
void install(const Sinks& s) noexcept {
    g_socket.store(s.socket);
    g_connection.store(s.connection);
    g_message.store(s.message);
    g_switched_off.store(s.switched_off);
}

bool socket_wanted() noexcept { return g_socket.load(std::memory_order_relaxed) != nullptr; }

void socket(int32_t number, int32_t sock, const DUNAX_SOCKADDR_IN* addr, const char* node,
            const char* service, const char* text, const DUNAX_ERRBLK* blk) noexcept {
    // Loaded once, so the pointer tested is the pointer called even if install() changes it in
    // between.
    auto f = g_socket.load();
    if (f) f(SocketEvent{number, sock, addr, node, service, text, blk});
}

void connection(int32_t number, int32_t position, const DUNAX_CONNECTION& entry) noexcept {
    auto f = g_connection.load();
    if (f) f(number, position, entry);
}

bool messages_wanted() noexcept { return g_message.load(std::memory_order_relaxed) != nullptr; }

void message(bool sent, const void* msg, uint32_t size) noexcept {
    auto f = g_message.load();
    if (f) f(sent, msg, size);
}

bool diagnostics_switched_off() noexcept {
    auto f = g_switched_off.load();
    // With no sink installed the answer is false: diagnostics count as on.
    return f && f();
}

std::string format(const char* fmt, ...) noexcept {
    try {
        char small[512];
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(small, sizeof small, fmt, ap);
        va_end(ap);
        if (n < 0) return {};
        // n excludes the terminator: 511 characters still fit, 512 take the second pass with 513
        // bytes.
        if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
        std::string out(static_cast<size_t>(n) + 1, '\0');
        // The first pass used up ap, so it is started afresh.
        va_start(ap, fmt);
        std::vsnprintf(out.data(), out.size(), fmt, ap);
        va_end(ap);
        out.resize(static_cast<size_t>(n));
        return out;
    } catch (...) {
        return {};
    }
}

}  // namespace dunax::transport::events
