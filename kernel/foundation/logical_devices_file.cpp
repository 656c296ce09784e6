/*
 * Turns lines of a text file into four-field records and back, and works out where that file and
 * its backup live. Reading loops over lines until one splits into at least three fields and is not
 * a title or reserved line. The two paths are computed once on demand, or again by compute_paths,
 * and are shared under one mutex.
 */
#include "kernel/foundation/logical_devices_file.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

#include "kernel/foundation/directories.h"

namespace dunax::ldev {

namespace {

std::mutex g_paths_mu;
bool g_paths_set = false;
std::string g_file, g_backup;

// The cast matters: isspace is undefined for negative values, which bytes above 0x7F become where
// char is signed.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Splits a line into at most four fields cut to 31 characters each; returns
// the number of fields found.
int split_fields(const char* line, Record* r) {
    char* out[4] = {r->name, r->node, r->service, r->history};
    int n = 0;
    const char* p = line;
    while (n < 4) {
        while (*p && is_blank(*p)) ++p;
        if (!*p) break;
        int len = 0;
        while (*p && !is_blank(*p)) {
            // Characters past the 31st are dropped but still consumed, so a 40-character word
            // stays one field instead of spilling into the next.
            if (len < kFieldLen - 1) out[n][len++] = *p;
            ++p;
        }
        out[n][len] = '\0';
        ++n;
    }
    return n;
}

}  // namespace

void compute_paths() noexcept {
    try {
        std::string dir = dunax::dirs::def_dir();
        if (!dir.empty() && dir.back() != '/') dir += '/';
        std::lock_guard lk(g_paths_mu);
        g_file = dir + kFileName;
        g_backup = dir + kBackupName;
        g_paths_set = true;
    } catch (...) {
    }
}

std::string file_path() {
    {
        std::lock_guard lk(g_paths_mu);
        if (g_paths_set) return g_file;
    }
    // The lock must be released by here, because compute_paths takes the same non-recursive mutex.
    // If computing fails, the result is an empty string.
    compute_paths();
    std::lock_guard lk(g_paths_mu);
    return g_file;
}

std::string backup_path() {
    {
        std::lock_guard lk(g_paths_mu);
        if (g_paths_set) return g_backup;
    }
    compute_paths();
    std::lock_guard lk(g_paths_mu);
    return g_backup;
}

bool read_record(std::FILE* f, Record* r) noexcept {
    if (!f) return false;
    char line[kMaxLineLen + 1];
    for (;;) {
        if (!std::fgets(line, sizeof line, f)) return false;
        // A 300-character line fills the buffer with 254 characters; the loop below then discards
        // the other 46 and the newline.
        size_t len = std::strlen(line);
        // The tail of an over-long line is not a line of its own.
        if (len == sizeof line - 1 && line[len - 1] != '\n') {
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
        }
        // split_fields writes just the fields it finds, so clearing first leaves history empty for
        // a three-field line.
        std::memset(r, 0, sizeof *r);
        int n = split_fields(line, r);
        if (n >= 3 && std::strcmp(r->name, "LogicalDeviceName") != 0 &&
            std::strcmp(r->name, "DUNAXOPCMGR") != 0)
            return true;
    }
}

// A missing history leaves a trailing blank that the reader skips, but an empty earlier field
// would shift the later ones left when read back.
bool write_record(std::FILE* f, const char* name, const char* node, const char* service,
                  const char* history) noexcept {
    if (!f) return false;
    return std::fprintf(f, "%s %s %s %s\n", name ? name : "", node ? node : "",
                        service ? service : "", history ? history : "") >= 0;
}

bool valid_field(const char* text) noexcept {
    if (!text || !*text) return false;
    size_t n = 0;
    for (const char* p = text; *p; ++p, ++n) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The 31st character is tested with n at 30 and passes; a 32nd arrives with n at 31 and
        // fails.
        if (c <= ' ' || c == 0x7F || n >= kFieldLen - 1) return false;
    }
    return true;
}

std::FILE* open_device_file(const char* path, const char* mode) noexcept {
    if (!mode) return nullptr;
    try {
        return std::fopen(path ? path : file_path().c_str(), mode);
    } catch (...) {
        return nullptr;
    }
}

void close_device_file(std::FILE* f) noexcept {
    if (f) std::fclose(f);
}

int32_t read_next_device(std::FILE* f, char* name, char* node, char* service,
                         char* history) noexcept {
    // Reading into a local record leaves the caller's buffers untouched at end of file.
    Record r;
    if (!read_record(f, &r)) return 0;
    if (name) std::memcpy(name, r.name, kFieldLen);
    if (node) std::memcpy(node, r.node, kFieldLen);
    if (service) std::memcpy(service, r.service, kFieldLen);
    if (history) std::memcpy(history, r.history, kFieldLen);
    return 1;
}

int32_t write_next_device(std::FILE* f, const char* name, const char* node, const char* service,
                          const char* history) noexcept {
    return write_record(f, name, node, service, history) ? 1 : 0;
}

}  // namespace dunax::ldev
