// Body dumps of the history, PUT, DECLARE, CANCEL and unsolicited data
// messages. Every part printed was located by the message model's parser
// of the message's kind; the rows read inside those parts only.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "kernel/diag/config.h"
#include "kernel/diag/dump_bodies.h"
#include "kernel/diag/dump_text.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/status.h"
#include "kernel/message/declare_body.h"
#include "kernel/message/get_body.h"
#include "kernel/message/history_body.h"
#include "kernel/message/put_body.h"
#include "kernel/message/template.h"
#include "kernel/platform/registry.h"
#include "kernel/transport/events.h"

namespace dunax::diag::bodies {

namespace {

using namespace text;
using transport::events::format;

// The ruler dump scans one byte more than this, so a text of 127 characters and the NUL after it
// both reach the hexadecimal line.
constexpr size_t kMaxAsciiValue = 127;
constexpr const char* kDunaxKey = "Software\\Corvane\\DUNAX";
constexpr const char* kExtendAsciiValue = "ExtendAsciiValuePrintOption";

// ---- "ExtendAsciiValuePrintOption" ------------------------------------------------

// 0 not read yet, 1 off, 2 on.
std::atomic<int> g_extend{0};
// Held only while the option is read for the first time. Once g_extend is nonzero, readers go by
// the atomic alone.
std::mutex g_extend_mu;

// Read once per process, the first time a PUT dump prints values.
bool extend_ascii() {
    // Quick path without the lock: any value but 0 is a finished answer.
    int v = g_extend.load();
    if (v != 0) return v == 2;
    std::lock_guard lk(g_extend_mu);
    // Another thread may have stored the answer while this one waited for the lock. Without this
    // second look the registry would be queried again and a failure logged twice.
    if ((v = g_extend.load()) != 0) return v == 2;
    bool on = false;
    if (pal::reg::key_exists(kDunaxKey)) {  // no key: off, nothing to report
        const auto value = pal::reg::get_dword(kDunaxKey, kExtendAsciiValue);
        // The key exists, so a missing value is worth a log line, and the option stays off. A
        // stored 0 is off, 1 or more is on.
        if (value)
            on = *value >= 1;
        else
            log::messagef(caller_name().c_str(),
                          "ReadExtendAsciiValueOption, %s value=[%s\\%s], assuming = [%d=%s]\n", "Querying",
                          kDunaxKey, kExtendAsciiValue, 0, "FALSE");
    }
    // The answer is kept even when the query failed, so the message above is not repeated for each
    // dump. A later change in the registry goes unseen until the process restarts or the tests
    // reset g_extend.
    g_extend.store(on ? 2 : 1);
    return on;
}

// The bytes of an ASCII value in hexadecimal and a ruler under them: one
// two-character mark per position 0 to L (L the length of the text), the
// number L at the end of the text.
std::string extended_ascii(const uint8_t* p, uint32_t size) {
    // Never reads past the item's size. With size 0 nothing is read: the hexadecimal line is empty
    // and the ruler is just "0".
    const size_t bound = std::min<size_t>(size, kMaxAsciiValue + 1);
    const size_t len = strnlen(reinterpret_cast<const char*>(p), bound);
    // Takes in the NUL after the text when it lies within the bound. "AB" in a 10-byte item has
    // len 2 and gives 3 bytes, "414200", over the ruler ".0..2". A text that fills the item has no
    // NUL to show, and bytes equals len.
    const size_t bytes = std::min(len + 1, bound);
    std::string hex, ruler;
    for (size_t i = 0; i < bytes; ++i) hex += format("%.2X", p[i]);
    // Each mark before the end is two characters wide, like the two hexadecimal digits of the byte
    // above it, so the lines stay aligned. Position 40 prints ".4" and position 100 prints ".1";
    // two digits after the dot would shift all that follows.
    for (size_t pos = 0; pos <= len; ++pos) {
        if (pos == len)
            ruler += format("%d", static_cast<int>(pos));
        else if (pos % 10 != 0)
            ruler += "..";
        else
            ruler += format(".%d", static_cast<int>(pos < 100 ? pos / 10 : pos / 100));
    }
    return "\n      " + hex + "\n      " + ruler;
}

// The result is built as a std::string before the local buffer goes away, so the label may point
// into b.
std::string optype_text(int32_t v) {
    char b[msg::kTypeLabelSize];
    return msg::optype_label(v, b);
}

// A value other than the two known ones prints as its number between question marks, so an odd
// code in a message stays visible in the dump.
std::string deadband_name(int32_t v) {
    switch (v) {
    case msg::kDeadbandAbsolute: return "ABS";
    case msg::kDeadbandRelative: return "REL";
    default: return unnamed(v);
    }
}

// The value rows of a PUT request: output type and value of each tag.
std::string put_value_rows(const msg::PutRequestView& v) {
    std::string out = "\n      Optype   Value";
    out += "\n----  -------  -------------";
    // The option is asked for at the first ASCII tag that is really printed and then kept for the
    // rest of the call. A PUT without such a tag never touches the registry.
    bool extend = false, asked = false;
    for (int32_t i = 0; i < v.numTags; ++i) {
        const std::string name = name_of(v.tagNames, v.nameWidth, i);
        // The filter gets the 1-based tag number that the row prints. A skipped tag does not
        // renumber those after it, so rows here match the rows of request_rows.
        if (!item_passes(v.listId, i + 1, name.c_str())) continue;
        TagType t;
        // A tag that cannot be located, or whose value would end beyond the value area, ends the
        // table: no later tag gets a row. The bounds test has to come before value_text, which
        // does not know where the value area ends.
        if (!tag_type(v.tagTemplate, v.tagItems, i, &t) || t.offset + t.size > v.valuesSize) break;
        // One 4-byte output type per tag: the tag at index 5 has its type at byte 20.
        const std::string opt = optype_text(read_at<int32_t>(v.optypes + 4ull * static_cast<uint64_t>(i)));
        if (t.type != DUNAX_TYPE_STRUCT) {
            out += format("\n%4d  %-7s  %s", i + 1, opt.c_str(),
                          value_text(t.type, v.values + t.offset, t.size).c_str());
            if (t.type == DUNAX_TYPE_ASCII) {
                if (!asked) extend = extend_ascii(), asked = true;
                if (extend) out += extended_ascii(v.values + t.offset, t.size);
            }
            continue;
        }
        // A STRUCT tag gets a row with its output type but no value; its direct members follow,
        // numbered from 1.
        out += format("\n%4d  %-7s  ", i + 1, opt.c_str());
        int n = 0;
        for (const Member& mb : members(v.tagTemplate, v.tagItems, t.item)) {
            ++n;
            // Member offsets count from the start of the structure, so the tag's own offset is
            // added. A 4-byte member at offset 4 of a tag at 40 occupies bytes 44 to 47 and needs
            // valuesSize of at least 48. A nested STRUCT, or a member that does not fit, prints as
            // asterisks and the numbering goes on.
            const bool inside = mb.type != DUNAX_TYPE_STRUCT && t.offset + mb.offset + mb.size <= v.valuesSize;
            out += format("\n      [%4d]   %s", n,
                          inside ? value_text(mb.type, v.values + t.offset + mb.offset, mb.size).c_str()
                                 : "**********");
        }
    }
    return out;
}

// The tag that value k of a history reply belongs to (values go tag by
// tag), or -1.
int32_t tag_of_value(const msg::HistReplyView& v, uint64_t k) {
    // Running total of the values up to and including tag t. With counts 2, 0 and 3, value 2 is
    // not below 2 after either of the first two tags, but is below 5 after the third, so index 2
    // is returned. A tag without values can never match.
    uint64_t end = 0;
    for (int32_t t = 0; t < v.numTags; ++t) {
        const int32_t c = read_at<int32_t>(v.valueCounts + 4ull * static_cast<uint64_t>(t));
        // A negative count is taken as 0, so it cannot make the total step back or wrap.
        end += c < 0 ? 0 : static_cast<uint64_t>(c);
        if (k < end) return t;
    }
    return -1;
}

// The value rows of a history reply: each value with its timestamp and tag
// status, under the number of its tag. The values are laid out by the
// scaled template (ASYNC); without one they are not typed.
std::string hist_value_rows(const msg::HistReplyView& v) {
    // Type, place and size of one value within the value area. Slots stand in the order of the
    // timestamps and tag statuses, so one index serves all three.
    struct Slot {
        int32_t type;
        uint64_t offset;
        uint32_t size;
    };
    // Left empty when the values cannot be typed; the rows then print with a blank value column.
    std::vector<Slot> slots;
    if (v.tagTemplate && v.tagItems > 0) {
        // Top-level members in order: a scalar member's values follow one
        // another; a STRUCT member holds its tag's values as instances.
        const DUNAX_TEMPLATE_ITEM* tpl = v.tagTemplate;
        DUNAX_ERRBLK b = cleared_block();
        // Item 0 is the enclosing item, and its length gives the number of top-level members. The
        // members themselves start at item 1.
        uint32_t pos = 1;
        uint64_t off = 0;
        // The slot limit lets at most one slot too many in. That is enough for the comparison
        // after the loop to notice the mismatch, while a huge count in the template cannot make
        // the vector grow without end.
        for (int32_t m = 0; m < tpl[0].length && pos < v.tagItems && slots.size() <= v.totalValues; ++m) {
            const DUNAX_TEMPLATE_ITEM& it = tpl[pos];
            const uint64_t count = it.count < 0 ? 0 : static_cast<uint64_t>(it.count);
            if (it.type == DUNAX_TYPE_STRUCT) {
                msg::TemplateSize ts;
                // Without its size the place of whatever follows the structure is unknown, so the
                // walk stops. The slots gathered so far are used only if they already number
                // totalValues.
                if (!msg::size_template(&it, v.tagItems - pos, msg::kMaxDataSize, &ts, &b)) break;
                // One tag: as many slots as that tag has values (the tag
                // of the next value). They print without their members.
                if (count > 0) {
                    // The number of slots made so far is also the index of the next value, which
                    // tells whose values this member holds.
                    const int32_t tag = tag_of_value(v, slots.size());
                    const int32_t c = tag < 0 ? 0 : read_at<int32_t>(v.valueCounts + 4ull * static_cast<uint64_t>(tag));
                    // These slots all share one offset. That does no harm, because a STRUCT slot
                    // prints as asterisks and its offset is never read from.
                    for (int32_t j = 0; j < c && slots.size() <= v.totalValues; ++j)
                        slots.push_back(Slot{DUNAX_TYPE_STRUCT, off, static_cast<uint32_t>(ts.data)});
                }
                // The data offset moves past every instance, but the item position moves past the
                // structure's items only once. Nested items are thus not taken for top-level
                // members.
                off += ts.data * count;
                pos += ts.items;
            } else {
                // An ASCII element is as long as its template item says; the other types have a
                // size fixed by the type.
                const uint32_t elem =
                    it.type == DUNAX_TYPE_ASCII ? static_cast<uint32_t>(it.length) : msg::element_size(it.type);
                // A member of 3 elements of 4 bytes at offset 16 gives slots at 16, 20 and 24, and
                // the next member starts at 28.
                for (uint64_t k = 0; k < count && slots.size() <= v.totalValues; ++k)
                    slots.push_back(Slot{it.type, off + k * elem, elem});
                off += uint64_t{elem} * count;
                ++pos;
            }
        }
        if (slots.size() != v.totalValues) slots.clear();  // not one slot per value: untyped
    }
    std::string out = "\n      Date/Time stamp          Facil      Status     Driver  Value        ";
    out += "\n----  -----------------------  ------     ------     ------  -------------";
    // Counts values across all tags and is not reset for each one, since statuses, timestamps and
    // slots are laid out tag after tag.
    uint64_t k = 0;
    for (int32_t t = 0; t < v.numTags; ++t) {
        const int32_t count = read_at<int32_t>(v.valueCounts + 4ull * static_cast<uint64_t>(t));
        const std::string name = name_of(v.tagNames, v.nameWidth, t);
        // History rows are filtered with -1 for the list id. When the message has no names the
        // filter gets null, not an empty name.
        const bool shown = item_passes(-1, t + 1, v.tagNames ? name.c_str() : nullptr);
        // k advances in the loop header, so the values of a filtered tag are still counted. If tag
        // 1 has 3 values and is hidden, tag 2 starts rightly at value 3. The second test stops the
        // reads at totalValues when the counts add up to more.
        for (int32_t j = 0; j < count && k < v.totalValues; ++j, ++k) {
            if (!shown) continue;
            // A status takes 12 bytes and a timestamp 8: value 5 has its status at byte 60 and its
            // timestamp at byte 40.
            const auto st = read_at<DUNAX_TAG_STATUS>(v.tagStatus + 12 * k);
            const auto ts = read_at<DUNAX_TIMESTAMP>(v.timestamps + 8 * k);
            std::string value;
            // A filled vector has exactly totalValues entries, and k is below that, so the index
            // is in range.
            if (!slots.empty()) {
                const Slot& s = slots[k];
                // Structures are not opened here, and a value reaching past the value area is not
                // read; both leave asterisks, while the time and status still print.
                if (s.type == DUNAX_TYPE_STRUCT || s.offset + s.size > v.valuesSize)
                    value = "**********";
                else
                    value = value_text(s.type, v.values + s.offset, s.size);
            }
            out += format("\n%4d  %s     %-10d %-10d %-10d  %s", t + 1, time_text(ts).c_str(), st.facility,
                          st.status, st.driver, value.c_str());
        }
    }
    return out;
}

// Value count and time range of each tag of a history message.
std::string hist_range_rows(int32_t num_tags, const uint8_t* counts, const uint8_t* starts, const uint8_t* ends,
                            const char* names, uint32_t width) {
    std::string out = "\n      Values  Start Date/Time stamp        End Date/Time stamp";
    out += "\n----  ------  ---------------------------  ---------------------------";
    for (int32_t i = 0; i < num_tags; ++i) {
        const std::string name = name_of(names, width, i);
        if (!item_passes(-1, i + 1, names ? name.c_str() : nullptr)) continue;
        // Counts are 4 bytes apart and both timestamp arrays 8 bytes apart: the tag at index 3
        // reads at bytes 12 and 24.
        const uint64_t at = static_cast<uint64_t>(i);
        out += format("\n%4d  %6d  %-27s  %s", i + 1, read_at<int32_t>(counts + 4 * at),
                      time_text(read_at<DUNAX_TIMESTAMP>(starts + 8 * at)).c_str(),
                      time_text(read_at<DUNAX_TIMESTAMP>(ends + 8 * at)).c_str());
    }
    return out;
}

// The line begins with a newline and ends without one, so callers can add further fields, such as
// the frequency, to the same line.
std::string list_header(int32_t list_id, int32_t num_tags, const char* device, int32_t unit, int32_t access,
                        int32_t intid_flag) {
    // access_name may return a pointer into this buffer, so it has to live until format has run.
    char ab[16];
    return format("\nListid = %d, Num Tags = %d,  Device= %s, Unit= %d, Acc Type = %s, Intid Flag = %d", list_id,
                  num_tags, device_text(device).c_str(), unit, access_name(access, ab), intid_flag);
}

bool is_request(const DUNAX_MSG_HEADER& h) { return h.msgType == DUNAX_MT_REQUEST; }
bool is_reply(const DUNAX_MSG_HEADER& h) { return h.msgType == DUNAX_MT_REPLY; }

}  // namespace

// Gives the header part at every level and adds the rows only at kContent. An empty result means
// the message was refused and the refusal logged; put, decl, canc and uns keep to the same
// convention.
std::string hist(const uint8_t* m, const DUNAX_MSG_HEADER& h, int level) {
    constexpr const char* kName = "log_gethist_msg";
    DUNAX_ERRBLK b = cleared_block();
    char ab[16];
    std::string out = content_header_title();
    if (is_request(h)) {
        msg::HistRequestView v;
        // The refusal is logged first, then a new empty string is returned, so the title already
        // placed in out does not reach the caller.
        if (!msg::parse_hist_request(m, &v, &b)) return log_refusal(kName, h, false), std::string();
        out += format("\nNum Tags = %d,  Device= %s, Unit= %d, Acc Type = %s, Intid Flag = %d", v.numTags,
                      device_text(v.device).c_str(), v.unit, access_name(v.accessType, ab), v.intidFlag);
        if (level != kContent) return out;
        out += content_title();
        // A history message has no list id to print or filter by, hence the -1.
        out += request_rows(-1, v.numTags, v.tagTemplate, v.tagItems, v.intids, v.tagNames, v.nameWidth);
        out += hist_range_rows(v.numTags, v.valueCounts, v.startTimes, v.endTimes, v.tagNames, v.nameWidth);
        return out;
    }
    // True marks a message type that is neither request nor reply, as against one whose parser
    // failed.
    if (!is_reply(h)) return log_refusal(kName, h, true), std::string();
    msg::HistReplyView v;
    if (!msg::parse_hist_reply(m, &v, &b)) return log_refusal(kName, h, false), std::string();
    out += format("\nNum Tags = %d,  Device= %s, Unit= %d, Acc Type = %s, Intid Flag = %d", v.numTags,
                  device_text(v.device).c_str(), v.unit, access_name(v.accessType, ab), v.intidFlag);
    // Added before the level is tested, so a failed reply shows its error even in a dump of
    // headers only.
    out += reply_error_block(v.replyStatus);
    if (level != kContent) return out;
    out += content_title();
    // Names may be absent from a reply. The name table is then left out, and the tables below
    // identify tags by number alone.
    if (v.tagNames) out += name_rows(-1, v.numTags, v.intids, v.tagNames, v.nameWidth);
    out += hist_range_rows(v.numTags, v.valueCounts, v.startTimes, v.endTimes, v.tagNames, v.nameWidth);
    out += hist_value_rows(v);
    return out;
}

// A request prints two tables, first what the tags are and then what is to be written to them. A
// reply prints a status for each tag in place of the values.
std::string put(const uint8_t* m, const DUNAX_MSG_HEADER& h, int level) {
    constexpr const char* kName = "log_put_msg";
    DUNAX_ERRBLK b = cleared_block();
    std::string out = content_header_title();
    if (is_request(h)) {
        msg::PutRequestView v;
        if (!msg::parse_put_request(m, &v, &b)) return log_refusal(kName, h, false), std::string();
        out += list_header(v.listId, v.numTags, v.device, v.unit, v.accessType, v.intidFlag);
        if (level != kContent) return out;
        out += content_title();
        out += request_rows(v.listId, v.numTags, v.tagTemplate, v.tagItems, v.intids, v.tagNames, v.nameWidth);
        out += put_value_rows(v);
        return out;
    }
    if (!is_reply(h)) return log_refusal(kName, h, true), std::string();
    msg::PutReplyView v;
    if (!msg::parse_put_reply(m, &v, &b)) return log_refusal(kName, h, false), std::string();
    out += list_header(v.listId, v.numTags, v.device, v.unit, v.accessType, v.intidFlag);
    out += reply_error_block(v.replyStatus);
    if (level != kContent) return out;
    out += content_title();
    // request_rows locates each tag in the template, so it is called only when the reply has one.
    // The status rows below need no template.
    if (v.tagTemplate)
        out += request_rows(v.listId, v.numTags, v.tagTemplate, v.tagItems, v.intids, v.tagNames, v.nameWidth);
    // Passing the timestamps gives the table a time column; decl and canc pass null here and get
    // the narrower table.
    out += status_rows(v.listId, v.numTags, v.tagStatus, v.timestamps, v.tagNames, v.nameWidth);
    return out;
}

// A request adds the reply receiver to the header and a deadband table to the rows; a reply has
// the error block and tag statuses in their place.
std::string decl(const uint8_t* m, const DUNAX_MSG_HEADER& h, int level) {
    constexpr const char* kName = "log_decl_msg";
    DUNAX_ERRBLK b = cleared_block();
    std::string out = content_header_title();
    if (is_request(h)) {
        msg::DeclRequestView v;
        if (!msg::parse_decl_request(m, &v, &b)) return log_refusal(kName, h, false), std::string();
        out += list_header(v.listId, v.numTags, v.device, v.unit, v.accessType, v.intidFlag);
        // Continues the line of list_header, which is why the text starts with a space and not a
        // newline.
        out += format(" Freq = %d", v.frequency);
        out += address_line("Reply Receiver      ", v.receiverCopy);
        if (level != kContent) return out;
        out += content_title();
        out += request_rows(v.listId, v.numTags, v.tagTemplate, v.tagItems, v.intids, v.tagNames, v.nameWidth);
        out += "\n      DB Type  DB Value";
        out += "\n----  -------  -------------";
        for (int32_t i = 0; i < v.numTags; ++i) {
            const std::string name = name_of(v.tagNames, v.nameWidth, i);
            // The same filter with the same arguments as in request_rows, so both tables show the
            // same tags under the same numbers.
            if (!item_passes(v.listId, i + 1, name.c_str())) continue;
            // Each deadband takes 8 bytes, a 4-byte type and then a float: the tag at index 2 has
            // its type at byte 16 and its value at byte 20.
            const uint8_t* d = v.deadbands + 8ull * static_cast<uint64_t>(i);
            out += format("\n%4d  %-7s  %f", i + 1, deadband_name(read_at<int32_t>(d)).c_str(),
                          static_cast<double>(read_at<float>(d + 4)));
        }
        return out;
    }
    if (!is_reply(h)) return log_refusal(kName, h, true), std::string();
    msg::DeclReplyView v;
    if (!msg::parse_decl_reply(m, &v, &b)) return log_refusal(kName, h, false), std::string();
    out += list_header(v.listId, v.numTags, v.device, v.unit, v.accessType, v.intidFlag);
    out += format(" Freq = %d", v.frequency);
    out += reply_error_block(v.replyStatus);
    if (level != kContent) return out;
    out += content_title();
    if (v.tagTemplate)
        out += request_rows(v.listId, v.numTags, v.tagTemplate, v.tagItems, v.intids, v.tagNames, v.nameWidth);
    out += status_rows(v.listId, v.numTags, v.tagStatus, nullptr, v.tagNames, v.nameWidth);
    return out;
}

// Tags are listed by name and id with name_rows, without the type columns that the other requests
// print from a template.
std::string canc(const uint8_t* m, const DUNAX_MSG_HEADER& h, int level) {
    constexpr const char* kName = "log_canc_msg";
    DUNAX_ERRBLK b = cleared_block();
    std::string out = content_header_title();
    if (is_request(h)) {
        msg::CancRequestView v;
        if (!msg::parse_canc_request(m, &v, &b)) return log_refusal(kName, h, false), std::string();
        out += list_header(v.listId, v.numTags, v.device, v.unit, v.accessType, v.intidFlag);
        if (level != kContent) return out;
        out += content_title();
        out += name_rows(v.listId, v.numTags, v.intids, v.tagNames, v.nameWidth);
        return out;
    }
    if (!is_reply(h)) return log_refusal(kName, h, true), std::string();
    msg::CancReplyView v;
    if (!msg::parse_canc_reply(m, &v, &b)) return log_refusal(kName, h, false), std::string();
    out += list_header(v.listId, v.numTags, v.device, v.unit, v.accessType, v.intidFlag);
    out += reply_error_block(v.replyStatus);
    if (level != kContent) return out;
    out += content_title();
    if (v.tagNames) out += name_rows(v.listId, v.numTags, v.intids, v.tagNames, v.nameWidth);
    out += status_rows(v.listId, v.numTags, v.tagStatus, nullptr, v.tagNames, v.nameWidth);
    return out;
}

std::string uns(const uint8_t* m, const DUNAX_MSG_HEADER& h, int level) {
    constexpr const char* kName = "log_uns_msg";
    // Unsolicited data comes only as a reply, so any other type is refused before the parser runs.
    if (!is_reply(h)) return log_refusal(kName, h, true), std::string();
    DUNAX_ERRBLK b = cleared_block();
    // The body is read into the same view as a GET reply, which lets reply_rows print its values.
    msg::GetReplyView v;
    if (!msg::parse_uns(m, &v, &b)) return log_refusal(kName, h, false), std::string();
    std::string out = content_header_title();
    out += list_header(v.listId, v.numTags, v.device, v.unit, v.accessType, v.intidFlag);
    out += format(", Freq = %d", v.frequency);
    out += reply_error_block(v.replyStatus);
    if (level != kContent) return out;
    out += content_title();
    out += request_rows(v.listId, v.numTags, v.tagTemplate, v.tagItems, v.intids, v.tagNames, v.nameWidth);
    // The last argument asks for values, so each tag's row carries its value and a STRUCT tag gets
    // a row per member.
    out += reply_rows(v.listId, v.numTags, v.tagTemplate, v.tagItems, v.values, v.valuesSize, v.tagStatus,
                      v.timestamps, v.tagNames, v.nameWidth, true);
    return out;
}

// Parses the body again to find the device. False means that the transaction type has no case, the
// message is neither request nor reply, the parser refused it, or the name is blank.
bool named_device(const uint8_t* m, const DUNAX_MSG_HEADER& h, std::string* device) {
    DUNAX_ERRBLK b = cleared_block();
    const char* d = nullptr;
    const bool rq = is_request(h), rp = is_reply(h);
    switch (h.transType) {
    case DUNAX_TT_GET:
        // The message type is tested first, so a request never goes through the reply parser or
        // the reverse. Each view ends with its own if while d is read after the switch, so the
        // device pointer has to refer to the message and not to the view.
        if (msg::GetRequestView v; rq && msg::parse_get_request(m, &v, &b)) d = v.device;
        if (msg::GetReplyView v; rp && msg::parse_get_reply(m, &v, &b)) d = v.device;
        break;
    case DUNAX_TT_GETHIST:
        if (msg::HistRequestView v; rq && msg::parse_hist_request(m, &v, &b)) d = v.device;
        if (msg::HistReplyView v; rp && msg::parse_hist_reply(m, &v, &b)) d = v.device;
        break;
    case DUNAX_TT_PUT:
        if (msg::PutRequestView v; rq && msg::parse_put_request(m, &v, &b)) d = v.device;
        if (msg::PutReplyView v; rp && msg::parse_put_reply(m, &v, &b)) d = v.device;
        break;
    case DUNAX_TT_DECL:
        if (msg::DeclRequestView v; rq && msg::parse_decl_request(m, &v, &b)) d = v.device;
        if (msg::DeclReplyView v; rp && msg::parse_decl_reply(m, &v, &b)) d = v.device;
        break;
    case DUNAX_TT_CANC:
        if (msg::CancRequestView v; rq && msg::parse_canc_request(m, &v, &b)) d = v.device;
        if (msg::CancReplyView v; rp && msg::parse_canc_reply(m, &v, &b)) d = v.device;
        break;
    default: break;
    }
    // *device keeps its old content here; with a blank name it is set to an empty string before
    // false is returned.
    if (!d) return false;
    *device = device_text(d);
    return !device->empty();
}

// Back to "not read yet": the next PUT dump that prints an ASCII value queries the registry again,
// so tests can try both settings in one process.
void testing_reset_extend_ascii() noexcept { g_extend.store(0); }

}  // namespace dunax::diag::bodies
