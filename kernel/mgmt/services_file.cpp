/*
 * Edits the services text file and picks free ports for it. parse turns the text into entries,
 * check_port_number weighs a proposal or the highest listed port against them and against a trial
 * bind, and add_service appends a line only when that choice equals the requested port.
 * remove_service works on the raw lines instead, so that comments and other services are carried
 * over byte for byte. Both writers take WriterLock before they read the file; check_port_number
 * takes no lock, so a caller that acts on its answer needs the lock around both.
 */
#include "kernel/mgmt/services_file.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kernel/foundation/directories.h"
#include "kernel/platform/file_replace.h"
#include "kernel/platform/named_mutex.h"
#include "kernel/platform/socket.h"
#include "kernel/transport/services.h"

namespace dunax::mgmt::services_file {

namespace {

// Not given to a new entry, neither by search nor as a proposal, though a service already listed
// with one still gets it back.
constexpr int32_t kExcludedA = 10014, kExcludedB = 10016;
constexpr uint32_t kLockTimeoutMs = 10000;
// A digit run longer than a port stops counting here: every such value is
// above the highest port.
constexpr int32_t kPortCap = kLastPort + 1;

bool white(char c) { return static_cast<unsigned char>(c) <= 32; }

char upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Gives 0 when no digit stands at i. The cap is tested after each digit, so v is at most 65535
// before the next multiplication and cannot overflow: "99999999" stops at its fifth digit with
// 65536.
int32_t digits_at(std::string_view s, size_t i) {
    int32_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v >= kPortCap) return kPortCap;
    }
    return v;
}

bool read_text(const std::string& path, std::string* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

bool excluded(int32_t p) { return p == kExcludedA || p == kExcludedB; }

// The first port from start up that is neither excluded nor busy; 13001 is
// the service "DUNAXDMCP"'s only (dmcp: the service is that one). -1 when
// none is left.
int32_t search(int32_t start, bool dmcp) noexcept {
    // A start above 65535 skips the loop and gives -1, as happens when 65535 is already listed.
    for (int32_t p = start < kFirstPort ? kFirstPort : start; p <= kLastPort; ++p) {
        if (excluded(p)) continue;
        if (p == kDmcpPort) {
            // Returned without a trial bind, so that service gets its port even while something is
            // bound to it.
            if (dmcp) return p;
            continue;
        }
        if (!port_busy(p)) return p;
    }
    return -1;
}

void upper_in_place(char* s) {
    for (; s && *s; ++s) *s = upper_char(*s);
}

// White space in a name would cut it short when the line is read back, and a leading '#' would
// turn the line into a comment. Looking one character past the limit is enough to tell 32
// characters from more.
bool valid_name(const char* s) {
    const size_t n = strnlen(s, kMaxServiceChars + 1);
    if (n == 0 || n > kMaxServiceChars) return false;
    for (size_t i = 0; i < n; ++i)
        if (white(s[i]) || s[i] == '#') return false;
    return true;
}

// Permission bits for the rewritten file and its backup, so that a replacement keeps the access of
// the original; 0644 when they cannot be read.
unsigned file_mode(const std::string& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec) return 0644;
    return static_cast<unsigned>(st.permissions() & std::filesystem::perms::mask) & 0777u;
}

// The node-wide lock of the writers, open for one operation (released
// before the mutex is closed: members end in the reverse order).
struct OpenMutex {
    pal::NamedMutex* m = pal::named_mutex_open(kLockName, nullptr);
    OpenMutex() = default;
    OpenMutex(const OpenMutex&) = delete;
    OpenMutex& operator=(const OpenMutex&) = delete;
    ~OpenMutex() {
        if (m) pal::named_mutex_close(m);
    }
};

class WriterLock {
public:
    // Member order matters: open_ is initialised first, so lock_ gets a handle that is already
    // open. The wait ends after ten seconds, hence owns() has to be asked before anything is
    // written.
    WriterLock() noexcept : lock_(open_.m, kLockTimeoutMs) {}
    bool owns() const noexcept { return lock_.owns(); }

private:
    OpenMutex open_;
    pal::NamedLock lock_;
};

}  // namespace

std::vector<Entry> parse(std::string_view text) {
    std::vector<Entry> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty() || line[0] == '\r') continue;
        size_t i = 0;
        while (i < line.size() && white(line[i])) ++i;
        if (i == line.size() || line[i] == '#') continue;
        const size_t b = i;
        while (i < line.size() && !white(line[i])) ++i;
        Entry e;
        e.name.assign(line.substr(b, i - b));
        while (i < line.size() && !(line[i] >= '0' && line[i] <= '9')) ++i;
        // In "svc  5005/tcp" the run ends at the slash and gives 5005; without a digit i is at the
        // line's end and the port is 0.
        e.port = digits_at(line, i);
        out.push_back(std::move(e));
    }
    return out;
}

// Each failure on the way to a bound socket counts as busy, so search passes over a port it could
// not test.
bool port_busy(int32_t port) noexcept {
    if (port < 1 || port > kLastPort) return true;
    int e = 0;
    const int32_t s = pal::net::stream_socket(&e);
    if (s < 0) return true;
    const bool bound = pal::net::bind_ipv4(s, pal::net::listen_address(), static_cast<uint16_t>(port), &e);
    pal::net::close_socket(s, &e);
    return !bound;
}

