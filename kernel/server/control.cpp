/*
 * Builds control and generic messages, sends them over the transport link, and offers the small
 * services around that: accepting a client, finding a device by its service, sleeping. Shutdown
 * and connect share one path that checks the names, opens the link, clears the block and sends a
 * bare header. A generic message adds a two-item template and the data in one heap buffer and may
 * wait for a reply. Errors travel through the status block, so the order of open, failure test,
 * clear and next call matters. The functions expect a block that is not null and already cleared.
 */
#include "kernel/server/control.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dunax/dunax_server.h"
#include "kernel/transport/peers.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/logical_devices_file.h"
#include "kernel/foundation/name_field.h"
#include "kernel/foundation/status.h"
#include "kernel/message/header.h"
#include "kernel/message/template.h"
#include "kernel/server/server_state.h"
#include "kernel/server/transport_link.h"

namespace dunax::server {

namespace {

constexpr int32_t kShutdownTimeout = 200;  // tenths: 20 s
constexpr int32_t kConnectTimeout = 50;    // tenths: 5 s
constexpr int32_t kNoWaitConnection = err::CONN_ACCEPT_NONE_WAITING.code;
constexpr uint32_t kGenericItems = 2;
// The offset is fixed because send_message writes exactly two template items; changing
// kGenericItems moves the data and trips the assertion below.
constexpr uint32_t kGenericDataOffset = msg::kHeaderSize + kGenericItems * msg::kItemSize;  // 316
static_assert(kGenericDataOffset == 316, "generic message data follows two template items");

bool missing(const char* s) { return !s || !*s; }

using util::copy_name;

// A header-only control message to (node, service).
DUNAX_MSG_HEADER control_message(int32_t trans_type, int32_t msg_type, const DUNAX_ADDRESS& from,
                                 const char* node, const char* service) {
    // Zeroed first, so fields not set below, such as replyDest, go out as zero rather than as
    // stack contents.
    DUNAX_MSG_HEADER h{};
    h.msgsig = DUNAX_MSG_SIGNATURE;
    h.msgSize = msg::kHeaderSize;
    h.transNum = msg::new_transnum();
    h.priority = 1;
    h.reqSrc = from;
    h.transType = trans_type;
    h.msgSrc = from;
    copy_name(h.msgDest.node, node);
    copy_name(h.msgDest.service, service);
    h.msgType = msg_type;
    h.tplsize = 0;
    return h;
}

// An identity counts as present when either name is set. The result points at the argument itself,
// so the caller must keep that address alive while the pointer is in use.
const DUNAX_ADDRESS* own_or_null(const DUNAX_ADDRESS& a) {
    return (a.node[0] || a.service[0]) ? &a : nullptr;
}

std::string upper32(const char* s) {
    std::string r = util::name_text(s, DUNAX_NAME_LEN);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char above 127 can have.
    for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

// What one control message pushes when it fails.
struct ControlCodes {
    // The callers fill these by position, so reordering the fields would silently swap the
    // reported errors.
    Code no_node, no_service, open_failed, send_failed;
};

// Opens a connection to (node, service) in the server's own name and sends
// it a header-only control message.
void send_control(const char* node, const char* service, int32_t trans_type, int32_t msg_type,
                  int32_t timeout, const ControlCodes& codes, DUNAX_ERRBLK* blk) noexcept {
    // The node is checked first, so when both names are missing only no_node is pushed.
    if (missing(node)) {
        push(blk, codes.no_node);
        return;
    }
    if (missing(service)) {
        push(blk, codes.no_service);
        return;
    }
    const DUNAX_ADDRESS me = identity::server_address();
    const DUNAX_MSG_HEADER h = control_message(trans_type, msg_type, me, node, service);
    link::open(own_or_null(me), node, service, blk);
    if (failed(blk)) {
        push(blk, codes.open_failed);
        return;
    }
    // Drops whatever a successful open left in the block, so that the test after the send judges
    // the send alone.
    clear(blk);
    link::send(node, service, timeout, &h, blk);
    if (failed(blk)) push(blk, codes.send_failed);
}

}  // namespace

void shutdown_service(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    send_control(node, service, DUNAX_TT_SHUT, DUNAX_MT_NOTIFICATION, kShutdownTimeout,
                 ControlCodes{err::SRV_SHUTDOWN_NO_NODE, err::SRV_SHUTDOWN_NO_SERVICE,
                              err::SRV_SERVICE_OPEN_FAILED, err::SRV_SHUTDOWN_SEND_FAILED},
                 blk);
}

void connect_service(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    send_control(node, service, DUNAX_TT_CONNECT, DUNAX_MT_REQUEST, kConnectTimeout,
                 ControlCodes{err::SRV_CONNECT_NO_NODE, err::SRV_CONNECT_NO_SERVICE,
                              err::SRV_CONNECT_OPEN_FAILED, err::SRV_CONNECT_SEND_FAILED},
                 blk);
}

// Opens no connection, unlike the other two, and reports missing names with the codes of connect.
void disconnect_service(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    if (missing(node)) {
        push(blk, err::SRV_CONNECT_NO_NODE);
        return;
    }
    if (missing(service)) {
        push(blk, err::SRV_CONNECT_NO_SERVICE);
        return;
    }
    transport::peers::send_disconnect(node, service, 0, blk);
}

// Checks the arguments before allocating, so the early returns have nothing to release. Once the
// buffer exists, it is freed after a failed open or right after the transaction.
void send_message(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* dest, int32_t timeout,
                  const void* data, uint32_t length, int32_t* trans_num, bool wait,
                  void** reply_data, uint32_t* reply_length, DUNAX_ERRBLK* blk) {
    // The template: one structure of one character field of the data length.
    const DUNAX_TEMPLATE_ITEM tpl[kGenericItems] = {
        {DUNAX_TYPE_STRUCT, 0, 1, 1},
        {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(std::min<uint32_t>(length, INT32_MAX)), 1}};
    msg::TemplateSize ts;
    // The length test must come first: the template holds a clamped length, so 3000000000 would
    // appear there as 2147483647 and could be sized as if it were the real one.
    if (length > INT32_MAX || !msg::size_template(tpl, kGenericItems, msg::kMaxDataSize, &ts, blk)) {
        push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
        return;
    }
    // Null data is accepted with length 0; the message is then just header and template.
    if (length && !data) {
        push(blk, err::SRV_MSG_TEMPLATE_SIZE_FAILED);
        return;
    }
    if (!dest) {
        push(blk, err::SRV_SERVICE_OPEN_FAILED);
        return;
    }
    // A nonzero number from the caller is kept, so the reply can be matched to it; null or zero
    // draws a new one.
    const uint32_t number = (trans_num && *trans_num != 0) ? static_cast<uint32_t>(*trans_num)
                                                            : msg::new_transnum();

    const uint64_t total = static_cast<uint64_t>(kGenericDataOffset) + length;
    if (total > UINT32_MAX) {
        push(blk, err::SRV_MSG_NO_MEMORY);
        return;
    }
    // calloc leaves the header fields that are not set below at zero.
    auto* m = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(total)));
    if (!m) {
        push(blk, err::SRV_MSG_NO_MEMORY);
        return;
    }
    const DUNAX_ADDRESS me = identity::server_address();
    // The message may carry the caller's address as its sender, but the link is opened under the
    // server's own identity.
    const DUNAX_ADDRESS from = own ? *own : me;
    DUNAX_MSG_HEADER& h = *msg::header(m);
    h.msgsig = DUNAX_MSG_SIGNATURE;
    h.msgSize = static_cast<uint32_t>(total);
    h.transNum = number;
    h.priority = 1;
    h.reqSrc = from;
    h.replyDest = from;
    h.transType = DUNAX_TT_MSG;
    h.msgSrc = from;
    h.msgDest = *dest;
    h.msgType = DUNAX_MT_NOTIFICATION;
    h.tplsize = static_cast<int32_t>(kGenericItems);
    // Layout for 5 bytes of data: header, two template items, data at 316, total size 321.
    std::memcpy(m + msg::kHeaderSize, tpl, sizeof tpl);
    if (length) std::memcpy(m + kGenericDataOffset, data, length);

