/*
 * Collects messages that reach the program outside a SYNC call and sends header-only notifications
 * back. Both ways of receiving first reconnect what the device table shows as lost, then wait,
 * then check the message, take it apart and keep its parts in buffers of the calling thread, to
 * which the outputs point. READ waits once for a message from anyone, while RECEIVE asks the
 * registered devices in turn. The connected marks in the device table tie the calls together: a
 * failed send or a lost connection clears a mark, and the next READ or RECEIVE uses that to decide
 * what to reconnect. READ and RECEIVE have separate buffers, so neither overwrites the parts of
 * the other.
 */
#include "kernel/client/receive.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "kernel/client/client_block.h"
#include "kernel/client/device_table.h"
#include "kernel/client/message_parts.h"
#include "kernel/client/tag_request.h"
#include "kernel/client/transport_link.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/diag_hooks.h"
#include "kernel/foundation/identity.h"
#include "kernel/message/header.h"

namespace dunax::client {

namespace {

constexpr int32_t kNotifySendTimeout = 50;  // tenths: ACK, REJECT, CONNECT to S&F processes
constexpr auto kIdlePause = std::chrono::seconds(1);
constexpr int32_t kTimedOut = 3090;         // the transport's "nothing arrived"
constexpr int32_t kPeerGone = 3092;         // the transport's "connection lost"

// The types READ accepts. take_read refuses others before any of its buffers is touched.
bool is_taken_apart_by_read(int32_t tt) {
    return tt == DUNAX_TT_GET || tt == DUNAX_TT_PUT || tt == DUNAX_TT_DECL || tt == DUNAX_TT_CANC ||
           tt == DUNAX_TT_UNS;
}

// RECEIVE also accepts GETHIST, since it alone has buffers and outputs for the history parts.
bool is_taken_apart_by_receive(int32_t tt) { return is_taken_apart_by_read(tt) || tt == DUNAX_TT_GETHIST; }

// A pause of the caller's time-out in tenths; "no limit" pauses a second.
void pause_for(int32_t timeout) {
    // A time-out of 50 sleeps 5000 ms. The product is formed in 64 bits, so a large time-out does
    // not overflow int32_t.
    if (timeout < 0)
        std::this_thread::sleep_for(kIdlePause);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(int64_t{timeout} * 100));
}

// Copies at most DUNAX_NAME_LEN - 1 characters into a zeroed array, so the result ends in NUL even
// when the field is filled to its last byte.
void name_of(const char* field, char (&out)[DUNAX_NAME_LEN]) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, field, strnlen(field, DUNAX_NAME_LEN - 1));
}

// A header-only message from this program to dest.
DUNAX_MSG_HEADER header_only(int32_t trans_type, int32_t msg_type, const DUNAX_ADDRESS& dest) {
    DUNAX_MSG_HEADER h;
    // Fields not assigned below go out as zeros instead of leftover stack contents.
    std::memset(&h, 0, sizeof h);
    const DUNAX_ADDRESS me = identity::application_address();
    h.msgsig = DUNAX_MSG_SIGNATURE;
    // No body follows the header, so the message size is the header size alone and tplsize is 0.
    h.msgSize = DUNAX_HEADER_SIZE;
    h.transNum = next_transnum();
    h.priority = 1;
    h.reqSrc = me;
    h.transType = trans_type;
    h.msgSrc = me;
    h.msgType = msg_type;
    h.msgDest = dest;
    h.tplsize = 0;
    return h;
}

