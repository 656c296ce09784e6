/*
 * Turns messages into readable dump text and decides whether, and in how much detail, a message
 * becomes a log record. record_message drives this: cheap state tests come first, then the request
 * lock, then the filters from full content down to the bare header, and last message_text, which
 * joins the header block to the body for the transaction type. A synchronous GET reply lacks its
 * tags' types, so its request has to come through first: remember keeps the template in a
 * mutex-guarded table and take_pending finds it when the reply is dumped. The same text can go to
 * an echo stream, even while logging is disabled. Separate helpers format raw buffers as hex or
 * characters.
 */
#include "kernel/diag/dump.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "kernel/diag/config.h"
#include "kernel/diag/dump_bodies.h"
#include "kernel/diag/dump_text.h"
#include "kernel/diag/files.h"
#include "kernel/diag/records.h"
#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/time_text.h"
#include "kernel/message/accessors.h"
#include "kernel/message/get_body.h"
#include "kernel/message/header.h"
#include "kernel/message/message_check.h"
#include "kernel/message/template.h"
#include "kernel/transport/events.h"
#include "kernel/transport/handshake.h"

namespace dunax::diag {

namespace {

using transport::events::format;
using namespace text;

// Indexed by the dump level, so the order has to follow the level constants from kHeader up to
// kContent.
constexpr const char* kLevelNames[3] = {"HEADER", "CONTENT_HEADER", "CONTENT"};
// A record number is this base + 40 * message type + transaction type. Type 2 with transaction 1
// gives 2200 + 80 + 1 = 2281. With transaction types 1 to 40 the ranges of two message types do
// not overlap: type 1 ends at 2280.
constexpr int32_t kRecordBase = 2200;
constexpr size_t kPendingStep = 100;
constexpr size_t kPendingAgeLimit = 500;
constexpr size_t kPendingHardLimit = 5000;
constexpr uint32_t kPendingMaxAgeSeconds = 600;

// Atomic because record_message tests it for each message without a lock; g_echo_mu only orders
// the writing.
std::atomic<std::FILE*> g_echo{nullptr};
std::mutex g_echo_mu;


// ---- pending synchronous GET requests ------------------------------------------

struct PendingGet {
    // Transaction number, both addresses and list id together form the key; the remaining fields
    // are what a reply needs to be decoded.
    uint32_t trans_num;
    DUNAX_ADDRESS req_src, msg_src;
    // Stored without its sign, in 64 bits, so that a request and a reply whose list ids differ
    // only in sign still match.
    int64_t list_id;
    uint32_t when;
    std::vector<DUNAX_TEMPLATE_ITEM> tag_template;
    std::vector<char> names;
    uint32_t name_width;
    int32_t num_tags;
};

struct PendingTable {
    std::mutex mu;
    std::vector<PendingGet> entries;
};
// Allocated once and not destroyed, so the table stays usable for threads or destructors that
// still run while the process exits.
PendingTable& pending_table() {
    static auto* t = new PendingTable();
    return *t;
}

// Compares the whole structure byte by byte, so a difference in any field makes two addresses
// distinct.
bool same_address(const DUNAX_ADDRESS& a, const DUNAX_ADDRESS& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Stores or refreshes the entry for a synchronous GET request. The entry is built completely
// before the lock is taken, which keeps copying and allocation of its contents out of the locked
// section.
void remember(const DUNAX_MSG_HEADER& h, const msg::GetRequestView& v) {
    PendingGet e;
    e.trans_num = h.transNum;
    e.req_src = h.reqSrc;
    e.msg_src = h.msgSrc;
    // Widened before negating, because the smallest 32-bit value has no positive 32-bit
    // counterpart.
    e.list_id = v.listId < 0 ? -int64_t{v.listId} : v.listId;
    e.when = clk::now().seconds;
    // Template and names are copied, so the entry does not depend on the message buffer after this
    // call.
    e.tag_template.assign(v.tagTemplate, v.tagTemplate + v.tagItems);
    // Names lie in fixed-width cells: width 32 and 3 tags copy 96 bytes. The product is formed in
    // 64 bits.
    e.names.assign(v.tagNames, v.tagNames + uint64_t{v.nameWidth} * static_cast<uint64_t>(v.numTags));
    e.name_width = v.nameWidth;
    e.num_tags = v.numTags;
    PendingTable& t = pending_table();
    std::lock_guard lk(t.mu);
    auto& es = t.entries;
    // A repeated key overwrites its entry in place, so there is at most one entry per key and
    // take_pending can stop at its first match.
    for (auto& old : es) {
        if (old.list_id == e.list_id && old.trans_num == e.trans_num && same_address(old.req_src, e.req_src) &&
            same_address(old.msg_src, e.msg_src)) {
            old = std::move(e);
            return;
        }
    }
    // The sweep runs only when the vector is full and holds at least 500 entries, which spreads
    // its linear cost. Erasing keeps the capacity, so if a sweep frees 80 places, 80 more requests
    // fit before the next one. An entry aged 600 seconds stays, one aged 601 goes.
    if (es.size() >= kPendingAgeLimit && es.size() == es.capacity()) {
        es.erase(std::remove_if(es.begin(), es.end(),
                                [&](const PendingGet& p) { return e.when - p.when > kPendingMaxAgeSeconds; }),
                 es.end());
    }
    // Replies that are never dumped must not let the table grow without end.
    if (es.size() >= kPendingHardLimit) es.erase(es.begin());
    // The capacity decides when the sweep above runs, so this step also sets its rhythm: if
    // nothing expires and reserve allocates just what is asked, sweeps come at 500, 600, 700
    // entries and so on.
    if (es.size() == es.capacity()) es.reserve(es.size() + kPendingStep);
    es.push_back(std::move(e));
}

// Finds the request that belongs to a reply. The reply travels back, so its destination is
// compared with the stored message source, while the request source is the same in both. With
// consume the entry is moved out and erased; without it the caller gets a copy and a later dump
// can still find it. out is untouched on false.
bool take_pending(const DUNAX_MSG_HEADER& h, int32_t list_id, PendingGet* out, bool consume) {
    const int64_t lid = list_id < 0 ? -int64_t{list_id} : list_id;
    PendingTable& t = pending_table();
    std::lock_guard lk(t.mu);
    for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
        if (it->list_id == lid && it->trans_num == h.transNum && same_address(it->req_src, h.reqSrc) &&
            same_address(it->msg_src, h.msgDest)) {
            if (!consume) {
                *out = *it;
                return true;
            }
            *out = std::move(*it);
            t.entries.erase(it);
            return true;
        }
    }
    return false;
}


// ---- body dumps --------------------------------------------------------------------

std::string get_dump(const uint8_t* m, const DUNAX_MSG_HEADER& h, int level, bool consume) {
    char ab[16];
    DUNAX_ERRBLK b = cleared_block();
    std::string out;
    if (h.msgType == DUNAX_MT_REQUEST) {
        msg::GetRequestView v;
        if (!msg::parse_get_request(m, &v, &b)) {
            log_refusal("log_get_msg", h, false);
            return {};
        }
        out += content_header_title();
        out += format("\nListid = %d, Num Tags = %d,  Device= %s, Unit= %d, Acc Type = %s, Intid Flag = %d, Freq = %d",
                      v.listId, v.numTags, device_text(v.device).c_str(), v.unit, access_name(v.accessType, ab),
                      v.intidFlag, v.frequency);
        if (level == kContent) {
            out += content_title();
            out += request_rows(v.listId, v.numTags, v.tagTemplate, v.tagItems,
                                reinterpret_cast<const uint8_t*>(v.intids), v.tagNames, v.nameWidth);
        }
        return out;
    }
    // Only requests and replies have a GET body; the true flag marks a refusal because of the
    // message type and not a failed parse.
    if (h.msgType != DUNAX_MT_REPLY) {
        log_refusal("log_get_msg", h, true);
        return {};
    }
    msg::GetReplyView v;
    if (!msg::parse_get_reply(m, &v, &b)) {
        log_refusal("log_get_msg", h, false);
        return {};
    }
    out += content_header_title();
    out += format("\nListid = %d, Num Tags = %d,  Device= %s, Unit= %d, Acc Type = %s, Intid Flag = %d, Freq = %d",
                  v.listId, v.numTags, device_text(v.device).c_str(), v.unit, access_name(v.accessType, ab),
                  v.intidFlag, v.frequency);
    const auto status = read_at<DUNAX_ERRBLK>(reinterpret_cast<const uint8_t*>(v.replyStatus));
    out += error_block_text(status, "+------------------- Reply Error Block -------------------+");
    // Leaving here at the lower level also leaves a pending request in the table, since only the
    // value rows need it.
    if (level != kContent) return out;
    out += content_title();
    // A reply with its own template describes itself; the pending table is not consulted.
    if (v.tagTemplate) {
        out += request_rows(v.listId, v.numTags, v.tagTemplate, v.tagItems, v.intids, v.tagNames, v.nameWidth);
        out += reply_rows(v.listId, v.numTags, v.tagTemplate, v.tagItems, v.values, v.valuesSize, v.tagStatus,
                          v.timestamps, v.tagNames, v.nameWidth, true);
        return out;
    }
    // A SYNC reply carries no types: they come from its request.
    PendingGet p;
    // Without a matching request, or with a different tag count, the values cannot be decoded and
    // the dump stops after the content title. When consume is set, an entry with a differing count
    // has already been removed at this point.
    if (!take_pending(h, v.listId, &p, consume) || p.num_tags != v.numTags) return out;
    const uint32_t items = static_cast<uint32_t>(p.tag_template.size());
    msg::TemplateSize ts;
    // The remembered template must add up to just the number of value bytes in the reply. If it
    // gives 24 bytes and the reply holds 20, the rows are left out, as the types would be laid
    // over the wrong bytes.
    const bool sized = msg::size_template(p.tag_template.data(), items, msg::kMaxDataSize, &ts, &b) &&
                       ts.data == v.valuesSize;
    if (!sized) return out;
    out += reply_rows(v.listId, v.numTags, p.tag_template.data(), items, v.values, v.valuesSize, v.tagStatus,
                      v.timestamps, p.names.data(), p.name_width, true);
    return out;
}

// Dumps a CONNECT body. Only a request is read with account data; for other message types account
// stays empty and the closing line says there is none.
std::string connect_dump(const uint8_t* m, uint32_t size, const DUNAX_MSG_HEADER& h) {
    transport::ConnectBody body;
    transport::ConnectAccount account;
    bool ok = false;
    // An exception from the readers counts as a failed parse, so it ends in a refusal entry and
    // the header text is still returned.
    try {
        ok = h.msgType == DUNAX_MT_REQUEST ? transport::read_connect_request(m, size, &body, &account)
                                           : transport::read_connect_body(m, size, &body);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        log_refusal("log_connect_msg", h, false);
        return {};
    }
    float version = 0;
    // The version is a float at the start of the data, behind 12 bytes per template item: tplsize
    // 2 puts it 24 bytes after the header. It is copied because that address need not be aligned
    // for a float.
    std::memcpy(&version, m + msg::kHeaderSize + 12ull * static_cast<uint64_t>(h.tplsize), sizeof version);
    std::string out = content_header_title();
    out += format("\nDunax Version= %f,  Platform= %s,  Security= %s", static_cast<double>(version),
                  h.platformCode == 2 ? "Intel NT" : "Not Intel NT", body.security_mode ? "ON" : "OFF");
    // The password itself is not put into the text; a fixed mask stands in its place.
    if (!account.user.empty() || !account.domain.empty())
        out += format("\nUser Name= %s,  Domain= %s,  Encripted Password= %s", account.user.c_str(),
                      account.domain.c_str(), kPasswordMask);
    else
        out += "\nNo additional security information in message";
    return out;
}

std::string stop_dump(const uint8_t* m, uint32_t size, const DUNAX_MSG_HEADER& h) {
    // The data is 40 bytes: list id at 0, device name at 4 with 32 bytes, unit at 36. The test
    // below requires all 40 to lie within size before any of them is read.
    const uint64_t data = msg::kHeaderSize + 12ull * static_cast<uint64_t>(h.tplsize);
    if (h.msgType != DUNAX_MT_NOTIFICATION || data + 40 > size) {
        log_refusal("log_stopgetput_msg", h, h.msgType != DUNAX_MT_NOTIFICATION);
        return {};
    }
    std::string out = content_header_title();
    out += format("\nListid = %d, Device= %s, Unit= %d", read_at<int32_t>(m + data),
                  device_text(reinterpret_cast<const char*>(m + data + 4)).c_str(), read_at<int32_t>(m + data + 36));
    return out;
}

// Transaction types whose body is not decoded; body_dump gives only its length for them.
bool unstructured(int32_t t) {
    switch (t) {
    case 7: case 8: case 9: case 10: case 13: case 14: case 15: case 17: case 19: case 31: return true;
    default: return false;
    }
}

// The level's body; empty when the message has none that can be shown.
std::string body_dump(const uint8_t* m, uint32_t size, const DUNAX_MSG_HEADER& h, int level, bool consume) {
    // Tested before the switch, so a type listed in unstructured does not reach a decoder. The
    // byte count covers everything behind the header, template included.
    if (unstructured(h.transType)) {
        if (size <= msg::kHeaderSize) return "\n\nMessage contains no additional content";
        return format("\n\nMessage contains %d bytes of additional non structured content",
                      static_cast<int>(size - msg::kHeaderSize));
    }
    switch (h.transType) {
    case DUNAX_TT_GET: return get_dump(m, h, level, consume);
    case DUNAX_TT_CONNECT: return connect_dump(m, size, h);
    case DUNAX_TT_STOPGET:
    case DUNAX_TT_STOPPUT: return stop_dump(m, size, h);
    case DUNAX_TT_GETHIST: return bodies::hist(m, h, level);
    case DUNAX_TT_PUT: return bodies::put(m, h, level);
    case DUNAX_TT_DECL: return bodies::decl(m, h, level);
    case DUNAX_TT_CANC: return bodies::canc(m, h, level);
    case DUNAX_TT_UNS: return bodies::uns(m, h, level);
    // Other types yield an empty string, which leaves the header block as the whole text.
    default: return bodies::is_management(h.transType) ? bodies::management(m, size, h, level) : std::string();
    }
}

// Runs before the message is checked, so tplsize may not fit size. The data size is therefore
// computed in signed 64 bits and can come out negative: 10 bytes behind the header with tplsize 1
// show as -2.
std::string header_dump(const DUNAX_MSG_HEADER& h, uint32_t size) {
    const int64_t tpl = 12 * int64_t{h.tplsize};
    std::string out = "\n\n+------------------- Message Header ----------------------+";
    out += format("\nMessage Type = %-s  Transaction type = %-s Priority = %d Trans no = %lu",
                  message_type_name(h.msgType), transaction_name(h.transType), h.priority,
                  static_cast<unsigned long>(h.transNum));
    out += format("\nMessage Size = %d  Header Size = %d  Template Size = %d  Data Size = %d ",
                  static_cast<int32_t>(h.msgSize), static_cast<int32_t>(msg::kHeaderSize), static_cast<int32_t>(tpl),
                  static_cast<int32_t>(int64_t{size} - msg::kHeaderSize - tpl));
    out += address_line("Message Source      ", h.msgSrc);
    out += address_line("Message Destination ", h.msgDest);
    out += address_line("Request Source      ", h.reqSrc);
    out += address_line("Reply   Destination ", h.replyDest);
    return out;
}

// Builds the name the category filter is matched against, such as MESSAGE-CONTENT-REPLY-GET. Both
// name functions can return nullptr, so the types must have been tested first, as record_message
// does.
std::string category_of(int level, const DUNAX_MSG_HEADER& h) {
    return std::string("MESSAGE-") + kLevelNames[level] + "-" + message_type_name(h.msgType) + "-" +
           transaction_name(h.transType);
}

// Tells whether a list id takes part in filtering. UNS has one in its reply only, and
// notifications have none here.
bool has_list_id(const DUNAX_MSG_HEADER& h) {
    const int32_t t = h.transType;
    const bool tag = t == DUNAX_TT_GET || t == DUNAX_TT_PUT || t == DUNAX_TT_DECL || t == DUNAX_TT_CANC;
    if (h.msgType == DUNAX_MT_REQUEST) return tag;
    if (h.msgType == DUNAX_MT_REPLY) return tag || t == DUNAX_TT_UNS;
    return false;
}

void echo(const std::string& text) {
    std::FILE* f = g_echo.load();
    if (!f) return;
    // Held across text, newline and flush so that dumps from several threads do not mix.
    std::lock_guard lk(g_echo_mu);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

}  // namespace

// Reads the list id straight from the bytes, with its own range tests, and returns 0 when there is
// none. In a request it lies 8 bytes into the data, in a reply 8 bytes behind the error block. A
// request with tplsize 2 thus has it at header size + 24 + 8.
int32_t obtain_listid(const void* msg, uint64_t size) noexcept {
    if (!msg || size < msg::kHeaderSize) return 0;
    const auto* h = msg::header(msg);
    if (h->msgType < 1 || h->msgType > 3 || h->transType < 1 || h->transType > 40 || h->tplsize < 0) return 0;
    const uint64_t data = msg::kHeaderSize + 12ull * static_cast<uint64_t>(h->tplsize);
    const auto* m = static_cast<const uint8_t*>(msg);
    const int32_t t = h->transType;
    uint64_t at = 0;
    if (h->msgType == DUNAX_MT_REQUEST && (t == 1 || t == 3 || t == 4 || t == 5))
        at = data + 8;
    else if (h->msgType == DUNAX_MT_REPLY && (t == 1 || t == 3 || t == 4 || t == 5 || t == 11))
        at = data + sizeof(DUNAX_ERRBLK) + 8;
    else
        return 0;
    if (at + 4 > size) return 0;
    return read_at<int32_t>(m + at);
}

// Gives the text for one level. The header block comes first and is returned even if the message
// then fails its check. The header is read without a size test, so msg must hold at least a full
// header.
std::string message_text(const void* msg, uint32_t size, int level, bool consume) {
    const auto* m = static_cast<const uint8_t*>(msg);
    const DUNAX_MSG_HEADER h = read_at<DUNAX_MSG_HEADER>(m);
    std::string out = header_dump(h, size);
    if (level == kHeader) return out;
    DUNAX_ERRBLK b = cleared_block();
    if (!msg::check_received(msg, size, &b)) {
        const std::string who = caller_name();
        log::messagef(who.c_str(), "DUNAX_DIAG_LOGMSG - Failed parsing message. Type = %d Transaction Type = %d\n",
                      h.msgType, h.transType);
        return out;
    }
    return out + body_dump(m, size, h, level, consume);
}

// Entry point for each message. Echo and log records are decided separately: the echo shows full
// content whatever the filters say, while records need an active log and a filter that accepts the
// message.
void record_message(const void* msg, uint32_t size) noexcept {
    const bool echoing = g_echo.load() != nullptr;
    if (disabled() && !echoing) return;
    if (!echoing && quiet()) {
        // Nothing can be written: only look whether the file is due.
        poll_config();
        // The poll may have reread the file and switched something on, so the state is tested
        // again and this same message can still be recorded.
        if (quiet()) return;
    }
    if (!msg || size < msg::kHeaderSize) return;
    // The function is noexcept, so an exception from building strings or entries would end the
    // process; it is caught and the record is dropped instead.
    try {
        const auto* m = static_cast<const uint8_t*>(msg);
        const DUNAX_MSG_HEADER h = read_at<DUNAX_MSG_HEADER>(m);
        // Everything below relies on both names being present, above all category_of, which joins
        // them into a string.
        if (!message_type_name(h.msgType) || !transaction_name(h.transType)) {
            DUNAX_ERRBLK b = cleared_block();
            push(&b, !message_type_name(h.msgType) ? err::DIAG_BAD_MESSAGE_TYPE : err::DIAG_BAD_TRANSACTION_TYPE);
            push(&b, err::DIAG_MESSAGE_RECORD_REFUSED);
            const std::string who = caller_name();
            log::block(who.c_str(), &b);
            log::messagef(who.c_str(), "DUNAX_DIAG_LOGMSG - Invalid message Type = %d Transaction Type = %d\n",
                          h.msgType, h.transType);
            return;
        }
        if (echoing) {
            DUNAX_ERRBLK eb = cleared_block();
            msg::GetRequestView v;
            // The request must be stored before its reply is echoed, and here no filter is asked
            // because the echo shows all content.
            if (h.transType == DUNAX_TT_GET && h.msgType == DUNAX_MT_REQUEST && msg::check_received(msg, size, &eb) &&
                msg::parse_get_request(m, &v, &eb) && v.accessType == msg::kAccessSync)
                remember(h, v);
            // The records below take the request's types as well.
            echo(message_text(msg, size, kContent, disabled()));
        }
        if (disabled()) return;
        // While echoing, the early quiet test was skipped, so it is made here before the lock is
        // taken.
        if (quiet()) {
            poll_config();
            if (quiet()) return;
        }

        Context ctx;
        // Holds the lock until return or exception, whichever exit is taken below.
        Request r(ctx);
        DUNAX_ERRBLK b = cleared_block();
        const bool valid = msg::check_received(msg, size, &b);
        // Setting the device needs the exclusive hold, and it is done only while no device is
        // known.
        if (r.exclusive() && state().device_from_message.load() && !state().device_known.load() && valid) {
            // A device server learns its device from the first message that names one.
            std::string device;
            if (bodies::named_device(m, h, &device) && device_from_message(device.c_str())) {
                // ctx was filled before the device was known, so value and cached match are
                // refreshed; otherwise this first message would be filtered with the old device.
                ctx.value[kDevice] = state().program[kDevice];
                ctx.match[kDevice] = lookup(kDevice, ctx.value[kDevice]);
            }
        }
        if (!r.active()) return;
        int32_t list_id = 0;
        if (has_list_id(h) && valid) {
            list_id = obtain_listid(msg, size);
            // 0 means no list id: the item test is skipped and the slot stays as it was.
            if (list_id != 0) {
                if (!item_passes(list_id, -1, nullptr)) return;
                // The filter value carries no sign: list id -5 is looked up as 5.
                ctx.value[kLid] = std::to_string(list_id < 0 ? -int64_t{list_id} : list_id);
            }
        }
        ctx.value[kId] = std::to_string(kRecordBase + 40 * h.msgType + h.transType);
        int level = -1;
        int32_t files[kMaxRecordFiles];
        int n = 0;
        // Goes from the most detailed level down and stops at the first one accepted, so a message
        // gives one record at most, with the files chosen for that level.
        for (int l = kContent; l >= kHeader && level < 0; --l) {
            if (l == kContent && valid && h.transType == DUNAX_TT_GET && h.msgType == DUNAX_MT_REQUEST) {
                // A SYNC request is remembered when its reply would be dumped
                // with values, which need the request's types.
                msg::GetRequestView v;
                DUNAX_ERRBLK pb = cleared_block();
                if (msg::parse_get_request(m, &v, &pb) && v.accessType == msg::kAccessSync) {
                    // Asks in advance whether the reply would be logged with content. A copy is
                    // used so that the trial values and lookups do not leak into the request's own
                    // decision.
                    Context reply = ctx;
                    reply.value[kCategory] = std::string("MESSAGE-CONTENT-REPLY-GET");
                    reply.match[kCategory] = kNotLookedUp;
                    // Must equal the number the reply itself will get: 80 is 40 times the reply's
                    // message type 2.
                    reply.value[kId] = std::to_string(kRecordBase + 80 + DUNAX_TT_GET);
                    reply.match[kId] = kNotLookedUp;
                    int32_t rf[kMaxRecordFiles];
                    int rn = 0;
                    // Remembering only under this condition keeps requests out of the table whose
                    // replies would not need them.
                    if (decide(reply, rf, &rn)) remember(h, v);
                }
            }
            ctx.value[kCategory] = category_of(l, h);
            // decide caches lookups in ctx, so the position found for the previous level's
            // category must be cleared along with the change of name.
            ctx.match[kCategory] = kNotLookedUp;
            ctx.match[kId] = kNotLookedUp;
            if (decide(ctx, files, &n)) level = l;
        }
        if (level < 0) return;
        // Formatting and writing need no exclusive hold. The shared one is kept because a reread
        // needs exclusivity, so the chosen file positions stay valid until write_record is done.
        r.to_shared();
        const std::string text = message_text(msg, size, level);
        write_record(files, n, "MESSAGE", kRecordBase + 40 * h.msgType + h.transType, text);
    } catch (...) {
    }
}

// Rows of 32 bytes: offset, hex values, then the characters with a dot for anything outside 32 to
// 126. Null bytes or a count of 0 or less give the title alone.
std::string hex_dump(const char* title, const uint8_t* bytes, int32_t count) {
    std::string out = title ? format("\n%s:\n", title) : "\n";
    if (!bytes || count <= 0) return out;
    for (int32_t off = 0; off < count; off += 32) {
        const int32_t n = std::min<int32_t>(32, count - off);
        out += format("  %04x ", off);
        char chars[33];
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t c = bytes[off + i];
            out += format(" %02x", c);
            chars[i] = c >= 32 && c <= 126 ? static_cast<char>(c) : '.';
        }
        chars[n] = '\0';
        // Each missing byte takes three blanks, as wide as one hex value, so the character column
        // lines up. For 40 bytes the second row, offset 0020, has 8 values and 72 blanks.
        for (int32_t i = n; i < 32; ++i) out += "   ";
        out += format("  %s\n", chars);
    }
    return out;
}

// Characters only, 32 bytes per row. A zero byte ends the text of its own row, but ended starts
// afresh with the next row, so text behind it can appear again there.
std::string asc_dump(const char* title, const uint8_t* bytes, int32_t count) {
    std::string out = format("%s:", title ? title : "");
    if (!bytes || count <= 0) return out;
    for (int32_t off = 0; off < count; off += 32) {
        const int32_t n = std::min<int32_t>(32, count - off);
        char chars[33];
        int32_t len = 0;
        bool ended = false;
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t c = bytes[off + i];
            if (c == 0) ended = true;
            if (!ended) chars[len++] = (c >= 1 && c <= 31) || c > 126 ? '.' : static_cast<char>(c);
        }
        chars[len] = '\0';
        // The padding goes before the text, so a short last row is shifted right: 8 bytes are
        // preceded by 72 blanks.
        for (int32_t i = n; i < 32; ++i) out += "   ";
        out += format("  %s\n", chars);
    }
    return out;
}

std::string byte_dump(const uint8_t* bytes, int32_t count) {
    std::string out;
    for (int32_t i = 0; bytes && i < count; ++i) {
        // Breaks before bytes 16, 32 and so on, not after them, so 16 bytes give one line and no
        // empty second one. The closing newline is added even for null or empty input.
        if (i > 0 && i % 16 == 0) out += "\n";
        out += format("%02X ", bytes[i]);
    }
    out += "\n";
    return out;
}

// nullptr switches the echo off. The stream is only stored and not closed here, so it remains the
// caller's.
void set_echo(std::FILE* stream) noexcept { g_echo.store(stream); }
bool echo_on() noexcept { return g_echo.load() != nullptr; }

size_t pending_gets() noexcept {
    PendingTable& t = pending_table();
    std::lock_guard lk(t.mu);
    return t.entries.size();
}

void testing_clear_pending() noexcept {
    PendingTable& t = pending_table();
    std::lock_guard lk(t.mu);
    t.entries.clear();
}

}  // namespace dunax::diag
