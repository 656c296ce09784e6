#include "kernel/diag/dump.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "kernel/diag/config.h"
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

constexpr int kHeader = 0, kContent = 2;  // CONTENT_HEADER is 1
constexpr const char* kLevelNames[3] = {"HEADER", "CONTENT_HEADER", "CONTENT"};
constexpr int32_t kRecordBase = 2200;
constexpr size_t kMaxTagWidth = 79;
constexpr size_t kMaxAsciiValue = 127;
constexpr size_t kPendingStep = 100;
constexpr size_t kPendingAgeLimit = 500;
constexpr size_t kPendingHardLimit = 5000;
constexpr uint32_t kPendingMaxAgeSeconds = 600;
constexpr const char* kPasswordMask = "******";

std::atomic<std::FILE*> g_echo{nullptr};
std::mutex g_echo_mu;

template <class T>
T read_at(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A fixed text field of a message, up to its first NUL and never beyond it.
std::string field(const char* p, size_t width) { return std::string(p, strnlen(p, width)); }

std::string address_line(const char* label, const DUNAX_ADDRESS& a) {
    return format("\n%s Service = %-30.30s  Node = %-30.30s", label, field(a.service, 32).c_str(),
                  field(a.node, 32).c_str());
}

const char* access_name(int32_t a, char (&buf)[16]) {
    switch (a) {
    case 0: return "SYNC";
    case 1: return "ASYNC";
    case 2: return "NOREP";
    default: std::snprintf(buf, sizeof buf, "?%d?", a); return buf;
    }
}

std::string time_text(const DUNAX_TIMESTAMP& ts) {
    char out[64];
    if (ts.milliseconds > 999 || !timetext::asctime_text(&ts, out, sizeof out))
        return "<------ Bad TimeStamp ----->";
    return out;
}

// ---- pending synchronous GET requests ------------------------------------------

struct PendingGet {
    uint32_t trans_num;
    DUNAX_ADDRESS req_src, msg_src;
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
PendingTable& pending_table() {
    static auto* t = new PendingTable();
    return *t;
}

bool same_address(const DUNAX_ADDRESS& a, const DUNAX_ADDRESS& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void remember(const DUNAX_MSG_HEADER& h, const msg::GetRequestView& v) {
    PendingGet e;
    e.trans_num = h.transNum;
    e.req_src = h.reqSrc;
    e.msg_src = h.msgSrc;
    e.list_id = v.listId < 0 ? -int64_t{v.listId} : v.listId;
    e.when = clk::now().seconds;
    e.tag_template.assign(v.tagTemplate, v.tagTemplate + v.tagItems);
    e.names.assign(v.tagNames, v.tagNames + uint64_t{v.nameWidth} * static_cast<uint64_t>(v.numTags));
    e.name_width = v.nameWidth;
    e.num_tags = v.numTags;
    PendingTable& t = pending_table();
    std::lock_guard lk(t.mu);
    auto& es = t.entries;
    for (auto& old : es) {
        if (old.list_id == e.list_id && old.trans_num == e.trans_num && same_address(old.req_src, e.req_src) &&
            same_address(old.msg_src, e.msg_src)) {
            old = std::move(e);
            return;
        }
    }
    if (es.size() >= kPendingAgeLimit && es.size() == es.capacity()) {
        es.erase(std::remove_if(es.begin(), es.end(),
                                [&](const PendingGet& p) { return e.when - p.when > kPendingMaxAgeSeconds; }),
                 es.end());
    }
    // Replies that are never dumped must not let the table grow without end.
    if (es.size() >= kPendingHardLimit) es.erase(es.begin());
    if (es.size() == es.capacity()) es.reserve(es.size() + kPendingStep);
    es.push_back(std::move(e));
}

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

// ---- tag rows ------------------------------------------------------------------

struct TagType {
    int32_t type = 0, dtype = 0;
    uint32_t size = 0;       // one value's bytes
    uint64_t offset = 0;     // of the value in the values block
    uint32_t item = 0;       // index of the member item in the template
};

// The type, size and place of tag i of a tag template of items items.
bool tag_type(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t items, int32_t i, TagType* out) {
    DUNAX_ERRBLK b = cleared_block();
    msg::TagPosition pos;
    if (!msg::locate_tag(tpl, items, i, &pos, &b)) return false;
    const DUNAX_TEMPLATE_ITEM& it = *pos.item;
    out->type = it.type;
    out->dtype = it.dtype;
    out->offset = pos.offset;
    out->item = static_cast<uint32_t>(pos.item - tpl);
    if (it.type == DUNAX_TYPE_STRUCT) {
        msg::TemplateSize ts;
        if (!msg::size_template(pos.item, items - out->item, msg::kMaxDataSize, &ts, &b)) return false;
        out->size = static_cast<uint32_t>(ts.data);
    } else {
        out->size = it.type == DUNAX_TYPE_ASCII ? static_cast<uint32_t>(it.length) : msg::element_size(it.type);
    }
    return true;
}

struct Member {
    int32_t type, dtype;
    uint32_t size;
    uint64_t offset;  // within one instance
};

// The direct members of the STRUCT item at index k.
std::vector<Member> members(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t items, uint32_t k) {
    std::vector<Member> out;
    DUNAX_ERRBLK b = cleared_block();
    uint32_t pos = k + 1;
    uint64_t off = 0;
    for (int32_t m = 0; m < tpl[k].length && pos < items; ++m) {
        const DUNAX_TEMPLATE_ITEM& it = tpl[pos];
        Member mb{it.type, it.dtype, 0, off};
        if (it.type == DUNAX_TYPE_STRUCT) {
            msg::TemplateSize ts;
            if (!msg::size_template(&it, items - pos, msg::kMaxDataSize, &ts, &b)) break;
            mb.size = static_cast<uint32_t>(ts.data);
            off += ts.data * static_cast<uint64_t>(it.count < 0 ? 0 : it.count);
            pos += ts.items;
        } else {
            const uint32_t elem = it.type == DUNAX_TYPE_ASCII ? static_cast<uint32_t>(it.length) : msg::element_size(it.type);
            mb.size = elem;
            off += uint64_t{elem} * static_cast<uint64_t>(it.count < 0 ? 0 : it.count);
            ++pos;
        }
        out.push_back(mb);
    }
    return out;
}

std::string value_text(int32_t type, const uint8_t* p, uint32_t size) {
    switch (type) {
    case DUNAX_TYPE_REAL: return format("%f", static_cast<double>(read_at<float>(p)));
    case DUNAX_TYPE_DOUBLE: return format("%f", read_at<double>(p));
    case DUNAX_TYPE_SHORT: return format("%d", static_cast<int>(read_at<int16_t>(p)));
    case DUNAX_TYPE_LONG: return format("%d", read_at<int32_t>(p));
    case DUNAX_TYPE_TIME: {
        const auto ts = read_at<DUNAX_TIMESTAMP>(p);
        return format("%d\\%d", static_cast<int32_t>(ts.seconds), static_cast<int32_t>(ts.milliseconds));
    }
    case DUNAX_TYPE_ASCII: {
        // The item's length bounds the text, whatever the bytes hold.
        size_t n = strnlen(reinterpret_cast<const char*>(p), std::min<size_t>(size, kMaxAsciiValue));
        while (n > 0 && static_cast<unsigned char>(p[n - 1]) < 33) --n;
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    default: return "**********";
    }
}

std::string name_of(const char* names, uint32_t width, int32_t i) {
    if (!names || width == 0) return {};
    return field(names + uint64_t{width} * static_cast<uint64_t>(i), width);
}

std::string type_label(int32_t t) {
    char b[msg::kTypeLabelSize];
    return msg::data_type_label(t, b);
}
std::string dtype_label(int32_t t) {
    char b[msg::kTypeLabelSize];
    return msg::device_data_type_label(t, b);
}

// Tag rows of a request (or the echo of the tags in an ASYNC reply).
std::string request_rows(int32_t list_id, int32_t num_tags, const DUNAX_TEMPLATE_ITEM* tpl, uint32_t items,
                         const uint8_t* intids, const char* names, uint32_t width) {
    size_t w = 3;
    for (int32_t i = 0; i < num_tags; ++i) w = std::max(w, name_of(names, width, i).size());
    w = std::min(w, kMaxTagWidth);
    std::string out = format("\n      %-*s  IntID1  IntID2  Type   DType  Size", static_cast<int>(w), "Tag");
    out += format("\n----  %s  ------- ------- -----  -----  ----", std::string(w, '-').c_str());
    for (int32_t i = 0; i < num_tags; ++i) {
        const std::string name = name_of(names, width, i);
        if (!item_passes(list_id, i + 1, name.c_str())) continue;
        TagType t;
        if (!tag_type(tpl, items, i, &t)) break;
        std::string id1 = "   -   ", id2 = "   -   ";
        if (intids) {
            id1 = format("%7d", read_at<int32_t>(intids + 8ull * static_cast<uint64_t>(i)));
            id2 = format("%7d", read_at<int32_t>(intids + 8ull * static_cast<uint64_t>(i) + 4));
        }
        const std::string tn = type_label(t.type), dn = dtype_label(t.dtype);
        if (name.size() > kMaxTagWidth)
            out += format("\n%4d  %s\n%85s  %s %s %s %s  %3d", i + 1, name.c_str(), "", id1.c_str(), id2.c_str(),
                          tn.c_str(), dn.c_str(), static_cast<int>(t.size));
        else
            out += format("\n%4d  %-*s  %s %s %s %s  %3d", i + 1, static_cast<int>(w), name.c_str(), id1.c_str(),
                          id2.c_str(), tn.c_str(), dn.c_str(), static_cast<int>(t.size));
        if (t.type == DUNAX_TYPE_STRUCT) {
            int m = 0;
            for (const Member& mb : members(tpl, items, t.item))
                out += format("\n      [%4d] %41s %s %s %s  %3d", ++m, "", type_label(mb.type).c_str(),
                              dtype_label(mb.dtype).c_str(), "", static_cast<int>(mb.size));
        }
    }
    return out;
}

// Value rows of a reply: timestamp, tag status and value of each tag.
std::string reply_rows(int32_t list_id, int32_t num_tags, const DUNAX_TEMPLATE_ITEM* tpl, uint32_t items,
                       const uint8_t* values, uint64_t values_size, const uint8_t* statuses,
                       const uint8_t* stamps, const char* names, uint32_t width, bool with_values) {
    std::string out = "\n      Date/Time stamp          Facil      Status     Driver  Value        ";
    out += "\n----  -----------------------  ------     ------     ------  -------------";
    for (int32_t i = 0; i < num_tags; ++i) {
        const std::string name = name_of(names, width, i);
        if (!item_passes(list_id, i + 1, names ? name.c_str() : nullptr)) continue;
        const auto st = read_at<DUNAX_TAG_STATUS>(statuses + 12ull * static_cast<uint64_t>(i));
        const auto ts = read_at<DUNAX_TIMESTAMP>(stamps + 8ull * static_cast<uint64_t>(i));
        TagType t;
        std::string value;
        const bool typed = with_values && tpl && tag_type(tpl, items, i, &t) && t.offset + t.size <= values_size;
        if (typed) value = t.type == DUNAX_TYPE_STRUCT ? "" : value_text(t.type, values + t.offset, t.size);
        out += format("\n%4d  %s     %-10d %-10d %-10d  %s", i + 1, time_text(ts).c_str(), st.facility, st.status,
                      st.driver, value.c_str());
        if (typed && t.type == DUNAX_TYPE_STRUCT) {
            int m = 0;
            for (const Member& mb : members(tpl, items, t.item)) {
                ++m;
                if (mb.type == DUNAX_TYPE_STRUCT || t.offset + mb.offset + mb.size > values_size) {
                    out += format("\n      [%4d] %18s %-10d %-10d %-10d  %s", m, "", st.facility, st.status,
                                  st.driver, "**********");
                    continue;
                }
                out += format("\n      [%4d] %18s %-10d %-10d %-10d  %s", m, "", st.facility, st.status, st.driver,
                              value_text(mb.type, values + t.offset + mb.offset, mb.size).c_str());
            }
        }
    }
    return out;
}

std::string content_header_title() {
    return "\n\n+------------------- Content Header ----------------------+";
}
std::string content_title() { return "\n\n+------------------- Message Content ---------------------+"; }

void log_refusal(const char* dump, const DUNAX_MSG_HEADER& h, bool invalid) {
    const std::string who = caller_name();
    if (invalid)
        log::messagef(who.c_str(), "%s - Invalid message%s  Type = %d Transaction Type = %d\n", dump,
                      h.transType == DUNAX_TT_GET ? "," : ".", h.msgType, h.transType);
    else
        log::messagef(who.c_str(), "%s - Failed parsing message. Type = %d Transaction Type = %d\n", dump,
                      h.msgType, h.transType);
}

std::string device_text(const char* p) { return field(p, msg::kDeviceNameSize); }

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
    if (level != kContent) return out;
    out += content_title();
    if (v.tagTemplate) {
        out += request_rows(v.listId, v.numTags, v.tagTemplate, v.tagItems, v.intids, v.tagNames, v.nameWidth);
        out += reply_rows(v.listId, v.numTags, v.tagTemplate, v.tagItems, v.values, v.valuesSize, v.tagStatus,
                          v.timestamps, v.tagNames, v.nameWidth, true);
        return out;
    }
    // A SYNC reply carries no types: they come from its request.
    PendingGet p;
    if (!take_pending(h, v.listId, &p, consume) || p.num_tags != v.numTags) return out;
    const uint32_t items = static_cast<uint32_t>(p.tag_template.size());
    msg::TemplateSize ts;
    const bool sized = msg::size_template(p.tag_template.data(), items, msg::kMaxDataSize, &ts, &b) &&
                       ts.data == v.valuesSize;
    if (!sized) return out;
    out += reply_rows(v.listId, v.numTags, p.tag_template.data(), items, v.values, v.valuesSize, v.tagStatus,
                      v.timestamps, p.names.data(), p.name_width, true);
    return out;
}

std::string connect_dump(const uint8_t* m, uint32_t size, const DUNAX_MSG_HEADER& h) {
    transport::ConnectBody body;
    transport::ConnectAccount account;
    bool ok = false;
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
    std::memcpy(&version, m + msg::kHeaderSize + 12ull * static_cast<uint64_t>(h.tplsize), sizeof version);
    std::string out = content_header_title();
    out += format("\nDunax Version= %f,  Platform= %s,  Security= %s", static_cast<double>(version),
                  h.platformCode == 2 ? "Intel NT" : "Not Intel NT", body.security_mode ? "ON" : "OFF");
    if (!account.user.empty() || !account.domain.empty())
        out += format("\nUser Name= %s,  Domain= %s,  Encripted Password= %s", account.user.c_str(),
                      account.domain.c_str(), kPasswordMask);
    else
        out += "\nNo additional security information in message";
    return out;
}

std::string stop_dump(const uint8_t* m, uint32_t size, const DUNAX_MSG_HEADER& h) {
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

bool unstructured(int32_t t) {
    switch (t) {
    case 7: case 8: case 9: case 10: case 13: case 14: case 15: case 17: case 19: case 31: return true;
    default: return false;
    }
}

// The level's body; empty when the message has none that can be shown.
std::string body_dump(const uint8_t* m, uint32_t size, const DUNAX_MSG_HEADER& h, int level, bool consume) {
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
    default: return {};
    }
}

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

std::string category_of(int level, const DUNAX_MSG_HEADER& h) {
    return std::string("MESSAGE-") + kLevelNames[level] + "-" + message_type_name(h.msgType) + "-" +
           transaction_name(h.transType);
}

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
    std::lock_guard lk(g_echo_mu);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
}

}  // namespace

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

void record_message(const void* msg, uint32_t size) noexcept {
    const bool echoing = g_echo.load() != nullptr;
    if (disabled() && !echoing) return;
    if (!echoing && quiet()) {
        // Nothing can be written: only look whether the file is due.
        poll_config();
        if (quiet()) return;
    }
    if (!msg || size < msg::kHeaderSize) return;
    try {
        const auto* m = static_cast<const uint8_t*>(msg);
        const DUNAX_MSG_HEADER h = read_at<DUNAX_MSG_HEADER>(m);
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
            if (h.transType == DUNAX_TT_GET && h.msgType == DUNAX_MT_REQUEST && msg::check_received(msg, size, &eb) &&
                msg::parse_get_request(m, &v, &eb) && v.accessType == msg::kAccessSync)
                remember(h, v);
            // The records below take the request's types as well.
            echo(message_text(msg, size, kContent, disabled()));
        }
        if (disabled()) return;
        if (quiet()) {
            poll_config();
            if (quiet()) return;
        }

        Context ctx;
        Request r(ctx);
        DUNAX_ERRBLK b = cleared_block();
        const bool valid = msg::check_received(msg, size, &b);
        if (r.exclusive() && state().device_from_message.load() && !state().device_known.load() && valid) {
            // A device server learns its device from the first message that names one.
            if (h.transType == DUNAX_TT_GET) {
                msg::GetRequestView rq;
                msg::GetReplyView rp;
                DUNAX_ERRBLK pb = cleared_block();
                if (h.msgType == DUNAX_MT_REQUEST && msg::parse_get_request(m, &rq, &pb))
                    device_from_message(device_text(rq.device).c_str());
                else if (h.msgType == DUNAX_MT_REPLY && msg::parse_get_reply(m, &rp, &pb))
                    device_from_message(device_text(rp.device).c_str());
                ctx.value[kDevice] = state().program[kDevice];
                ctx.match[kDevice] = lookup(kDevice, ctx.value[kDevice]);
            }
        }
        if (!r.active()) return;
        int32_t list_id = 0;
        if (has_list_id(h) && valid) {
            list_id = obtain_listid(msg, size);
            if (list_id != 0) {
                if (!item_passes(list_id, -1, nullptr)) return;
                ctx.value[kLid] = std::to_string(list_id < 0 ? -int64_t{list_id} : list_id);
            }
        }
        ctx.value[kId] = std::to_string(kRecordBase + 40 * h.msgType + h.transType);
        int level = -1;
        int32_t files[kMaxRecordFiles];
        int n = 0;
        for (int l = kContent; l >= kHeader && level < 0; --l) {
            if (l == kContent && valid && h.transType == DUNAX_TT_GET && h.msgType == DUNAX_MT_REQUEST) {
                // A SYNC request is remembered when its reply would be dumped
                // with values, which need the request's types.
                msg::GetRequestView v;
                DUNAX_ERRBLK pb = cleared_block();
                if (msg::parse_get_request(m, &v, &pb) && v.accessType == msg::kAccessSync) {
                    Context reply = ctx;
                    reply.value[kCategory] = std::string("MESSAGE-CONTENT-REPLY-GET");
                    reply.match[kCategory] = kNotLookedUp;
                    reply.value[kId] = std::to_string(kRecordBase + 80 + DUNAX_TT_GET);
                    reply.match[kId] = kNotLookedUp;
                    int32_t rf[kMaxRecordFiles];
                    int rn = 0;
                    if (decide(reply, rf, &rn)) remember(h, v);
                }
            }
            ctx.value[kCategory] = category_of(l, h);
            ctx.match[kCategory] = kNotLookedUp;
            ctx.match[kId] = kNotLookedUp;
            if (decide(ctx, files, &n)) level = l;
        }
        if (level < 0) return;
        r.to_shared();
        const std::string text = message_text(msg, size, level);
        write_record(files, n, "MESSAGE", kRecordBase + 40 * h.msgType + h.transType, text);
    } catch (...) {
    }
}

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
        for (int32_t i = n; i < 32; ++i) out += "   ";
        out += format("  %s\n", chars);
    }
    return out;
}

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
        for (int32_t i = n; i < 32; ++i) out += "   ";
        out += format("  %s\n", chars);
    }
    return out;
}

std::string byte_dump(const uint8_t* bytes, int32_t count) {
    std::string out;
    for (int32_t i = 0; bytes && i < count; ++i) {
        if (i > 0 && i % 16 == 0) out += "\n";
        out += format("%02X ", bytes[i]);
    }
    out += "\n";
    return out;
}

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
