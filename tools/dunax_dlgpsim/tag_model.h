// The simulated device of dunax_dlgpsim: the tags of its configuration
// file and how their values move.
//
// Configuration: one tag per line, '#' starts a comment, blank lines are
// skipped:
//
//   NAME  TYPE  START  BEHAVIOUR  [key=value ...]
//
//   NAME       1 to 79 characters without blanks; matched without regard
//              to case
//   TYPE       REAL, DOUBLE, LONG, SHORT, ASCII or TIME: the tag's own type;
//              a request may ask for any other scalar type and gets the
//              value converted
//   START      a number; for ASCII a word or a "double-quoted text"; for
//              TIME seconds since 1970, or "now" for the time of each read
//   BEHAVIOUR  constant                  the start value, always
//              ramp    rate= min= max=   start + rate x seconds since the
//                                        simulator started (rate default 1);
//                                        with min and max it wraps around
//              sine    amplitude= period=  start + amplitude x
//                                        sin(2 pi x seconds / period)
//                                        (defaults 1 and 60 s)
//              counter step= min= max=   start, then step more at every read
//                                        of the tag (step default 1); with
//                                        min and max it wraps around
//              error   facility= code=   the tag has no value: its tag
//                                        status in replies is (1, facility,
//                                        code) (default 1, 5: an I/O error)
//
// A further word "writable" on the line lets clients PUT the tag: a value
// written replaces the behaviour's until the simulator stops.
//
// ASCII tags are constant. The model is plain data plus pure functions of
// the elapsed time and the read count, so that it can be tested without a
// clock and extended with new behaviours in one place.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace dlgpsim {

enum class ValueType { Real = 1, Short = 2, Ascii = 3, Long = 4, Double = 5, Time = 6 };
enum class Behaviour { Constant, Ramp, Sine, Counter, Error };

constexpr size_t kMaxTagName = 79;
constexpr double kPi = 3.14159265358979323846;

struct TagConfig {
    std::string name;
    ValueType type = ValueType::Long;
    Behaviour behaviour = Behaviour::Constant;
    double start = 0;
    std::string text;       // ASCII start value
    bool time_now = false;  // TIME tag that reads the current time
    double rate = 1;        // ramp
    double amplitude = 1;   // sine
    double period = 60;     // sine, seconds
    double step = 1;        // counter
    bool wraps = false;     // ramp and counter with min and max
    double min = 0, max = 0;
    int32_t facility = 1, code = 5;  // error
    bool writable = false;           // clients may PUT it
};

// A value as the tag produces it, before it is converted to the type a
// request asks for.
struct Value {
    double number = 0;
    std::string text;
    bool is_text = false;
};

inline std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

inline bool parse_type(const std::string& word, ValueType* out) {
    static const std::map<std::string, ValueType> kTypes = {
        {"REAL", ValueType::Real},   {"SHORT", ValueType::Short}, {"ASCII", ValueType::Ascii},
        {"LONG", ValueType::Long},   {"DOUBLE", ValueType::Double}, {"TIME", ValueType::Time}};
    auto it = kTypes.find(upper(word));
    if (it == kTypes.end()) return false;
    *out = it->second;
    return true;
}

inline bool parse_behaviour(const std::string& word, Behaviour* out) {
    static const std::map<std::string, Behaviour> kBehaviours = {
        {"CONSTANT", Behaviour::Constant}, {"RAMP", Behaviour::Ramp}, {"SINE", Behaviour::Sine},
        {"COUNTER", Behaviour::Counter},   {"ERROR", Behaviour::Error}};
    auto it = kBehaviours.find(upper(word));
    if (it == kBehaviours.end()) return false;
    *out = it->second;
    return true;
}

inline bool parse_number(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (!end || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Splits a line into words; a word may be a "quoted text" (quotes removed).
// '#' outside quotes ends the line. False on an unterminated quote.
inline bool split_words(const std::string& line, std::vector<std::string>* words) {
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size() || line[i] == '#') break;
        std::string w;
        if (line[i] == '"') {
            size_t close = line.find('"', i + 1);
            if (close == std::string::npos) return false;
            w = line.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) w += line[i++];
        }
        words->push_back(w);
    }
    return true;
}