    char node[DUNAX_NAME_LEN], service[DUNAX_NAME_LEN];
    copy_name(node, dest->node);
    copy_name(service, dest->service);
    link::open(own_or_null(me), node, service, blk);
    if (failed(blk)) {
        push(blk, err::SRV_SERVICE_OPEN_FAILED);
        std::free(m);
        return;
    }
    clear(blk);

    void* reply = nullptr;
    uint32_t reply_size = 0;
    // A timeout of 0 means no limit to the caller and is passed to the link as -1.
    const int32_t r = link::transact(timeout == 0 ? -1 : timeout, number, *dest, m, wait, dest,
                                     &reply, &reply_size, blk);
    // Freed before the switch so that its early returns cannot leak the message.
    std::free(m);
    switch (r) {
        case 0: break;
        case -1: push(blk, err::SRV_MSG_SEND_FAILED); return;
        case -2: push(blk, err::SRV_MSG_TIMEOUT); return;
        case -3: push(blk, err::SRV_MSG_RECEIVE_FAILED); return;
        default: push(blk, err::SRV_MSG_BAD_SIGNATURE); return;
    }
    // Without a usable reply the outs stay untouched, so the caller should preset them.
    if (!wait || !reply || reply_size < msg::kHeaderSize) return;
    // The reply's data, taken as plain bytes after its template.
    const auto& rh = *msg::header(reply);
    // With tplsize 2 the data starts at 316, so a 320-byte reply yields 4 bytes. The 64-bit sum
    // cannot wrap, and max keeps a negative count from turning into a huge one before it is
    // refused below.
    const uint64_t data_at = msg::kHeaderSize + uint64_t{msg::kItemSize} *
                                                    static_cast<uint32_t>(std::max(rh.tplsize, 0));
    if (rh.tplsize < 0 || data_at > reply_size) return;
    // This points into the reply, past its start, so it must not be passed to free.
    if (reply_data) *reply_data = static_cast<uint8_t*>(reply) + data_at;
    if (reply_length) *reply_length = static_cast<uint32_t>(reply_size - data_at);
}

