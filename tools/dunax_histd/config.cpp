/*
 * Turns configuration text into a Config, one line at a time: cut the comment, split into words,
 * then branch on the first word. A record line becomes a TagConfig appended to the list, while
 * another line sets one field and may appear once. Values pass through small parsers stacked on
 * each other, with the number parser at the bottom, and these write their result only on success,
 * so a refused value leaves the default in place. Reading stops at the first bad line, with what
 * came before it already stored in the output. The one rule that spans lines, a connection for
 * PostgreSQL, is checked after the loop.
 */
#include "config.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

namespace histd {

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char may hold for bytes above 127.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Accepts text only if strtod uses it up to the end: "5x" stops at the x and is refused. Both
// bounds are inclusive.
bool number(const std::string& text, double lo, double hi, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // NaN would slip through both range comparisons, since they are false for it, so isfinite has
    // to be tested as well.
    if (!end || *end || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Goes through double, so "1e3" is taken as 1000 and "2.5" is refused by the floor comparison.
// Bounds have to stay below 2^53, where a double still holds integers exactly.
bool whole(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
    double v = 0;
    if (!number(text, static_cast<double>(lo), static_cast<double>(hi), &v) || v != std::floor(v)) return false;
    *out = static_cast<int64_t>(v);
    return true;
}

// "30", "30s", "15m", "12h", "400d" as seconds.
bool duration(std::string text, double* out) {
    // The suffix is taken off before the number is parsed. "15m" gives scale 60 and the text "15",
    // hence 900 seconds; a lone "d" leaves empty text, which number refuses.
    double scale = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 's': scale = 1; text.pop_back(); break;
            case 'm': scale = 60; text.pop_back(); break;
            case 'h': scale = 3600; text.pop_back(); break;
            case 'd': scale = 86400; text.pop_back(); break;
            default: break;
        }
    }
    double v = 0;
    // The limit of 1e7 applies before scaling, so it counts units of the suffix: "400d" is checked
    // as 400 and stored as 34560000 seconds.
    if (!number(text, 0, 1e7, &v)) return false;
    *out = v * scale;
    return true;
}

}  // namespace

// Letter case does not matter, and neither output is written when the result is false.
bool parse_type(const std::string& text, int16_t* type, int32_t* length) {
    const std::string t = upper(text);
    struct Known {
        const char* name;
        int16_t type;
        int32_t length;
    } const known[] = {{"REAL", DUNAX_TYPE_REAL, 4},     {"DOUBLE", DUNAX_TYPE_DOUBLE, 8},
                       {"LONG", DUNAX_TYPE_LONG, 4},     {"SHORT", DUNAX_TYPE_SHORT, 2},
                       {"TIME", DUNAX_TYPE_TIME, 8},     {"ASCII", DUNAX_TYPE_ASCII, 32}};
    for (const Known& k : known)
        if (t == k.name) {
            *type = k.type;
            *length = k.length;
            return true;
        }
    int64_t n = 0;
    // rfind with position 0 tests just the prefix. "ascii:80" gives length 80, while "ASCII:"
    // leaves an empty number and is refused.
    if (t.rfind("ASCII:", 0) == 0 && whole(t.substr(6), 1, 4096, &n)) {
        *type = DUNAX_TYPE_ASCII;
        *length = static_cast<int32_t>(n);
        return true;
    }
    return false;
}

