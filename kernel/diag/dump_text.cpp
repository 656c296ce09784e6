// The pieces of message dumps shared by every transaction's dump: fixed
// fields, names, tag rows and value texts. Everything printed comes from a
// message the check of received messages accepted and a parser took apart;
// every read stays inside the parts the parser located.
#include "kernel/diag/dump_text.h"

#include <algorithm>
#include <cstring>

#include "kernel/diag/config.h"
#include "kernel/diag/records.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/status.h"
#include "kernel/foundation/time_text.h"
#include "kernel/message/accessors.h"
#include "kernel/message/get_body.h"
#include "kernel/message/template.h"
#include "kernel/transport/events.h"

namespace dunax::diag::text {

using transport::events::format;

namespace {
// Widest the name column may get; a longer name is printed on a line of its own.
constexpr size_t kMaxTagWidth = 79;
// Longest text value_text prints for an ASCII value; the rest is cut off.
constexpr size_t kMaxAsciiValue = 127;
}  // namespace

// A fixed text field of a message, up to its first NUL and never beyond it.
std::string field(const char* p, size_t width) { return std::string(p, strnlen(p, width)); }

// Both fields are 32 bytes and may lack a NUL, so they go through field before being printed. The
// format pads to 30 columns and also cuts there, so a name of 32 characters loses its last two.
std::string address_line(const char* label, const DUNAX_ADDRESS& a) {
    return format("\n%s Service = %-30.30s  Node = %-30.30s", label, field(a.service, 32).c_str(),
                  field(a.node, 32).c_str());
}

// The result is either a literal or buf itself, so buf must live as long as the result is used.
// Code 3 gives "?3?"; the longest case, "?-2147483648?", takes 14 bytes with its NUL and fits.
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
    // Milliseconds run to 999, so 1000 is refused before any conversion. A time that cannot be
    // converted gets the same text, and the row is still printed.
    if (ts.milliseconds > 999 || !timetext::asctime_text(&ts, out, sizeof out))
        return "<------ Bad TimeStamp ----->";
    return out;
}

// ---- tag rows ------------------------------------------------------------------


// The type, size and place of tag i of a tag template of items items.
bool tag_type(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t items, int32_t i, TagType* out) {
    DUNAX_ERRBLK b = cleared_block();
    msg::TagPosition pos;
    // On false here *out is untouched. A failure further down leaves it partly filled, so callers
    // must not use it unless the result is true.
    if (!msg::locate_tag(tpl, items, i, &pos, &b)) return false;
    const DUNAX_TEMPLATE_ITEM& it = *pos.item;
    out->type = it.type;
    out->dtype = it.dtype;
    out->offset = pos.offset;
    // Index of the tag's item in the template, which members needs to find the structure's own
    // items.
    out->item = static_cast<uint32_t>(pos.item - tpl);
    if (it.type == DUNAX_TYPE_STRUCT) {
        msg::TemplateSize ts;
        // Only the items from this one to the end of the template are offered, so sizing cannot
        // run past the array.
        if (!msg::size_template(pos.item, items - out->item, msg::kMaxDataSize, &ts, &b)) return false;
        out->size = static_cast<uint32_t>(ts.data);
    } else {
        // The size is that of one element. An ASCII item of length 16 gives 16; the other types
        // take their size from the type.
        out->size = it.type == DUNAX_TYPE_ASCII ? static_cast<uint32_t>(it.length) : msg::element_size(it.type);
    }
    return true;
}


// The direct members of the STRUCT item at index k.
std::vector<Member> members(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t items, uint32_t k) {
    std::vector<Member> out;
    DUNAX_ERRBLK b = cleared_block();
    // The first member directly follows the STRUCT item. Offsets count from the start of the
    // structure, so callers add the offset of the tag.
    uint32_t pos = k + 1;
    uint64_t off = 0;
    // Stops at the end of the template even if the structure claims more members than there are
    // items left.
    for (int32_t m = 0; m < tpl[k].length && pos < items; ++m) {
        const DUNAX_TEMPLATE_ITEM& it = tpl[pos];
        // Holds the offset before this member's data is added; the size is filled in below.
        Member mb{it.type, it.dtype, 0, off};
        if (it.type == DUNAX_TYPE_STRUCT) {
            msg::TemplateSize ts;
            // Members after this one could not be placed, so the list ends with those found so
            // far.
            if (!msg::size_template(&it, items - pos, msg::kMaxDataSize, &ts, &b)) break;
            mb.size = static_cast<uint32_t>(ts.data);
            // A repeated structure takes room for each instance but yields one entry. Its own
            // items are then skipped, which keeps only direct members in the list.
            off += ts.data * static_cast<uint64_t>(it.count < 0 ? 0 : it.count);
            pos += ts.items;
        } else {
            const uint32_t elem = it.type == DUNAX_TYPE_ASCII ? static_cast<uint32_t>(it.length) : msg::element_size(it.type);
            mb.size = elem;
            // The data of all elements is passed over though the entry describes one: a 4-byte
            // member of count 3 at offset 8 puts the next member at 20. A negative count takes no
            // room.
            off += uint64_t{elem} * static_cast<uint64_t>(it.count < 0 ? 0 : it.count);
            ++pos;
        }
        out.push_back(mb);
    }
    return out;
}

