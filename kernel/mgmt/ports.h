// Ports of services across nodes: the port a node's management service
// reports for a service, and the agreement of one port with the management
// services of one or two other nodes ("GetRemoteServicePort" and
// "AgreeOnPort" text commands; the answer's port is its third word).
//
// ports.cpp also supplies the transport's management table
// (kernel/transport/manager_hooks.h) to the runtime when the library is
// loaded: remote ports through remote_service_port (management messages
// stay the transport's own conversation).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dunax/dunax_types.h"

namespace dunax::mgmt {

// The port of an answer: its third word when that is 1 to 65535 in decimal
// digits only, else -1.
int32_t port_word(const std::vector<std::string>& words);

// The port the management service on node reports for service, asked with
// a time-out of one second and then two; 0 when both fail (logged, the
// cause in blk) or the answer is no port of 1 to 65535. A successful answer
// stamps the time into the connection entry of that management service.
int32_t remote_service_port(const char* service, const char* node, DUNAX_ERRBLK* blk) noexcept;

// Agreement rounds with one node end after this many proposals, or after
// kAgreeMaxSeconds, with -1 and (4, 4086).
constexpr int kAgreeMaxRounds = 32;
constexpr int kAgreeMaxSeconds = 60;

int32_t agree_on_port(const DUNAX_ADDRESS& own, const char* service, const char* node,
                      int32_t timeout, DUNAX_ERRBLK* blk) noexcept;
int32_t agree_on_port2(const DUNAX_ADDRESS& own, const char* service, const char* node_a,
                       const char* node_b, int32_t timeout, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::mgmt