bool parse_config(std::istream& in, Config* out, std::string* error) {
    std::set<std::string> seen_settings;
    std::set<std::pair<std::string, std::string>> seen_tags;
    std::string line;
    for (int number_of_line = 1; std::getline(in, line); ++number_of_line) {
        if (number_of_line > 1000000) {
            *error = "more than a million lines";
            return false;
        }
        // Returns false itself, so that "return bad(...)" both fills in the message and ends the
        // parse.
        const auto bad = [&](const std::string& why) {
            *error = "line " + std::to_string(number_of_line) + ": " + why;
            return false;
        };
        // There is no quoting: a '#' ends the line wherever it stands, even inside a tag name or a
        // connection text.
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.empty()) continue;
        const std::string& key = w[0];
        if (key == "record") {
            if (w.size() != 6) return bad("record DEVICE TAG TYPE deadband D | sample S");
            TagConfig t;
            t.device = upper(w[1]);
            t.tag = w[2];
            if (t.device.size() >= DUNAX_NAME_LEN) return bad("a device name has at most 31 characters");
            if (t.tag.size() > 255) return bad("a tag name has at most 255 characters");
            if (!parse_type(w[3], &t.type, &t.length)) return bad("unknown data type '" + w[3] + "'");
            if (w[4] == "sample") {
                int64_t s = 0;
                if (!whole(w[5], 1, 86400, &s)) return bad("sample takes whole seconds from 1 to 86400");
                t.sampled = true;
                t.period = static_cast<int32_t>(s);
            } else if (w[4] == "deadband") {
                std::string d = w[5];
                // "2%" becomes a relative deadband of 2. Without the sign the absolute kind set by
                // TagConfig's default remains.
                if (!d.empty() && d.back() == '%') {
                    t.deadband.dbType = DUNAX_DEADBAND_REL;
                    d.pop_back();
                }
                double v = 0;
                // The upper bound lies just under the largest float, about 3.4028e38, so the
                // narrowing below cannot overflow.
                if (!number(d, 0, 3.4e38, &v)) return bad("deadband takes a number of 0 or more");
                t.deadband.dbValue = static_cast<float>(v);
            } else {
                return bad("record DEVICE TAG TYPE deadband D | sample S");
            }
            // The device is already in upper case here, so "plc1 X" and "PLC1 X" count as the same
            // tag; tag names themselves are compared with their case.
            if (!seen_tags.insert({t.device, t.tag}).second) return bad(t.device + " " + t.tag + " recorded twice");
            out->tags.push_back(std::move(t));
            continue;
        }
        if (w.size() < 2) return bad("'" + key + "' needs a value");
        if (!seen_settings.insert(key).second) return bad("'" + key + "' given twice");
        const std::string& v = w[1];
        if (key == "store") {
            if (v == "sqlite")
                out->store.kind = StoreSettings::Kind::Sqlite;
            else if (v == "postgresql")
                out->store.kind = StoreSettings::Kind::Postgresql;
            else
                return bad("store is sqlite or postgresql");
        } else if (key == "database") {
            if (w.size() != 2) return bad("database takes one path");
            out->store.database = v;
            out->database_given = true;
        } else if (key == "connection") {
            // The rest of the line, spaces and all.
            const size_t at = line.find(v, line.find("connection") + 10);
            // The search for the value starts behind the 10 letters of the keyword, so a value
            // that resembles part of the keyword is not found inside it. "connection host=a
            // dbname=b" gives "host=a dbname=b".
            std::string rest = line.substr(at);
            while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
            out->store.connection = rest;
        } else if (w.size() != 2) {
            return bad("'" + key + "' takes one value");
        } else if (key == "commit-seconds") {
            if (!number(v, 0.001, 3600, &out->commit_seconds)) return bad("commit-seconds from 0.001 to 3600");
        } else if (key == "commit-values") {
            if (!whole(v, 1, 10000000, &out->commit_values)) return bad("commit-values from 1 to 10000000");
        } else if (key == "reply-limit") {
            if (!whole(v, 1, 1000000, &out->reply_limit)) return bad("reply-limit from 1 to 1000000");
        } else if (key == "retention") {
            if (!duration(v, &out->retention)) return bad("retention is a time such as 30d, 12h or 90s");
        } else if (key == "retention-batch") {
            if (!whole(v, 1, 10000000, &out->retention_batch)) return bad("retention-batch from 1 to 10000000");
        } else if (key == "retention-seconds") {
            if (!number(v, 0.01, 86400, &out->retention_seconds)) return bad("retention-seconds from 0.01 to 86400");
        } else if (key == "reconnect-seconds") {
            if (!number(v, 0.05, 3600, &out->reconnect_seconds)) return bad("reconnect-seconds from 0.05 to 3600");
        } else {
            return bad("unknown setting '" + key + "'");
        }
    }
    // Tested after the last line because store and connection may come in either order.
    if (out->store.kind == StoreSettings::Kind::Postgresql && out->store.connection.empty()) {
        *error = "store postgresql needs a connection";
        return false;
    }
    return true;
}

}  // namespace histd
