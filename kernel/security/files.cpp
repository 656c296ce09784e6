/*
 * Decides from two text files whether a client is refused and which credential a user gets. denied
 * and credential_for locate and read a file, then pass its text to denied_by and credential_from,
 * which split it with lines() and fields() and stop at the first line that settles the answer. A
 * file that cannot be opened denies nobody and yields the default credential.
 */
#include "kernel/security/files.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/foundation/directories.h"
#include "kernel/foundation/message_log.h"
#include "kernel/platform/account.h"
#include "kernel/platform/install_location.h"

namespace dunax::security::files {

namespace {

constexpr size_t kPatternMax = 32;
constexpr size_t kFieldMax = 255;
constexpr size_t kUsersLineMax = 511;
constexpr size_t kDeniedLineMax = 1023;
// Neither file is ever near this; a larger one is read only this far.
constexpr size_t kFileMax = 1 << 20;

// The blank-separated fields of line, each cut to max characters.
std::vector<std::string_view> fields(std::string_view line, size_t max) {
    // The fields are views into the text, which must outlive them.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        // The rest of an overlong field is dropped; it does not become a field of its own.
        if (i > start) out.push_back(line.substr(start, std::min(i - start, max)));
    }
    return out;
}

// Calls each(line) for every line of text, lines cut to max characters;
// stops when each returns false.
template <class F>
void lines(std::string_view text, size_t max, F&& each) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (!each(text.substr(pos, std::min(end - pos, max)))) return;
        // Steps over the newline; after a last line without one, pos becomes size + 1 and the loop
        // ends.
        pos = end + 1;
    }
}

bool read_file(const std::string& path, std::string* out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out->clear();
    char buf[4096];
    size_t n;
    // The size is tested before reading, so nothing more is read once kFileMax is reached.
    while (out->size() < kFileMax && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, std::min(n, kFileMax - out->size()));
    std::fclose(f);
    return true;
}

}  // namespace

bool pattern_matches(std::string_view pattern, std::string_view name) noexcept {
    // Only the text before the first '*' counts, as a prefix: "PLC*1" matches "PLC7". Without a
    // '*' the whole pattern is the prefix, so "PLC" matches "PLC7" too, and "*" matches every
    // name.
    const std::string_view head = pattern.substr(0, pattern.find('*'));
    return name.substr(0, head.size()) == head;
}

bool denied_by(std::string_view text, std::string_view node, std::string_view service) {
    bool hit = false;
    lines(text, kDeniedLineMax, [&](std::string_view line) {
        auto f = fields(line, kPatternMax);
        // Both patterns must match on the same line; fields after the second are ignored.
        if (f.size() >= 2 && pattern_matches(f[0], node) && pattern_matches(f[1], service)) hit = true;
        return !hit;
    });
    return hit;
}

bool denied(std::string_view node, std::string_view service) {
    std::string text;
    if (!read_file(dirs::def_dir() + kDeniedClients, &text)) return false;
    return denied_by(text, node, service);
}

std::string credential_from(std::string_view text, std::string_view domain, std::string_view user,
                            std::size_t capacity) {
    const size_t def_len = std::strlen(kDefaultCredential);
    // The default must fit with its NUL, otherwise the result is empty rather than a cut default.
    if (capacity < def_len + 1) return std::string();
    std::string credential = kDefaultCredential;
    lines(text, kUsersLineMax, [&](std::string_view line) {
        auto f = fields(line, kFieldMax);
        // A line with fewer than three fields, an empty one included, ends the search, so entries
        // below it are not seen.
        if (f.size() < 3) return false;
        if (f[0] == domain && f[1] == user) {
            credential.assign(f[2].substr(0, capacity - 1));
            return false;
        }
        return true;
    });
    return credential;
}

std::string credential_for(const std::string& dir, std::string_view domain, std::string_view user,
                           std::size_t capacity) {
    // Repeats the test of credential_from, because the default returns below do not pass through
    // that function.
    if (capacity < std::strlen(kDefaultCredential) + 1) return std::string();
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += kAuthorizedUsers;
    pal::FileStatus st;
    int err = 0;
    if (!pal::file_status(path, &st, &err)) return kDefaultCredential;
    const unsigned me = pal::effective_uid();
    // 022 masks the write bits of group and others: 0644 leaves 0 and passes, 0664 leaves 020 and
    // the file is ignored. The owner must be the effective user or root.
    if ((st.mode & 022) != 0 || (st.owner != me && st.owner != 0)) {
        log::messagef("dbg",
                      "Warning: %s ignored: it holds credentials and is writable by group or others, "
                      "or belongs to another account (owner %u, mode %03o)\n",
                      path.c_str(), st.owner, st.mode & 0777);
        return kDefaultCredential;
    }
    std::string text;
    if (!read_file(path, &text)) return kDefaultCredential;
    return credential_from(text, domain, user, capacity);
}

}  // namespace dunax::security::files
