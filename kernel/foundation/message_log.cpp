#include "kernel/foundation/message_log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/directories.h"
#include "kernel/foundation/error_text.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/error_block.h"
#include "kernel/foundation/name_field.h"
#include "kernel/platform/clock.h"
#include "kernel/platform/named_mutex.h"
#include "kernel/platform/process.h"
#include "kernel/platform/registry.h"
#include "kernel/foundation/node_name.h"

namespace dunax::log {

namespace {

namespace fs = std::filesystem;

constexpr const char* kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::size_t kMaxCallerName = 31;  // caller names have fewer than 32 characters

// Process-wide log state. The lock handle, once opened, is kept until the
// process ends; the limit and its check time are read and written without
// a lock (a race only costs an extra registry read).
struct State {
    std::mutex mu;  // guards identity, lock and started
    char node[DUNAX_NAME_LEN] = {};
    char program[DUNAX_NAME_LEN] = {};
    pal::NamedMutex* lock = nullptr;
    bool started = false;
};

State& state() {
    static State* s = new State();  // lives to process end: writers may log during exit
    return *s;
}

std::atomic<int64_t> g_limit{kMinLimitBytes};
std::atomic<bool> g_limit_checked{false};
std::atomic<int64_t> g_limit_checked_at{0};  // steady seconds of the last registry read

int64_t steady_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

using util::copy_name;

std::string cut_path(std::string p) {
    if (p.size() > kMaxPathChars) p.resize(kMaxPathChars);
    return p;
}

std::string in_log_dir(const char* name) {
    std::string dir = dirs::log_dir();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return cut_path(dir + name);
}

// The lock handle, opened on first use when start() did not open it.
pal::NamedMutex* lock_handle() {
    State& s = state();
    std::lock_guard lk(s.mu);
    if (!s.lock) s.lock = pal::named_mutex_open(kLockName, nullptr);
    return s.lock;
}

bool caller_name_ok(const char* name) { return name && std::strlen(name) <= kMaxCallerName; }

bool same_name(const std::string& a, const char* b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Re-reads the size limit from the registry when it is due.
void refresh_limit() {
    const int64_t now = steady_seconds();
    if (g_limit_checked.load() && now - g_limit_checked_at.load() <= kLimitRecheckSeconds) return;
    g_limit_checked_at.store(now);
    g_limit_checked.store(true);
    try {
        if (!pal::reg::key_exists(kRegistryKey)) return;  // the key cannot be opened: keep the limit
        bool present = false;
        for (const auto& n : pal::reg::value_names(kRegistryKey))
            if (same_name(n, kMaxSizeValue)) present = true;
        if (!present) {
            pal::reg::set_dword(kRegistryKey, kMaxSizeValue, 1);
        } else if (auto mb = pal::reg::get_dword(kRegistryKey, kMaxSizeValue)) {
            // In 64 bits: a large setting must not wrap round to a small limit.
            g_limit.store(static_cast<int64_t>(*mb) * kBytesPerMB);
        }
        // A value of another type is left alone, and so is the limit.
    } catch (...) {
    }
    if (g_limit.load() < kMinLimitBytes) g_limit.store(kMinLimitBytes);
}

// Moves a log that grew past the limit to the backup. rename() replaces
// the old backup in one step, so a rename that is refused leaves both files
// as they were instead of losing the backup first.
void rotate_if_due(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return;  // no log yet
    refresh_limit();
    if (static_cast<int64_t>(size) <= g_limit.load()) return;
    const std::string backup = in_log_dir(kBackupFile);
    std::rename(path.c_str(), backup.c_str());  // a failure is not reported: append to the log
}

// format with its one %s replaced by arg; "%%" gives "%".
void expand(std::string& out, const char* format, const char* arg) {
    bool used = false;
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else if (p[0] == '%' && p[1] == 's' && !used) {
            if (arg) out += arg;
            used = true;
            ++p;
        } else {
            out += *p;
        }
    }
}

void identity_for_record(char (&program)[DUNAX_NAME_LEN], char (&node)[DUNAX_NAME_LEN]) {
    State& s = state();
    std::lock_guard lk(s.mu);
    if (s.program[0] == '\0' && s.node[0] == '\0') {
        // This process never started the log: it writes as its application.
        DUNAX_ADDRESS app = identity::application_address();
        std::memcpy(s.program, app.service, sizeof s.program);
        std::memcpy(s.node, app.node, sizeof s.node);
        s.program[sizeof s.program - 1] = '\0';
        s.node[sizeof s.node - 1] = '\0';
    }
    std::memcpy(program, s.program, sizeof program);
    std::memcpy(node, s.node, sizeof node);
}

std::string now_header() {
    const DUNAX_TIMESTAMP ts = clk::now();
    std::tm t{};
    if (!pal::local_time(ts.seconds, &t)) std::memset(&t, 0, sizeof t);
    char program[DUNAX_NAME_LEN];
    char node[DUNAX_NAME_LEN];
    identity_for_record(program, node);
    if (node[0] == '\0') {
        // Neither started nor initialised: the node name is still known.
        std::string n = node::node_name();
        copy_name(node, n.c_str());
    }
    return record_header(t, static_cast<int>(ts.milliseconds), program, node);
}

}  // namespace

std::string record_header(const std::tm& t, int ms, const char* program, const char* node) {
    char stamp[64];
    const int mon = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
    std::snprintf(stamp, sizeof stamp, "%02d-%s-%04d %02d:%02d:%02d.%03d", t.tm_mday, kMonths[mon],
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, ms);
    std::string h = "\n";
    h += stamp;
    h += ", Logged by ";
    h += program ? program : "";
    h += " on node ";
    h += node ? node : "";
    h += ":";
    return h;
}

std::string log_path() { return in_log_dir(kLogFile); }
std::string backup_path() { return in_log_dir(kBackupFile); }

int64_t size_limit() noexcept { return g_limit.load(); }

namespace {

// A lock directory that cannot be used leaves the log without its lock, and
// records are dropped without it: this one record, which says why, is
// written without the lock (one append), once per process and problem.
void report_lock_dir_problem() {
    static std::mutex mu;
    static std::string reported;
    const std::string why = pal::named_mutex_dir_problem();
    {
        std::lock_guard lk(mu);
        if (why.empty() || why == reported) return;
        reported = why;
    }
    std::string rec = now_header();
    expand(rec, "\nWarning: %s\n", why.c_str());
    if (std::FILE* f = std::fopen(log_path().c_str(), "a")) {
        std::fwrite(rec.data(), 1, rec.size(), f);
        std::fclose(f);
    }
}

}  // namespace

bool start(const char* program, DUNAX_ERRBLK* blk) noexcept {
    try {
        State& s = state();
        {
            std::lock_guard lk(s.mu);
            if (s.started) return true;
        }
        (void)ctx::errors();  // the calling thread's error-system block
        std::string node = node::node_name();
        if (node.empty()) {
            push(blk, err::LOG_START_NO_NODE_NAME);
            return false;
        }
        pal::NamedMutex* lock = nullptr;
        {
            std::lock_guard lk(s.mu);
            copy_name(s.program, program);
            copy_name(s.node, node.c_str());
            if (!s.lock) s.lock = pal::named_mutex_open(kLockName, nullptr);
            lock = s.lock;
        }
        {
            // Load under the lock, so that a file being rewritten by a set-up
            // is not read half-way; load anyway when the wait fails.
            pal::NamedLock held(lock, kLockWaitMs);
            errtext::load_process_table();
        }
        {
            std::lock_guard lk(s.mu);
            s.started = true;
        }
        report_lock_dir_problem();
        return true;
    } catch (...) {
        return false;
    }
}

void record(DUNAX_ERRBLK* blk, const char* format, const char* arg) noexcept {
    try {
        if (!format) return;
        const std::string path = log_path();
        pal::NamedLock held(lock_handle(), kLockWaitMs);
        if (!held.owns()) return;  // no lock, or not within 5 seconds: the record is dropped
        rotate_if_due(path);
        // The whole record is built first and written in one piece.
        std::string rec = now_header();
        expand(rec, format, arg);
        // A program in the foreground may want its records on the terminal too.
        if (auto e = pal::env("DUNAX_LOG_STDERR"); e && !e->empty() && *e != "0") {
            std::fwrite(rec.data(), 1, rec.size(), stderr);
            if (rec.back() != '\n') std::fputc('\n', stderr);
            std::fflush(stderr);
        }
        std::FILE* f = std::fopen(path.c_str(), "a");
        if (!f) {
            push_errno(blk, errno, err::LOG_FILE_OPEN_FAILED);
            return;
        }
        std::fwrite(rec.data(), 1, rec.size(), f);
        std::fclose(f);
    } catch (...) {
        // Out of memory: the record is lost, the caller goes on.
    }
}

void log_message(const char* caller, const char* text, DUNAX_ERRBLK* status) noexcept {
    if (!text) text = "";
    // The management service's own echoes are kept out of the log.
    if (std::strstr(text, kManagerMark)) return;
    if (!caller_name_ok(caller)) {
        push(status, err::LOGMSG_BAD_CALLER_NAME);
        return;
    }
    record(status, "\n%s", text);
}

void log_block(const char* caller, const DUNAX_ERRBLK* blk, DUNAX_ERRBLK* status) noexcept {
    if (!caller_name_ok(caller)) {
        push(status, err::LOGBLK_BAD_CALLER_NAME);
        return;
    }
    if (!blk) {
        push(status, err::LOGBLK_NO_BLOCK);
        return;
    }
    try {
        std::string text = block_text(*blk, kMaxBlockTextChars);
        record(status, "%s\n", text.c_str());
    } catch (...) {
    }
}

void log_block_ex(const char* caller, const DUNAX_ERRBLK* blk, const char* leading,
                  DUNAX_ERRBLK* status) noexcept {
    if (!caller_name_ok(caller)) {
        push(status, err::LOGBLK_BAD_CALLER_NAME);
        return;
    }
    if (!blk) {
        push(status, err::LOGBLK_NO_BLOCK);
        return;
    }
    try {
        // The leading text, then at most 2047 characters of entries.
        std::string text;
        try {
            if (leading) text = leading;
            text += block_text(*blk, kMaxBlockTextChars);
        } catch (...) {
            // No room for a long leading text: keep what fits the smaller buffer.
            text.clear();
            if (leading) text.assign(leading, strnlen(leading, kMaxBlockTextChars));
            std::string entries = block_text(*blk, kMaxBlockTextChars - text.size());
            text += entries;
        }
        record(status, "%s\n", text.c_str());
    } catch (...) {
    }
}

void message(const char* caller, const char* text) noexcept {
    DUNAX_ERRBLK own = cleared_block();
    log_message(caller, text, &own);
}

void messagef(const char* caller, const char* format, ...) noexcept {
    try {
        va_list ap;
        va_start(ap, format);
        va_list ap2;
        va_copy(ap2, ap);
        int n = std::vsnprintf(nullptr, 0, format, ap);
        va_end(ap);
        if (n < 0) {
            va_end(ap2);
            return;
        }
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, ap2);
        va_end(ap2);
        text.resize(static_cast<std::size_t>(n));
        message(caller, text.c_str());
    } catch (...) {
    }
}