// Parses one configuration line into *tag. Returns "" on success (also for
// a line without a tag, then *has_tag is false), else what is wrong.
inline std::string parse_line(const std::string& line, TagConfig* tag, bool* has_tag) {
    *has_tag = false;
    std::vector<std::string> w;
    if (!split_words(line, &w)) return "unterminated quoted text";
    if (w.empty()) return "";
    if (w.size() < 4) return "expected NAME TYPE START BEHAVIOUR";
    TagConfig t;
    t.name = w[0];
    if (t.name.empty() || t.name.size() > kMaxTagName)
        return "tag name must have 1 to 79 characters";
    if (!parse_type(w[1], &t.type)) return "unknown type '" + w[1] + "'";
    if (!parse_behaviour(w[3], &t.behaviour)) return "unknown behaviour '" + w[3] + "'";
    if (t.type == ValueType::Ascii) {
        t.text = w[2];
        if (t.behaviour != Behaviour::Constant && t.behaviour != Behaviour::Error)
            return "ASCII tags are constant";
    } else if (t.type == ValueType::Time && upper(w[2]) == "NOW") {
        t.time_now = true;
    } else if (!parse_number(w[2], &t.start)) {
        return "start value '" + w[2] + "' is not a number";
    }
    bool has_min = false, has_max = false;
    for (size_t i = 4; i < w.size(); ++i) {
        if (upper(w[i]) == "WRITABLE") {
            t.writable = true;
            continue;
        }
        size_t eq = w[i].find('=');
        if (eq == std::string::npos) return "expected key=value, found '" + w[i] + "'";
        const std::string key = upper(w[i].substr(0, eq));
        double v = 0;
        if (!parse_number(w[i].substr(eq + 1), &v)) return "value of " + key + " is not a number";
        if (key == "RATE" && t.behaviour == Behaviour::Ramp) t.rate = v;
        else if (key == "AMPLITUDE" && t.behaviour == Behaviour::Sine) t.amplitude = v;
        else if (key == "PERIOD" && t.behaviour == Behaviour::Sine) t.period = v;
        else if (key == "STEP" && t.behaviour == Behaviour::Counter) t.step = v;
        else if (key == "MIN" && (t.behaviour == Behaviour::Ramp || t.behaviour == Behaviour::Counter)) {
            t.min = v;
            has_min = true;
        } else if (key == "MAX" && (t.behaviour == Behaviour::Ramp || t.behaviour == Behaviour::Counter)) {
            t.max = v;
            has_max = true;
        } else if (key == "FACILITY" && t.behaviour == Behaviour::Error) t.facility = static_cast<int32_t>(v);
        else if (key == "CODE" && t.behaviour == Behaviour::Error) t.code = static_cast<int32_t>(v);
        else return "parameter " + key + " does not belong to behaviour " + upper(w[3]);
    }
    if (t.behaviour == Behaviour::Sine && !(t.period > 0)) return "PERIOD must be above 0";
    if (has_min != has_max) return "MIN and MAX go together";
    if (has_min) {
        if (!(t.max > t.min)) return "MAX must be above MIN";
        t.wraps = true;
    }
    if (t.behaviour == Behaviour::Error && t.code <= 0) return "CODE must be above 0";
    *tag = t;
    *has_tag = true;
    return "";
}

// Reads a whole configuration. On failure returns false with "line N: what"
// in *error. Tag names are unique without regard to case.
inline bool parse_config(std::istream& in, std::vector<TagConfig>* tags, std::string* error) {
    std::string line;
    int n = 0;
    std::map<std::string, int> seen;
    while (std::getline(in, line)) {
        ++n;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        TagConfig t;
        bool has = false;
        std::string e = parse_line(line, &t, &has);
        if (!e.empty()) {
            *error = "line " + std::to_string(n) + ": " + e;
            return false;
        }
        if (!has) continue;
        auto [it, fresh] = seen.emplace(upper(t.name), n);
        if (!fresh) {
            *error = "line " + std::to_string(n) + ": tag " + t.name + " is already defined on line " +
                     std::to_string(it->second);
            return false;
        }
        tags->push_back(t);
    }
    if (tags->empty()) {
        *error = "no tags configured";
        return false;
    }
    return true;
}

