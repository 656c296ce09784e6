/*
 * Sends PING notifications and generic messages to a device's processes, switches a device's
 * scanner flag and looks up the versions of peers. The operations on a device first turn its name
 * into a table index with find_device, whose special values mean a full table or an unknown
 * device. The two senders then connect through that index, work from a copy of the table entry and
 * build a zeroed message of header, template items and data. Failures are pushed on the caller's
 * block, the summarising code last and so on top. PING is limited twice: per thread by t_last_ping
 * and per process by the entry's lastHeard.
 */
#include "kernel/client/device_control.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "dunax/dunax_client.h"
#include "kernel/client/device_table.h"
#include "kernel/client/strings.h"
#include "kernel/foundation/diag_hooks.h"
#include "kernel/client/transport_link.h"
#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/message/header.h"
#include "kernel/message/template.h"
#include "kernel/transport/connections.h"

namespace dunax::client {

namespace {

// Three seconds for each send, so one unreachable process holds up the caller for a bounded time.
constexpr int32_t kPingSendTimeout = 30;  // tenths of a second
constexpr uint32_t kPingDataBytes = 64;
constexpr uint32_t kPingItems = 2;
constexpr uint32_t kPingSize = msg::kHeaderSize + kPingItems * msg::kItemSize + kPingDataBytes;
// 292 header bytes, two items of 12 bytes and 64 data bytes make 380. The build stops if a change
// to the header or item size alters that total.
static_assert(kPingSize == 292 + 24 + 64, "PING message size");
constexpr int32_t kPingPriority = 9;
constexpr int32_t kMinPriority = 1, kMaxPriority = 9;
constexpr const char* kManagerService = "DUNAXManager";

// The calling thread's last accepted PING.
thread_local DUNAX_TIMESTAMP t_last_ping{0, 0};

// The message buffers come from calloc, so unique_ptr must release them with free() and not with
// delete.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// Returns the process's own service name for traces. The address field has a fixed width, so the
// copy gets one extra byte for a terminator. The buffer belongs to the thread and is rewritten by
// its next call.
const char* svc_name() {
    thread_local char name[DUNAX_NAME_LEN + 1];
    const DUNAX_ADDRESS me = identity::application_address();
    std::memcpy(name, me.service, DUNAX_NAME_LEN);
    name[DUNAX_NAME_LEN] = '\0';
    return name;
}

struct SfProcess {
    int kind;
    const char* name;     // in the connect trace
    const char* send_as;  // in the send trace
};
// The order here is the order in which PING connects and sends. DLGP is not in the table because
// it is handled whether or not the scanner is enabled.
constexpr SfProcess kSfProcesses[] = {
    {kScanner, "Scanner", "scanner"}, {kStore, "Store", "store"}, {kForward, "Forward", "forward"}};

}  // namespace

// Connects whatever is not connected, sends the notification to each process that is due, and
// closes with one code that sums up which side failed.
void ping(uint32_t interval, const char* device, DUNAX_ERRBLK* blk) noexcept {
    const DUNAX_TIMESTAMP now = clk::now();
    // With an interval of 30 and a last PING at 1000, 1029 is too soon and 1030 is accepted. The
    // sum is made in 64 bits because a large interval could wrap a 32-bit one round to a small
    // number and let the PING through.
    if (uint64_t{now.seconds} < uint64_t{t_last_ping.seconds} + interval) {
        push(blk, err::PING_TOO_SOON);
        return;
    }
    // Stored before the checks below, so a PING that fails on them also uses up the interval. The
    // time belongs to the thread and not to the device: a PING to a second device within the
    // interval is refused as well.
    t_last_ping = now;
    if (!device || !*device) return (void)push(blk, err::PING_NO_DEVICE);
    if (!initialised()) return (void)push(blk, err::PING_NOT_INITIALISED);
    const int index = find_device(device, true, false, blk);
    if (index == kTableFull) {
        diag_hooks::trace("[DUNAX_CLIENT_PING] - %s - Not Available entry for device[%s]", svc_name(), device);
        return (void)push(blk, err::PING_TABLE_FULL);
    }
    if (index == kNotInFile) {
        diag_hooks::trace("[DUNAX_CLIENT_PING] - %s - Device [%s] not found in logical devices file", svc_name(), device);
        return (void)push(blk, err::PING_DEVICE_UNKNOWN);
    }
    mark_registered(index);
    // Indexed by process kind, which requires kForward to be the highest of the kinds used here.
    bool failed_kind[kForward + 1] = {};
    // A copy, so the connected flags and times read below are those from before this PING. What
    // fails during the call is tracked in failed_kind.
    DUNAX_DEVICE_ENTRY e = entry_copy(index);
    const bool sf = e.scannerEnabled != 0;

    // Connections.
    if (!e.connected[kDlgp]) {
        // Connect errors go to a local block. The caller sees the summary code pushed at the end,
        // not the details.
        DUNAX_ERRBLK b = cleared_block();
        if (!connect_service(index, kDlgp, &b)) {
            diag_hooks::trace("[DUNAX_CLIENT_PING] - %s - Failed to connect to DLGP [%s - %s]", svc_name(),
                  e.process[kDlgp].node, e.process[kDlgp].service);
            failed_kind[kDlgp] = true;
        }
    }
    if (sf) {
        for (const SfProcess& p : kSfProcesses) {
            if (e.connected[p.kind]) continue;
            DUNAX_ERRBLK b = cleared_block();
            if (!connect_service(index, p.kind, &b)) {
                diag_hooks::trace("[DUNAX_CLIENT_PING] - %s - Failed to connect to %s [%s - %s], error [%d]", svc_name(), p.name,
                      e.process[p.kind].node, e.process[p.kind].service, b.code[0]);
                failed_kind[p.kind] = true;
            }
        }
    }
    // Without the scanner the last three flags stay false, so this can't be true then. If DLGP
    // alone failed, the other branch runs, skips its sends and leaves the report to the summary
    // below.
    const bool all_failed = failed_kind[kDlgp] && failed_kind[kScanner] && failed_kind[kStore] && failed_kind[kForward];
    if (all_failed) {
        diag_hooks::trace("[DUNAX_CLIENT_PING] - Failed to connect to DLGP,Scanner,Store,and Forward processes [%s - %s]",
              e.process[kDlgp].node, e.process[kDlgp].service);
    } else {
        // The PING notification: 64 zero bytes under (STRUCT 1) (ASCII 64).
        std::unique_ptr<uint8_t, FreeDeleter> m(static_cast<uint8_t*>(std::calloc(1, kPingSize)));
        if (!m) return (void)push(blk, err::PING_NO_MEMORY);
        const DUNAX_ADDRESS me = identity::application_address();
        DUNAX_MSG_HEADER& h = *msg::header(m.get());
        h.msgsig = DUNAX_MSG_SIGNATURE;
        h.msgSize = kPingSize;
        // One number serves the whole PING: the same message goes to each process.
        h.transNum = next_transnum();
        h.priority = kPingPriority;
        h.reqSrc = me;
        h.transType = DUNAX_TT_PING;
        h.msgSrc = me;
        h.msgType = DUNAX_MT_NOTIFICATION;
        h.tplsize = static_cast<int32_t>(kPingItems);
        const DUNAX_TEMPLATE_ITEM tpl[kPingItems] = {{DUNAX_TYPE_STRUCT, 0, 1, 1},
                                                     {DUNAX_TYPE_ASCII, 0, kPingDataBytes, 1}};
        std::memcpy(msg::items(m.get()), tpl, sizeof tpl);

        // Sends to one process when its interval has passed; false when the
        // send failed (its connection is then closed).
        auto send_to = [&](int kind, const char* what) {
            // Not being due is no failure, hence true. With an interval of 60 and a last time of
            // 1000, 1040 is skipped and 1060 is sent. Signed 64-bit arithmetic turns a last time
            // ahead of now into a negative difference, which is skipped too.
            if (int64_t{now.seconds} - e.lastHeard[kind] < int64_t{interval}) return true;
            // Stored before the send, so a failed send also starts a new interval for this
            // process.
            set_last_heard(index, kind, static_cast<int32_t>(now.seconds));
            // The buffer is reused for each process; the destination is the one field that
            // changes.
            h.msgDest = e.process[kind];
            DUNAX_ERRBLK b = cleared_block();
            link::send(e.process[kind].node, e.process[kind].service, kPingSendTimeout, m.get(), &b);
            if (!failed(b)) return true;
            diag_hooks::trace("[DUNAX_CLIENT_PING] - %s - Failed to send connect to %s [%s - %s], error [%d]", svc_name(), what,
                  e.process[kind].node, e.process[kind].service, b.code[0]);
            // Errors from closing go to a block of their own and are dropped, so b keeps the send
            // error and the caller's block does not fill with them.
            DUNAX_ERRBLK c = cleared_block();
            link::close(e.process[kind].node, e.process[kind].service, &c);
            // Clears the connected state in the table, so that a later PING connects again.
            mark_not_connected(index, kind);
            failed_kind[kind] = true;
            push(blk, err::PING_SEND_FAILED);
            return false;
        };
        bool dlgp_send_failed = false;
        // A failed connect to DLGP leaves dlgp_send_failed false, so the other processes are still
        // tried. A failed send to DLGP ends the sending.
        if (!failed_kind[kDlgp]) dlgp_send_failed = !send_to(kDlgp, "dlgp");
        if (!dlgp_send_failed && sf) {
            for (const SfProcess& p : kSfProcesses) {
                if (failed_kind[p.kind]) continue;
                // The first failed send ends the round; the processes after it in the table are
                // not tried by this PING.
                if (!send_to(p.kind, p.send_as)) break;
            }
        }
    }
    // Covers failed connects and failed sends alike. If DLGP is fine and a send to Store fails,
    // the caller finds PING_SF_FAILED on top of PING_SEND_FAILED.
    const bool sf_failed = failed_kind[kScanner] || failed_kind[kStore] || failed_kind[kForward];
    if (failed_kind[kDlgp])
        push(blk, sf_failed ? err::PING_DLGP_AND_SF_FAILED : err::PING_DLGP_FAILED);
    else if (sf_failed)
        push(blk, err::PING_SF_FAILED);
}

// Both directions share this path; enable also selects the code pushed, so the caller can tell
// from it which operation failed.
void scanner_switch(const char* device, bool enable, DUNAX_ERRBLK* blk) noexcept {
    if (!device || !*device) return (void)push(blk, enable ? err::SCANNER_ENABLE_NO_DEVICE : err::SCANNER_DISABLE_NO_DEVICE);
    const int index = find_device(device, true, enable, blk);
    if (index == kTableFull)
        return (void)push(blk, enable ? err::SCANNER_ENABLE_TABLE_FULL : err::SCANNER_DISABLE_TABLE_FULL);
    if (index == kNotInFile)
        return (void)push(blk, enable ? err::SCANNER_ENABLE_DEVICE_UNKNOWN : err::SCANNER_DISABLE_DEVICE_UNKNOWN);
    set_scanner_enabled(index, enable, blk);
}

// Wraps the caller's template and data in one message, sends it to Scanner or DLGP and, for SYNC,
// can hand back the data part of the reply. Arguments are checked before the table is searched or
// a connection made, so a bad call has no effect on either.
void send_device_message(int32_t access, int32_t priority, int32_t timeout,
                         const DUNAX_ADDRESS* reply_dest, const char* device,
                         const DUNAX_TEMPLATE_ITEM* tpl, const void* data, void** reply_data,
                         int32_t* reply_length, DUNAX_ERRBLK* blk) {
    if (!device || !*device) return (void)push(blk, err::SENDMSG_NO_DEVICE);
    if (priority < kMinPriority || priority > kMaxPriority) return (void)push(blk, err::SENDMSG_BAD_PRIORITY);
    if (access != DUNAX_ACCESS_SYNC && access != DUNAX_ACCESS_ASYNC)
        return (void)push(blk, err::SENDMSG_BAD_ACCESS_TYPE);
    const DUNAX_ADDRESS me = identity::application_address();
    // Starts as the caller's own address, so a reply_dest without a node keeps the local node and
    // replaces the service alone. A reply_dest given with SYNC access is ignored.
    DUNAX_ADDRESS reply_to = me;
    if (access == DUNAX_ACCESS_ASYNC && reply_dest) {
        if (!reply_dest->service[0]) return (void)push(blk, err::SENDMSG_REPLY_DEST_NO_SERVICE);
        set_field(reply_to.service, reply_dest->service, DUNAX_NAME_LEN);
        if (reply_dest->node[0]) set_field(reply_to.node, reply_dest->node, DUNAX_NAME_LEN);
        upper(reply_to.node);
        upper(reply_to.service);
    }
    if (!tpl) return (void)push(blk, err::SENDMSG_NO_TEMPLATE);
    if (!data) return (void)push(blk, err::SENDMSG_NO_DATA);
    if (!initialised()) return (void)push(blk, err::SENDMSG_NOT_INITIALISED);
    const int index = find_device(device, true, false, blk);
    if (index == kTableFull) return (void)push(blk, err::SENDMSG_TABLE_FULL);
    if (index == kNotInFile) return (void)push(blk, err::SENDMSG_DEVICE_UNKNOWN);
    // connect_service writes to the caller's block here, unlike in PING, so its details remain
    // below SENDMSG_CONNECT_FAILED.
    if (!connect_service(index, kDlgp, blk)) return (void)push(blk, err::SENDMSG_CONNECT_FAILED);
    const DUNAX_DEVICE_ENTRY e = entry_copy(index);
    // With the scanner enabled both connections are required, although the message itself goes to
    // Scanner.
    if (e.scannerEnabled && !connect_service(index, kScanner, blk))
        return (void)push(blk, err::SENDMSG_CONNECT_FAILED);

    msg::TemplateSize ts;
    if (!msg::size_template(tpl, msg::kNoItemLimit, msg::kMaxDataSize, &ts, blk))
        return (void)push(blk, err::SENDMSG_TEMPLATE_SIZE_FAILED);
    // One more than the caller's items, for the STRUCT item put in front of them. Two items with
    // 100 data bytes give 3 items and 292 + 36 + 100 = 428 bytes.
    const uint64_t items = uint64_t{ts.items} + 1;
    const uint64_t total = msg::kHeaderSize + items * msg::kItemSize + ts.data;
    // The sum is made in 64 bits and checked here because msgSize holds 32; the casts below rely
    // on this check.
    if (total > UINT32_MAX) return (void)push(blk, err::SENDMSG_MESSAGE_SIZE_FAILED);
    std::unique_ptr<uint8_t, FreeDeleter> m(static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(total))));
    if (!m) return (void)push(blk, err::SENDMSG_NO_MEMORY);
    DUNAX_MSG_HEADER& h = *msg::header(m.get());
    h.msgsig = DUNAX_MSG_SIGNATURE;
    h.msgSize = static_cast<uint32_t>(total);
    h.transNum = next_transnum();
    h.priority = priority;
    h.reqSrc = me;
    // A SYNC reply must come back to this process, which waits for it in device_transaction.
    h.replyDest = access == DUNAX_ACCESS_ASYNC ? reply_to : me;
    h.transType = DUNAX_TT_MSG;
    h.msgSrc = me;
    // Must name a process connected above: Scanner when it is enabled, otherwise DLGP.
    h.msgDest = e.process[e.scannerEnabled ? kScanner : kDlgp];
    h.msgType = DUNAX_MT_NOTIFICATION;
    h.tplsize = static_cast<int32_t>(items);
    DUNAX_TEMPLATE_ITEM* t = msg::items(m.get());
    t[0] = DUNAX_TEMPLATE_ITEM{DUNAX_TYPE_STRUCT, 0, 1, 1};
    std::memcpy(t + 1, tpl, static_cast<size_t>(ts.items) * msg::kItemSize);
    // The data starts right behind the last item, and its length comes from the template, so the
    // caller's buffer must hold at least ts.data bytes.
    if (ts.data) std::memcpy(m.get() + msg::kHeaderSize + items * msg::kItemSize, data, static_cast<size_t>(ts.data));

    // Both outputs are needed to hand a reply back. With either one null, no reply pointer is
    // passed on, though SYNC access itself is unchanged.
    const bool want = access == DUNAX_ACCESS_SYNC && reply_data && reply_length;
    void* reply = nullptr;
    uint32_t reply_len = 0;
    // A timeout of 0 is passed on as -1; other values go through as given.
    const int32_t r = device_transaction(index, DUNAX_TT_MSG, h.transNum, timeout == 0 ? -1 : timeout, access, -1,
                                         m.get(), want ? &reply : nullptr, &reply_len, blk);
    switch (r) {
    case kTxDone: break;
    case kTxSendFailed: return (void)push(blk, err::SENDMSG_SEND_FAILED);
    case kTxTimeout: return (void)push(blk, err::SENDMSG_TIMEOUT);
    case kTxReceiveFailed: return (void)push(blk, err::SENDMSG_RECEIVE_FAILED);
    default: return (void)push(blk, err::SENDMSG_BAD_SIGNATURE);
    }
    // The caller's outputs stay untouched when no reply was asked for or none with a full header
    // came back, so they should be initialised before the call.
    if (!want || !reply || reply_len < msg::kHeaderSize) return;
    const auto& rh = *msg::header(reply);
    // The data follows the reply's own items: with 3 items it starts at 292 + 36 = 328, and a
    // reply of 400 bytes leaves 72. The item count comes from the message, so the offset is
    // checked against the length before it is used. The pointer handed back lies inside the reply
    // buffer and can't be passed to free().
    const uint64_t at = msg::kHeaderSize + uint64_t{msg::kItemSize} * static_cast<uint32_t>(rh.tplsize < 0 ? 0 : rh.tplsize);
    if (rh.tplsize < 0 || at > reply_len) return (void)push(blk, err::SENDMSG_RECEIVE_FAILED);
    *reply_data = static_cast<uint8_t*>(reply) + at;
    *reply_length = static_cast<int32_t>(reply_len - at);
}

