// Limits and fixed values of the transport, named once.
#pragma once

#include <cstdint>

#include "dunax/dunax_server.h"
#include "kernel/message/limits.h"

namespace dunax::transport {

constexpr int kMaxSockets = DUNAX_MAX_SOCKETS;  // table positions and sockets per wait: 128
constexpr int kListenerPos = 0;                 // position of a server's listener
constexpr int kFirstConnPos = 1;                // positions 1..127 hold connections
constexpr int kMaxNameChars = DUNAX_NAME_LEN - 1;  // node and service names: 31 + NUL

constexpr int32_t kMaxChunk = 64000;        // bytes per socket call, as the socket buffers
constexpr int kSocketBufferSize = 64000;    // SO_RCVBUF and SO_SNDBUF
constexpr int kListenBacklog = 5;

// Time-outs are tenths of a second; 0 or less means this, about 231 days.
constexpr int32_t kNoLimitTenths = 200000000;
constexpr int32_t kMaxHeaderWaitTenths = 20000;  // one header collection waits 2000 s at most
constexpr int32_t kHandshakeTimeoutTenths = 50;  // CONNECT exchange: 5 s per wait
constexpr int kMaxEmptySends = 10;               // with a negative write time-out

// The largest msgSize a receive accepts (the message model's bound): real
// messages stay below a few megabytes; the bound keeps a peer's header from
// deciding an allocation of gigabytes.
using msg::kMaxMessageSize;

constexpr int32_t kPlatformCode = 2;  // the data layout code this system sends

// The library's own version, and its security capability (it can
// authenticate sockets).
constexpr DUNAX_VERSION kOwnVersion = {17, 0, 0, 266};
constexpr int32_t kOwnSecurityCapability = 1;

constexpr const char* kManagerService = "DUNAXManager";

inline int64_t tenths_to_us(int32_t t) noexcept { return static_cast<int64_t>(t) * 100000; }
inline int32_t effective_timeout(int32_t t) noexcept { return t <= 0 ? kNoLimitTenths : t; }

}  // namespace dunax::transport