// Wraps v into [min, max).
inline double wrap(double v, double min, double max) {
    const double span = max - min;
    double r = std::fmod(v - min, span);
    if (r < 0) r += span;
    return min + r;
}

// The value of a tag `elapsed` seconds after the simulator started, at its
// `reads`-th read (0 for the first). now_seconds is the wall clock, used by
// TIME tags that read "now".
inline double evaluate_number(const TagConfig& t, double elapsed, uint64_t reads, double now_seconds) {
    if (t.time_now) return now_seconds;
    double v = 0;
    switch (t.behaviour) {
        case Behaviour::Constant:
        case Behaviour::Error: v = t.start; break;
        case Behaviour::Ramp: v = t.start + t.rate * elapsed; break;
        case Behaviour::Sine: v = t.start + t.amplitude * std::sin(2 * kPi * elapsed / t.period); break;
        case Behaviour::Counter: v = t.start + t.step * static_cast<double>(reads); break;
    }
    if (t.wraps) v = wrap(v, t.min, t.max);
    return v;
}

inline Value evaluate(const TagConfig& t, double elapsed, uint64_t reads, double now_seconds) {
    Value v;
    if (t.type == ValueType::Ascii) {
        v.is_text = true;
        v.text = t.text;
        return v;
    }
    v.number = evaluate_number(t, elapsed, reads, now_seconds);
    return v;
}

// A tag with its read count and the value a client last wrote, which
// stands in for the behaviour's once written.
struct Tag {
    TagConfig config;
    uint64_t reads = 0;
    bool written = false;
    Value written_value;
};

// ASCII upper case of one character; other bytes stay as they are.
inline char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The device: tags by name without regard to case. The names are hashed
// once, upper-cased, into an open-addressing table, so that a lookup costs
// one hash of the requested name and about one comparison, and allocates
// nothing.
class Device {
public:
    explicit Device(const std::vector<TagConfig>& tags) {
        tags_.reserve(tags.size());
        keys_.reserve(tags.size());
        size_t cap = kMinSlots;
        while (cap < 2 * tags.size()) cap *= 2;
        slots_.assign(cap, kFree);
        for (const auto& t : tags) {
            std::string key = t.name;
            for (char& c : key) c = fold(c);
            tags_.push_back(Tag{t, 0, false, Value{}});
            keys_.push_back(std::move(key));
            place(static_cast<uint32_t>(tags_.size() - 1));
        }
    }
    // The tag of this name (without regard to case, trailing blanks ignored),
    // or null.
    Tag* find(const char* name, size_t len) {
        while (len > 0 && name[len - 1] == ' ') --len;
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash(name, len) & mask;; i = (i + 1) & mask) {
            const uint32_t at = slots_[i];
            if (at == kFree) return nullptr;
            if (same(keys_[at], name, len)) return &tags_[at];
        }
    }
    Tag* find(const std::string& name) { return find(name.data(), name.size()); }
    // Reads a tag: its value now, and one more read counted.
    Value read(Tag& t, double elapsed, double now_seconds) {
        if (t.written) {
            ++t.reads;
            return t.written_value;
        }
        return evaluate(t.config, elapsed, t.reads++, now_seconds);
    }
    // A read of a tag that holds a number (see holds_number): the same
    // value and count as read, without building a Value.
    static double read_number(Tag& t, double elapsed, double now_seconds) {
        if (t.written) {
            ++t.reads;
            return t.written_value.number;
        }
        return evaluate_number(t.config, elapsed, t.reads++, now_seconds);
    }
    // Whether a read of the tag gives a number rather than a text.
    static bool holds_number(const Tag& t) {
        return t.written ? !t.written_value.is_text : t.config.type != ValueType::Ascii;
    }
    // The value a read would give now, without counting a read.
    static Value peek(const Tag& t, double elapsed, double now_seconds) {
        return t.written ? t.written_value : evaluate(t.config, elapsed, t.reads, now_seconds);
    }
    // A client's write: from now on the tag reads v.
    static void write(Tag& t, const Value& v) {
        t.written = true;
        t.written_value = v;
    }
    // write() of a number, without a Value made for it.
    static void write_number(Tag& t, double number) {
        t.written = true;
        t.written_value.number = number;
        t.written_value.text.clear();
        t.written_value.is_text = false;
    }
    size_t size() const { return tags_.size(); }
    const std::vector<Tag>& tags() const { return tags_; }
    std::vector<Tag>& tags() { return tags_; }

