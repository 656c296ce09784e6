/*
 * Turns raw tag values into records of text fields and prints lists of records as text, JSON or
 * CSV. tag_record decodes the value bytes by their type and adds status and time; print_records
 * then works on strings alone, with a flag per field that says whether JSON prints it unquoted.
 * The functions share no state and need no order of calls. Text and CSV headers come from the
 * first record, so the records of one call should have the same fields in the same order.
 */
#include "output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace cli {

namespace {

// The shortest text that reads back as the same number; null for what JSON
// cannot carry.
template <class F>
Field number_field(const char* key, F v) {
    if (!std::isfinite(v)) return {key, "null", true};
    char buf[64];
    // The overload for F itself is used, so a float 0.1 prints as 0.1 and not with the extra
    // digits it has as a double. The shortest form needs far fewer than 64 characters. to_chars
    // writes no terminator, so the string ends at r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return {key, std::string(buf, r.ptr), true};
}

// A field with a comma, quote or line break is wrapped in quotes and its inner quotes are doubled:
// a"b becomes "a""b". Others stay bare.
std::string csv_quote(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

// Strips line breaks at both ends but keeps spaces and inner breaks; null gives an empty string.
std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.erase(s.begin());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

std::string json_quote(const std::string& s) {
    std::string q = "\"";
    // The loop variable must be unsigned: as a negative char, a byte from 0x80 up would pass the
    // test for control characters.
    for (unsigned char c : s) {
        switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\n': q += "\\n"; break;
        case '\r': q += "\\r"; break;
        case '\t': q += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                q += buf;
            } else if (c >= 0x80) {
                // Device texts are bytes, not always UTF-8: keep JSON valid.
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                q += buf;
            } else {
                q += static_cast<char>(c);
            }
        }
    }
    return q + "\"";
}

bool parse_format(const std::string& text, Format* out) {
    if (text == "text") *out = Format::Text;
    else if (text == "json") *out = Format::Json;
    else if (text == "csv") *out = Format::Csv;
    else return false;
    return true;
}

void print_records(Format format, const std::vector<Record>& records, std::FILE* to) {
    switch (format) {
    case Format::Json: {
        std::fputs("[", to);
        for (size_t i = 0; i < records.size(); ++i) {
            std::fputs(i ? ",\n {" : "\n {", to);
            for (size_t k = 0; k < records[i].size(); ++k) {
                const Field& f = records[i][k];
                std::fprintf(to, "%s%s: %s", k ? ", " : "", json_quote(f.key).c_str(),
                             f.number ? f.value.c_str() : json_quote(f.value).c_str());
            }
            std::fputs("}", to);
        }
        std::fputs(records.empty() ? "]\n" : "\n]\n", to);
        return;
    }
    case Format::Csv: {
        // Without a first record there are no column names, so not even a header is printed.
        if (records.empty()) return;
        for (size_t k = 0; k < records[0].size(); ++k)
            std::fprintf(to, "%s%s", k ? "," : "", csv_quote(records[0][k].key).c_str());
        std::fputs("\r\n", to);
        for (const Record& r : records) {
            for (size_t k = 0; k < r.size(); ++k)
                std::fprintf(to, "%s%s", k ? "," : "", csv_quote(r[k].value).c_str());
            std::fputs("\r\n", to);
        }
        return;
    }
    case Format::Text: {
        if (records.empty()) return;
        std::vector<size_t> width(records[0].size(), 0);
        for (size_t k = 0; k < width.size(); ++k) width[k] = records[0][k].key.size();
        // Widths count bytes, not displayed characters. Fields beyond the first record's are left
        // out of the table.
        for (const Record& r : records)
            for (size_t k = 0; k < r.size() && k < width.size(); ++k)
                width[k] = std::max(width[k], r[k].value.size());
        auto line = [&](auto cell) {
            std::string s;
            for (size_t k = 0; k < width.size(); ++k) {
                std::string c = cell(k);
                // The last column is not padded, so one long value there does not widen the other
                // lines.
                if (k + 1 < width.size()) c.resize(std::max(c.size(), width[k]), ' ');
                s += (k ? "  " : "") + c;
            }
            while (!s.empty() && s.back() == ' ') s.pop_back();
            std::fprintf(to, "%s\n", s.c_str());
        };
        line([&](size_t k) { return records[0][k].key; });
        for (const Record& r : records) line([&](size_t k) { return k < r.size() ? r[k].value : ""; });
        return;
    }
    }
}

