// The .reg text format: parsing a file's bytes into a model of keys and
// values and writing a model back, as pure functions over text.
//
// Format read (what the system's export writes, plus a little slack):
//   Windows Registry Editor Version 5.00        (or REGEDIT4; optional)
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\DUNAX]  (the hive prefix may be left out)
//   "DUNAXQueueLimit"=dword:0000000a
//   "Name"="text with \\ and \" escaped"
//   "List"=hex(7):41,00,00,00,00,00             (UTF-16LE strings, double NUL)
//   "Blob"=hex:01,02,\                          (a trailing backslash continues)
//     03
//   @="default value"
//   "Gone"=-   [-KEY]                            (deletions, applied while reading)
// Lines starting with ';' are comments. The file may be UTF-8 (with or
// without BOM) or UTF-16LE with BOM as the system's editor saves it. Lines
// that cannot be parsed are kept as they are and written back unchanged, so
// a rewrite never loses what this reader does not understand.
#include "kernel/platform/registry_text.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

namespace dunax::pal::reg {

namespace {

constexpr const char* kHive = "HKEY_LOCAL_MACHINE";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16LE units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const std::vector<uint16_t>& u) {
    std::string out;
    for (std::size_t i = 0; i < u.size(); ++i) {
        uint32_t c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 &&
            u[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

std::vector<uint16_t> utf8_to_utf16(const std::string& s) {
    std::vector<uint16_t> out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        std::size_t n;
        if (b < 0x80) { cp = b; n = 1; }
        else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; n = 2; }
        else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; n = 3; }
        else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; n = 4; }
        else { cp = 0xFFFD; n = 1; }
        if (n > 1) {
            if (i + n > s.size()) { cp = 0xFFFD; n = 1; }
            else {
                for (std::size_t k = 1; k < n; ++k) {
                    auto cb = static_cast<unsigned char>(s[i + k]);
                    if ((cb & 0xC0) != 0x80) { cp = 0xFFFD; n = 1; break; }
                    cp = (cp << 6) | (cb & 0x3F);
                }
            }
        }
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<uint16_t>(cp));
        }
    }
    return out;
}

std::vector<uint16_t> bytes_to_units(const std::vector<uint8_t>& d) {
    std::vector<uint16_t> u;
    for (std::size_t i = 0; i + 1 < d.size(); i += 2)
        u.push_back(static_cast<uint16_t>(d[i] | (d[i + 1] << 8)));
    return u;
}

void units_to_bytes(const std::vector<uint16_t>& u, std::vector<uint8_t>& d) {
    for (uint16_t c : u) {
        d.push_back(static_cast<uint8_t>(c & 0xFF));
        d.push_back(static_cast<uint8_t>(c >> 8));
    }
}

// Reads a quoted text at s[i] == '"'; i ends after the closing quote.
bool parse_quoted(const std::string& s, std::size_t& i, std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    out.clear();
    while (i < s.size()) {
        char c = s[i++];
        if (c == '"') return true;
        if (c == '\\' && i < s.size()) c = s[i++];
        out += c;
    }
    return false;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool parse_hex_bytes(const std::string& s, std::size_t i, std::vector<uint8_t>& out) {
    out.clear();
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
        if (i >= s.size()) break;
        int h = hexval(s[i]);
        int l = i + 1 < s.size() ? hexval(s[i + 1]) : -1;
        if (h < 0) return false;
        if (l < 0) {  // a single digit byte
            out.push_back(static_cast<uint8_t>(h));
            ++i;
        } else {
            out.push_back(static_cast<uint8_t>(h * 16 + l));
            i += 2;
        }
        if (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t') return false;
    }
    return true;
}

// A line that ends in a backslash after "=hex" asks for the next line to
// continue its data.
bool continues(const std::string& line) {
    return !line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos;
}

// A continuation line: hex digits (at least one), commas and blanks, and
// maybe a backslash at its end.
bool hex_data_line(const std::string& line) {
    bool digit = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (hexval(c) >= 0)
            digit = true;
        else if (c != ',' && c != ' ' && c != '\t' && !(c == '\\' && i + 1 == line.size()))
            return false;
    }
    return digit;
}