void message_text(const char* text) noexcept {
    DUNAX_ERRBLK own = cleared_block();
    record(&own, "%s", text);
}

void block(const char* caller, const DUNAX_ERRBLK* b) noexcept {
    DUNAX_ERRBLK own = cleared_block();
    log_block(caller, b, &own);
}

void block_ex(const char* caller, const DUNAX_ERRBLK* b, const char* leading) noexcept {
    DUNAX_ERRBLK own = cleared_block();
    log_block_ex(caller, b, leading, &own);
}

std::string block_text(const DUNAX_ERRBLK& b, std::size_t max_chars) noexcept {
    std::string text;
    try {
        auto eb = ctx::errors();
        const int n = errtext::entries_to_format(b);
        for (int i = 0; i < n && text.size() < max_chars; ++i) {
            char entry[errtext::kEntryTextSize];
            if (errtext::format_pair(b.facility[i], b.code[i], entry, eb->lookupText))
                text += entry;
            else
                text += errtext::kLookupImpossible;
        }
        if (text.size() > max_chars) text.resize(max_chars);
    } catch (...) {
    }
    return text;
}

namespace {

std::atomic<int32_t> g_trace_level{-1};  // -1: never loaded
std::once_flag g_trace_disable_once;
bool g_trace_disabled = false;

}  // namespace