private:
    static constexpr uint32_t kFree = UINT32_MAX;
    static constexpr size_t kMinSlots = 16;  // a power of two, at least twice the tags

    // FNV-1a over the upper-cased bytes.
    static uint64_t hash(const char* s, size_t n) {
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < n; ++i) {
            h ^= static_cast<unsigned char>(fold(s[i]));
            h *= 1099511628211ull;
        }
        return h;
    }
    static bool same(const std::string& key, const char* s, size_t n) {
        if (key.size() != n) return false;
        for (size_t i = 0; i < n; ++i)
            if (key[i] != fold(s[i])) return false;
        return true;
    }
    // Enters tag i; a later tag of an equal name takes the place of the
    // earlier one.
    void place(uint32_t i) {
        const std::string& key = keys_[i];
        const size_t mask = slots_.size() - 1;
        for (size_t j = hash(key.data(), key.size()) & mask;; j = (j + 1) & mask) {
            if (slots_[j] == kFree || keys_[slots_[j]] == key) {
                slots_[j] = i;
                return;
            }
        }
    }

    std::vector<Tag> tags_;
    std::vector<std::string> keys_;  // upper-cased names, by tag
    std::vector<uint32_t> slots_;    // tag numbers; kFree where none
};

// ---- conversion to the type a request asks for ------------------------------

// Rounds half away from zero, as lround does, without the call: within
// (INT32_MIN, INT32_MAX) v less its truncation is exact.
inline int32_t to_long(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    int32_t i = static_cast<int32_t>(v);
    const double fraction = v - i;
    if (fraction >= 0.5) ++i;
    else if (fraction <= -0.5) --i;
    return i;
}

inline int16_t to_short(double v) {
    int32_t l = to_long(v);
    if (l > INT16_MAX) return INT16_MAX;
    if (l < INT16_MIN) return INT16_MIN;
    return static_cast<int16_t>(l);
}

inline std::string number_text(double v) {
    std::ostringstream os;
    os.precision(10);
    os << v;
    return os.str();
}

// Whether the value can be given as `type`: a text that is not a number
// has no value as a number or a time.
inline bool converts_to(const Value& v, int type) {
    if (!v.is_text || type == 3) return true;
    double number = 0;
    return parse_number(v.text, &number);
}

// Writes the number as `type` into out (element size bytes; `length` bytes
// for ASCII, its text NUL-padded and cut to fit). False for a type that is
// not a scalar data type.
// Kept out of line, so that the numeric cases build no string frame.
[[gnu::noinline]] inline bool encode_number_text(double number, int32_t length, uint8_t* out) {
    if (length <= 0) return false;
    const std::string s = number_text(number);
    std::memset(out, 0, static_cast<size_t>(length));
    std::memcpy(out, s.data(), std::min(s.size(), static_cast<size_t>(length)));
    return true;
}

