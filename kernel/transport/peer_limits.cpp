/*
 * Holds the transport's limits for peers in separate atomics, which load fills from the registry
 * and the getters read without a lock. Each starts with its default, so the getters also answer
 * before the first load.
 */
#include "kernel/transport/peer_limits.h"

#include <atomic>

#include "kernel/platform/registry.h"
#include "kernel/transport/limits.h"

namespace dunax::transport::limits {

namespace {

constexpr const char* kKey = "SOFTWARE\\Corvane\\DUNAX";

std::atomic<int32_t> g_first{kDefaultFirstMessageTenths};
std::atomic<int32_t> g_message{kDefaultMessageTenths};
std::atomic<uint32_t> g_max_size{kMaxMessageSize};
std::atomic<uint32_t> g_output{kDefaultOutputQueueBytes};

// A tenths value kept within what the clocks count without overflow.
int32_t tenths_of(uint32_t v) noexcept { return v > kNoLimitTenths ? kNoLimitTenths : static_cast<int32_t>(v); }

}  // namespace

void load() noexcept {
    // Defaults go in first, so a value since removed from the registry does not keep its earlier
    // setting.
    reset_for_tests();
    // If a read throws, the values stored so far stay and the remaining ones keep their defaults.
    try {
        // 0 is stored here, as it means no limit; 4000000000 would be cut to 200000000.
        if (auto v = pal::reg::get_dword(kKey, "DUNAXFirstMessageTimeout")) g_first.store(tenths_of(*v));
        // Here 0 is ignored and the default of 300 stays.
        if (auto v = pal::reg::get_dword(kKey, "DUNAXMessageTimeout"); v && *v > 0)
            g_message.store(tenths_of(*v));
        if (auto v = pal::reg::get_dword(kKey, "DUNAXMaxMessageSize")) {
            // Brought into range from both ends: 1000 becomes 4096, and 4294967295 becomes
            // 268435456.
            uint32_t m = *v < kMinMaxMessageSize ? kMinMaxMessageSize : *v;
            g_max_size.store(m > kMaxMessageSize ? kMaxMessageSize : m);
        }
        if (auto v = pal::reg::get_dword(kKey, "DUNAXOutputQueueLimit")) g_output.store(*v);
    } catch (...) {
    }
}

void reset_for_tests() noexcept {
    g_first.store(kDefaultFirstMessageTenths);
    g_message.store(kDefaultMessageTenths);
    g_max_size.store(kMaxMessageSize);
    g_output.store(kDefaultOutputQueueBytes);
}

// Relaxed order is enough because each limit stands alone; a reader during load may see a default
// for a moment.
int32_t first_message_tenths() noexcept { return g_first.load(std::memory_order_relaxed); }
int32_t message_tenths() noexcept { return g_message.load(std::memory_order_relaxed); }
uint32_t max_message_size() noexcept { return g_max_size.load(std::memory_order_relaxed); }
uint32_t output_queue_bytes() noexcept { return g_output.load(std::memory_order_relaxed); }

}  // namespace dunax::transport::limits