// The caller must have checked that the value lies inside the message. Numeric and time cases read
// their full width at p and do not look at size.
std::string value_text(int32_t type, const uint8_t* p, uint32_t size) {
    switch (type) {
    case DUNAX_TYPE_REAL: return format("%f", static_cast<double>(read_at<float>(p)));
    case DUNAX_TYPE_DOUBLE: return format("%f", read_at<double>(p));
    case DUNAX_TYPE_SHORT: return format("%d", static_cast<int>(read_at<int16_t>(p)));
    case DUNAX_TYPE_LONG: return format("%d", read_at<int32_t>(p));
    // Printed as the two raw numbers, seconds and milliseconds, not as a calendar date.
    case DUNAX_TYPE_TIME: {
        const auto ts = read_at<DUNAX_TIMESTAMP>(p);
        return format("%d\\%d", static_cast<int32_t>(ts.seconds), static_cast<int32_t>(ts.milliseconds));
    }
    case DUNAX_TYPE_ASCII: {
        // The item's length bounds the text, whatever the bytes hold.
        size_t n = strnlen(reinterpret_cast<const char*>(p), std::min<size_t>(size, kMaxAsciiValue));
        while (n > 0 && static_cast<unsigned char>(p[n - 1]) < 33) --n;
        // Spaces and control characters at the end are trimmed by now: "AB" and two spaces gives
        // "AB", and an all-blank value gives an empty text. The unsigned comparison keeps bytes of
        // 128 and more from counting as negative and being trimmed.
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    // A type without a case of its own, STRUCT included, prints as asterisks and nothing is read.
    default: return "**********";
    }
}

// Without names, or with width 0, the result is empty. Otherwise names lie at fixed steps from
// index 0: with width 16, the name at index 2 starts at byte 32.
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
    // Starts at the length of the heading "Tag". All tags are measured, also those the filter
    // hides, so the column does not depend on the filter.
    size_t w = 3;
    for (int32_t i = 0; i < num_tags; ++i) w = std::max(w, name_of(names, width, i).size());
    w = std::min(w, kMaxTagWidth);
    std::string out = format("\n      %-*s  IntID1  IntID2  Type   DType  Size", static_cast<int>(w), "Tag");
    out += format("\n----  %s  ------- ------- -----  -----  ----", std::string(w, '-').c_str());
    for (int32_t i = 0; i < num_tags; ++i) {
        const std::string name = name_of(names, width, i);
        if (!item_passes(list_id, i + 1, name.c_str())) continue;
        TagType t;
        // A tag that cannot be located ends the table, as it does in the value rows of a PUT.
        if (!tag_type(tpl, items, i, &t)) break;
        // Seven characters, as wide as the numbers that replace it, so the columns stay in line
        // when the message has no ids.
        std::string id1 = "   -   ", id2 = "   -   ";
        if (intids) {
            // Two 4-byte ids per tag: the tag at index 1 has them at bytes 8 and 12.
            id1 = format("%7d", read_at<int32_t>(intids + 8ull * static_cast<uint64_t>(i)));
            id2 = format("%7d", read_at<int32_t>(intids + 8ull * static_cast<uint64_t>(i) + 4));
        }
        const std::string tn = type_label(t.type), dn = dtype_label(t.dtype);
        // A name over 79 characters takes the line alone. The next line is padded with 85 blanks,
        // 4 for the number, 2 for the gap and 79 for the column, so the ids land under their
        // headings.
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
        // Null tells the filter that the message has no names, as distinct from an empty name.
        if (!item_passes(list_id, i + 1, names ? name.c_str() : nullptr)) continue;
        // Statuses are 12 bytes apart and timestamps 8, so the tag at index 2 reads at bytes 24
        // and 16.
        const auto st = read_at<DUNAX_TAG_STATUS>(statuses + 12ull * static_cast<uint64_t>(i));
        const auto ts = read_at<DUNAX_TIMESTAMP>(stamps + 8ull * static_cast<uint64_t>(i));
        TagType t;
        std::string value;
        // The order of the tests matters: the template is checked before it is walked, and t holds
        // a usable offset only after tag_type succeeds. A tag that fails still gets its time and
        // status with a blank value, and the loop goes on.
        const bool typed = with_values && tpl && tag_type(tpl, items, i, &t) && t.offset + t.size <= values_size;
        if (typed) value = t.type == DUNAX_TYPE_STRUCT ? "" : value_text(t.type, values + t.offset, t.size);
        out += format("\n%4d  %s     %-10d %-10d %-10d  %s", i + 1, time_text(ts).c_str(), st.facility, st.status,
                      st.driver, value.c_str());
        if (typed && t.type == DUNAX_TYPE_STRUCT) {
            int m = 0;
            for (const Member& mb : members(tpl, items, t.item)) {
                ++m;
                // Structures within structures are not opened, and a member reaching past the
                // value area is not read. Either way the row keeps its number and repeats the
                // tag's status, since there is one status for the whole tag.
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

// With invalid set, the message type did not suit the dump; otherwise the parser refused the body.
// Only the first text varies its punctuation, with a comma for GET and a period for other
// transactions.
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

std::string unnamed(int32_t v) { return format("?%d?", v); }

std::string reply_error_block(const DUNAX_ERRBLK* status) {
    const auto b = read_at<DUNAX_ERRBLK>(reinterpret_cast<const uint8_t*>(status));
    return error_block_text(b, "+------------------- Reply Error Block -------------------+");
}

namespace {
// Same width rule as request_rows, which works it out for itself: a change to one has to be made
// in the other to keep the tables alike.
size_t name_column(int32_t num_tags, const char* names, uint32_t width) {
    size_t w = 3;
    for (int32_t i = 0; i < num_tags; ++i) w = std::max(w, name_of(names, width, i).size());
    return std::min(w, kMaxTagWidth);
}

// half is 0 for the first id and 1 for the second, 4 bytes further on.
std::string intid_text(const uint8_t* intids, int32_t i, int half) {
    if (!intids) return "   -   ";
    return format("%7d", read_at<int32_t>(intids + 8ull * static_cast<uint64_t>(i) + 4ull * static_cast<uint64_t>(half)));
}
}  // namespace

// The tag rows of request_rows without the type columns, so no template is needed and no tag can
// end the table early.
std::string name_rows(int32_t list_id, int32_t num_tags, const uint8_t* intids, const char* names,
                      uint32_t width) {
    const size_t w = name_column(num_tags, names, width);
    std::string out = format("\n      %-*s  IntID1  IntID2", static_cast<int>(w), "Tag");
    out += format("\n----  %s  ------- -------", std::string(w, '-').c_str());
    for (int32_t i = 0; i < num_tags; ++i) {
        const std::string name = name_of(names, width, i);
        if (!item_passes(list_id, i + 1, names ? name.c_str() : nullptr)) continue;
        const std::string id1 = intid_text(intids, i, 0), id2 = intid_text(intids, i, 1);
        if (name.size() > kMaxTagWidth)
            out += format("\n%4d  %s\n%85s  %s %s", i + 1, name.c_str(), "", id1.c_str(), id2.c_str());
        else
            out += format("\n%4d  %-*s  %s %s", i + 1, static_cast<int>(w), name.c_str(), id1.c_str(), id2.c_str());
    }
    return out;
}

// A null stamps drops the time column. Heading, rule and rows each test it, and all three must
// agree or the columns no longer line up.
std::string status_rows(int32_t list_id, int32_t num_tags, const uint8_t* statuses, const uint8_t* stamps,
                        const char* names, uint32_t width) {
    std::string out = stamps ? "\n      Date/Time stamp          Facil      Status     Driver"
                             : "\n      Facil      Status     Driver";
    out += stamps ? "\n----  -----------------------  ------     ------     ------"
                  : "\n----  ------     ------     ------";
    for (int32_t i = 0; i < num_tags; ++i) {
        const std::string name = name_of(names, width, i);
        if (!item_passes(list_id, i + 1, names ? name.c_str() : nullptr)) continue;
        const auto st = read_at<DUNAX_TAG_STATUS>(statuses + 12ull * static_cast<uint64_t>(i));
        if (stamps) {
            const auto ts = read_at<DUNAX_TIMESTAMP>(stamps + 8ull * static_cast<uint64_t>(i));
            out += format("\n%4d  %s     %-10d %-10d %d", i + 1, time_text(ts).c_str(), st.facility, st.status,
                          st.driver);
        } else {
            out += format("\n%4d  %-10d %-10d %d", i + 1, st.facility, st.status, st.driver);
        }
    }
    return out;
}

}  // namespace dunax::diag::text