[[gnu::always_inline]] inline bool encode_number(double number, int type, int32_t length, uint8_t* out) {
    switch (type) {
        case 1: {
            float f = static_cast<float>(number);
            std::memcpy(out, &f, 4);
            return true;
        }
        case 2: {
            int16_t s = to_short(number);
            std::memcpy(out, &s, 2);
            return true;
        }
        case 3: return encode_number_text(number, length, out);
        case 4: {
            int32_t l = to_long(number);
            std::memcpy(out, &l, 4);
            return true;
        }
        case 5: std::memcpy(out, &number, 8); return true;
        case 6: {
            double secs = number < 0 ? 0 : std::min(number, 4294967295.0);
            const uint64_t total_ms = static_cast<uint64_t>(std::llround(secs * 1000));
            const uint32_t s = static_cast<uint32_t>(std::min<uint64_t>(total_ms / 1000, UINT32_MAX));
            const uint32_t ms = static_cast<uint32_t>(total_ms % 1000);
            std::memcpy(out, &ms, 4);
            std::memcpy(out + 4, &s, 4);
            return true;
        }
        default: return false;
    }
}

// Writes the value as `type` into out (element size bytes; `length` bytes for
// ASCII, NUL-padded and cut to fit). Text converts to a number when it is
// one, else to 0. False for a type that is not a scalar data type.
inline bool encode(const Value& v, int type, int32_t length, uint8_t* out) {
    if (v.is_text && type == 3) {
        if (length <= 0) return false;
        std::memset(out, 0, static_cast<size_t>(length));
        std::memcpy(out, v.text.data(), std::min(v.text.size(), static_cast<size_t>(length)));
        return true;
    }
    double number = v.number;
    if (v.is_text && !parse_number(v.text, &number)) number = 0;
    return encode_number(number, type, length, out);
}

// Reads a value of `type` (element of `length` bytes for ASCII) from in, as
// a client sends it in a PUT. False for a type that is not a scalar data
// type.
inline bool decode(int type, int32_t length, const uint8_t* in, Value* out) {
    Value v;
    switch (type) {
        case 1: {
            float f;
            std::memcpy(&f, in, 4);
            v.number = f;
            break;
        }
        case 2: {
            int16_t s;
            std::memcpy(&s, in, 2);
            v.number = s;
            break;
        }
        case 3:
            if (length <= 0) return false;
            v.is_text = true;
            v.text.assign(reinterpret_cast<const char*>(in), strnlen(reinterpret_cast<const char*>(in),
                                                                     static_cast<size_t>(length)));
            break;
        case 4: {
            int32_t l;
            std::memcpy(&l, in, 4);
            v.number = l;
            break;
        }
        case 5: std::memcpy(&v.number, in, 8); break;
        case 6: {
            uint32_t ms, s;
            std::memcpy(&ms, in, 4);
            std::memcpy(&s, in + 4, 4);
            v.number = s + ms / 1000.0;
            break;
        }
        default: return false;
    }
    *out = v;
    return true;
}

// The value a write of v leaves in a tag of type tag_type: texts stay texts
// in ASCII tags, numbers are kept as numbers, and a number written to an
// ASCII tag becomes its text. False when v is a text that is not a number
// and the tag holds numbers.
// The number a value of a numeric wire type (REAL, SHORT, LONG, DOUBLE)
// holds, as decode() reads it; false for the other types.
inline bool decode_number(int type, const uint8_t* in, double* out) {
    switch (type) {
        case 1: {
            float f;
            std::memcpy(&f, in, 4);
            *out = f;
            return true;
        }
        case 2: {
            int16_t s;
            std::memcpy(&s, in, 2);
            *out = s;
            return true;
        }
        case 4: {
            int32_t l;
            std::memcpy(&l, in, 4);
            *out = l;
            return true;
        }
        case 5: std::memcpy(out, in, 8); return true;
        default: return false;
    }
}

inline bool stored_value(const Value& v, ValueType tag_type, Value* out) {
    Value r;
    if (tag_type == ValueType::Ascii) {
        r.is_text = true;
        r.text = v.is_text ? v.text : number_text(v.number);
    } else if (v.is_text) {
        if (!parse_number(v.text, &r.number)) return false;
    } else {
        if (!std::isfinite(v.number)) return false;
        r.number = v.number;
    }
    *out = r;
    return true;
}

}  // namespace dlgpsim
