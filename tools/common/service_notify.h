// Readiness reports to the service manager that started a tool: one
// datagram to the Unix socket named by $NOTIFY_SOCKET (a path, or an
// abstract name written with a leading '@'). Without the variable nothing
// is sent, so the tools behave the same when started by hand.
#pragma once

#include <string>

namespace dunax_tools {

// Takes NOTIFY_SOCKET out of the environment and keeps its value for
// notify_ready, so that programs this one starts later (the device servers
// of the management service) do not report as if they were it. Call it
// first in main, before any thread runs.
void take_notify_socket();

// Sends "READY=1" and, when status is not empty, "STATUS=<status>" to the
// socket taken (or, when take_notify_socket was not called, to the one in
// the environment). True when the datagram was sent; false when there is no
// socket to report to, or (said on standard error) its name is unusable or
// the send failed.
bool notify_ready(const std::string& status);

}  // namespace dunax_tools
