/*
 * Carries typed requests and text commands to the transport and unpacks what comes back. request()
 * assembles a body into a message, stamps its header and passes it to transact(), which maps the
 * codes and runs the exchange; request_built() joins at the header step with a buffer of the
 * caller's. The word helpers pack and unpack the text form, and copy_reply_status() lifts out the
 * status block that opens a reply. A Reply points at received bytes and owns nothing.
 */
#include "kernel/mgmt/conversation.h"

#include <cstdlib>

#include "kernel/client/device_table.h"
#include "kernel/foundation/codes.h"
#include "kernel/message/header.h"
#include "kernel/transport/manager_conversation.h"

namespace dunax::mgmt {

const RequestCodes kStartCodes{err::MGMT_START_NO_MEMORY,     err::MGMT_START_TEMPLATE_SIZE_FAILED,
                               err::MGMT_START_SEND_FAILED,   err::MGMT_START_TIMEOUT,
                               err::MGMT_START_RECEIVE_FAILED, err::MGMT_START_BAD_SIGNATURE};
const RequestCodes kStopCodes{err::MGMT_STOP_NO_MEMORY,     err::MGMT_STOP_TEMPLATE_SIZE_FAILED,
                              err::MGMT_STOP_SEND_FAILED,   err::MGMT_STOP_TIMEOUT,
                              err::MGMT_STOP_RECEIVE_FAILED, err::MGMT_STOP_BAD_SIGNATURE};
const RequestCodes kStatusCodes{err::SRV_MSG_NO_MEMORY,     err::SRV_MSG_TEMPLATE_SIZE_FAILED,
                                err::SRV_MSG_SEND_FAILED,   err::SRV_MSG_TIMEOUT,
                                err::SRV_MSG_RECEIVE_FAILED, err::SRV_MSG_BAD_SIGNATURE};
const RequestCodes kRemoveCodes{err::MGMT_REMOVE_NO_MEMORY,     err::MGMT_REMOVE_TEMPLATE_SIZE_FAILED,
                                err::MGMT_REMOVE_SEND_FAILED,   err::MGMT_REMOVE_TIMEOUT,
                                err::MGMT_REMOVE_RECEIVE_FAILED, err::MGMT_REMOVE_BAD_SIGNATURE};
// The size slot repeats the allocation code, so a body that cannot be sized and a lack of memory
// look the same to the caller.
const RequestCodes kParamsCodes{err::GET_NO_MEMORY,          err::GET_NO_MEMORY,
                                err::SRV_MSG_SEND_FAILED,    err::SRV_MSG_TIMEOUT,
                                err::SRV_MSG_RECEIVE_FAILED, err::SRV_MSG_BAD_SIGNATURE};
const RequestCodes kSetConfigCodes{err::MSG_REPLY_NO_MEMORY,    err::MSG_REPLY_BUILD_FAILED,
                                   err::SRV_MSG_SEND_FAILED,    err::SRV_MSG_TIMEOUT,
                                   err::SRV_MSG_RECEIVE_FAILED, err::SRV_MSG_BAD_SIGNATURE};

namespace {

// codes.size is left out because the message is already built here. *reply is written only after a
// successful exchange that waited; otherwise it keeps its old value.
bool transact(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest, uint8_t* m, int32_t timeout,
              bool wait, const RequestCodes& codes, Reply* reply, DUNAX_ERRBLK* blk) noexcept {
    const transport::manager::ExchangeCodes x{codes.alloc, codes.send, codes.timeout, codes.receive,
                                              codes.signature};
    const uint8_t* r = nullptr;
    uint32_t n = 0;
    if (!transport::manager::exchange(own, dest, m, timeout, wait, x, &r, &n, blk)) return false;
    if (wait && reply) *reply = Reply{r, n};
    return true;
}

}  // namespace

bool request(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest, int32_t trans_type,
             const Body& body, int32_t timeout, bool wait, const RequestCodes& codes, Reply* reply,
             DUNAX_ERRBLK* blk) noexcept {
    uint8_t* m = nullptr;
    uint32_t size = 0;
    // Both failures return before anything is sent, each with its own code.
    switch (assemble(body, &m, &size, blk)) {
    case Built::ok:
        break;
    case Built::bad_size:
        push(blk, codes.size);
        return false;
    case Built::no_memory:
        push(blk, codes.alloc);
        return false;
    }
    fill_request_header(msg::header(m), own, dest, trans_type, client::next_transnum());
    // The result is held back so that the message is wiped and freed after a failed exchange as
    // well.
    const bool ok = transact(own, dest, m, timeout, wait, codes, reply, blk);
    // A configuration request carries a password: nothing of it stays in
    // freed memory.
    wipe_free_message(m);
    return ok;
}

// m is not freed on either outcome. Nothing is assembled here, so codes.size is never pushed.
bool request_built(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest, int32_t trans_type, uint8_t* m,
                   int32_t timeout, bool wait, const RequestCodes& codes, Reply* reply,
                   DUNAX_ERRBLK* blk) noexcept {
    fill_request_header(msg::header(m), own, dest, trans_type, client::next_transnum());
    return transact(own, dest, m, timeout, wait, codes, reply, blk);
}

void send_message(const DUNAX_ADDRESS& own, const char* node, int32_t timeout, const void* data,
                  uint32_t length, bool wait, const uint8_t** reply_data, uint32_t* reply_length,
                  DUNAX_ERRBLK* blk) noexcept {
    transport::manager::send_message(own, node, timeout, data, length, wait, reply_data, reply_length, blk);
}

// Each word costs its length plus a terminator: two words of 31 characters take 32 + 32 = 64 bytes
// and just fit. On false, out may already hold the earlier words.
bool command_buffer(const std::vector<std::string>& words, uint8_t (&out)[kCommandBytes]) {
    // The zero fill also supplies the terminators, since only the characters are copied below.
    std::memset(out, 0, kCommandBytes);
    size_t at = 0;
    for (const std::string& w : words) {
        // A NUL inside a word would make the receiver see two words, so such a word is refused.
        if (w.find('\0') != std::string::npos || at + w.size() + 1 > kCommandBytes) return false;
        std::memcpy(out + at, w.data(), w.size());
        at += w.size() + 1;
    }
    return true;
}

// Empty words are kept: the four bytes a, NUL, NUL, b give "a", "" and "b". Zero padding after the
// last word therefore comes back as one empty word per byte.
std::vector<std::string> reply_words(const uint8_t* data, uint32_t length) {
    std::vector<std::string> words;
    if (!data) return words;
    uint32_t start = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (data[i] == '\0') {
            words.emplace_back(reinterpret_cast<const char*>(data + start), i - start);
            start = i + 1;
        }
    }
    if (start < length) words.emplace_back(reinterpret_cast<const char*>(data + start), length - start);
    return words;
}

// True means that a status block was read, not that it reports success. The local copy keeps a
// short reply from overwriting blk before the code is pushed.
bool copy_reply_status(const Reply& r, DUNAX_ERRBLK* blk, Code malformed) noexcept {
    Reader rd(r.msg, r.size);
    DUNAX_ERRBLK s;
    if (!rd.status(&s)) {
        push(blk, malformed);
        return false;
    }
    *blk = s;
    return true;
}

}  // namespace dunax::mgmt
