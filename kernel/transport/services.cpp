/*
 * Turns the services file into port numbers. A look-up reads the whole file into memory, parse
 * keeps the well-formed lines as entries in file order, and a linear search over them gives the
 * port. No state is kept between calls, and a search returns a pointer into the caller's vector,
 * valid only while that vector lives unchanged.
 */
#include "kernel/transport/services.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace dunax::transport::services {

namespace {

// The line feed is absent because parse splits on it; the carriage return is here so that CRLF
// lines leave no stray character on the last field.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Splits one line (comment already removed) at white space.
std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        size_t b = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > b) out.push_back(line.substr(b, i - b));
    }
    return out;
}

// "port/protocol" with a decimal port of 1 to kMaxPort.
bool parse_port_proto(std::string_view t, uint16_t* port, std::string_view* proto) {
    size_t slash = t.find('/');
    // Refuses "/tcp" (no port), "80" (no slash) and "80/" (no protocol).
    if (slash == 0 || slash == std::string_view::npos || slash + 1 >= t.size()) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < slash; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + static_cast<uint32_t>(t[i] - '0');
        // Tested after every digit, so v cannot wrap on a long number: it is at most 65535 * 10 +
        // 9 = 655359 when refused.
        if (v > static_cast<uint32_t>(kMaxPort)) return false;
    }
    if (v == 0) return false;
    *port = static_cast<uint16_t>(v);
    *proto = t.substr(slash + 1);
    return true;
}

}  // namespace

std::string file_path() {
    const char* v = std::getenv(kFileEnv);
    return (v && *v) ? std::string(v) : std::string(kDefaultFile);
}

std::vector<Entry> parse(std::string_view text) {
    std::vector<Entry> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // A hash ends the line even inside a field: "web 80/tcp#x" is read as "web 80/tcp".
        size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        auto t = tokens(line);
        if (t.size() < 2) continue;
        Entry e;
        std::string_view proto;
        if (!parse_port_proto(t[1], &e.port, &proto)) continue;
        // The fields are copied because the views point into text, which read_entries discards
        // while the entries live on.
        e.name.assign(t[0]);
        e.protocol.assign(proto);
        for (size_t i = 2; i < t.size(); ++i) e.aliases.emplace_back(t[i]);
        out.push_back(std::move(e));
    }
    return out;
}

const Entry* find(const std::vector<Entry>& entries, std::string_view name,
                  std::string_view protocol) {
    if (name.empty()) return nullptr;
    // File order decides before the kind of match: an alias in an earlier entry wins over the same
    // name in a later one.
    for (const Entry& e : entries) {
        if (!iequal(e.protocol, protocol)) continue;
        if (iequal(e.name, name)) return &e;
        for (const std::string& a : e.aliases)
            if (iequal(a, name)) return &e;
    }
    return nullptr;
}

namespace {

// With "x 70/udp" listed before "x 71/tcp", x gives 70.
const Entry* find_any(const std::vector<Entry>& entries, std::string_view name) {
    if (name.empty()) return nullptr;
    for (const Entry& e : entries) {
        if (iequal(e.name, name)) return &e;
        for (const std::string& a : e.aliases)
            if (iequal(a, name)) return &e;
    }
    return nullptr;
}

bool read_entries(std::vector<Entry>* out) {
    std::ifstream f(file_path(), std::ios::binary);
    if (!f) return false;
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    *out = parse(text);
    return true;
}

}  // namespace

uint16_t lookup_port(std::string_view name, std::string_view protocol) {
    std::vector<Entry> entries;
    // 0 cannot be mistaken for a port, since parse accepts none below 1.
    if (!read_entries(&entries)) return 0;
    const Entry* e = find(entries, name, protocol);
    return e ? e->port : 0;
}

uint16_t lookup_port_any(std::string_view name) {
    std::vector<Entry> entries;
    if (!read_entries(&entries)) return 0;
    const Entry* e = find_any(entries, name);
    return e ? e->port : 0;
}

}  // namespace dunax::transport::services