int32_t load_trace_level() noexcept {
    g_trace_level.store(0);
    try {
        std::call_once(g_trace_disable_once, [] {
            auto v = pal::reg::get_dword(kRegistryKey, kTraceDisableValue);
            g_trace_disabled = v && *v != 0;
        });
        if (g_trace_disabled) return 0;
        if (auto v = pal::reg::get_dword(kRegistryKey, kTraceLevelValue))
            g_trace_level.store(static_cast<int32_t>(*v));
    } catch (...) {
    }
    return g_trace_level.load();
}

int32_t trace_level() noexcept {
    int32_t v = g_trace_level.load();
    return v == -1 ? load_trace_level() : v;
}

namespace {

// A registry file that is not trusted leaves the node's settings out of
// effect: said in the log once per process (the registry calls this once).
void report_registry_distrust(const char* line) noexcept {
    DUNAX_ERRBLK own = cleared_block();
    record(&own, "\nWarning: %s\n", line);
}

const bool g_registry_reporter = [] {
    pal::reg::set_distrust_reporter(&report_registry_distrust);
    return true;
}();

}  // namespace

void testing_expire_limit_check() noexcept { g_limit_checked.store(false); }

void testing_reset() noexcept {
    State& s = state();
    std::lock_guard lk(s.mu);
    if (s.lock) pal::named_mutex_close(s.lock);
    s.lock = nullptr;
    s.started = false;
    std::memset(s.program, 0, sizeof s.program);
    std::memset(s.node, 0, sizeof s.node);
    g_limit.store(kMinLimitBytes);
    g_limit_checked.store(false);
    g_limit_checked_at.store(0);
}

}  // namespace dunax::log