// Connects a store-and-forward process of an entry and sends it the CONNECT
// request; false when either fails.
bool connect_sf_process(int index, int kind, const DUNAX_ADDRESS& a, DUNAX_ERRBLK* blk) {
    // Failures are collected in a local block. The caller learns only the result and pushes its
    // own code.
    DUNAX_ERRBLK b = cleared_block();
    if (!connect_service(index, kind, &b)) return false;
    const DUNAX_MSG_HEADER h = header_only(DUNAX_TT_CONNECT, DUNAX_MT_REQUEST, a);
    char node[DUNAX_NAME_LEN], service[DUNAX_NAME_LEN];
    name_of(a.node, node);
    name_of(a.service, service);
    link::send(node, service, kNotifySendTimeout, &h, &b);
    if (failed(b)) {
        // connect_service has succeeded by now, so the mark must be taken back. Otherwise
        // keep_alive_for_read would skip this process next time and the CONNECT request would
        // never be repeated.
        mark_not_connected(index, kind);
        (void)blk;
        return false;
    }
    return true;
}

// READ's first step: reconnects what the registered devices need; the
// number of entries that can be read from.
int keep_alive_for_read(DUNAX_ERRBLK* blk) {
    // Works on copies of the table entries. For example, of three named entries with one not
    // registered and one whose connection fails, the result is 1.
    int entries[kMaxDevices];
    const int n = named_devices(entries);
    int usable = 0;
    for (int j = 0; j < n; ++j) {
        const int i = entries[j];
        DUNAX_DEVICE_ENTRY e = entry_copy(i);
        if (e.scannerEnabled) {
            derive_sf_services(i);
            // The first copy predates derive_sf_services, so it is taken again to see the process
            // addresses just derived.
            e = entry_copy(i);
            // The loop relies on the kinds from kScanner to kForward having consecutive numbers.
            for (int k = kScanner; k <= kForward; ++k) {
                if (e.connected[k]) continue;
                // A store-and-forward process that cannot be reached is reported, but it does not
                // keep the device itself from counting as usable.
                if (!connect_sf_process(i, k, e.process[k], blk)) push(blk, err::READ_CONNECT_FAILED);
            }
        }
        // Entries that are not registered still have their store-and-forward processes reconnected
        // above, but they do not count.
        if (!e.registered) continue;
        if (!e.connected[kDlgp]) {
            char name[DUNAX_NAME_LEN];
            entry_device(i, name);
            DUNAX_ERRBLK b = cleared_block();
            connect_device(name, &b);
            if (failed(b)) {
                // Leaves the entry marked as lost, so the next READ tries again, and goes on with
                // the other devices.
                mark_not_connected(i, kDlgp);
                push(blk, err::READ_CONNECT_FAILED);
                continue;
            }
        }
        ++usable;
    }
    return usable;
}

// Stamps the time of a message from peer into the first entry it belongs
// to; a message from the Store counts for the DLGP, Scanner, Store and
// Forward.
void note_heard(const DUNAX_ADDRESS& peer) {
    int kind = 0;
    const int i = find_peer(peer, &kind);
    // A message from a peer that belongs to no entry leaves no trace here, and this is not an
    // error.
    if (i < 0) return;
    const auto now = static_cast<int32_t>(std::time(nullptr));
    if (kind == kStore) {
        for (int k : {kDlgp, kScanner, kStore, kForward}) set_last_heard(i, k, now);
    } else {
        set_last_heard(i, kind, now);
    }
}

// The codes take_message pushes, so that READ and RECEIVE can share it and still report under
// their own numbers.
struct Codes {
    Code reports_error, malformed, no_memory;
};

// Copies the message's status block into blk, takes the message apart and
// keeps its parts; false with the code pushed when it reports a failure or
// cannot be kept. The previous parts stay on every refusal.
bool take_message(const void* m, uint32_t size, const Codes& c, const PartSlots& slots, Parts* parts,
                  DUNAX_ERRBLK* blk) {
    if (!take_reply_status(m, size, c.reports_error, c.malformed, blk)) return false;
    DUNAX_ERRBLK cause = cleared_block();
    if (!take_apart(m, size, parts, &cause)) {
        // The causes are pushed from the last entry to the first, so that entry 0, the one tested
        // elsewhere for the deciding code, goes in last. The caller's own code then follows it.
        for (int i = DUNAX_ERRBLK_ENTRIES - 1; i >= 0; --i)
            if (cause.facility[i] != -1) push_raw(blk, cause.facility[i], cause.code[i]);
        return push(blk, c.malformed), false;
    }
    // The buffers change only at this last step, after the message has proved readable.
    if (!keep_parts(*parts, slots)) return push(blk, c.no_memory), false;
    return true;
}

