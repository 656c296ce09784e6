/*
 * Turns command line arguments into what a tag request needs. parse_tag_args splits each argument
 * into name, type and value text, make_tag_list lays the tags out as a names block, a template and
 * value offsets, and encode_value writes a value's bytes at such an offset. parse_time reads
 * times, also for encode_value. Failures are reported by a false result; parse_tag_args also
 * prints a message.
 */
#include "tag_list.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace cli {

namespace {

constexpr size_t kMaxTags = 10000;

// errno is cleared first because strtoll sets it on overflow but never resets it. The test of *end
// refuses trailing characters, as in "12x", and out is written only on success.
bool whole_number(const std::string& s, long long lo, long long hi, long long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool real_number(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Refuses "inf" and "nan", which strtod accepts, and numbers too large for a double, which it
    // returns as infinity.
    if (*end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

}  // namespace

bool parse_tag_args(const std::vector<std::string>& args, size_t first, const Options& opt, bool with_values,
                    std::vector<TagArg>* out) {
    DataType default_type;
    parse_type(opt.type, &default_type);
    for (size_t i = first; i < args.size(); ++i) {
        TagArg t;
        t.name = args[i];
        t.type = default_type;
        // The value is cut off at the first '=' before a colon is looked for, so it may contain
        // both characters. NAME:ASCII:16=a=b gives the value a=b, then the name NAME and the type
        // ASCII:16.
        if (auto eq = t.name.find('='); eq != std::string::npos) {
            t.value = t.name.substr(eq + 1);
            t.has_value = true;
            t.name.resize(eq);
        }
        if (auto colon = t.name.find(':'); colon != std::string::npos) {
            if (!parse_type(t.name.substr(colon + 1), &t.type)) {
                std::fprintf(stderr, "dunax_cli: %s: unknown data type\n", args[i].c_str());
                return false;
            }
            t.name.resize(colon);
        }
        if (t.name.empty()) {
            std::fprintf(stderr, "dunax_cli: empty tag name\n");
            return false;
        }
        // has_value tells "TAG=" with an empty value from a plain "TAG".
        if (t.has_value != with_values) {
            std::fprintf(stderr, with_values ? "dunax_cli: %s: give the value as TAG=VALUE\n"
                                             : "dunax_cli: %s: this command takes no values\n",
                         args[i].c_str());
            return false;
        }
        out->push_back(t);
    }
    if (out->size() > kMaxTags) {
        std::fprintf(stderr, "dunax_cli: at most %zu tags at once\n", kMaxTags);
        return false;
    }
    return true;
}

TagList make_tag_list(const std::vector<TagArg>& tags) {
    TagList l;
    // The strict comparison picks the earliest of several equally long names.
    size_t longest = 0, first = 0;
    for (size_t i = 0; i < tags.size(); ++i)
        if (tags[i].name.size() > longest) longest = tags[(first = i)].name.size();
    if (!tags.empty()) l.order.push_back(first);
    for (size_t i = 0; i < tags.size(); ++i)
        if (i != first) l.order.push_back(i);
    l.tpl.push_back({DUNAX_TYPE_STRUCT, 0, static_cast<int32_t>(tags.size()), 1});
    l.position.resize(tags.size());
    l.offset.resize(tags.size());
    // Names are padded with zero bytes to the longest plus one, and values are packed with no
    // gaps. For AB:SHORT and ABC:REAL the order is 1, 0: ABC gets position 0 and offset 0, AB gets
    // position 1 and offset 4, and data_size is 6.
    for (size_t p = 0; p < l.order.size(); ++p) {
        const TagArg& t = tags[l.order[p]];
        l.names += t.name;
        l.names.append(longest - t.name.size() + 1, '\0');
        l.tpl.push_back({t.type.type, 0, t.type.length, 1});
        l.position[l.order[p]] = p;
        l.offset[l.order[p]] = l.data_size;
        l.data_size += static_cast<size_t>(t.type.length);
    }
    return l;
}

bool encode_value(const DataType& t, const std::string& text, uint8_t* out) {
    long long l = 0;
    double d = 0;
    switch (t.type) {
    case DUNAX_TYPE_REAL: {
        // The range is checked before the cast because converting a double that a float cannot
        // hold, such as 1e39, is undefined.
        if (!real_number(text, &d) || std::fabs(d) > 3.4028234e38) return false;
        const float f = static_cast<float>(d);
        std::memcpy(out, &f, 4);
        return true;
    }
    case DUNAX_TYPE_DOUBLE:
        if (!real_number(text, &d)) return false;
        std::memcpy(out, &d, 8);
        return true;
    case DUNAX_TYPE_LONG: {
        if (!whole_number(text, INT32_MIN, INT32_MAX, &l)) return false;
        const int32_t v = static_cast<int32_t>(l);
        std::memcpy(out, &v, 4);
        return true;
    }
    case DUNAX_TYPE_SHORT: {
        if (!whole_number(text, INT16_MIN, INT16_MAX, &l)) return false;
        const int16_t v = static_cast<int16_t>(l);
        std::memcpy(out, &v, 2);
        return true;
    }
    case DUNAX_TYPE_TIME: {
        DUNAX_TIMESTAMP ts;
        if (!parse_time(text, &ts)) return false;
        std::memcpy(out, &ts, 8);
        return true;
    }
    case DUNAX_TYPE_ASCII:
        // A text of exactly t.length bytes is accepted and then has no terminator; shorter ones
        // are filled up with zeros.
        if (text.size() > static_cast<size_t>(t.length)) return false;
        std::memset(out, 0, static_cast<size_t>(t.length));
        std::memcpy(out, text.data(), text.size());
        return true;
    default:
        return false;
    }
}

bool parse_time(const std::string& text, DUNAX_TIMESTAMP* out) {
    DUNAX_TIMESTAMP now;
    DUNAX_CLIENT_GETTIME(&now);
    double ago = 0;
    if (text == "now") {
        *out = now;
        return true;
    }
    if ((text.rfind("now-", 0) == 0 && real_number(text.substr(4), &ago)) ||
        (text.size() > 1 && text[0] == '-' && real_number(text.substr(1), &ago))) {
        // At 100 s and 250 ms, "-0.5" gives t = 99.75, stored as 99 seconds and 750 milliseconds.
        // A negative N, as in "now--5", is refused below, and so is a time before 1970.
        const double t = now.seconds + now.milliseconds / 1000.0 - ago;
        if (!(ago >= 0) || t < 0) return false;
        out->seconds = static_cast<uint32_t>(t);
        out->milliseconds = static_cast<uint32_t>(std::lround((t - std::floor(t)) * 1000)) % 1000;
        return true;
    }
    long long secs = 0;
    // Plain digits are always seconds, so "2024" is not taken as a year.
    if (whole_number(text, 0, UINT32_MAX, &secs)) {
        *out = DUNAX_TIMESTAMP{0, static_cast<uint32_t>(secs)};
        return true;
    }
    std::tm tm{};
    int n = 0;
    char sep = 0;
    const int got = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &sep,
                                &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &n);
    const bool date_only = std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &n) == 3 &&
                           static_cast<size_t>(n) == text.size();
    if (date_only) {
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    } else if (!(got >= 6 && (sep == 'T' || sep == ' '))) {
        return false;
    } else if (got == 6) {
        tm.tm_sec = 0;
        // Suppressed fields are not counted, so success returns 0, and n tells where the minutes
        // end. Text after them is refused.
        if (std::sscanf(text.c_str(), "%*4d-%*2d-%*2d%*c%*2d:%*2d%n", &n) != 0 || static_cast<size_t>(n) != text.size())
            return false;
    } else if (static_cast<size_t>(n) != text.size()) {
        return false;
    }
    // struct tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4. With
    // tm_isdst at -1, mktime works out daylight saving time itself.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // This also catches mktime's error result of -1 and keeps the cast to 32 bits from wrapping.
    if (t < 0 || t > static_cast<std::time_t>(UINT32_MAX)) return false;
    *out = DUNAX_TIMESTAMP{0, static_cast<uint32_t>(t)};
    return true;
}

}  // namespace cli