// Parses one (joined) value line into v; false when it is not one.
// *deleted is set for "name"=- lines.
bool parse_value(const std::string& line, Value& v, bool* deleted) {
    std::size_t i = 0;
    *deleted = false;
    if (line[0] == '@') {
        v.name.clear();
        i = 1;
    } else if (!parse_quoted(line, i, v.name)) {
        return false;
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '=') return false;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string rest = line.substr(i);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
    if (rest == "-") {
        *deleted = true;
        return true;
    }
    if (!rest.empty() && rest[0] == '"') {
        std::size_t j = 0;
        if (!parse_quoted(rest, j, v.text) || j != rest.size()) return false;
        v.type = kSz;
        return true;
    }
    if (rest.size() >= 6 && iequal(rest.substr(0, 6), "dword:")) {
        std::string digits = rest.substr(6);
        if (digits.empty() || digits.size() > 8) return false;
        uint32_t val = 0;
        for (char c : digits) {
            int h = hexval(c);
            if (h < 0) return false;
            val = val * 16 + static_cast<uint32_t>(h);
        }
        v.type = kDword;
        v.dword = val;
        return true;
    }
    if (rest.size() >= 3 && iequal(rest.substr(0, 3), "hex")) {
        std::size_t j = 3;
        uint32_t type = kBinary;
        if (j < rest.size() && rest[j] == '(') {
            std::size_t close = rest.find(')', j);
            if (close == std::string::npos || close == j + 1 || close - j > 9) return false;
            type = 0;
            for (std::size_t k = j + 1; k < close; ++k) {
                int h = hexval(rest[k]);
                if (h < 0) return false;
                type = type * 16 + static_cast<uint32_t>(h);
            }
            j = close + 1;
        }
        if (j >= rest.size() || rest[j] != ':') return false;
        if (!parse_hex_bytes(rest, j + 1, v.data)) return false;
        v.type = type;
        if (type == kSz) v.text = decode_sz(v.data);
        if (type == kDword) {
            if (v.data.size() != 4) return false;
            v.dword = static_cast<uint32_t>(v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                                            (static_cast<uint32_t>(v.data[3]) << 24));
        }
        return true;
    }
    return false;
}

// The file's bytes as UTF-8 text.
std::string to_utf8_text(const std::string& raw) {
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
        static_cast<unsigned char>(raw[1]) == 0xFE) {
        std::vector<uint16_t> u;
        for (std::size_t i = 2; i + 1 < raw.size(); i += 2)
            u.push_back(static_cast<uint16_t>(static_cast<unsigned char>(raw[i]) |
                                              (static_cast<unsigned char>(raw[i + 1]) << 8)));
        return utf16_to_utf8(u);
    }
    if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return raw.substr(3);
    return raw;
}

std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool needs_hex(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20) return true;
    return false;
}

// hex data in the export's layout: lines of about 80 characters.
void write_hex(std::string& out, std::size_t prefix_len, const std::vector<uint8_t>& d) {
    static const char* hex = "0123456789abcdef";
    std::size_t col = prefix_len;
    for (std::size_t i = 0; i < d.size(); ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
        col += 2;
        if (i + 1 < d.size()) {
            out += ',';
            ++col;
            if (col > 76) {
                out += "\\\r\n  ";
                col = 2;
            }
        }
    }
}

}  // namespace