// Points an output at its buffer; a null output is skipped. The caller gets a pointer into the
// thread's buffer and not a copy, so a later message kept in that buffer replaces what it sees.
template <class T>
void set_out(T** out, const OwnedBuf& b) {
    if (out) *out = b.as<T>();
}

}  // namespace

bool take_read(const DUNAX_ADDRESS* peer, const DUNAX_MESSAGE* m, uint32_t size, const ReceiveOutputs& out,
               DUNAX_ERRBLK* blk) {
    // The time is noted before the checks, so a message refused further down still counts as a
    // sign of life from its peer.
    if (peer) note_heard(*peer);
    if (!peer) return push(blk, err::READ_PEER_ADDRESS_MISSING), false;
    if (!peer->node[0]) return push(blk, err::READ_PEER_NODE_EMPTY), false;
    // The size is compared before the signature is read, so a message shorter than a header is
    // refused without looking into it.
    if (!m || size < DUNAX_HEADER_SIZE || m->header.msgsig != DUNAX_MSG_SIGNATURE)
        return push(blk, err::READ_NO_SIGNATURE), false;
    if (!is_taken_apart_by_read(m->header.transType)) {
        // Drops what was pushed before, including reconnection failures from keep_alive_for_read.
        // An unexpected type thus leaves an empty block unless logging is on.
        clear(blk);
        if (diag_hooks::logging_on()) push(blk, err::READ_UNEXPECTED_TYPE);
        return false;
    }
    auto cb = client::thread_block();
    // The three null slots are the history parts. They cannot be needed, because GETHIST was
    // refused above.
    const PartSlots slots{cb->readDevice,     &cb->readTemplate, &cb->readValues,   &cb->readStatus,
                          &cb->readTimestamps, &cb->readIntids,  &cb->readTagNames, &cb->readOptypes,
                          &cb->readDeadbands,  nullptr,          nullptr,           nullptr};
    Parts p;
    if (!take_message(m, size, {err::READ_MESSAGE_REPORTS_ERROR, err::READ_TEMPLATE_SIZE_FAILED, err::READ_NO_MEMORY},
                      slots, &p, blk))
        return false;
    *out.trans_type = m->header.transType;
    *out.device = cb->readDevice;
    *out.unit = p.unit;
    // list_id and frequency may be null, since read_message does not insist on them. The outputs
    // set without a test are those it has checked.
    if (out.list_id) *out.list_id = p.listId;
    *out.num_tags = p.numTags;
    if (out.frequency) *out.frequency = p.frequency;
    set_out(out.tag_names, cb->readTagNames);
    set_out(out.intids, cb->readIntids);
    set_out(out.tpl, cb->readTemplate);
    set_out(out.values, cb->readValues);
    set_out(out.statuses, cb->readStatus);
    set_out(out.timestamps, cb->readTimestamps);
    set_out(out.optypes, cb->readOptypes);
    set_out(out.deadbands, cb->readDeadbands);
    return true;
}

