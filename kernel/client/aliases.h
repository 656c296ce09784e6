// Small client operations of their own: sleeps, the version text and the
// historian status mapping.
#pragma once

#include <cstdint>

namespace dunax::client {

void sleep_seconds(uint32_t seconds);
void sleep_milliseconds(uint32_t milliseconds);
const char* client_version();

// The client's status for a historian status: -1, -3, -4, -5, -13 or -23
// for the statuses the table knows, -6 for any other and for null.
int32_t historian_status(const int32_t* status);

}  // namespace dunax::client