int32_t check_port_number(char* service, const int32_t* proposal, int32_t* found) noexcept {
    try {
        if (found) *found = 0;
        std::string text;
        if (!read_text(transport::services::file_path(), &text)) return 0;
        // Copied before any upper-casing, so the entries are compared with the caller's own
        // spelling.
        const std::string name = service ? service : "";
        const bool with = proposal != nullptr;
        const int32_t p = with ? *proposal : 0;
        // A proposal that is no port at all can never be kept.
        bool taken = with && (p < 1 || p > kLastPort || excluded(p));
        // Starting at 5000 makes 5001 the first candidate for a file without entries.
        int32_t highest = kFirstPort - 1;
        for (const Entry& e : parse(text)) {
            if (e.name == name) {
                if (found) *found = 1;
                // The first entry of that name wins whatever was proposed; *found is what tells a
                // listed port from a newly chosen one.
                return e.port;
            }
            if (e.port > highest) highest = e.port;
            if (with && e.port == p) taken = true;
        }
        if (!with) {
            upper_in_place(service);
            if (service && std::strstr(service, "DUNAXDMCP")) return kDmcpPort;
            return search(highest + 1, false);
        }
        if (!taken && !port_busy(p)) return p;
        upper_in_place(service);
        const bool dmcp = service && std::strcmp(service, "DUNAXDMCP") == 0;
        // Here the trial bind has found 13001 busy; this service keeps it all the same, as long as
        // no listed entry holds it.
        if (!taken && p == kDmcpPort && dmcp) return p;
        // The search starts above both the proposal and the listed ports, so gaps are not
        // refilled. With 5001 and 5010 listed, a proposal of 5001 leads to 5011, and a busy 6000
        // leads to 6001.
        return search(highest > p ? highest + 1 : p + 1, dmcp);
    } catch (...) {
        return 0;
    }
}

int32_t add_service(const char* service, int32_t port) noexcept {
    try {
        if (port <= 0 || !service || !*service) return 1;
        if (!valid_name(service)) return 0;
        WriterLock lock;
        if (!lock.owns()) return 0;
        // check_port_number may upper-case its argument, so it gets a copy, while the line written
        // below keeps the caller's spelling.
        char copy[kMaxServiceChars + 1] = {};
        std::memcpy(copy, service, strnlen(service, kMaxServiceChars));
        int32_t found = 0;
        const int32_t chosen = check_port_number(copy, &port, &found);
        if (found) return chosen == port ? 1 : 0;
        // This also catches the results 0 and -1, since port is above 0 here.
        if (chosen != port) return 0;
        const std::string path = transport::services::file_path();
        std::string text;
        if (!read_text(path, &text)) return 0;
        // The longest line takes 47 of these 64 bytes: 32 for the name, 5 for the port, 9 of
        // framing and the terminator.
        char entry[kMaxServiceChars + 32];
        // Without a line feed at the end of the file, the new entry would be glued to the last
        // line, so one is written first.
        const bool ends_line = text.empty() || text.back() == '\n';
        std::snprintf(entry, sizeof entry, ends_line ? "%s  %d/tcp\n" : "\n%s  %d/tcp \n", service,
                      static_cast<int>(port));
        std::ofstream f(path, std::ios::binary | std::ios::app);
        if (!f) return 0;
        f << entry;
        // Flushed before the test, so that a failed write shows in the result and is not lost in
        // the destructor.
        f.flush();
        return f.good() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

std::string backup_path() { return dirs::def_dir() + kBackupName; }

int32_t remove_service(const char* service) noexcept {
    try {
        if (!service || !*service) return -1;
        WriterLock lock;
        if (!lock.owns()) return -1;
        const std::string path = transport::services::file_path();
        std::string text;
        if (!read_text(path, &text)) return -1;
        const unsigned mode = file_mode(path);
        // The backup first: when it cannot be made the file stays as it is.
        if (pal::replace_file(backup_path(), text, mode) != 0) return -1;
        std::string out;
        out.reserve(text.size());
        int32_t port = -1;
        bool dropped = false;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            const size_t end = nl == std::string::npos ? text.size() : nl + 1;
            // whole keeps its line feed and is what gets copied; line is the shortened view used
            // for matching.
            const std::string_view whole(text.data() + pos, end - pos);
            std::string_view line = whole;
            if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
            pos = end;
            // Only a blank or a tab parts words here, whereas parse takes all characters up to 32
            // as white.
            auto blank = [](char c) { return c == ' ' || c == '\t'; };
            size_t i = 0;
            while (i < line.size() && blank(line[i])) ++i;
            const size_t b = i;
            while (i < line.size() && !blank(line[i])) ++i;
            if (i > b && line.substr(b, i - b) == service) {
                while (i < line.size() && blank(line[i])) ++i;
                // The digits must follow the name directly, else this is 0; a later line of the
                // same service overwrites the value.
                port = digits_at(line, i);
                dropped = true;
                continue;
            }
            out.append(whole);
        }
        // Nothing matched, so the live file is left alone, though the backup has been renewed by
        // now.
        if (!dropped) return -1;
        if (pal::replace_file(path, out, mode) != 0) return -1;
        return port;
    } catch (...) {
        return -1;
    }
}

}  // namespace dunax::mgmt::services_file
