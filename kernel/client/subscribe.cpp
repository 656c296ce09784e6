/*
 * Starts and ends subscriptions to device tags and stops running lists. Each operation checks its
 * arguments, finds the device in the table, connects its processes, builds one request and hands
 * it to device_transaction. Devices with store-and-forward take a longer way: the Scanner is
 * connected too, and for a frequency of 0 or more the Store is told of a DECLARE or CANCEL before
 * the device transaction runs. Tag statuses come back only for SYNC calls and live in buffers of
 * the calling thread, one for DECLARE and one for CANCEL. Entries are worked on as copies, so a
 * copy must be renewed after a connection attempt whose result matters.
 */
#include "kernel/client/subscribe.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernel/client/client_block.h"
#include "kernel/client/device_table.h"
#include "kernel/client/tag_request.h"
#include "kernel/client/transport_link.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/message/declare_body.h"
#include "kernel/message/header.h"
#include "kernel/message/misc_body.h"
#include "kernel/message/template.h"

namespace dunax::client {

namespace {

// The codes are positional: send, time-out, receive, missing signature. transaction_done chooses
// among them.
constexpr TxCodes kDeclTx{err::DECL_SEND_FAILED, err::DECL_TIMEOUT, err::DECL_RECEIVE_FAILED,
                          err::DECL_REPLY_NO_SIGNATURE};
constexpr TxCodes kCancTx{err::CANC_SEND_FAILED, err::CANC_TIMEOUT, err::CANC_RECEIVE_FAILED,
                          err::CANC_REPLY_NO_SIGNATURE};

// The out-of-memory code of STOPGET has the number the transport's CONNECT
// request uses for its own.
constexpr Code kStopgetNoMemory = err::CONNECT_REQ_NO_MEMORY;

// Sends a request as it is to a store-and-forward process of the entry,
// connecting it first; false when it cannot be delivered (the process is
// then marked not connected).
bool send_to(int index, int kind, const DUNAX_ADDRESS& a, int32_t timeout, const void* request) {
    // The causes stay in this local block. The callers push a single send code of their own on
    // false.
    DUNAX_ERRBLK b = cleared_block();
    if (!connect_service(index, kind, &b)) return false;
    // The arrays start zeroed and at most DUNAX_NAME_LEN - 1 characters are copied, so both names
    // end in NUL even when the address field is full.
    char node[DUNAX_NAME_LEN] = {}, service[DUNAX_NAME_LEN] = {};
    std::memcpy(node, a.node, strnlen(a.node, DUNAX_NAME_LEN - 1));
    std::memcpy(service, a.service, strnlen(a.service, DUNAX_NAME_LEN - 1));
    link::send(node, service, timeout, request, &b);
    if (!failed(b)) return true;
    mark_not_connected(index, kind);
    return false;
}

// The tag statuses of a SYNC reply (DECLARE or CANCEL) into the thread's
// buffer slot: the reply is checked whole and must carry num_tags tags,
// or malformed is pushed and the slot keeps what it held.
template <class View, class Parse>
void take_statuses(const void* reply, uint32_t reply_len, uint32_t num_tags, Parse parse, Code reported,
                   Code malformed, Code no_memory, OwnedBuf client::ClientBlock::*slot,
                   DUNAX_TAG_STATUS** statuses, DUNAX_ERRBLK* blk) {
    // View and parse differ between the two replies, while slot is a pointer to the ClientBlock
    // member to fill. That lets one body serve both without either touching the other's buffer.
    if (!take_reply_status(reply, reply_len, reported, malformed, blk)) return;
    View v;
    DUNAX_ERRBLK cause = cleared_block();
    // A negative count is refused before the cast, which would make -1 the value 4294967295.
    if (!parse(reply, &v, &cause) || v.numTags < 0 || static_cast<uint32_t>(v.numTags) != num_tags)
        return (void)push(blk, malformed);
    const size_t n = sizeof(DUNAX_TAG_STATUS) * size_t{num_tags};
    // malloc(0) may return null, which would look like a lack of memory, so at least one byte is
    // asked for. The new memory is filled before the old buffer is released.
    std::unique_ptr<void, FreeDeleter> s(std::malloc(n ? n : 1));
    if (!s) return (void)push(blk, no_memory);
    std::memcpy(s.get(), v.tagStatus, n);
    auto cb = client::thread_block();
    ((*cb).*slot).reset(s.release());
    *statuses = ((*cb).*slot).template as<DUNAX_TAG_STATUS>();
}

}  // namespace

// Subscribes receiver to the tags. The checks run in a fixed order and the first failure decides
// the code. On a store-and-forward device with frequency 0 or more the request is built twice:
// once for the Store with the caller's receiver, and once for the device with the Forward process
// as receiver. statuses is set only by an accepted SYNC reply.
void declare(int32_t access, int32_t priority, int32_t timeout, const DUNAX_ADDRESS* reply_dest,
             const DUNAX_ADDRESS* receiver, const char* device, int32_t unit, int32_t frequency, int32_t list_id,
             uint32_t num_tags, const char* tag_names, const int32_t* intids, const DUNAX_TEMPLATE_ITEM* tpl,
             const void* deadbands, DUNAX_TAG_STATUS** statuses, DUNAX_ERRBLK* blk) {
    if (!device || !*device) return (void)push(blk, err::DECL_NO_DEVICE);
    if (num_tags == 0) return (void)push(blk, err::DECL_NO_TAGS);
    if (!valid_priority(priority)) return (void)push(blk, err::DECL_BAD_PRIORITY);
    if (access != DUNAX_ACCESS_SYNC && access != DUNAX_ACCESS_ASYNC && access != DUNAX_ACCESS_NOREP)
        return (void)push(blk, err::DECL_BAD_ACCESS_TYPE);
    const DUNAX_ADDRESS me = identity::application_address();
    DUNAX_ADDRESS reply_to = me;
    // reply_dest is looked at for ASYNC only; SYNC and NOREP keep this program's address.
    if (access == DUNAX_ACCESS_ASYNC && !caller_address(reply_dest, me, &reply_to))
        return (void)push(blk, err::DECL_REPLY_DEST_NO_SERVICE);
    if (!tag_names) return (void)push(blk, err::DECL_NO_TAG_NAMES);
    if (!tpl) return (void)push(blk, err::DECL_NO_TEMPLATE);
    if (!deadbands) return (void)push(blk, err::DECL_NO_DEADBANDS);
    DUNAX_ADDRESS to{};
    // Unlike reply_dest, the receiver is resolved for every access type, because it says where the
    // data goes and not where the reply goes.
    if (!caller_address(receiver, me, &to)) return (void)push(blk, err::DECL_RECEIVER_NO_SERVICE);
    if (!statuses) return (void)push(blk, err::DECL_NO_STATUS_OUTPUT);
    if (!initialised()) return (void)push(blk, err::DECL_NOT_INITIALISED);
    // 0 and negative time-outs are treated alike from here on, also for the message to the Store.
    if (timeout == 0) timeout = -1;

    const int index = find_device(device, true, false, blk);
    if (index == kTableFull) return (void)push(blk, err::DECL_TABLE_FULL);
    if (index == kNotInFile) return (void)push(blk, err::DECL_DEVICE_UNKNOWN);
    if (!connect_service(index, kDlgp, blk)) return (void)push(blk, err::DECL_CONNECT_FAILED);
    DUNAX_DEVICE_ENTRY entry = entry_copy(index);
    // Here a Scanner that cannot be reached ends the call, whereas cancel goes on without it.
    if (entry.scannerEnabled && !connect_service(index, kScanner, blk))
        return (void)push(blk, err::DECL_CONNECT_FAILED);
    // The copy taken before predates the Scanner's connection, and its connected mark is read just
    // below.
    entry = entry_copy(index);

    msg::TemplateSize size;
    if (!msg::size_template(tpl, msg::kNoItemLimit, msg::kMaxDataSize, &size, blk))
        return (void)push(blk, err::DECL_TEMPLATE_SIZE_FAILED);
    const bool via_scanner = entry.scannerEnabled && entry.connected[kScanner];
    msg::DeclRequestSpec spec{};
    spec.head.transNum = next_transnum();
    spec.head.priority = priority;
    spec.head.reqSrc = &me;
    spec.head.replyDest = &reply_to;
    spec.head.msgSrc = &me;
    // Points into the local entry, which must therefore stay in place until the last build is
    // done.
    spec.head.msgDest = &entry.process[via_scanner ? kScanner : kDlgp];
    spec.accessType = access;
    spec.listId = list_id;
    spec.unit = unit;
    spec.frequency = frequency;
    spec.device = device;
    spec.numTags = num_tags;
    spec.tagNames = tag_names;
    spec.intids = intids;
    spec.tagTemplate = tpl;
    spec.deadbands = deadbands;
    spec.receiver = &to;
    // Builds from whatever spec holds at the time of the call. The second call frees the first
    // message through reset, so there is one request at a time.
    auto build = [&](std::unique_ptr<DUNAX_MESSAGE, FreeDeleter>* out) {
        DUNAX_MESSAGE* built = nullptr;
        if (!request_built(msg::build_decl_request(spec, &built, blk), err::DECL_TEMPLATE_SIZE_FAILED,
                           err::DECL_NO_MEMORY, blk))
            return false;
        out->reset(built);
        return true;
    };
    std::unique_ptr<DUNAX_MESSAGE, FreeDeleter> request;
    if (!build(&request)) return;

    // Store-and-forward: the Store learns the subscription as the caller
    // made it; the data itself flows to the Forward process.
    if (entry.scannerEnabled && frequency >= 0) {
        // The Store comes first. If it cannot be told, the device is not asked, so no subscription
        // arises that the Store does not know of.
        if (!send_to(index, kStore, entry.process[kStore], timeout, request.get()))
            return (void)push(blk, err::DECL_SEND_FAILED);
        // Only the receiver changes. Both messages carry the same transaction number, because
        // spec.head is not refilled.
        spec.receiver = &entry.process[kForward];
        if (!build(&request)) return;
    }

    void* reply = nullptr;
    uint32_t reply_len = 0;
    const int32_t r = device_transaction(index, DUNAX_TT_DECL, spec.head.transNum, timeout, access, frequency,
                                         request.get(), &reply, &reply_len, blk);
    // An ASYNC or NOREP call ends here with statuses untouched.
    if (!transaction_done(r, kDeclTx, blk) || access != DUNAX_ACCESS_SYNC) return;
    take_statuses<msg::DeclReplyView>(
        reply, reply_len, num_tags,
        [](const void* m, msg::DeclReplyView* v, DUNAX_ERRBLK* b) { return msg::parse_decl_reply(m, v, b); },
        err::DECL_DEVICE_REPORTED_ERROR, err::DECL_RECEIVE_FAILED, err::DECL_NO_MEMORY,
        &client::ClientBlock::declStatus, statuses, blk);
}

// Ends a subscription, with frequency deciding whether the Store is involved: 0 or more includes
// it, a negative value leaves it out. An unreachable Scanner does not stop the call, but it is
// reported at the end.
void cancel(int32_t access, int32_t priority, int32_t timeout, int32_t frequency, const DUNAX_ADDRESS* reply_dest,
            const char* requesting_service, const char* device, int32_t unit, int32_t list_id, uint32_t num_tags,
            const char* tag_names, const int32_t* intids, DUNAX_TAG_STATUS** statuses, DUNAX_ERRBLK* blk) {
    if (!device || !*device) return (void)push(blk, err::CANC_NO_DEVICE);
    if (num_tags == 0) return (void)push(blk, err::CANC_NO_TAGS);
    if (!valid_priority(priority)) return (void)push(blk, err::CANC_BAD_PRIORITY);
    if (access != DUNAX_ACCESS_SYNC && access != DUNAX_ACCESS_ASYNC && access != DUNAX_ACCESS_NOREP)
        return (void)push(blk, err::CANC_BAD_ACCESS_TYPE);
    const DUNAX_ADDRESS me = identity::application_address();
    DUNAX_ADDRESS reply_to = me;
    if (access == DUNAX_ACCESS_ASYNC && !caller_address(reply_dest, me, &reply_to))
        return (void)push(blk, err::CANC_REPLY_DEST_NO_SERVICE);
    if (!tag_names) return (void)push(blk, err::CANC_NO_TAG_NAMES);
    if (!statuses) return (void)push(blk, err::CANC_NO_STATUS_OUTPUT);
    if (!initialised()) return (void)push(blk, err::CANC_NOT_INITIALISED);
    if (timeout == 0) timeout = -1;

    const int index = find_device(device, true, false, blk);
    if (index == kTableFull) return (void)push(blk, err::CANC_TABLE_FULL);
    if (index == kNotInFile) return (void)push(blk, err::CANC_DEVICE_UNKNOWN);
    if (!connect_service(index, kDlgp, blk)) return (void)push(blk, err::CANC_CONNECT_FAILED);
    DUNAX_DEVICE_ENTRY entry = entry_copy(index);
    // Remembers a failed Scanner connection for the end. Its causes go to a local block, because
    // an error in blk at this point would be mistaken for a failure of the cancel itself.
    bool scanner_missed = false;
    if (entry.scannerEnabled) {
        DUNAX_ERRBLK b = cleared_block();
        scanner_missed = !connect_service(index, kScanner, &b);
        // Renewed so that the connected mark tested before the Store is told shows the outcome of
        // this attempt.
        entry = entry_copy(index);
    }

    // With a requesting_service the request names that service as its source, while msgSrc stays
    // this program. A null one means the program acts for itself.
    const DUNAX_ADDRESS source = requesting_service ? acting_for(me, requesting_service) : me;
    msg::CancRequestSpec spec{};
    spec.head.transNum = next_transnum();
    spec.head.priority = priority;
    spec.head.reqSrc = &source;
    spec.head.replyDest = &reply_to;
    spec.head.msgSrc = &me;
    spec.head.msgDest = &entry.process[entry.scannerEnabled ? kScanner : kDlgp];
    spec.accessType = access;
    spec.listId = list_id;
    spec.unit = unit;
    spec.device = device;
    spec.numTags = num_tags;
    spec.tagNames = tag_names;
    spec.intids = intids;
    DUNAX_MESSAGE* built = nullptr;
    if (!request_built(msg::build_canc_request(spec, &built, blk),
                       err::CANC_TEMPLATE_SIZE_FAILED, err::CANC_NO_MEMORY, blk))
        return;
    std::unique_ptr<DUNAX_MESSAGE, FreeDeleter> request(built);

    // The Store gets the very message the device gets, unlike in declare, since a cancel names no
    // receiver. It is passed over when the Scanner is not connected.
    if (entry.scannerEnabled && frequency >= 0 && entry.connected[kScanner] &&
        !send_to(index, kStore, entry.process[kStore], timeout, request.get()))
        return (void)push(blk, err::CANC_SEND_FAILED);

    void* reply = nullptr;
    uint32_t reply_len = 0;
    const int32_t r = device_transaction(index, DUNAX_TT_CANC, spec.head.transNum, timeout, access, frequency,
                                         request.get(), &reply, &reply_len, blk);
    if (!transaction_done(r, kCancTx, blk)) return;
    if (access == DUNAX_ACCESS_SYNC) {
        take_statuses<msg::CancReplyView>(
            reply, reply_len, num_tags,
            [](const void* m, msg::CancReplyView* v, DUNAX_ERRBLK* b) { return msg::parse_canc_reply(m, v, b); },
            err::CANC_DEVICE_REPORTED_ERROR, err::CANC_RECEIVE_FAILED, err::CANC_NO_MEMORY,
            &client::ClientBlock::cancStatus, statuses, blk);
        // take_statuses returns nothing, so blk tells whether the reply was accepted. If it was
        // not, that error stands without the Scanner's code on top.
        if (failed(blk)) return;
    }
    // Reached after the cancel has otherwise succeeded. A SYNC caller can therefore find valid
    // statuses together with this code in blk.
    if (scanner_missed) push(blk, err::CANC_SCANNER_UNREACHABLE);
}

// Stops a list by its list_id, for a get or a put according to trans_type. There is no access type
// and no status output: the caller learns only whether the note was sent.
void stop_list(int32_t trans_type, int32_t priority, int32_t timeout, const char* requesting_service,
               const char* device, int32_t unit, int32_t list_id, DUNAX_ERRBLK* blk) {
    // Every type other than STOPGET reports with the STOPPUT codes, but the request still carries
    // trans_type as given.
    const bool get = trans_type == DUNAX_TT_STOPGET;
    // One set of codes is chosen up front so that the steps below are written once. Both
    // initialisers are positional and must follow the order of the fields: a code added in the
    // middle has to be added at the same place in both.
    struct {
        Code no_device, priority, not_initialised, connect, unknown, memory, size, send, full;
    } const c = get ? decltype(c){err::STOPGET_NO_DEVICE, err::STOPGET_BAD_PRIORITY, err::STOPGET_NOT_INITIALISED,
                                  err::STOPGET_CONNECT_FAILED, err::STOPGET_DEVICE_UNKNOWN, kStopgetNoMemory,
                                  err::STOPGET_TEMPLATE_SIZE_FAILED, err::STOPGET_SEND_FAILED,
                                  err::STOPGET_TABLE_FULL}
                    : decltype(c){err::STOPPUT_NO_DEVICE, err::STOPPUT_BAD_PRIORITY, err::STOPPUT_NOT_INITIALISED,
                                  err::STOPPUT_CONNECT_FAILED, err::STOPPUT_DEVICE_UNKNOWN, err::STOPPUT_NO_MEMORY,
                                  err::STOPPUT_TEMPLATE_SIZE_FAILED, err::STOPPUT_SEND_FAILED,
                                  err::STOPPUT_TABLE_FULL};
    if (!device || !*device) return (void)push(blk, c.no_device);
    if (!valid_priority(priority)) return (void)push(blk, c.priority);
    if (!initialised()) return (void)push(blk, c.not_initialised);
    if (timeout == 0) timeout = -1;
    const int index = find_device(device, true, false, blk);
    if (index == kTableFull) return (void)push(blk, c.full);
    if (index == kNotInFile) return (void)push(blk, c.unknown);
    if (!connect_service(index, kDlgp, blk)) return (void)push(blk, c.connect);
    DUNAX_DEVICE_ENTRY entry = entry_copy(index);
    // On a store-and-forward device the Scanner must be connected as well, although the message is
    // addressed to the DLGP.
    if (entry.scannerEnabled && !connect_service(index, kScanner, blk)) return (void)push(blk, c.connect);

    const DUNAX_ADDRESS me = identity::application_address();
    const DUNAX_ADDRESS source = requesting_service ? acting_for(me, requesting_service) : me;
    msg::StopSpec spec{};
    spec.transNum = next_transnum();
    spec.priority = priority;
    spec.reqSrc = &source;
    // Always this program's own address, even when the stop is made on behalf of another service.
    spec.replyDest = &me;
    spec.msgSrc = &me;
    spec.msgDest = &entry.process[kDlgp];
    spec.listId = list_id;
    spec.unit = unit;
    spec.device = device;
    DUNAX_MESSAGE* built = nullptr;
    if (!request_built(msg::build_stop(spec, trans_type, &built, blk), c.size, c.memory, blk)) return;
    std::unique_ptr<DUNAX_MESSAGE, FreeDeleter> note(built);
    // Runs as ASYNC with null reply outputs, so no reply is handed back to be parsed. The -1 fills
    // the place of the frequency, which a stop does not have.
    const int32_t r = device_transaction(index, trans_type, spec.transNum, timeout, DUNAX_ACCESS_ASYNC, -1,
                                         note.get(), nullptr, nullptr, blk);
    // Every outcome but kTxDone becomes the one send code; time-out and receive failure are not
    // told apart as transaction_done does for the others.
    if (r != kTxDone) push(blk, c.send);
}

}  // namespace dunax::client
