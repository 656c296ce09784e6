// The authentication instances: one per peer that was checked, known to the
// plug-in by its index.
//
// An instance holds the peer's node and service as the peer named them, the
// decision of the denied-clients check (0 not yet, 1 allowed, -1 refused)
// and, once the peer authenticated, the socket it authenticated on. The
// table has 128 instances and its own lock; when all are in use a new peer
// gets none (index -1) and is refused.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"
#include "kernel/security/plugin.h"

namespace dunax::security::instances {

inline constexpr int kCount = 128;

// The peer's instance, made when it has none (the plug-in, when given, is
// told); -1 when the table is full.
int lookup(const DUNAX_ADDRESS& peer, const Plugin* plugin) noexcept;

int16_t status(int index) noexcept;
void set_status(int index, int16_t status) noexcept;

// The peer of index authenticated on sock.
void set_authenticated(int index, int32_t sock) noexcept;
// Whether peer has an instance that authenticated on sock.
bool authenticated(const DUNAX_ADDRESS& peer, int32_t sock) noexcept;

// Clears every instance of peer (the plug-in, when given, is told).
void release(const DUNAX_ADDRESS& peer, const Plugin* plugin) noexcept;

// Tests: instances in use, and an empty table.
int in_use() noexcept;
void testing_reset() noexcept;

}  // namespace dunax::security::instances