bool iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// "HKEY_LOCAL_MACHINE\A\B\" -> "A\B"; also accepts HKLM\ and no prefix.
std::string normalize_key(std::string k) {
    auto strip_prefix = [&](const std::string& p) {
        if (k.size() >= p.size() && iequal(k.substr(0, p.size()), p) &&
            (k.size() == p.size() || k[p.size()] == '\\')) {
            k.erase(0, p.size());
            return true;
        }
        return false;
    };
    if (!strip_prefix(kHive)) strip_prefix("HKLM");
    std::string out;
    for (char c : k) {
        if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

// True when `k` is `parent` itself or lies below it.
bool is_within(const std::string& k, const std::string& parent) {
    if (parent.empty()) return true;
    if (k.size() < parent.size() || !iequal(k.substr(0, parent.size()), parent)) return false;
    return k.size() == parent.size() || k[parent.size()] == '\\';
}

// A NUL-terminated UTF-16LE string (hex(1)/hex(2)) as UTF-8.
std::string decode_sz(const std::vector<uint8_t>& d) {
    auto u = bytes_to_units(d);
    std::size_t end = 0;
    while (end < u.size() && u[end] != 0) ++end;
    u.resize(end);
    return utf16_to_utf8(u);
}

std::vector<std::string> decode_multi(const std::vector<uint8_t>& d) {
    std::vector<std::string> out;
    std::vector<uint16_t> cur;
    auto u = bytes_to_units(d);
    for (std::size_t i = 0; i < u.size(); ++i) {
        if (u[i] != 0) {
            cur.push_back(u[i]);
            continue;
        }
        if (cur.empty()) break;  // the empty string ends the list
        out.push_back(utf16_to_utf8(cur));
        cur.clear();
    }
    if (!cur.empty()) out.push_back(utf16_to_utf8(cur));
    return out;
}

std::vector<uint8_t> encode_multi(const std::vector<std::string>& v) {
    std::vector<uint8_t> d;
    for (const auto& s : v) {
        if (s.empty()) continue;  // cannot be stored: it would end the list
        units_to_bytes(utf8_to_utf16(s), d);
        d.push_back(0);
        d.push_back(0);
    }
    d.push_back(0);
    d.push_back(0);
    return d;
}

Key* find_key(Model& m, const std::string& norm) {
    for (auto& k : m.keys)
        if (iequal(k.name, norm)) return &k;
    return nullptr;
}

Value* find_value(Key& k, const std::string& name) {
    for (auto& v : k.values)
        if (!v.raw && iequal(v.name, name)) return &v;
    return nullptr;
}

void erase_key_tree(Model& m, const std::string& norm) {
    std::erase_if(m.keys, [&](const Key& k) { return is_within(k.name, norm); });
}

const Value* lookup(const Model& m, const std::string& key, const std::string& name) {
    std::string norm = normalize_key(key);
    for (const auto& k : m.keys) {
        if (!iequal(k.name, norm)) continue;
        for (const auto& v : k.values)
            if (!v.raw && iequal(v.name, name)) return &v;
    }
    return nullptr;
}

Key& ensure_key(Model& m, const std::string& norm) {
    if (Key* k = find_key(m, norm)) return *k;
    m.keys.push_back(Key{norm, {}});
    return m.keys.back();
}

void put_value(Model& m, const std::string& key, Value v) {
    Key& k = ensure_key(m, normalize_key(key));
    if (Value* old = find_value(k, v.name))
        *old = std::move(v);
    else
        k.values.push_back(std::move(v));
}

Model parse(const std::string& raw) {
    Model m;
    std::string text = to_utf8_text(raw);
    std::vector<std::string> lines;
    {
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l)) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            lines.push_back(l);
        }
    }
    Key* cur = nullptr;
    bool first = true;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string line = lines[n];
        // A trailing backslash continues hex data on the next line; a line
        // that is not hex data is never taken in, so a broken value line
        // cannot swallow the value line after it.
        while (continues(line) && n + 1 < lines.size() && hex_data_line(lines[n + 1])) {
            line.pop_back();
            std::string next = lines[++n];
            std::size_t s = next.find_first_not_of(" \t");
            line += s == std::string::npos ? "" : next.substr(s);
        }
        std::size_t s = line.find_first_not_of(" \t");
        if (s == std::string::npos) continue;
        std::string t = line.substr(s);
        if (first) {
            first = false;
            if (t == "REGEDIT4" || t.rfind("Windows Registry Editor", 0) == 0) {
                m.header = t;
                continue;
            }
        }
        if (t[0] == ';' && !cur) continue;  // inside a key comments are kept as raw lines
        if (t[0] == '[') {
            std::size_t close = t.rfind(']');
            std::string name = t.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            if (!name.empty() && name[0] == '-') {
                erase_key_tree(m, normalize_key(name.substr(1)));
                cur = nullptr;
                continue;
            }
            std::string norm = normalize_key(name);
            cur = find_key(m, norm);
            if (!cur) {
                m.keys.push_back(Key{norm, {}});
                cur = &m.keys.back();
            }
            continue;
        }
        if (!cur) continue;  // values outside any key have no home
        Value v;
        bool deleted = false;
        if (parse_value(t, v, &deleted)) {
            Value* old = find_value(*cur, v.name);
            if (deleted) {
                if (old) std::erase_if(cur->values, [&](const Value& x) { return &x == old; });
            } else if (old) {
                *old = std::move(v);
            } else {
                cur->values.push_back(std::move(v));
            }
        } else {
            Value r;
            r.raw = true;
            r.text = line;
            cur->values.push_back(std::move(r));
        }
    }
    return m;
}

std::string serialize(const Model& m) {
    std::string out = m.header + "\r\n";
    for (const auto& k : m.keys) {
        out += "\r\n[";
        // A key of another hive is written as it is. A key whose own name
        // starts with HKEY_LOCAL_MACHINE\ gets the prefix all the same, so
        // that reading strips only the prefix and the key keeps its name.
        const std::size_t n = std::strlen(kHive);
        const bool own_hive_name = iequal(k.name.substr(0, n), kHive) &&
                                   (k.name.size() == n || k.name[n] == '\\');
        const bool other_hive = k.name.rfind("HKEY_", 0) == 0 && !own_hive_name;
        if (!other_hive) out += std::string(kHive) + (k.name.empty() ? "" : "\\");
        out += k.name + "]\r\n";
        // Set after a verbatim line that ends in a continuation mark.
        bool open_continuation = false;
        for (const auto& v : k.values) {
            if (v.raw) {
                // A blank line keeps the next line from being read as its data.
                if (open_continuation && hex_data_line(v.text)) out += "\r\n";
                out += v.text + "\r\n";
                open_continuation = continues(v.text);
                continue;
            }
            open_continuation = false;
            std::string line = v.name.empty() ? "@=" : quote(v.name) + "=";
            if (v.type == kSz && !needs_hex(v.text)) {
                line += quote(v.text);
            } else if (v.type == kDword) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "dword:%08x", v.dword);
                line += buf;
            } else {
                std::vector<uint8_t> d = v.data;
                if (v.type == kSz) {  // texts with control characters
                    d.clear();
                    units_to_bytes(utf8_to_utf16(v.text), d);
                    d.push_back(0);
                    d.push_back(0);
                }
                if (v.type == kBinary) {
                    line += "hex:";
                } else {
                    char buf[24];
                    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
                    line += buf;
                }
                write_hex(line, line.size(), d);
            }
            out += line + "\r\n";
        }
    }
    return out;
}

}  // namespace dunax::pal::reg
