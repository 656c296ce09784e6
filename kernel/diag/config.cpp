/*
 * Reads the diagnostics configuration file into lists of switches and routes, one list for each
 * filter slot, and decides from them whether a record is written and to which files. init reads
 * the file and then applies the setter values kept in Pending. After that a Request takes the
 * lock, rereads the file when it is due and fills a Context with the program's own slots, and
 * decide looks up the rest. The lists, files and cached matches are guarded by the lock in State;
 * phase, log_state and next_check are atomics, so they can be tested without it.
 */
#include "kernel/diag/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dunax/dunax_utils.h"
#include "kernel/foundation/logical_devices_file.h"
#include "kernel/diag/files.h"
#include "kernel/diag/sinks.h"
#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/directories.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"

namespace dunax::diag {

State& state() noexcept {
    static auto* s = new State();  // lives to process end: sinks may run late
    return *s;
}

// Kept apart from State with a mutex of its own, as setters may run before init has set anything
// up.
Pending& pending() noexcept {
    static auto* p = new Pending();
    return *p;
}

OutputFile::~OutputFile() {
    if (named) pal::named_mutex_close(named);
}

namespace {

// Control characters and the space count as blank. The cast keeps bytes from 128 up from turning
// negative and counting too.
inline bool blank(char c) { return static_cast<unsigned char>(c) < 33; }

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Whole text as an int32 in the C library's bases; false when it is not one.
bool to_number(const std::string& text, int32_t* out) {
    const std::string t = trim(text);
    if (t.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the prefix into account: "0x1F" is 31 and "010" is 8, while "08" is refused
    // because the parse stops at the 8.
    const long v = std::strtol(t.c_str(), &end, 0);
    // The explicit range test is needed where long is wider than 32 bits, since strtol then
    // reports no overflow for such values.
    if (errno || end == t.c_str() || *end != '\0' || v > INT32_MAX || v < INT32_MIN) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Indexed by transaction type. The types 0, 6 and 23 have no name, so users of the table must
// expect null. No name contains a hyphen, which expand_pattern relies on when it splits at
// hyphens.
constexpr const char* kTransNames[41] = {
    nullptr, "GET", "GETHIST", "PUT", "DECL", "CANC", nullptr, "SHUT", "LOGBLK", "FMTBLK",
    "LOGMSG", "UNS", "CONNECT", "DISCONNECT", "FMTSTS", "MSG", "STOPGET", "ACK", "STOPPUT",
    "PING", "START_SERVER", "STOP_SERVER", "GET_SERVER_STATUS", nullptr,
    "GET_SERVER_CONFIGURATION", "ADD_SERVER", "MODIFY_SERVER_CONFIGURATION", "REMOVE_SERVER",
    "SET_LOGICAL_DEVICE", "GET_MGMT_PARAMS", "SET_MGMT_PARAMS", "REJECT", "DEL_LOGICAL_DEVICE",
    "REMOVE_SF_SERVICES", "REMOVE_TCPIP_SERVICE", "NOTIFY_SERVER_STATUS", "GET_SERVER_STATUS_V1",
    "REFRESH_COLLABORATIVE", "COLLABORATIVE_STATUS", "RESUME_COLLABORATIVE",
    "COLLAB_SOURCE_FWD_STATUS"};

constexpr const char* kLevels[3] = {"HEADER", "CONTENT_HEADER", "CONTENT"};
constexpr const char* kMsgTypes[3] = {"REQ", "REPLY", "NOTIF"};

// ---- the configuration file ---------------------------------------------------

enum class Kw {
    // The order matters: apply_line gets the slot number by subtracting sw_device or rt_device, so
    // both runs must list the slots in the same order as the slot constants.
    revision, reload, logging, max_size, thread_lock, file_lock, default_log,
    sw_device, sw_app, sw_task, sw_category, sw_id, sw_lid, sw_tid, sw_oid,
    rt_device, rt_app, rt_task, rt_category, rt_id, rt_lid, rt_tid, rt_oid, none
};

struct Keyword {
    const char* text;
    Kw kw;
};

// The texts are upper-case because apply_line upper-cases a token before it looks it up.
constexpr Keyword kKeywords[] = {
    {"FILE_REVISION", Kw::revision},       {"RELOAD_INTERVAL", Kw::reload},
    {"DIAGNOSTIC_LOGGING", Kw::logging},   {"MAXIMUM_LOG_SIZE", Kw::max_size},
    {"THREAD_LOCK_TIMEOUT", Kw::thread_lock}, {"LOGFILE_LOCK_TIMEOUT", Kw::file_lock},
    {"DEFAULT_LOG", Kw::default_log},      {"DEVICE", Kw::sw_device},
    {"APPLICATION", Kw::sw_app},           {"TASK", Kw::sw_task},
    {"CATEGORY", Kw::sw_category},         {"ID", Kw::sw_id},
    {"LID", Kw::sw_lid},                   {"TID", Kw::sw_tid},
    {"OID", Kw::sw_oid},                   {"DEVICE_LOG", Kw::rt_device},
    {"APPLICATION_LOG", Kw::rt_app},       {"TASK_LOG", Kw::rt_task},
    {"CATEGORY_LOG", Kw::rt_category},     {"ID_LOG", Kw::rt_id},
    {"LID_LOG", Kw::rt_lid},               {"TID_LOG", Kw::rt_tid},
    {"OID_LOG", Kw::rt_oid},
};

Kw keyword(const std::string& t) {
    for (const auto& k : kKeywords)
        if (t == k.text) return k.kw;
    return Kw::none;
}

// The tokens of a line as the library's tokenizer gives them for the two
// delimiters comma and equals sign (no quoting): the line without trailing
// blanks, ended by a comma unless it ends with one, split at every
// delimiter; empty tokens count.
std::vector<std::string> split_line(const std::string& line) {
    std::vector<std::string> out;
    std::string copy = line;
    while (!copy.empty() && blank(copy.back())) copy.pop_back();
    if (copy.empty()) return out;
    // The added comma closes the last token in the loop below. "DEVICE=PLC1,ON" becomes
    // "DEVICE=PLC1,ON," and gives DEVICE, PLC1 and ON, while "A,,B" gives an empty token in the
    // middle.
    if (copy.back() != ',') copy += ',';
    size_t start = 0;
    for (size_t i = 0; i < copy.size(); ++i) {
        if (copy[i] == ',' || copy[i] == '=') {
            out.push_back(copy.substr(start, std::min<size_t>(i - start, DUNAX_TOKEN_MAX)));
            start = i + 1;
        }
    }
    return out;
}

// Finds value in the list of slot, adding it when missing.
FilterEntry& entry_for(int slot, const std::string& value) {
    auto& l = state().lists[static_cast<size_t>(slot)];
    for (auto& e : l)
        if (e.value == value) return e;
    // Grows the list by a fixed step instead of leaving the growth to the vector. Adding an entry
    // may move the list, so a reference returned earlier must not be kept across calls.
    if (l.size() == l.capacity()) l.reserve(l.size() + kListStep);
    // A new entry is neither on nor off and has no file, until apply_value sets one or the other.
    l.push_back(FilterEntry{value.substr(0, kMaxValueChars), 0, -1, 0});
    return l.back();
}

// Expands MESSAGE-x-y-z into the categories it stands for; false when the
// pattern names nothing.
bool expand_pattern(const std::string& v, std::vector<std::string>* out) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Runs one position past the end so that the last part is closed as well.
    for (size_t i = 0; i <= v.size(); ++i) {
        if (i == v.size() || v[i] == '-') {
            parts.push_back(v.substr(start, i - start));
            start = i + 1;
        }
    }
    // Exactly four parts are needed, so "MESSAGE-HEADER-REQ" is refused.
    if (parts.size() != 4 || parts[0] != "MESSAGE") return false;
    std::vector<const char*> xs, ys, zs;
    for (const char* l : kLevels)
        if (parts[1] == "*" || parts[1] == l) xs.push_back(l);
    for (const char* m : kMsgTypes)
        if (parts[2] == "*" || parts[2] == m) ys.push_back(m);
    for (const char* t : kTransNames)
        if (t && (parts[3] == "*" || parts[3] == t)) zs.push_back(t);
    if (xs.empty() || ys.empty() || zs.empty()) return false;
    // One category for each combination: "MESSAGE-*-REQ-GET" gives 3, and stars in all three
    // places give 3 x 3 x 38 = 342.
    for (const char* x : xs)
        for (const char* y : ys)
            for (const char* z : zs) out->push_back(std::string("MESSAGE-") + x + "-" + y + "-" + z);
    return true;
}

// Applies a switch (sw != 0) or a route (file >= 0) to one value of slot.
bool apply_value(int slot, const std::string& value, int32_t sw, int32_t file, bool task_route) {
    int target = slot;
    std::string v = value;
    // A value of the ID slot may name another slot by its first letter: "L10-20" goes to the LID
    // list as "10-20", while "1234" stays in the ID list.
    if (slot == kId && !v.empty()) {
        const char c = v[0];
        if (c == 'L' || c == 'l') target = kLid;
        else if (c == 'T' || c == 't') target = kTid;
        else if (c == 'O' || c == 'o') target = kOid;
        if (target != kId) v.erase(0, 1);
    }
    std::vector<std::string> values;
    // Other categories are taken literally; only those that start with MESSAGE- are patterns.
    if (target == kCategory && v.rfind("MESSAGE-", 0) == 0) {
        if (!expand_pattern(v, &values)) return false;
    } else {
        values.push_back(v);
    }
    State& s = state();
    for (const auto& one : values) {
        FilterEntry& e = entry_for(target, one);
        // Only the part that was given is written, so a switch line and a route line for the same
        // value meet in one entry, in either order. For the same part the later line wins.
        if (sw) e.sw = sw;
        if (file >= 0) {
            e.file = file;
            auto& f = *s.files[static_cast<size_t>(file)];
            if (task_route) {
                // A file reached by a single task route stays unshared. The second task route, or
                // one route of another kind, makes it shared.
                if (++f.task_routes > 1) f.shared = true;
            } else {
                f.shared = true;
            }
        }
    }
    return true;
}

void report_line(int number, const std::string& line) {
    // Uses a block of its own, so an invalid line is logged but does not make the reading of the
    // file fail.
    DUNAX_ERRBLK b = cleared_block();
    push(&b, err::DIAG_CFG_BAD_LINE);
    const std::string who = caller_name();
    log::block(who.c_str(), &b);
    log::messagef(who.c_str(),
                  "Line number %d in diagnostics cfg file could not be parsed or is invalid\n\"%s\"\n",
                  number, line.c_str());
}

// Applies one line; false when it is invalid.
bool apply_line(int number, const std::vector<std::string>& raw, DUNAX_ERRBLK* blk) {
    State& s = state();
    Settings& st = s.settings;
    std::vector<std::string> tok;
    tok.reserve(raw.size());
    // Keywords and values are compared in upper case. File names are taken from raw instead, as
    // upper-casing would change the path.
    for (const auto& r : raw) tok.push_back(trim(upper(r)));
    if (tok.size() < 2) return false;
    const Kw kw = keyword(tok[0]);
    const size_t n = tok.size();
    int32_t v = 0;
    switch (kw) {
    case Kw::none:
    // OID_LOG is a known keyword but is refused like an unknown one, so OID values can be switched
    // but not routed by a line of their own.
    case Kw::rt_oid: return false;
    case Kw::revision:
        // Accepted on the first line of the file only. number counts comment and empty lines too,
        // so one above it makes this line invalid.
        if (number != 1 || n != 2) return false;
        if (to_number(tok[1], &v) && v > 0) st.revision = v;
        return true;
    case Kw::reload:
        if (n != 2) return false;
        // A value that is not a number leaves the setting alone, yet the line counts as valid.
        if (to_number(tok[1], &v)) st.reload_seconds = v;
        return true;
    case Kw::logging:
        if (n != 2) return false;
        // Another word changes nothing and is not reported.
        if (tok[1] == "ON") st.log_state = kStateOn;
        else if (tok[1] == "OFF") st.log_state = kStateOff;
        else if (tok[1] == "DISABLE") st.log_state = kStateDisable;
        return true;
    case Kw::max_size:
        if (!to_number(tok[1], &v)) return false;
        // Given in millions of bytes and held to 0 to 1000: 5 gives 5,000,000 and 2000 gives
        // 1,000,000,000. The product is taken in 64 bits.
        st.max_log_size = int64_t{std::clamp(v, 0, 1000)} * 1000000;
        return true;
    case Kw::thread_lock:
    case Kw::file_lock: {
        if (!to_number(tok[1], &v)) return false;
        // Seconds become milliseconds: 30 gives 30000. A negative value becomes 0, which means
        // waiting without limit, and 5,000,000 seconds would pass 32 bits and is held at
        // UINT32_MAX.
        const uint32_t ms = v < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(int64_t{v} * 1000, UINT32_MAX));
        (kw == Kw::thread_lock ? st.thread_lock_ms : st.file_lock_ms) = ms;
        return true;
    }
    case Kw::default_log: {
        if (n != 2) return false;
        const std::string path = resolve_file_name(trim(raw[1]));
        if (path.empty()) return false;
        const int32_t id = register_file(path, blk);
        if (id < 0) return false;
        // The default log can receive records from every filter, so it is shared from the start.
        s.files[static_cast<size_t>(id)]->shared = true;
        s.default_file = id;
        return true;
    }
    default: break;
    }
    const int kwi = static_cast<int>(kw);
    if (kw >= Kw::sw_device && kw <= Kw::sw_oid) {
        if (n < 3) return false;
        // The last token decides: 1 for ON, -1 for OFF, and 0 makes the line invalid.
        const int32_t sw = tok[n - 1] == "ON" ? 1 : tok[n - 1] == "OFF" ? -1 : 0;
        if (!sw) return false;
        const int slot = kwi - static_cast<int>(Kw::sw_device);
        // Handles the tokens between the keyword and the last one. Values ahead of an invalid one
        // stay applied although the line is reported.
        for (size_t i = 1; i + 1 < n; ++i)
            if (!apply_value(slot, tok[i], sw, -1, false)) return false;
        return true;
    }
    // Routing lines DEVICE_LOG .. TID_LOG.
    if (n < 3) return false;
    // In a route line the last token is the file: "TASK_LOG=A,B,x.log" sends both A and B to
    // x.log.
    const std::string path = resolve_file_name(trim(raw[n - 1]));
    if (path.empty()) return false;
    const int32_t id = register_file(path, blk);
    if (id < 0) return false;
    const int slot = kwi - static_cast<int>(Kw::rt_device);
    // Passes a switch of 0, so a route alone does not turn anything on; decide also needs a switch
    // that is on.
    for (size_t i = 1; i + 1 < n; ++i)
        if (!apply_value(slot, tok[i], 0, id, slot == kTask)) return false;
    return true;
}

// Goes back to the defaults before the file is read, so a line removed from the file loses its
// effect at the next read. The program's own slot values stay.
void reset_settings() {
    State& s = state();
    s.settings = Settings{};
    for (auto& l : s.lists) {
        l.clear();
        l.shrink_to_fit();
    }
    // The cached matches are positions in the lists just emptied, so they must be dropped together
    // with them.
    s.program_match = {kNotLookedUp, kNotLookedUp, kNotLookedUp};
    s.files.clear();
    s.default_file = -1;
}

void read_file(DUNAX_ERRBLK* blk) {
    State& s = state();
    reset_settings();
    // Registered before the file is read, so that it stands when there is no DEFAULT_LOG line;
    // such a line replaces it.
    s.default_file = register_file(dirs::log_dir() + kDefaultLogName, blk);
    if (s.default_file >= 0) s.files[static_cast<size_t>(s.default_file)]->shared = true;

    std::FILE* f = std::fopen(s.config_path.c_str(), "r");
    if (!f) {
        const int e = errno;
        // A missing file is a normal case and only disables the diagnostics. Other failures push
        // the system's number first and the library's code above it, and are logged.
        if (e != ENOENT) {
            push_raw(blk, 121, e);
            push(blk, err::DIAG_CFG_OPEN_FAILED);
            log::block(caller_name().c_str(), blk);
        }
        s.settings.log_state = kStateDisable;
        return;
    }
    try {
        // Room for the longest line, its newline and the terminator.
        char buf[kMaxLineChars + 2];
        int number = 0;
        while (std::fgets(buf, sizeof buf, f)) {
            ++number;
            size_t len = std::strlen(buf);
            const bool whole = len > 0 && buf[len - 1] == '\n';
            // The buffer is full and holds no newline, so more of the line may follow. It is read
            // off here; otherwise the next fgets would return it as a new line and the line
            // numbers would be wrong.
            if (!whole && len == sizeof buf - 1) {
                // Longer than a line may be: the rest is dropped.
                int c;
                while ((c = std::fgetc(f)) != EOF && c != '\n') {
                }
            }
            while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) buf[--len] = '\0';
            // A line without its newline can fill the buffer with one character more than allowed.
            if (len > kMaxLineChars) buf[kMaxLineChars] = '\0';
            const std::string line(buf);
            // An exclamation mark starts a comment that runs to the end of the line.
            std::string text = line.substr(0, line.find('!'));
            // Lines left without a printable ASCII character are skipped and not reported as
            // invalid.
            if (std::none_of(text.begin(), text.end(),
                             [](char c) { return c > 32 && c < 127; }))
                continue;
            // The report shows the line with its comment, as it stands in the file.
            if (!apply_line(number, split_line(text), blk)) report_line(number, line);
        }
    } catch (...) {
        // Caught here so that the file is still closed below. What was applied before the failure
        // stays in effect.
        DUNAX_ERRBLK b = cleared_block();
        push(&b, err::DIAG_NO_MEMORY);
        log::block(caller_name().c_str(), &b);
        push(blk, err::DIAG_NO_MEMORY);
    }
    std::fclose(f);
}

// Returns the cached position or searches without storing the result, because the caller may hold
// the lock only shared. The Request constructor fills the cache when it holds the lock alone.
int32_t program_lookup(int slot) {
    State& s = state();
    auto& m = s.program_match[static_cast<size_t>(slot)];
    if (m != kNotLookedUp) return m;
    return lookup(slot, s.program[static_cast<size_t>(slot)]);
}

std::string display(const std::string& v) { return v.empty() ? "Not Defined" : v; }

// The filter summary of the program-level slots after a setter (or the
// device taken from a message) changed one; written while the diagnostics
// are initialised and not disabled. Runs under the lock.
void write_filter_summary(const char* what) {
    State& s = state();
    // In phase 1 init is still applying the kept values, so no summary is written for each of
    // them.
    if (s.phase.load() != 2 || s.log_state.load() == kStateDisable) return;
    std::string text = std::string("Dunax diagnostic filter ") + what +
                       " defined. The following filters are defined for this program";
    char tail[3 * kMaxValueChars + 64];
    std::snprintf(tail, sizeof tail, "\nTask=%s  Device=%s  Application=%s\n",
                  display(s.program[kTask]).c_str(), display(s.program[kDevice]).c_str(),
                  display(s.program[kApplication]).c_str());
    text += tail;
    log::message(caller_name().c_str(), text.c_str());
}

// Stores a program-level slot and writes the filter summary.
void store_program_slot(int slot, const std::string& value, const char* what) {
    State& s = state();
    Context ctx;
    Request r(ctx);  // only for the lock: the slot is stored whatever the log state
    // Without the exclusive hold nothing is stored. That happens on a lock time-out and when the
    // thread already holds the lock shared.
    if (!r.exclusive()) return;
    s.program[static_cast<size_t>(slot)] = value;
    s.program_match[static_cast<size_t>(slot)] = kNotLookedUp;
    // The writes are done, so other readers may go on while the summary is written to the log.
    r.to_shared();
    write_filter_summary(what);
}

// Keeps a setter's value until initialisation; true when it was kept.
bool keep_pending(std::string Pending::*field, bool Pending::*flag, const char* text,
                  bool device_is_service) {
    // From phase 1 on, the setters store their value directly.
    if (state().phase.load() != 0) return false;
    Pending& p = pending();
    std::lock_guard lk(p.mu);
    p.*field = text ? text : "";
    p.*flag = true;
    // A device name and a service name share one field, so of several early calls the last one
    // counts, and this flag tells which kind it was.
    if (flag == &Pending::device_set) p.device_is_service = device_is_service;
    return true;
}

// The logical device whose device server is service, from the logical
// devices file.
bool device_of_service(const char* service, std::string* device) {
    // Cut to the length a service name can have and compared without regard to case. The first
    // matching record of the file wins.
    const std::string wanted = upper(std::string(service).substr(0, DUNAX_NAME_LEN - 1));
    std::FILE* f = std::fopen(ldev::file_path().c_str(), "r");
    if (!f) return false;
    ldev::Record r{};
    bool found = false;
    while (!found && ldev::read_record(f, &r)) {
        if (upper(r.service) == wanted) {
            *device = r.name;
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

}  // namespace

// Puts a setter's text into the form the lists hold: without leading blanks, at most
// kMaxValueChars long and in upper case. Null gives an empty text, which lookup matches with
// nothing.
std::string slot_text(const char* text) {
    if (!text) return {};
    const char* p = text;
    while (*p && blank(*p)) ++p;
    std::string s(p, strnlen(p, kMaxValueChars));
    return upper(s);
}

std::string caller_name() {
    const DUNAX_ADDRESS& me = state().me;
    std::string name(me.service, strnlen(me.service, DUNAX_NAME_LEN - 1));
    // me is empty until init has filled it, so earlier messages ask for the program's address
    // directly.
    if (name.empty()) {
        const DUNAX_ADDRESS a = identity::application_address();
        name.assign(a.service, strnlen(a.service, DUNAX_NAME_LEN - 1));
    }
    return name;
}

const char* transaction_name(int32_t t) noexcept {
    // The result is also null for the numbers within the range that have no name.
    return t >= 1 && t <= 40 ? kTransNames[t] : nullptr;
}

const char* message_type_name(int32_t m) noexcept {
    return m >= 1 && m <= 3 ? kMsgTypes[m - 1] : nullptr;
}

// Reads the file again when force is set, on the first call, or when the interval is over and the
// file's stamp has changed. The caller must hold the lock exclusively, as the lists and files are
// replaced. It then publishes the settings that are read without the lock.
void reread(bool force, DUNAX_ERRBLK* blk) noexcept {
    State& s = state();
    try {
        const int64_t now = clk::now().seconds;
        if (!force && s.read_before) {
            if (s.settings.reload_seconds <= 0) return;
            // With an interval of 60 and a last check at 1000, a call at 1059 returns here and one
            // at 1060 looks at the file's stamp.
            if (now - s.last_check < s.settings.reload_seconds) return;
            const pal::FileStamp st = pal::file_stamp(s.config_path);
            // Unchanged: look again one interval later.
            s.last_check = now;
            s.next_check.store(now + s.settings.reload_seconds);
            if (st == s.stamp) return;
        }
        // What is read now is what the next check compares with.
        s.stamp = pal::file_stamp(s.config_path);
        s.last_check = now;
        const bool initialised = s.phase.load() != 0 && s.read_before;
        // Saved because read_file puts all settings back to their defaults first.
        const uint32_t thread_ms = s.settings.thread_lock_ms, file_ms = s.settings.file_lock_ms;
        read_file(blk);
        // A lock time-out of 0 (wait without limit) stays so while the
        // program runs.
        if (initialised) {
            if (thread_ms == 0) s.settings.thread_lock_ms = 0;
            if (file_ms == 0) s.settings.file_lock_ms = 0;
        }
        s.read_before = true;
        s.thread_lock_ms.store(s.settings.thread_lock_ms);
        // Without a reload interval the next check lies at the end of time, so poll_config never
        // finds it due.
        s.next_check.store(s.settings.reload_seconds > 0 ? now + s.settings.reload_seconds : INT64_MAX);
        bool on = false;
        for (const auto& l : s.lists)
            for (const auto& e : l) on = on || e.sw == 1;
        const bool was_on = s.anything_on.exchange(on);
        const int32_t before = s.log_state.exchange(s.settings.log_state);
        // The sinks are set up again only when the log state changed, or when the first switch
        // came on or the last one went off.
        if (before != s.settings.log_state || was_on != on) install_sinks();
    } catch (...) {
        push(blk, err::DIAG_NO_MEMORY);
    }
}

// Matches a positive number against one entry: "100-200" takes 150, "100-" and "100-*" take
// everything from 100 up, and "*-10" takes 1 to 10. An entry with a bound that is not a positive
// number matches nothing.
bool range_matches(const std::string& entry, int64_t n) noexcept {
    if (n <= 0 || entry.empty()) return false;
    const size_t dash = entry.find('-');
    const std::string lo = entry.substr(0, dash);
    int64_t a = 0;
    if (lo == "*") {
        a = 1;
    } else {
        int32_t v = 0;
        if (!to_number(lo, &v)) return false;
        a = v;
    }
    if (a <= 0 || n < a) return false;
    // No hyphen: the entry stands for a single number.
    if (dash == std::string::npos) return n == a;
    const std::string hi = entry.substr(dash + 1);
    if (hi.empty() || hi == "*") return true;
    int32_t b = 0;
    return to_number(hi, &b) && b > 0 && n <= b;
}

// Gives the position of the first matching entry in the slot's list, or kNoMatch. The position
// holds only until the lists are next read, so it is used under the same lock. An empty value or
// list matches nothing.
int32_t lookup(int slot, const std::string& value) noexcept {
    if (value.empty()) return kNoMatch;
    const auto& l = state().lists[static_cast<size_t>(slot)];
    if (l.empty()) return kNoMatch;
    // These two lists hold numbers and ranges, so the value is compared by size. Where ranges
    // overlap, the earlier line of the file wins.
    if (slot == kLid || slot == kOid) {
        char* end = nullptr;
        const long long n = std::strtoll(value.c_str(), &end, 10);
        if (end == value.c_str()) return kNoMatch;
        for (size_t i = 0; i < l.size(); ++i)
            if (range_matches(l[i].value, n)) return static_cast<int32_t>(i);
        return kNoMatch;
    }
    for (size_t i = 0; i < l.size(); ++i)
        if (l[i].value == value) return static_cast<int32_t>(i);
    return kNoMatch;
}

// Decides on one record: one matching entry that is off refuses it, and at least one must be on.
// The files then come from the routes of the matching entries. files must have room for kSlots
// numbers, as each slot adds at most one.
bool decide(Context& c, int32_t* files, int* count) noexcept {
    State& s = state();
    *count = 0;
    bool any_on = false;
    for (int i = 0; i < kSlots; ++i) {
        auto& m = c.match[static_cast<size_t>(i)];
        // The result is stored in the context, so a slot is looked up once even when decide runs
        // again on it.
        if (m == kNotLookedUp) m = lookup(i, c.value[static_cast<size_t>(i)]);
        if (m < 0) continue;
        const int32_t sw = s.lists[static_cast<size_t>(i)][static_cast<size_t>(m)].sw;
        // Off wins over on: with the task on and the category off, the record is not written.
        if (sw < 0) return false;
        if (sw > 0) any_on = true;
    }
    if (!any_on) return false;
    // The order in which files are listed, starting with the task's route.
    static constexpr int kOrder[kSlots] = {kTask, kId, kLid, kOid, kTid, kCategory, kApplication, kDevice};
    for (int slot : kOrder) {
        const int32_t m = c.match[static_cast<size_t>(slot)];
        if (m < 0) continue;
        const int32_t f = s.lists[static_cast<size_t>(slot)][static_cast<size_t>(m)].file;
        if (f < 0 || static_cast<size_t>(f) >= s.files.size()) continue;
        // Two slots may route to the same file; it is listed once, so the record is not written
        // there twice.
        if (std::find(files, files + *count, f) == files + *count) files[(*count)++] = f;
    }
    // The default log is used only when no matching entry has a route.
    if (*count == 0 && s.default_file >= 0) files[(*count)++] = s.default_file;
    return *count > 0;
}

// Filters single items within a message by list id, item number and tag name. A negative number or
// a null tag means that this test is left out.
bool item_passes(int64_t list_id, int64_t item, const char* tag) noexcept {
    State& s = state();
    auto range_on = [&](int slot, int64_t n) {
        const auto& l = s.lists[static_cast<size_t>(slot)];
        // An empty list sets no condition. Once it has entries, a number passes only if the first
        // entry that matches it is on, so an entry with a route but no switch keeps it out.
        if (l.empty()) return true;
        for (const auto& e : l)
            if (range_matches(e.value, n)) return e.sw == 1;
        return false;
    };
    if (list_id >= 0 && !range_on(kLid, list_id < 0 ? -list_id : list_id)) return false;
    if (item >= 0 && !range_on(kOid, item)) return false;
    if (tag) {
        const auto& l = s.lists[kTid];
        if (l.empty()) return true;
        const std::string name = upper(tag);
        // Part of the name is enough: an entry "TANK" matches the tag "Tank1_Level". The first
        // entry found in the name decides.
        for (const auto& e : l)
            if (name.find(e.value) != std::string::npos) return e.sw == 1;
        return false;
    }
    return true;
}

// Takes the lock, brings the configuration up to date if that is due, and copies the program's
// slots with their matches into ctx. It starts with an exclusive hold because the reread and the
// cached matches write to the state; to_shared gives that up once the writes are done.
Request::Request(Context& ctx) noexcept {
    State& s = state();
    LockResult r = s.lock.lock_exclusive(s.thread_lock_ms.load());
    // The thread already reads under this lock and would wait for itself if it asked for an
    // exclusive hold, so it takes one more shared hold.
    if (r == LockResult::held_shared) {
        // Inside this thread's own shared hold: no reread, no cache writes.
        s.lock.lock_shared(0);
        held_ = true;
    } else if (r != LockResult::ok) {
        DUNAX_ERRBLK b = cleared_block();
        push(&b, lock_failure_code(r));
        log::block(caller_name().c_str(), &b);
        // Leaves before held_ is set, so the destructor releases nothing.
        return;
    } else {
        held_ = exclusive_ = true;
        if (s.log_state.load() != kStateDisable && s.phase.load() != 0) {
            DUNAX_ERRBLK b = cleared_block();
            // The codes go into a block that is dropped, since the caller asked for a record and
            // not for a reread.
            reread(false, &b);
        }
        // Done after the reread, which empties the cache.
        for (int i = 0; i < 3; ++i) {
            auto& m = s.program_match[static_cast<size_t>(i)];
            if (m == kNotLookedUp) m = lookup(i, s.program[static_cast<size_t>(i)]);
        }
    }
    for (int i = 0; i < 3; ++i) {
        ctx.value[static_cast<size_t>(i)] = s.program[static_cast<size_t>(i)];
        ctx.match[static_cast<size_t>(i)] = program_lookup(i);
    }
    active_ = s.log_state.load() == kStateOn;
}

// After this call the state may only be read, so everything that changes it must come before.
void Request::to_shared() noexcept {
    if (held_ && exclusive_) {
        state().lock.downgrade();
        exclusive_ = false;
    }
}

Request::~Request() {
    // With kept_ set the hold outlives this object and is not released here.
    if (!held_ || kept_) return;
    if (exclusive_)
        state().lock.unlock_exclusive();
    else
        state().lock.unlock_shared();
}

// Takes the diagnostics through their phases: 0 while the file is read and setters are kept, 1
// while the kept values are applied, 2 when ready. A failure to get the lock or to read the file
// leaves the phase at 0.
void init(DUNAX_ERRBLK* blk) noexcept {
    State& s = state();
    clear(blk);
    s.phase.store(0);
    try {
        {
            LockResult r = s.lock.lock_exclusive(s.thread_lock_ms.load());
            if (r != LockResult::ok) {
                push(blk, lock_failure_code(r));
                return;
            }
            s.program = {};
            s.program_match = {kNotLookedUp, kNotLookedUp, kNotLookedUp};
            s.me = identity::application_address();
            s.config_path = dirs::def_dir() + kConfigFile;
            s.read_before = false;
            // Forced, so the file is read whatever interval or stamp an earlier run left behind.
            reread(true, blk);
            // Released before the setters below, which take the lock themselves.
            s.lock.unlock_exclusive();
        }
        if (failed(blk)) return;
        // Must come before the setters are called, or they would put the values back into Pending.
        s.phase.store(1);
        Pending& p = pending();
        // The values are copied out under the mutex, which is free again before the setters run.
        // Clearing the flags keeps a later init from applying them once more.
        Pending kept;
        {
            std::lock_guard lk(p.mu);
            kept.task_set = p.task_set;
            kept.task = p.task;
            kept.app_set = p.app_set;
            kept.app = p.app;
            kept.device_set = p.device_set;
            kept.device = p.device;
            kept.device_is_service = p.device_is_service;
            p.task_set = p.app_set = p.device_set = false;
        }
        DUNAX_ERRBLK b = cleared_block();
        if (kept.task_set) {
            set_task(kept.task.c_str(), &b);
        } else {
            // Without a task of its own choice, the program is known by its service name.
            std::string name(s.me.service, strnlen(s.me.service, DUNAX_NAME_LEN));
            set_task(name.c_str(), &b);
        }
        if (kept.app_set) set_app(kept.app.c_str(), &b);
        if (kept.device_set && kept.device_is_service) set_device_service(kept.device.c_str(), &b);
        if (kept.device_set && !kept.device_is_service) set_device(kept.device.c_str(), &b);
        s.phase.store(2);
    } catch (...) {
        push(blk, err::DIAG_NO_MEMORY);
    }
}

// Drops the filters, routes and files, and does nothing unless init has run to its end.
void exit(DUNAX_ERRBLK* blk) noexcept {
    State& s = state();
    clear(blk);
    if (s.phase.load() != 2) return;
    LockResult r = s.lock.lock_exclusive(s.thread_lock_ms.load());
    if (r != LockResult::ok) {
        push(blk, lock_failure_code(r));
        return;
    }
    for (auto& l : s.lists) l.clear();
    s.program = {};
    // Reset along with the lists, as the positions would point at entries that are gone.
    s.program_match = {kNotLookedUp, kNotLookedUp, kNotLookedUp};
    s.files.clear();
    s.default_file = -1;
    s.lock.unlock_exclusive();
}

void set_task(const char* text, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    try {
        if (keep_pending(&Pending::task, &Pending::task_set, text, false)) return;
        store_program_slot(kTask, slot_text(text), "TASK");
    } catch (...) {
        push(blk, err::DIAG_NO_MEMORY);
    }
}

void set_app(const char* text, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    try {
        if (keep_pending(&Pending::app, &Pending::app_set, text, false)) return;
        store_program_slot(kApplication, slot_text(text), "APPLICATION");
    } catch (...) {
        push(blk, err::DIAG_NO_MEMORY);
    }
}

void set_device(const char* text, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    try {
        // An empty name is ignored here and leaves the present device, whereas set_task and
        // set_app store it and so clear their slot.
        if (!text || !*text) return;
        if (keep_pending(&Pending::device, &Pending::device_set, text, false)) return;
        store_program_slot(kDevice, slot_text(text), "DEVICE");
        // From now on device_from_message does not replace the device.
        state().device_known.store(true);
    } catch (...) {
        push(blk, err::DIAG_NO_MEMORY);
    }
}

void set_device_service(const char* service, DUNAX_ERRBLK* blk) noexcept {
    clear(blk);
    try {
        // The service is not looked up yet; init calls this method again with the kept name.
        if (keep_pending(&Pending::device, &Pending::device_set, service, true)) return;
        std::string device;
        if (!service || !device_of_service(service, &device)) {
            push(blk, err::DIAG_SERVICE_TO_DEVICE_FAILED);
            const std::string who = caller_name();
            log::block(who.c_str(), blk);
            log::messagef(who.c_str(), "Error converting service %s to device name\n", service ? service : "");
            return;
        }
        // set_device clears the block it is given and its codes are not passed on, so it gets one
        // of its own.
        DUNAX_ERRBLK b = cleared_block();
        set_device(device.c_str(), &b);
    } catch (...) {
        push(blk, err::DIAG_NO_MEMORY);
    }
}

int32_t log_state() noexcept {
    State& s = state();
    if (s.log_state.load() != kStateDisable) {
        Context ctx;
        // Building the request is enough: its constructor rereads the file when due, and it
        // releases the lock before the state is loaded below.
        Request r(ctx);
    }
    return s.log_state.load();
}

// A cheap test for frequent calls: two atomic loads and the clock, and the lock only when a check
// is due. Relaxed order is enough, because reread tests the times again under the lock.
void poll_config() noexcept {
    State& s = state();
    if (s.log_state.load(std::memory_order_relaxed) == kStateDisable) return;
    if (static_cast<int64_t>(clk::now().seconds) < s.next_check.load(std::memory_order_relaxed)) return;
    Context ctx;
    Request r(ctx);
}

void take_device_from_messages(bool on) noexcept { state().device_from_message.store(on); }

// Takes the device from the first message that comes along, if that is switched on and no device
// is known yet. It changes the program's slot without locking, so the caller must hold the lock
// exclusively.
bool device_from_message(const char* device) noexcept {
    State& s = state();
    // The exchange lets a single caller through even when several arrive together. While the
    // option is off, device_known is left alone.
    if (!s.device_from_message.load() || s.device_known.exchange(true)) return false;
    try {
        s.program[kDevice] = slot_text(device);
        s.program_match[kDevice] = kNotLookedUp;
        write_filter_summary("DEVICE");
    } catch (...) {
    }
    return true;
}

// Puts the state back to what it was before the first init, so that one test does not see the
// settings of another.
void testing_reset() noexcept {
    State& s = state();
    // A limit of 0 waits as long as it takes, so there is no failure to handle.
    s.lock.lock_exclusive(0);
    s.phase.store(0);
    s.log_state.store(kStateDisable);
    s.thread_lock_ms.store(kDefaultLockTimeoutMs);
    s.settings = Settings{};
    for (auto& l : s.lists) l.clear();
    s.program = {};
    s.program_match = {kNotLookedUp, kNotLookedUp, kNotLookedUp};
    s.files.clear();
    s.default_file = -1;
    s.read_before = false;
    s.stamp = {};
    s.last_check = 0;
    s.me = DUNAX_ADDRESS{};
    s.device_from_message.store(false);
    s.device_known.store(false);
    s.anything_on.store(false);
    s.next_check.store(0);
    // Released before the mutex of Pending is taken, so the two are not held together.
    s.lock.unlock_exclusive();
    Pending& p = pending();
    std::lock_guard lk(p.mu);
    p.task_set = p.app_set = p.device_set = p.device_is_service = false;
}

}  // namespace dunax::diag