// Checks the outputs, reconnects, waits for one message from any peer and hands it to take_read.
// trans_type is -1 on return unless a message was taken apart, which lets the caller tell the two
// cases apart; this holds from the point where the argument checks have passed.
void read_message(int32_t timeout, const ReceiveOutputs& out, DUNAX_ERRBLK* blk) {
    if (!out.device) return (void)push(blk, err::READ_NO_DEVICE_OUTPUT);
    if (!out.trans_type) return (void)push(blk, err::READ_NO_TRANSTYPE_OUTPUT);
    if (!out.unit) return (void)push(blk, err::READ_NO_UNIT_OUTPUT);
    if (!out.num_tags) return (void)push(blk, err::READ_NO_NUMTAGS_OUTPUT);
    if (!out.tag_names) return (void)push(blk, err::READ_NO_NAMES_OUTPUT);
    if (!out.intids) return (void)push(blk, err::READ_NO_INTIDS_OUTPUT);
    if (!out.tpl) return (void)push(blk, err::READ_NO_TEMPLATE_OUTPUT);
    if (!out.statuses) return (void)push(blk, err::READ_NO_STATUS_OUTPUT);
    if (!out.values) return (void)push(blk, err::READ_NO_VALUES_OUTPUT);
    if (!out.timestamps) return (void)push(blk, err::READ_NO_TIMESTAMPS_OUTPUT);
    if (!out.optypes) return (void)push(blk, err::READ_NO_OPTYPES_OUTPUT);
    if (!out.deadbands) return (void)push(blk, err::READ_NO_DEADBANDS_OUTPUT);
    if (!initialised()) return (void)push(blk, err::READ_NOT_INITIALISED);
    // From here 0 and negative values both mean no limit.
    if (timeout == 0) timeout = -1;

    auto cb = client::thread_block();
    *out.trans_type = -1;
    *out.device = cb->readDevice;
    bool taken = false, timed_out = false;
    // With no usable device nothing is received at all. The call reports it and pauses below.
    if (keep_alive_for_read(blk) == 0) {
        push(blk, err::READ_NO_DEVICE);
    } else {
        uint32_t size = 0;
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_ERRBLK got = cleared_block();
        const DUNAX_ADDRESS* peer = link::receive(nullptr, nullptr, timeout, &size, &m, &got);
        if (!failed(got) && m) {
            taken = take_read(peer, m, size, out, blk);
        } else if (got.code[0] == kTimedOut) {
            // A time-out has already used up the caller's waiting time, so it is exempt from the
            // pause at the end.
            timed_out = true;
            for (int i = DUNAX_ERRBLK_ENTRIES - 1; i >= 0; --i)
                if (got.facility[i] != -1) push_raw(blk, got.facility[i], got.code[i]);
            push(blk, err::READ_TIMEOUT);
        } else {
            for (int i = DUNAX_ERRBLK_ENTRIES - 1; i >= 0; --i)
                if (got.facility[i] != -1) push_raw(blk, got.facility[i], got.code[i]);
            if (!peer) {
                push(blk, err::READ_PEER_ADDRESS_MISSING);
            } else if (!peer->node[0]) {
                push(blk, err::READ_PEER_NODE_EMPTY);
            } else {
                // The peer is known although the receive failed, so its entry is marked as lost
                // and the next call reconnects it.
                int kind = 0;
                const int i = find_peer(*peer, &kind);
                if (i >= 0) mark_not_connected(i, kind);
                push(blk, err::READ_RECEIVE_FAILED);
            }
        }
    }
    // Keeps a caller that reads in a loop from spinning when calls fail at once, for instance
    // while no device can be reached.
    if (!taken && !timed_out) std::this_thread::sleep_for(kIdlePause);
}