std::string iso_time(const DUNAX_TIMESTAMP& ts) {
    const std::time_t secs = static_cast<std::time_t>(ts.seconds);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // Seconds east of UTC, negative to the west. The sign is split off first, or both quotients
    // could carry a minus: -12600 gives a = 12600, then 3 hours and 1800 / 60 = 30 minutes,
    // printed as -03:30.
    const long off = tm.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    std::snprintf(buf + n, sizeof buf - n, ".%03u%c%02ld:%02ld", ts.milliseconds % 1000u,
                  off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return buf;
}

std::string type_name(const DataType& t) {
    switch (t.type) {
    case DUNAX_TYPE_REAL: return "REAL";
    case DUNAX_TYPE_DOUBLE: return "DOUBLE";
    case DUNAX_TYPE_LONG: return "LONG";
    case DUNAX_TYPE_SHORT: return "SHORT";
    case DUNAX_TYPE_TIME: return "TIME";
    case DUNAX_TYPE_ASCII: return "ASCII:" + std::to_string(t.length);
    default: return "?";
    }
}

std::string tag_status_text(const DUNAX_TAG_STATUS& st) {
    if (st.status == 0) return "good";
    char* text = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_CLIENT_FMTSTS("dunax_cli", 1, &st, &text, &blk);
    return trimmed(text);
}

Record tag_record(const std::string& name, const DataType& t, const uint8_t* p,
                  const DUNAX_TAG_STATUS& st, const DUNAX_TIMESTAMP& time) {
    // Each branch of the switch adds exactly one "value" field, the default included, so every
    // record has the same eight fields in the same order and the columns line up.
    Record r;
    r.push_back({"name", name});
    r.push_back({"type", type_name(t)});
    switch (t.type) {
    case DUNAX_TYPE_REAL: {
        float v;
        // Values are packed without padding, so p may be unaligned for its type; copying the bytes
        // avoids a misaligned read.
        std::memcpy(&v, p, sizeof v);
        r.push_back(number_field("value", v));
        break;
    }
    case DUNAX_TYPE_DOUBLE: {
        double v;
        std::memcpy(&v, p, sizeof v);
        r.push_back(number_field("value", v));
        break;
    }
    case DUNAX_TYPE_LONG: {
        int32_t v;
        std::memcpy(&v, p, sizeof v);
        r.push_back({"value", std::to_string(v), true});
        break;
    }
    case DUNAX_TYPE_SHORT: {
        int16_t v;
        std::memcpy(&v, p, sizeof v);
        r.push_back({"value", std::to_string(v), true});
        break;
    }
    case DUNAX_TYPE_TIME: {
        DUNAX_TIMESTAMP v;
        std::memcpy(&v, p, sizeof v);
        r.push_back({"value", iso_time(v)});
        break;
    }
    case DUNAX_TYPE_ASCII: {
        const char* s = reinterpret_cast<const char*>(p);
        // A text that fills its whole length has no terminating zero, so the search for one stops
        // at t.length.
        r.push_back({"value", std::string(s, strnlen(s, static_cast<size_t>(t.length)))});
        break;
    }
    default:
        r.push_back({"value", "null", true});
    }
    r.push_back({"status", std::to_string(st.status), true});
    r.push_back({"facility", std::to_string(st.facility), true});
    r.push_back({"driver", std::to_string(st.driver), true});
    r.push_back({"status_text", tag_status_text(st)});
    r.push_back({"time", iso_time(time)});
    return r;
}

}  // namespace cli
