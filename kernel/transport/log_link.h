// Lines the transport writes to the node's message log.
#pragma once

#include <string>

namespace dunax::transport {

// Writes text to the message log under the caller name name (the service of
// this program for the table print, "KERNEL" or "LOG" for refused peers).
// Failures of the log are not the transport's: they are dropped.
void write_message_log(const char* name, const std::string& text) noexcept;

}  // namespace dunax::transport