bool take_received(const DUNAX_MESSAGE* m, uint32_t size, const ReceiveOutputs& out, DUNAX_ERRBLK* blk) {
    if (!m || size < DUNAX_HEADER_SIZE || m->header.msgsig != DUNAX_MSG_SIGNATURE)
        return push(blk, err::RCV_NO_SIGNATURE), false;
    const int32_t tt = m->header.transType;
    if (!is_taken_apart_by_receive(tt)) {
        // A type that cannot be taken apart may still carry an error status. That error is
        // reported in preference, and the type is called unexpected only when the status is good.
        if (take_reply_status(m, size, err::RCV_MESSAGE_REPORTS_ERROR, err::RCV_TEMPLATE_SIZE_FAILED, blk))
            push(blk, err::RCV_UNEXPECTED_TYPE);
        return false;
    }
    auto cb = client::thread_block();
    const PartSlots slots{cb->rcvDevice,     &cb->rcvTemplate,   &cb->rcvValues,         &cb->rcvStatus,
                          &cb->rcvTimestamps, &cb->rcvIntids,     &cb->rcvTagNames,       &cb->rcvOptypes,
                          &cb->rcvDeadbands,  &cb->rcvHistCounts, &cb->rcvHistStartTimes, &cb->rcvHistEndTimes};
    Parts p;
    if (!take_message(m, size, {err::RCV_MESSAGE_REPORTS_ERROR, err::RCV_TEMPLATE_SIZE_FAILED, err::RCV_NO_MEMORY},
                      slots, &p, blk))
        return false;
    *out.trans_type = tt;
    *out.device = cb->rcvDevice;
    *out.unit = p.unit;
    if (out.list_id) *out.list_id = p.listId;
    *out.num_tags = p.numTags;
    if (out.frequency) *out.frequency = p.frequency;
    set_out(out.tag_names, cb->rcvTagNames);
    set_out(out.intids, cb->rcvIntids);
    set_out(out.tpl, cb->rcvTemplate);
    set_out(out.values, cb->rcvValues);
    set_out(out.statuses, cb->rcvStatus);
    set_out(out.timestamps, cb->rcvTimestamps);
    set_out(out.optypes, cb->rcvOptypes);
    set_out(out.deadbands, cb->rcvDeadbands);
    set_out(out.hist_counts, cb->rcvHistCounts);
    set_out(out.hist_start, cb->rcvHistStartTimes);
    set_out(out.hist_end, cb->rcvHistEndTimes);
    return true;
}

