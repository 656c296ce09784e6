// Small pieces shared by the socket calls (socket_layer.cpp) and the header
// slots (header_slots.cpp): the socket event numbers, the coarse clock that
// inactivity time-outs are measured on, a close that reports nothing, and
// the event report with an optional text.
#pragma once

#include <cstdint>
#include <string>

#include "dunax/dunax_server.h"
#include "kernel/platform/socket.h"
#include "kernel/transport/events.h"

namespace dunax::transport::sock {

// Socket event numbers.
constexpr int32_t kEvCreated = 1005, kEvCreateFailed = 1006, kEvListenFailed = 1007,
                  kEvConnectFailed = 1008, kEvAcceptFailed = 1009, kEvNoneWaiting = 1010,
                  kEvReadFailed = 1011, kEvWriteFailed = 1012, kEvCheckFailed = 1013,
                  kEvCheckTimeout = 1014, kEvReadDone = 1016, kEvWriteDone = 1017;

inline int64_t steady_ms() noexcept { return pal::net::coarse_ms(); }

inline void close_quietly(int32_t s) noexcept {
    int err = 0;
    pal::net::shutdown_both(s);
    pal::net::close_socket(s, &err);
}

inline void event(int32_t number, int32_t s, const DUNAX_SOCKADDR_IN* addr, const char* node,
                  const char* service, const std::string& text, const DUNAX_ERRBLK* blk) noexcept {
    events::socket(number, s, addr, node, service, text.empty() ? nullptr : text.c_str(), blk);
}

}  // namespace dunax::transport::sock
