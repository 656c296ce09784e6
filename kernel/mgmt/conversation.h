// The requesting side of the management conversation: typed requests and
// text commands, sent over a connection opened with the CONNECT exchange
// and answered within a time-out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/foundation/status.h"
#include "kernel/mgmt/wire.h"

namespace dunax::mgmt {

// What a request pushes when building fails (alloc, size) and for the
// results -1 .. -4 of the transaction (send, time-out, receive, signature).
struct RequestCodes {
    Code alloc, size, send, timeout, receive, signature;
};

extern const RequestCodes kStartCodes;    // 4030 .. 4035 (also the logical devices)
extern const RequestCodes kStopCodes;     // 4071 .. 4076
extern const RequestCodes kStatusCodes;   // 4083 .. 4088 (also configuration, text commands)
extern const RequestCodes kRemoveCodes;   // 4090 .. 4095
extern const RequestCodes kParamsCodes;   // 4055, 4085 .. 4088
extern const RequestCodes kSetConfigCodes;  // 8020, 8019, 4085 .. 4088

// A received reply: its bytes in the calling thread's receive buffer.
struct Reply {
    const uint8_t* msg = nullptr;
    uint32_t size = 0;
};

// Sends body as a request of trans_type from own to dest with a time-out
// (tenths, 0 none) and, with wait, waits for the reply. True when the
// exchange succeeded (*reply set when waiting). Connection failures stay in
// blk as the transport pushed them; the other failures push codes.
bool request(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest, int32_t trans_type,
             const Body& body, int32_t timeout, bool wait, const RequestCodes& codes, Reply* reply,
             DUNAX_ERRBLK* blk) noexcept;

// The same for a request built by hand (m holds its header, template and
// data, and msgSize): its header gets the request fields, then it is sent
// as request() sends. m stays the caller's.
bool request_built(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest, int32_t trans_type, uint8_t* m,
                   int32_t timeout, bool wait, const RequestCodes& codes, Reply* reply,
                   DUNAX_ERRBLK* blk) noexcept;

// The text command: data of length bytes to the manager of node. With
// wait, *reply_data and *reply_length get the reply's data. This is the
// transport's one conversation (kernel/transport/manager_conversation.h),
// which the client runtime's no-write question uses too.
void send_message(const DUNAX_ADDRESS& own, const char* node, int32_t timeout, const void* data,
                  uint32_t length, bool wait, const uint8_t** reply_data, uint32_t* reply_length,
                  DUNAX_ERRBLK* blk) noexcept;

// Command buffers: the words one after the other, each NUL-terminated,
// zero-filled to 64 bytes. False when they do not fit.
constexpr size_t kCommandBytes = 64;
bool command_buffer(const std::vector<std::string>& words, uint8_t (&out)[kCommandBytes]);
// The words of a reply, never read beyond its length (a last word without
// a terminator ends at the end of the data).
std::vector<std::string> reply_words(const uint8_t* data, uint32_t length);

// A failed request's reply status block reaching the caller: the 80 bytes
// that open the reply's body, copied into blk. False (and (code) pushed)
// when the reply is too short to carry one.
bool copy_reply_status(const Reply& r, DUNAX_ERRBLK* blk, Code malformed) noexcept;

}  // namespace dunax::mgmt