// Looks up the manager service on a node and returns its major version, with or without an out
// parameter. The out parameter is left as it was on failure.
int32_t manager_version(const char* node, int32_t* version) noexcept {
    if (!node) return -1;
    char n[DUNAX_NAME_LEN];
    // The name is copied and upper-cased because the caller's text is const and the lookup is made
    // with the upper-case form.
    set_field(n, node, DUNAX_NAME_LEN);
    upper(n);
    DUNAX_VERSION v{};
    int64_t t = 0;
    if (transport::conn::get_peer_version(n, kManagerService, -1, &v, &t) < 0) return -1;
    if (version) *version = v.major;
    return v.major;
}

int32_t node_version(const char* node, DUNAX_VERSION* version) noexcept {
    // Cleared before any check, so a null node or a failed lookup leaves zeros and not the
    // caller's old contents.
    if (version) std::memset(version, 0, sizeof *version);
    if (!node) return -1;
    char n[DUNAX_NAME_LEN];
    set_field(n, node, DUNAX_NAME_LEN);
    upper(n);
    DUNAX_VERSION v{};
    int64_t t = 0;
    // With a node, no service and a socket other than -1: the first entry
    // of that node.
    const int32_t pos = transport::conn::get_peer_version(n, nullptr, 0, &v, &t);
    // Position 0 is a valid entry, so success is tested with >= 0. The position is returned even
    // when version is null.
    if (pos >= 0 && version) *version = v;
    return pos;
}

// Resets the calling thread's limit alone. The per-process times in the device table stay, so a
// PING accepted after this can still skip processes that are not due.
void testing_reset_ping_interval() noexcept { t_last_ping = DUNAX_TIMESTAMP{0, 0}; }

}  // namespace dunax::client
