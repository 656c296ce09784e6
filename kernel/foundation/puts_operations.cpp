/*
 * Keeps three 0/1 switches per service, which say whether puts are allowed, in a small text file
 * under the data directory. Reading and writing both cut the service name to its field width,
 * refuse names that could lead out of the folder, create the folders and compose the path. A read
 * then takes the value lines in fixed order, each found, parsed and reported by its own helper,
 * while a write replaces the file's whole content. Problems go to the status block, the message
 * log or both, and many log records first pass a throttle that all threads share under one mutex.
 */
#include "kernel/foundation/puts_operations.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/directories.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/platform/file_replace.h"
#include "kernel/platform/process.h"

namespace dunax::puts {

namespace {

constexpr const char* kManagerName = "DUNAXManager";
constexpr const char* kFileSuffix = "__putsOperationscfg.def";
constexpr unsigned kFileMode = 0644;
constexpr size_t kLineChars = 1023;
constexpr size_t kMaxField = 30;
constexpr uint32_t kHourMs = 3600000;
constexpr uint32_t kQuarterHourMs = 900000;

// Kinds of problem reports, each throttled on its own.
enum Report { kFolder, kFolderService, kMemory, kWriteNoPath, kWriteOpen,
              kReadOpen, kReadFailed, kNotPresent, kBadFormat, kReportKinds };

// The flag is needed because last starts at 0: without it, a first report made soon after the
// clock's zero would pass for a repeat and be held back.
struct Throttle {
    bool reported = false;
    uint32_t last = 0;
};
std::mutex g_report_mutex;
Throttle g_reports[kReportKinds];

// Faults in a file's content may be reported again after 15 minutes, all other kinds after an
// hour.
uint32_t interval_of(Report r) {
    return r == kNotPresent || r == kBadFormat ? kQuarterHourMs : kHourMs;
}

// True when a report of this kind may be written now (and notes the time).
bool may_report(Report r) {
    // The lock covers only the decision. The record is written after it is released, so a writer
    // waiting for the node-wide log lock does not hold up other threads here.
    std::lock_guard lk(g_report_mutex);
    // The slot belongs to the kind of report, not to a service or path: a report about one service
    // also silences the same kind for another until the interval has passed.
    Throttle& t = g_reports[r];
    const uint32_t now = clk::msec();
    if (t.reported && clk::difftime(now, t.last) < interval_of(r)) return false;
    t.reported = true;
    t.last = now;
    return true;
}

// Text beyond 2047 characters is cut, because vsnprintf never writes more than the buffer holds,
// its NUL included. The attribute lets the compiler check the arguments against the format.
__attribute__((format(printf, 1, 2))) std::string formatted(const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

void manager_log(const std::string& text) { log::message(kManagerName, text.c_str()); }

void throttled(Report r, const std::string& text) {
    if (may_report(r)) manager_log(text);
}

// Content reports are the server's own: under its application name.
void content_report(Report r, const std::string& text) {
    if (!may_report(r)) return;
    const DUNAX_ADDRESS a = identity::application_address();
    const std::string name(a.service, strnlen(a.service, DUNAX_NAME_LEN));
    log::message(name.empty() ? kManagerName : name.c_str(), text.c_str());
}

// The system's text for an error number, as the reports quote it.
std::string system_text(int err) {
    std::string t = pal::error_text(err);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    if (!t.empty()) return t;
    switch (err) {
        case 2: return "The system cannot find the file specified.";
        case 3: return "The system cannot find the path specified.";
        case 5: return "Access is denied.";
        case 32: return "The process cannot access the file because it is being used by another process.";
        default: {
            char buf[96];
            std::snprintf(buf, sizeof buf, "Text Unknown for system error=%d, FormatMessage error=%d", err, err);
            return buf;
        }
    }
}

// The name may fill its field without a NUL, so the length is bounded before copying; null gives
// an empty name.
std::string service_of(const char* service) {
    return service ? std::string(service, strnlen(service, kServiceChars)) : std::string();
}

// Creates the folders and gives the file's path; false (reported) when
// there is none. *err is the errno value of a folder that failed.
bool compose_path(const std::string& service, std::string* path, int* err) {
    *err = 0;
    // An empty name fails with *err still 0 and without a report, so callers must handle this case
    // themselves.
    if (service.empty()) return false;
    const std::string root = data_root();
    // The root comes first because the io folder can only be created inside an existing parent.
    for (const std::string& folder : {root, root + "/io"}) {
        const int e = pal::make_directory(folder);
        if (e != 0) {
            *err = e;
            // The folder's own error is logged on every failure; only the record naming the
            // service is throttled.
            manager_log(formatted("Error accessing folder %s, %s\n", folder.c_str(), system_text(e).c_str()));
            throttled(kFolderService,
                      formatted("Folder %s cannot be used for the PUT permissions of service %s\n", folder.c_str(),
                                service.c_str()));
            return false;
        }
    }
    *path = file_path(service);
    return true;
}

enum class Field { ok, empty, too_long, invalid };

// The value of a value line: its first comma-separated field after blanks,
// tabs and at most one comma, as a decimal number that must be 0 or 1.
Field field_value(const std::string& line, int* value) {
    size_t i = 0;
    bool comma = false;
    // One leading comma is skipped, a second one ends the field: ",1" and " , 1,x" both give 1,
    // while ",,1" gives an empty field.
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || (line[i] == ',' && !comma))) {
        if (line[i] == ',') comma = true;
        ++i;
    }
    const size_t end = line.find(',', i);
    const std::string f = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (f.empty()) return Field::empty;
    if (f.size() > kMaxField) return Field::too_long;
    int v = 0;
    // sscanf reads the leading number and ignores what follows it, so "1 yes" counts as 1. *value
    // is written only on success, and the caller's variable keeps its old content otherwise.
    if (std::sscanf(f.c_str(), "%d", &v) != 1 || (v != 0 && v != 1)) return Field::invalid;
    *value = v;
    return Field::ok;
}

// Borrows the open file; read() opens and closes it. One reader must serve all values of a file,
// since the position and the line count carry on from call to call.
struct LineReader {
    std::FILE* f;
    int number = 0;  // of the last line read, counting every line
    // The next value line; false at the end of the file or on a read error
    // (*err: errno, 0 at the end).
    bool next(std::string* line, int* err) {
        char buf[kLineChars + 1];
        for (;;) {
            // Cleared so that a read error cannot be reported with a number left by an earlier
            // call; EIO stands in when the failure sets none.
            errno = 0;
            if (!std::fgets(buf, sizeof buf, f)) {
                *err = std::ferror(f) ? (errno ? errno : EIO) : 0;
                return false;
            }
            ++number;
            size_t n = std::strlen(buf);
            if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
            // Empty lines and lines whose first non-blank character is '#' are passed over but
            // still counted, so reported numbers match the file. A line of blanks alone is
            // returned and then fails as an empty field.
            if (n == 0) continue;
            size_t k = std::strspn(buf, " \t");
            if (buf[k] == '#') continue;
            line->assign(buf, n);
            return true;
        }
    }
};

struct Parameter {
    const char* name;
    Code invalid;
};
// The index is the position of the value among the value lines of the file, so this order must
// match the calls in read() and the text composed in write().
constexpr Parameter kParameters[3] = {
    {"Enable/disable DUNAX puts operations parameter", err::MGMTFILE_PUTOPS_BAD_ENABLED},
    {"Allow puts to ALL tags parameter", err::MGMTFILE_PUTOPS_BAD_ALL_TAGS},
    {"Allow puts to SOME tags parameter", err::MGMTFILE_PUTOPS_BAD_SOME_TAGS},
};

// Reads value k (0..2); false with the status pushed when it is missing or
// invalid.
bool read_value(LineReader& r, const std::string& path, int k, int* value, DUNAX_ERRBLK* blk) {
    std::string line;
    int e = 0;
    if (!r.next(&line, &e)) {
        // At a plain end of file e is 0: nothing is logged, but the missing value still goes to
        // the status block.
        if (e) throttled(kReadFailed, formatted("Error %s reading file %s\n", system_text(e).c_str(), path.c_str()));
        push_errno(blk, e, err::MGMTFILE_PUTOPS_VALUE_MISSING);
        return false;
    }
    const Field f = field_value(line, value);
    if (f == Field::ok) return true;
    // Empty and overlong fields are logged as well; a value that is merely not 0 or 1 shows up
    // only in the status pushed below.
    if (f == Field::empty)
        content_report(kNotPresent, formatted("** Fatal, text %s not present in line %s file numbered %d\n",
                                              kParameters[k].name, line.c_str(), r.number));
    else if (f == Field::too_long)
        content_report(kBadFormat, formatted("** Error, text %s bad format at line %s, line numbered %d\n",
                                             kParameters[k].name, line.c_str(), r.number));
    push(blk, kParameters[k].invalid);
    return false;
}

template <class T>
void set(T* out, T v) {
    // Callers may pass null for results they do not want.
    if (out) *out = v;
}

}  // namespace

