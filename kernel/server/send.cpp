// Sending: the header check, the drain of pending input from the
// destination, and the send itself.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dunax/dunax_server.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/name_field.h"
#include "kernel/foundation/status.h"
#include "kernel/message/header.h"
#include "kernel/server/header_check.h"
#include "kernel/server/queues.h"
#include "kernel/server/send.h"
#include "kernel/server/server_state.h"
#include "kernel/server/transport_link.h"

namespace dunax::server {

namespace {

// One drain reads at most this many messages, so that a peer that never
// stops sending cannot hold a send back for ever.
constexpr int kMaxDrained = 1024;

struct Name {
    char text[DUNAX_NAME_LEN];
};

// A NUL-terminated copy of a 32-byte name field (cut to 31 characters).
Name name_of(const char (&field)[DUNAX_NAME_LEN]) {
    Name n;
    util::copy_name(n.text, field);
    return n;
}

bool empty_address(const DUNAX_ADDRESS& a) { return !a.node[0] && !a.service[0]; }

// Reads what the destination has sent meanwhile, so that two processes that
// send to each other never both block on full socket buffers. What is read
// goes to the queues; the caller's status block is not touched.
void drain(const DUNAX_ADDRESS& dest, uint32_t wait_us, int32_t timeout) {
    DUNAX_ERRBLK b = cleared_block();
    for (int i = 0; i < kMaxDrained; ++i) {
        int32_t n = 0;
        link::poll(&dest, wait_us, &n, &b);
        if (n <= 0) return;
        void* msg = nullptr;
        uint32_t size = 0;
        link::receive(&dest, timeout, timeout, &msg, &size, &b);
        if (!failed(&b) && msg) sort_message(SortBy::Send, msg, size);
    }
}

}  // namespace


void send(int32_t timeout, const DUNAX_MESSAGE* message, DUNAX_ERRBLK* blk) {
    clear(blk);
    if (timeout == 0) timeout = -1;

    // A message that cannot be read at all is reported like a fault while
    // reading it: the cause is the C library's "bad address".
    if (!message) {
        char text[96];
        std::snprintf(text, sizeof text, "DUNAX_SERVER_SEND: exception thrown, cause=%d [0x%08X]",
                      EFAULT, static_cast<unsigned>(EFAULT));
        log_text(server_name().c_str(), text);
        push(blk, err::SRV_BAD_HEADER);
        return;
    }
    const DUNAX_MSG_HEADER& h = message->header;
    try {
        if (!header_ok(h)) {
            log_text(application_service().c_str(), bad_header_text(h));
            push(blk, err::SRV_BAD_HEADER);
            return;
        }
    } catch (...) {
        push(blk, err::SRV_BAD_HEADER);
        return;
    }

    const int32_t kind = identity::server_kind();
    const bool kind_1_or_4 = kind == 1 || kind == 4;
    const bool is_reply = h.msgType == DUNAX_MT_REPLY;
    // The drain and the opening of a connection (with its CONNECT exchange)
    // receive, possibly into the very buffer the caller's message lies in (a
    // message handed out by DUNAX_SERVER_RECEIVE_FROM), so then what is sent
    // is a copy. A reply of any kind but 2 goes out with neither, straight
    // from the caller's buffer (the transport sends a converted copy of its
    // own and never changes the caller's message).
    const bool reads_first = !is_reply || kind == 2;
    void* copy = nullptr;
    if (reads_first) {
        // A msgSize below the header's own size is refused by the transport;
        // the copy still holds the whole header, which is read below.
        const size_t copy_size = h.msgSize < msg::kHeaderSize ? msg::kHeaderSize : h.msgSize;
        copy = std::malloc(copy_size);
        if (!copy) {
            log_text(server_name().c_str(), "Could not allocate tmpmsg. Will lose message\n");
            return;
        }
        std::memcpy(copy, message, copy_size);
    }
    const void* out = copy ? copy : static_cast<const void*>(message);
    const DUNAX_MSG_HEADER& c = *msg::header(out);
    const DUNAX_ADDRESS dest = c.msgDest;

    if (kind == 2 || (kind_1_or_4 && !is_reply)) {
        const uint32_t wait_us = kind_1_or_4 ? destination_before_send(dest, c.msgSize) : 0;
        drain(dest, wait_us, timeout);
    }

    const Name node = name_of(dest.node);
    const Name service = name_of(dest.service);
    // Requests and notifications may open a connection; a reply goes back
    // over the requester's connection, which must still be there.
    if (reads_first) {
        const DUNAX_ADDRESS me = identity::server_address();
        link::open(empty_address(me) ? nullptr : &me, node.text, service.text, blk);
        if (failed(blk)) {
            std::free(copy);
            return;
        }
        clear(blk);
    }
    link::send(node.text, service.text, timeout, out, blk);
    std::free(copy);
}

}  // namespace dunax::server
