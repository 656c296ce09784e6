#include "kernel/mgmt/conversation.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "kernel/client/device_table.h"
#include "kernel/foundation/codes.h"
#include "kernel/message/header.h"
#include "kernel/transport/handshake.h"
#include "kernel/transport/transact.h"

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
const RequestCodes kParamsCodes{err::GET_NO_MEMORY,          err::GET_NO_MEMORY,
                                err::SRV_MSG_SEND_FAILED,    err::SRV_MSG_TIMEOUT,
                                err::SRV_MSG_RECEIVE_FAILED, err::SRV_MSG_BAD_SIGNATURE};
const RequestCodes kSetConfigCodes{err::MSG_REPLY_NO_MEMORY,    err::MSG_REPLY_BUILD_FAILED,
                                   err::SRV_MSG_SEND_FAILED,    err::SRV_MSG_TIMEOUT,
                                   err::SRV_MSG_RECEIVE_FAILED, err::SRV_MSG_BAD_SIGNATURE};

namespace {

// A NUL-terminated copy of a 32-byte name (31 characters at most, as the
// transport keeps names).
struct Name {
    char text[DUNAX_NAME_LEN];
    explicit Name(const char (&field)[DUNAX_NAME_LEN]) noexcept {
        std::memcpy(text, field, DUNAX_NAME_LEN - 1);
        text[DUNAX_NAME_LEN - 1] = '\0';
    }
};

// One conversation at a time per peer in this process: the transaction
// drops replies with other numbers, so two threads waiting on one
// connection would drop each other's replies.
std::mutex& exchange_lock(const Name& node, const Name& service) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> g(guard);
    auto& l = locks[std::string(node.text) + '\n' + service.text];
    if (!l) l = std::make_unique<std::mutex>();
    return *l;
}

bool transact(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest, uint8_t* m, int32_t timeout,
              bool wait, const RequestCodes& codes, Reply* reply, DUNAX_ERRBLK* blk) noexcept {
    // The connection, with the CONNECT exchange when it is new; its failure
    // is reported as the transport pushed it.
    const Name node(dest.node), service(dest.service);
    std::unique_lock<std::mutex> lock;
    try {
        lock = std::unique_lock<std::mutex>(exchange_lock(node, service));
    } catch (...) {
        push(blk, codes.alloc);
        return false;
    }
    const uint32_t trans_num = msg::header(m)->transNum;
    DUNAX_MESSAGE* r = nullptr;
    uint32_t n = 0;
    int32_t result = transport::kTransactSendFailed;
    // A connection kept from an earlier conversation may have been closed
    // by its peer meanwhile (a management service that was restarted): a
    // send on it fails without anything delivered, the transport closes
    // it, and the request goes out once more on a new connection.
    for (int attempt = 0; attempt < 2 && result == transport::kTransactSendFailed; ++attempt) {
        DUNAX_ERRBLK cb = cleared_block();
        const int32_t existed = transport::open_connection(&own, node.text, service.text, &cb);
        if (failed(cb)) {
            *blk = cb;
            return false;
        }
        clear(blk);
        result = transport::dunax_transact(timeout == 0 ? -1 : timeout, static_cast<int32_t>(trans_num), &dest,
                                           nullptr, m, wait ? 1 : 0, &dest, nullptr, &r, &n, blk);
        if (existed != 1) break;
    }
    switch (result) {
    case transport::kTransactDone:
        break;
    case transport::kTransactSendFailed:
        push(blk, codes.send);
        return false;
    case transport::kTransactTimeout:
        push(blk, codes.timeout);
        return false;
    case transport::kTransactReceiveFailed:
        push(blk, codes.receive);
        return false;
    default:
        push(blk, codes.signature);
        return false;
    }
    if (wait) {
        if (!r || n < msg::kHeaderSize) {
            push(blk, codes.receive);
            return false;
        }
        if (reply) *reply = Reply{reinterpret_cast<const uint8_t*>(r), n};
    }
    return true;
}

}  // namespace

bool request(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest, int32_t trans_type,
             const Body& body, int32_t timeout, bool wait, const RequestCodes& codes, Reply* reply,
             DUNAX_ERRBLK* blk) noexcept {
    uint8_t* m = nullptr;
    uint32_t size = 0;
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
    const bool ok = transact(own, dest, m, timeout, wait, codes, reply, blk);
    // A configuration request carries a password: nothing of it stays in
    // freed memory.
    wipe_free_message(m);
    return ok;
}

bool request_built(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest, int32_t trans_type, uint8_t* m,
                   int32_t timeout, bool wait, const RequestCodes& codes, Reply* reply,
                   DUNAX_ERRBLK* blk) noexcept {
    fill_request_header(msg::header(m), own, dest, trans_type, client::next_transnum());
    return transact(own, dest, m, timeout, wait, codes, reply, blk);
}

void send_message(const DUNAX_ADDRESS& own, const char* node, int32_t timeout, const void* data,
                  uint32_t length, bool wait, const uint8_t** reply_data, uint32_t* reply_length,
                  DUNAX_ERRBLK* blk) noexcept {
    try {
        if (length && !data) {
            push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
            return;
        }
        Body body;
        body.structure(1);
        body.ascii(data, length);
        Reply r;
        if (!request(own, manager_address(node), DUNAX_TT_MSG, body, timeout, wait, kStatusCodes, &r,
                     blk))
            return;
        if (!wait) return;
        // The reply's data: whatever follows its header and template.
        const auto* h = msg::header(r.msg);
        const uint64_t at = msg::kHeaderSize + uint64_t{msg::kItemSize} *
                                                   static_cast<uint32_t>(h->tplsize < 0 ? 0 : h->tplsize);
        const uint64_t end = h->msgSize < r.size ? h->msgSize : r.size;
        if (h->tplsize < 0 || at > end) {
            push(blk, err::SRV_MSG_RECEIVE_FAILED);
            return;
        }
        if (reply_data) *reply_data = r.msg + at;
        if (reply_length) *reply_length = static_cast<uint32_t>(end - at);
    } catch (...) {
        push(blk, err::SRV_MSG_NO_MEMORY);
    }
}

bool command_buffer(const std::vector<std::string>& words, uint8_t (&out)[kCommandBytes]) {
    std::memset(out, 0, kCommandBytes);
    size_t at = 0;
    for (const std::string& w : words) {
        if (w.find('\0') != std::string::npos || at + w.size() + 1 > kCommandBytes) return false;
        std::memcpy(out + at, w.data(), w.size());
        at += w.size() + 1;
    }
    return true;
}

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
