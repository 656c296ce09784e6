// What the transport allows a peer: how long an accepted connection may stay
// silent, how long one message may take to arrive, the largest message it
// accepts and how much output it keeps for a peer that does not read.
//
// Registry values under "SOFTWARE\Corvane\DUNAX" (32-bit); a missing value
// keeps its default. They are read when the transport starts (conn::init)
// and stay until the next start.
//
// | value                      | unit   | default      | meaning                                   |
// | "DUNAXFirstMessageTimeout" | tenths | 50 (5 s)     | an accepted connection that has sent no   |
// |                            |        |              | valid message by then is closed; 0: never |
// | "DUNAXMessageTimeout"      | tenths | 300 (30 s)   | a message must arrive whole within this   |
// |                            |        |              | time from its first byte                  |
// | "DUNAXMaxMessageSize"      | bytes  | 268435456    | larger announced messages are refused     |
// |                            |        |              | (at least 4096, at most the default)      |
// | "DUNAXOutputQueueLimit"    | bytes  | 8388608      | output kept for a peer that does not read |
// |                            |        |              | beyond the message being sent             |
#pragma once

#include <cstdint>

namespace dunax::transport::limits {

constexpr int32_t kDefaultFirstMessageTenths = 50;
constexpr int32_t kDefaultMessageTenths = 300;
constexpr uint32_t kMinMaxMessageSize = 4096;
constexpr uint32_t kDefaultOutputQueueBytes = 8u << 20;

// Reads the values from the registry again.
void load() noexcept;
// Puts the defaults back (tests).
void reset_for_tests() noexcept;

int32_t first_message_tenths() noexcept;  // 0: no limit
int32_t message_tenths() noexcept;
uint32_t max_message_size() noexcept;
uint32_t output_queue_bytes() noexcept;

}  // namespace dunax::transport::limits