// Trailing slashes go so that names can be appended with "/": "/data/" becomes "/data". A lone "/"
// is kept.
std::string data_root() {
    std::string root = dirs::data_dir();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// With the root "/data" and the service "SRV1" this gives "/data/io/SRV1__putsOperationscfg.def".
std::string file_path(const std::string& service) { return data_root() + "/io/" + service + kFileSuffix; }

// The name becomes part of a file name, so separators and a leading dot are refused. The test for
// n == 0 must come first, as it also keeps a null service from being read.
bool service_name_ok(const char* service) noexcept {
    const size_t n = service ? strnlen(service, kServiceChars) : 0;
    if (n == 0 || service[0] == '.') return false;
    for (size_t i = 0; i < n; ++i)
        if (service[i] == '/' || service[i] == '\\') return false;
    return true;
}

void read(const char* service, uint32_t* enabled, int32_t* all_tags, int32_t* some_tags,
          DUNAX_ERRBLK* blk) noexcept {
    try {
        clear(blk);
        const std::string name = service_of(service);
        std::string path;
        int folder_err = 0;
        // An empty name is let through here and fails in compose_path(), which lets the log show
        // it as <EMPTY>.
        if (!name.empty() && !service_name_ok(service)) {
            manager_log(formatted("Error opening service's [%s] parameters file\n", name.c_str()));
            push(blk, err::MGMTFILE_PUTOPS_BAD_SERVICE_NAME);
            return;
        }
        if (!compose_path(name, &path, &folder_err)) {
            manager_log(formatted("Error opening service's [%s] parameters file\n", name.empty() ? "<EMPTY>" : name.c_str()));
            return;
        }
        errno = 0;
        std::FILE* f = std::fopen(path.c_str(), "re");
        if (!f) {
            const int e = errno;
            throttled(kReadOpen, formatted("Error %s opening parameters file %s\n", system_text(e).c_str(), path.c_str()));
            if (e == ENOENT || e == ENOTDIR) {
                set(enabled, 1u);
                set(all_tags, 1);
                set(some_tags, 0);
                push_errno(blk, 2, err::MGMTFILE_PUTOPS_MISSING);
            } else {
                // The file is there but says nothing we can read: that is
                // no permission.
                push_errno(blk, e, err::MGMTFILE_PUTOPS_UNREADABLE);
            }
            return;
        }
        LineReader r{f};
        int v = 0;
        // If the first value fails, none of the results is touched. Once it is good, both tag
        // results are set to 0 before reading on, so a fault further down leaves them denying.
        if (read_value(r, path, 0, &v, blk)) {
            set(enabled, static_cast<uint32_t>(v));
            set(all_tags, 0);
            set(some_tags, 0);
            if (read_value(r, path, 1, &v, blk)) {
                set(all_tags, v);
                // With all tags allowed the third line is not read and some_tags stays 0. The
                // values 1, 0, 1 give enabled 1, all_tags 0, some_tags 1; the values 1, 1 are
                // already a complete file.
                if (v != 1 && read_value(r, path, 2, &v, blk)) set(some_tags, v);
            }
        }
        std::fclose(f);
    } catch (...) {
        throttled(kMemory, "No more memory found, while composing PUT permissions file name for server " +
                               service_of(service) + "\n");
    }
}

void write(const char* service, uint32_t enabled, uint32_t all_tags, uint32_t some_tags,
           DUNAX_ERRBLK* blk) noexcept {
    try {
        clear(blk);
        const std::string name = service_of(service);
        if (!name.empty() && !service_name_ok(service)) {
            throttled(kWriteNoPath, formatted("Error %s opening service's [%s] parameters file %s\n",
                                              "Invalid service name", name.c_str(), ""));
            push(blk, err::MGMTFILE_PUTOPS_BAD_SERVICE_NAME);
            return;
        }
        std::string path;
        int e = 0;
        if (!compose_path(name, &path, &e)) {
            // compose_path() leaves 0 for an empty name; ENOENT makes it report and return as a
            // missing file.
            if (name.empty()) e = ENOENT;
            throttled(kWriteNoPath,
                      formatted("Error %s opening service's [%s] parameters file %s\n", system_text(e).c_str(), name.c_str(), ""));
            if (e == ENOENT) push_errno(blk, 2, err::MGMTFILE_PUTOPS_MISSING);
            else push_raw(blk, 1, e);
            return;
        }
        // Three int values of at most 11 characters, their line ends and the NUL take 37 bytes, so
        // the text always fits.
        char content[64];
        std::snprintf(content, sizeof content, "%d\n%d\n%d\n", static_cast<int>(enabled), static_cast<int>(all_tags),
                      static_cast<int>(some_tags));
        e = pal::replace_file(path, content, kFileMode);
        if (e != 0) {
            throttled(kWriteOpen,
                      formatted("Error %s opening service [%s] put parameters file %s\n", system_text(e).c_str(), name.c_str(),
                                path.c_str()));
            if (e == ENOENT) push_errno(blk, 2, err::MGMTFILE_PUTOPS_MISSING);
            else push_raw(blk, 1, e);
        }
    } catch (...) {
        throttled(kMemory, "No more memory found, while composing PUT permissions file name for server " +
                               service_of(service) + "\n");
    }
}

void reset_reports_for_tests() noexcept {
    std::lock_guard lk(g_report_mutex);
    // A fresh Throttle has reported false, so the next report of each kind is written at once.
    for (Throttle& t : g_reports) t = Throttle{};
}

}  // namespace dunax::puts
