#include "kernel/foundation/error_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/foundation/builtin_texts.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/directories.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/error_block.h"
#include "kernel/foundation/strings.h"
#include "kernel/platform/host.h"

namespace dunax::errtext {

namespace {

// A line as read from a file: at most kMaxLineChars characters and the NUL.
using Line = char[kMaxLineChars + 1];

// Reads the next line of f into line without its line end ("\n" and a
// final "\r"). A longer line keeps its first kMaxLineChars characters; the
// rest of it is dropped rather than read as a line of its own. *starts_cr
// tells whether the line began with a carriage return. False at the end of
// the file.
bool read_line(std::FILE* f, Line& line, bool* starts_cr) {
    std::size_t n = 0;
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (n < kMaxLineChars) line[n++] = static_cast<char>(c);
    }
    line[n] = '\0';
    *starts_cr = n > 0 && line[0] == '\r';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    return any;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Copies at most size-1 characters of [src, src+len) into dst, terminated.
void copy_field(char* dst, std::size_t size, const char* src, std::size_t len) {
    if (len > size - 1) len = size - 1;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

std::string join_dir(const std::string& dir, const char* name) {
    std::string p = dir;
    if (!p.empty() && p.back() != '/') p += '/';
    p += name;
    return p;
}

enum class FacilityLine { Ok, NotErrorFile, NoName, NoNumber };

// Parses "FACILITY <name>,<number>" with optional leading blanks.
FacilityLine parse_facility_line(const char* line, char (&name)[kNameSize], int32_t* number) {
    const char* p = line;
    while (is_blank(*p)) ++p;
    const char* word = p;
    while (*p && !is_blank(*p) && *p != ',') ++p;
    if (static_cast<std::size_t>(p - word) != 8 || std::strncmp(word, "FACILITY", 8) != 0)
        return FacilityLine::NotErrorFile;
    while (is_blank(*p)) ++p;
    const char* n = p;
    while (*p && !is_blank(*p) && *p != ',') ++p;
    if (p == n) return FacilityLine::NoName;
    copy_field(name, sizeof name, n, static_cast<std::size_t>(p - n));
    const char* comma = std::strchr(p, ',');
    if (!comma) return FacilityLine::NoNumber;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(comma + 1, &end, 10);
    // A comma with no number after it names no facility either.
    if (end == comma + 1 || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return FacilityLine::NoNumber;
    *number = static_cast<int32_t>(v);
    return FacilityLine::Ok;
}

bool facility_loaded(const Table& t, int32_t number) {
    for (int i = 0; i < t.count; ++i)
        if (t.facilities[i].number == number) return true;
    return false;
}

// Reads one error definition file into the next table entry. name is the
// file's name as the list file gives it.
void load_facility_file(Table& t, const std::string& path, const char* name,
                        const Complaint& complain) {
    if (t.count >= kMaxFacilities) return;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return;  // a named file that is missing is skipped without a word
    Line line;
    bool starts_cr = false;
    bool have_first = false;
    while (read_line(f, line, &starts_cr)) {
        if (line[0] == '\0' || starts_cr) continue;
        have_first = true;
        break;
    }
    if (!have_first) {
        std::fclose(f);
        complain("\n %s is not an error file\n", name);
        return;
    }
    Facility& fac = t.facilities[t.count];
    char fac_name[kNameSize] = {};
    int32_t number = 0;
    switch (parse_facility_line(line, fac_name, &number)) {
        case FacilityLine::NotErrorFile:
            std::fclose(f);
            complain("\n %s is not an error file\n", name);
            return;
        case FacilityLine::NoName:
            std::fclose(f);
            complain("\n %s does not have facility name\n", name);
            return;
        case FacilityLine::NoNumber:
            std::fclose(f);
            complain("\n %s does not have facility number\n", name);
            return;
        case FacilityLine::Ok:
            break;
    }
    // The first file of a number wins; a later one is ignored quietly.
    if (facility_loaded(t, number)) {
        std::fclose(f);
        return;
    }
    std::memset(&fac, 0, sizeof fac);
    fac.number = number;
    std::memcpy(fac.name, fac_name, sizeof fac.name);
    ++t.count;

    while (read_line(f, line, &starts_cr)) {
        if (line[0] == '\0' || starts_cr) continue;
        const char* comma1 = std::strchr(line, ',');
        if (!comma1) {
            complain("\n Identifier=%s  does not have a number", line);
            complain("\n Bad identifier for facility %s", fac.name);
            continue;
        }
        if (fac.count == kMaxMessages) {
            complain("\n Max. number of error messages exceeded\n", nullptr);
            break;
        }
        Message& m = fac.messages[fac.count++];
        copy_field(m.identifier, sizeof m.identifier, line, static_cast<std::size_t>(comma1 - line));
        long code = std::strtol(comma1 + 1, nullptr, 10);
        m.code = code < INT32_MIN ? INT32_MIN : code > INT32_MAX ? INT32_MAX : static_cast<int32_t>(code);
        const char* comma2 = std::strchr(comma1 + 1, ',');
        if (comma2)
            copy_field(m.text, sizeof m.text, comma2 + 1, std::strlen(comma2 + 1));
        else
            m.text[0] = '\0';
    }
    std::fclose(f);
}

Table g_table;  // the process table: written once at start-up, then read only
std::once_flag g_loaded;

}  // namespace

void load_list(Table& t, const std::string& def_dir, const std::string& list_path,
               const Complaint& complain) noexcept {
    try {
        std::FILE* list = std::fopen(list_path.c_str(), "r");
        if (!list) {
            complain("\n Could not open error definition file %s\n", list_path.c_str());
            return;
        }
        Line line;
        bool starts_cr = false;
        while (read_line(list, line, &starts_cr)) {
            // Names are taken without surrounding blanks; blank lines name nothing.
            std::size_t n = std::strlen(line);
            while (n > 0 && static_cast<unsigned char>(line[n - 1]) <= ' ') line[--n] = '\0';
            const char* name = line;
            while (*name && static_cast<unsigned char>(*name) <= ' ') ++name;
            if (*name == '\0') continue;
            // Complain only when a further file has no room left.
            if (t.count >= kMaxFacilities) {
                complain("\n:Maximum number of facilities exceeded\n", nullptr);
                break;
            }
            load_facility_file(t, join_dir(def_dir, name), name, complain);
        }
        std::fclose(list);
    } catch (...) {
        // Loading never fails the caller; what was read so far stays.
    }
}

void load(Table& t, const std::string& def_dir, const Complaint& complain) noexcept {
    try {
        load_list(t, def_dir, join_dir(def_dir, kKernelListFile), complain);
        load_list(t, def_dir, join_dir(def_dir, kSiteListFile), complain);
    } catch (...) {
    }
}

const Table& process_table() noexcept { return g_table; }

void load_process_table() noexcept {
    try {
        std::call_once(g_loaded, [] {
            load(g_table, dunax::dirs::def_dir(), [](const char* format, const char* arg) {
                DUNAX_ERRBLK own = cleared_block();
                log::record(&own, format, arg);
            });
        });
    } catch (...) {
    }
}

void testing_load_process_table(const std::string& def_dir) noexcept {
    try {
        std::call_once(g_loaded, [] {});  // a later load_process_table() keeps this table
        std::memset(&g_table, 0, sizeof g_table);
        load(g_table, def_dir, [](const char* format, const char* arg) {
            DUNAX_ERRBLK own = cleared_block();
            log::record(&own, format, arg);
        });
    } catch (...) {
    }
}

bool lookup(const Table* t, int32_t facility, int32_t code, const char** facility_name,
            const char** identifier, const char** text, char* scratch,
            DUNAX_ERRBLK* blk) noexcept {
    if (!t) {
        push(blk, err::LOOKUP_NO_TABLE);
        return false;
    }
    if (!identifier) {
        push(blk, err::LOOKUP_NO_IDENTIFIER_OUTPUT);
        return false;
    }
    if (!text || !scratch) {
        push(blk, err::LOOKUP_NO_TEXT_OUTPUT);
        return false;
    }
    if (!facility_name) {
        push(blk, err::LOOKUP_NO_FACILITY_OUTPUT);
        return false;
    }
    if (facility == kFacilityErrno || facility == kFacilitySystem) {
        *facility_name = "SYSTEM ERROR";
        *identifier = "";
        *text = "";
        return true;
    }
    const Facility* fac = nullptr;
    for (int i = 0; i < t->count && i < kMaxFacilities; ++i) {
        if (t->facilities[i].number == facility) {
            fac = &t->facilities[i];
            break;
        }
    }
    if (!fac) {
        std::snprintf(scratch, kLookupTextSize, "Facility: %d, Error: %d", facility, code);
        *facility_name = "?";
        *identifier = "?";
        *text = scratch;
        return true;
    }
    for (int i = 0; i < fac->count && i < kMaxMessages; ++i) {
        const Message& m = fac->messages[i];
        if (m.code == code) {
            *facility_name = fac->name;
            *identifier = m.identifier;
            *text = m.text;
            return true;
        }
    }
    std::snprintf(scratch, kLookupTextSize, "Unknown error: %d", code);
    *facility_name = fac->name;
    *identifier = "?";
    *text = scratch;
    return true;
}

bool format_entry(char* out, const char* facility_name, const char* identifier,
                  const char* text, int32_t code, int32_t facility, DUNAX_ERRBLK* blk) noexcept {
    if (!out) return false;
    out[0] = '\0';
    if (!identifier) {
        push(blk, err::FORMAT_NO_IDENTIFIER);
        return false;
    }
    if (!text) {
        push(blk, err::FORMAT_NO_TEXT);
        return false;
    }
    if (!facility_name) {
        push(blk, err::FORMAT_NO_FACILITY_NAME);
        return false;
    }
    // Error numbers above 9999 are system codes (socket errors among them)
    // even when they were pushed as C run-time numbers.
    if (facility == kFacilityErrno && code > 9999) facility = kFacilitySystem;
    const long c = code;
    if (facility == kFacilityErrno) {
        const char* sys = pal::errno_description(code);
        std::snprintf(out, kEntryTextSize, "\nSystem Error, errno=%ld %s", c,
                      sys ? sys : "Unknown System Error");
    } else if (facility == kFacilitySystem) {
        const char* sys = pal::errno_description(code);
        if (sys) {
            // A final CR LF of the system's text becomes a plain line end.
            // Room for the text after "\nWNT Error=<number> " in one entry.
            char text_copy[kEntryTextSize - 24];
            std::snprintf(text_copy, sizeof text_copy, "%s", sys);
            str::filter_crlf(text_copy, true);
            std::snprintf(out, kEntryTextSize, "\nWNT Error=%ld %s", c, text_copy);
        } else {
            std::snprintf(out, kEntryTextSize, "\nWNT Unknown Error=%ld, FormatMessage error=%d",
                          c, EINVAL);
        }
    } else {
        std::snprintf(out, kEntryTextSize, "\nDUNAX_%s_%s, %s", facility_name, identifier, text);
    }
    return true;
}

bool format_pair(int32_t facility, int32_t code, char* out, char* scratch) noexcept {
    out[0] = '\0';
    DUNAX_ERRBLK own = cleared_block();
    const char* fac = nullptr;
    const char* ident = nullptr;
    const char* text = nullptr;
    if (!lookup(&process_table(), facility, code, &fac, &ident, &text, scratch, &own))
        return false;
    // A pair the files do not give (no file of the facility, or an older
    // file without the code) takes the library's own text when it is one of
    // the library's codes.
    if (text == scratch) builtin_lookup(facility, code, &fac, &ident, &text);
    return format_entry(out, fac, ident, text, code, facility, &own);
}

int entries_to_format(const DUNAX_ERRBLK& b) noexcept {
    int n = 0;
    while (n < DUNAX_ERRBLK_ENTRIES && b.code[n] != -1) ++n;
    return n;
}

}  // namespace dunax::errtext

// ---- formatters of blocks and tag statuses ----------------------------------

namespace dunax::errtext {

namespace {

constexpr std::size_t kMaxCallerName = 31;  // caller names have fewer than 32 characters

bool caller_name_ok(const char* name) {
    return name && std::strlen(name) <= kMaxCallerName;
}

// Replaces an owned text with a copy of text; false when out of memory (the
// old text then stays).
bool replace_text(OwnedBuf& slot, const char* text, std::size_t len) {
    void* p = std::malloc(len + 1);
    if (!p) return false;
    std::memcpy(p, text, len);
    static_cast<char*>(p)[len] = '\0';
    slot.reset(p);
    return true;
}

// The codes a formatter pushes for its three argument faults.
struct ArgumentCodes {
    Code bad_caller, no_input, no_output;
};

// Pushes the first argument fault of a formatter and says whether there was one.
bool argument_fault(const char* caller, const void* input, char** out, const ArgumentCodes& c,
                    DUNAX_ERRBLK* s) {
    if (!caller_name_ok(caller)) {
        push(s, c.bad_caller);
    } else if (!input) {
        push(s, c.no_input);
    } else if (!out) {
        push(s, c.no_output);
    } else {
        return false;
    }
    return true;
}

}  // namespace

char* format_block(const char* caller, const DUNAX_ERRBLK* blk, char** out, DUNAX_ERRBLK* s) {
    auto eb = ctx::errors();
    char* current = eb->blockText.as<char>();
    if (!s) {
        if (out) *out = current;
        return current;
    }
    if (argument_fault(caller, blk, out,
                       {err::FMTBLK_BAD_CALLER_NAME, err::FMTBLK_NO_BLOCK, err::FMTBLK_NO_OUTPUT},
                       s)) {
        if (out) *out = current;
        return current;
    }
    // Ten entries of at most 255 characters each.
    char result[DUNAX_ERRBLK_ENTRIES * (kEntryTextSize - 1) + 1];
    std::size_t len = 0;
    result[0] = '\0';
    const int n = entries_to_format(*blk);
    for (int i = 0; i < n; ++i) {
        char entry[kEntryTextSize];
        if (!format_pair(blk->facility[i], blk->code[i], entry, eb->lookupText)) {
            log::message_text("\nDUNAX - ERROR LOOKUP IMPOSSIBLE\n");
            continue;
        }
        std::size_t el = std::strlen(entry);
        std::memcpy(result + len, entry, el + 1);
        len += el;
    }
    if (!replace_text(eb->blockText, result, len)) push(s, err::FMTBLK_NO_MEMORY);
    current = eb->blockText.as<char>();
    *out = current;
    return current;
}

char* format_statuses(const char* caller, int32_t count, const DUNAX_TAG_STATUS* statuses,
                      char** out, DUNAX_ERRBLK* s) {
    auto eb = ctx::errors();
    char* current = eb->statusText.as<char>();
    if (!s) {
        if (out) *out = current;
        return current;
    }
    if (argument_fault(caller, statuses, out,
                       {err::FMTSTS_BAD_CALLER_NAME, err::FMTSTS_NO_STATUSES, err::FMTSTS_NO_OUTPUT},
                       s)) {
        if (out) *out = current;
        return current;
    }
    const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
    // Each record yields one entry of at most 255 characters.
    char* work = static_cast<char*>(std::malloc(n * (kEntryTextSize - 1) + 1));
    if (!work) {
        log::message_text("\n Out of memory\n");
        push(s, err::FMTSTS_NO_MEMORY);
        *out = current;
        return current;
    }
    std::size_t len = 0;
    work[0] = '\0';
    for (std::size_t i = 0; i < n; ++i) {
        char entry[kEntryTextSize];
        if (!format_pair(statuses[i].facility, statuses[i].driver, entry, eb->lookupText))
            std::snprintf(entry, sizeof entry, "%s", kLookupImpossible);
        std::size_t el = std::strlen(entry);
        std::memcpy(work + len, entry, el + 1);
        len += el;
    }
    // The working buffer becomes the thread's text as it is.
    eb->statusText.reset(work);
    current = eb->statusText.as<char>();
    *out = current;
    return current;
}

}  // namespace dunax::errtext