int32_t accept_client(DUNAX_ERRBLK* blk) {
    std::string service = server_name();
    if (service.empty()) service = application_service();
    link::accept(service.c_str(), blk);
    if (!failed(blk)) return 1;
    // Nobody waiting is a normal outcome for a polling caller, so the block is cleared and only
    // the 0 remains.
    if (blk->code[0] == kNoWaitConnection) {
        clear(blk);
        return 0;
    }
    push(blk, err::SRV_ACCEPT_FAILED);
    return 0;
}

void get_device(const char* service, char* device, DUNAX_ERRBLK* blk) {
    if (!service || !device) {
        push(blk, err::SRV_GETDEVICE_NO_ARGS);
        return;
    }
    FILE* f = ldev::open_device_file(nullptr, "r");
    if (!f) {
        push(blk, err::SRV_GETDEVICE_FILE_OPEN_FAILED);
        return;
    }
    const std::string wanted = upper32(service);
    // The node and history names are only there because the reader fills all four fields.
    char name[DUNAX_NAME_LEN], node[DUNAX_NAME_LEN], svc[DUNAX_NAME_LEN], hist[DUNAX_NAME_LEN];
    bool found = false;
    // The string work can throw; catching it here makes sure the file is closed, and the look-up
    // then ends as not found.
    try {
        while (ldev::read_next_device(f, name, node, svc, hist) == 1) {
            if (upper32(svc) == wanted) {
                const std::string n = upper32(name);
                util::copy_name(device, n.c_str(), DUNAX_NAME_LEN);
                found = true;
                break;
            }
        }
    } catch (...) {
    }
    ldev::close_device_file(f);
    if (!found) push(blk, err::SRV_GETDEVICE_NOT_FOUND);
}

void sleep_us(int64_t us) noexcept {
    if (us <= 0) return;
    // Held at the 32-bit maximum instead of wrapping: 5000 seconds are 5000000000 microseconds and
    // become 4294967295.
    const uint32_t held = us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us);
    try {
        std::this_thread::sleep_for(std::chrono::microseconds(held));
    } catch (...) {
    }
}

}  // namespace dunax::server
