// Whether this server accepts PUT requests.
//
// Two process-wide switches, each determined once:
//  - the PUT permission of a server of kind 1 or 4, read from the
//    PUT-operations file of its server name at the first PUT request it
//    receives, whatever service that request was addressed to. A missing
//    file allows PUTs; any other failure of the reading forbids them for the
//    life of the process. The decision is taken by one thread; others that
//    receive a PUT meanwhile wait for it.
//  - the no-write mode, which nothing in the library switches on: 0.
// The receives drop every PUT request that either switch forbids (so the
// server's code never sees it) and the message log says why.
#pragma once

#include <cstdint>

namespace dunax::server {

// 1 when PUTs are allowed, 0 when not; writes the initialisation line to
// the message log on the first call and the rejection line for every
// refused request.
int32_t puts_allowed(const void* put_request) noexcept;

// The no-write state: 0 (off).
int32_t no_write_mode() noexcept;

// What the receives ask of a PUT request: no-write mode off and PUTs
// allowed.
bool put_request_accepted(const void* put_request) noexcept;

// The two further values the file gave (1 and 0 until it was read); kept,
// not used by the library.
void put_file_values(int32_t* all_tags, int32_t* some_tags) noexcept;

// Forgets the decision, as in a new process (tests only).
void reset_put_permission_for_tests() noexcept;

}  // namespace dunax::server