// Returns null only when an output is missing or the client is not initialised. Otherwise it
// returns the thread's device buffer, even when nothing was read, so success has to be judged by
// blk and trans_type.
char* receive_message(int32_t timeout, const ReceiveOutputs& out, DUNAX_ERRBLK* blk) {
    if (!out.device) return push(blk, err::RCV_NO_DEVICE_OUTPUT), nullptr;
    if (!out.trans_type) return push(blk, err::RCV_NO_TRANSTYPE_OUTPUT), nullptr;
    if (!out.unit) return push(blk, err::RCV_NO_UNIT_OUTPUT), nullptr;
    if (!out.num_tags) return push(blk, err::RCV_NO_NUMTAGS_OUTPUT), nullptr;
    if (!out.tag_names) return push(blk, err::RCV_NO_NAMES_OUTPUT), nullptr;
    if (!out.intids) return push(blk, err::RCV_NO_INTIDS_OUTPUT), nullptr;
    if (!out.tpl) return push(blk, err::RCV_NO_TEMPLATE_OUTPUT), nullptr;
    if (!out.statuses) return push(blk, err::RCV_NO_STATUS_OUTPUT), nullptr;
    if (!out.values) return push(blk, err::RCV_NO_VALUES_OUTPUT), nullptr;
    if (!out.timestamps) return push(blk, err::RCV_NO_TIMESTAMPS_OUTPUT), nullptr;
    if (!out.optypes) return push(blk, err::RCV_NO_OPTYPES_OUTPUT), nullptr;
    if (!out.deadbands) return push(blk, err::RCV_NO_DEADBANDS_OUTPUT), nullptr;
    if (!out.hist_counts) return push(blk, err::RCV_NO_HIST_COUNTS_OUTPUT), nullptr;
    if (!out.hist_start) return push(blk, err::RCV_NO_HIST_START_OUTPUT), nullptr;
    if (!out.hist_end) return push(blk, err::RCV_NO_HIST_END_OUTPUT), nullptr;
    if (!initialised()) return push(blk, err::RCV_NOT_INITIALISED), nullptr;
    if (timeout == 0) timeout = -1;

    auto cb = client::thread_block();
    *out.trans_type = -1;
    *out.device = cb->rcvDevice;

    int entries[kMaxDevices];
    const int n = named_devices(entries);
    for (int j = 0; j < n; ++j) {
        const DUNAX_DEVICE_ENTRY e = entry_copy(entries[j]);
        if (!e.registered) continue;
        // A history process is needed only where the entry names a service for it. Without one, a
        // connected DLGP is enough to skip reconnection.
        const bool history = e.process[kHistory].service[0] != '\0';
        if (e.connected[kDlgp] && (!history || e.connected[kHistory])) continue;
        char name[DUNAX_NAME_LEN];
        entry_device(entries[j], name);
        DUNAX_ERRBLK b = cleared_block();
        connect_device(name, &b);
        if (failed(b)) {
            mark_not_connected(entries[j], kDlgp);
            push(blk, err::RCV_CONNECT_FAILED);
            // Pauses for each device that fails, so two unreachable devices with a time-out of 20
            // cost 4 seconds before the polling starts.
            pause_for(timeout);
        }
    }

    DUNAX_MESSAGE* m = nullptr;
    uint32_t size = 0;
    bool polled = false;
    // Polling follows table order and stops at the first message; later devices wait for another
    // call. Each device gets the full time-out: three silent ones with 50 can take up to 15
    // seconds together.
    for (int j = 0; j < n && !m; ++j) {
        // A fresh copy is needed, because the loop above may have changed the connected marks.
        const DUNAX_DEVICE_ENTRY e = entry_copy(entries[j]);
        if (!e.registered || (!e.connected[kDlgp] && !e.connected[kHistory])) continue;
        polled = true;
        // Where both are connected only the history process is asked, not the DLGP as well.
        const int kind = e.connected[kHistory] ? kHistory : kDlgp;
        char node[DUNAX_NAME_LEN], service[DUNAX_NAME_LEN];
        name_of(e.process[kind].node, node);
        name_of(e.process[kind].service, service);
        DUNAX_ERRBLK got = cleared_block();
        DUNAX_MESSAGE* r = nullptr;
        link::receive(node, service, timeout, &size, &r, &got);
        if (!failed(got) && r) {
            m = r;
            note_heard(e.process[kind]);
        } else if (got.code[0] == kPeerGone) {
            // Only a lost connection clears the mark. After a time-out or another failure the
            // connection is kept and the next device is tried.
            mark_not_connected(entries[j], kind);
        }
    }
    // Without a polled device nothing has waited yet, so the caller's time-out is spent here
    // instead.
    if (!polled) pause_for(timeout);
    if (!m) return push(blk, err::RCV_NOTHING_READ), *out.device;
    // The result is not needed: on refusal the cause is in blk and trans_type is still -1.
    take_received(m, size, out, blk);
    return *out.device;
}

// Sends a notification of type trans_type to the source of message. A null message sends nothing
// and ends in ACK_SEND_FAILED.
void answer_message(const DUNAX_MESSAGE* message, int32_t trans_type, DUNAX_ERRBLK* blk) noexcept {
    DUNAX_ADDRESS to{};
    if (message) {
        // The answer goes to msgSrc, the process that sent the message, and not to reqSrc, where
        // the request began.
        name_of(message->header.msgSrc.node, reinterpret_cast<char(&)[DUNAX_NAME_LEN]>(to.node));
        name_of(message->header.msgSrc.service, reinterpret_cast<char(&)[DUNAX_NAME_LEN]>(to.service));
    }
    DUNAX_ERRBLK b = cleared_block();
    if (message) {
        const DUNAX_MSG_HEADER h = header_only(trans_type, DUNAX_MT_NOTIFICATION, to);
        link::send(to.node, to.service, kNotifySendTimeout, &h, &b);
    }
    if (message && !failed(b)) return;
    int kind = 0;
    const int i = find_peer(to, &kind);
    // Lets the next READ or RECEIVE reconnect the process that could not be reached.
    if (i >= 0) mark_not_connected(i, kind);
    for (int k = DUNAX_ERRBLK_ENTRIES - 1; k >= 0; --k)
        if (b.facility[k] != -1) push_raw(blk, b.facility[k], b.code[k]);
    push(blk, err::ACK_SEND_FAILED);
}

}  // namespace dunax::client
