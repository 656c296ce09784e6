// Error definition files and the text of status block entries.
//
// A status block holds numbers only; their meaning lives in the error
// definition files of the definitions directory. Two list files name them,
// "dunax_k_errors.def" (the library's own facilities, generated from the
// code lists at build time) and "dunax_errors.def" (further facilities of
// the site or of other products), read in that order. Each named file holds
// one facility:
//
//     FACILITY KERNEL,8
//     BADMSG,8016,Wrong message kind
//
// The process loads them once, when the message log starts, into one table
// that is never changed afterwards; lookups then read it without a lock.
// Facilities 1 (C run-time error numbers) and 121 (system error codes) are
// not in the files: their text comes from the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "dunax/dunax_types.h"

namespace dunax::errtext {

inline constexpr int kMaxFacilities = 40;
inline constexpr int kMaxMessages = 512;       // per facility
inline constexpr std::size_t kNameSize = 128;  // facility name, NUL included
inline constexpr std::size_t kFieldSize = 129; // identifier or text: 128 kept
inline constexpr std::size_t kMaxLineChars = 255;
inline constexpr std::size_t kEntryTextSize = 256;  // one formatted entry: 255 kept
inline constexpr std::size_t kLookupTextSize = 128; // the thread's lookupText

inline constexpr const char* kKernelListFile = "dunax_k_errors.def";
inline constexpr const char* kSiteListFile = "dunax_errors.def";

inline constexpr int32_t kFacilityErrno = 1;
inline constexpr int32_t kFacilitySystem = 121;

// Text appended (or logged) in place of an entry whose lookup failed.
inline constexpr const char* kLookupImpossible = "\nDUNAX - ERROR LOOKUP IMPOSSIBLE";

struct Message {
    int32_t code;
    char identifier[kFieldSize];
    char text[kFieldSize];
};

struct Facility {
    int32_t number;
    char name[kNameSize];
    int32_t count;  // messages stored, in file order
    Message messages[kMaxMessages];
};

// Zero-initialised: no facility, every entry empty.
struct Table {
    int32_t count;  // facilities stored, in loading order
    Facility facilities[kMaxFacilities];
};

// Where the loader's complaints go: a format with at most one %s, and the
// text for it (null when the format has none). The process loader sends
// them to the message log.
using Complaint = std::function<void(const char* format, const char* arg)>;

// Reads both list files of def_dir (a directory path; a separator is added
// when it does not end in one) into t, which is expected to start empty.
// Never fails: every problem is told to complain, and loading goes on as
// far as it can.
void load(Table& t, const std::string& def_dir, const Complaint& complain) noexcept;

// Reads one list file into t; the facility count carries over between
// calls. list_path is the full path of the list file.
void load_list(Table& t, const std::string& def_dir, const std::string& list_path,
               const Complaint& complain) noexcept;

// The process table, empty until load_process_table() ran.
const Table& process_table() noexcept;
// Loads the process table from the definitions directory, once; later calls
// return at once. The caller holds the message log's lock (or waited for it
// in vain); complaints go to the message log.
void load_process_table() noexcept;

// For tests only: empties the process table and loads it from def_dir
// (complaints go to the message log). No other thread may use the table
// meanwhile.
void testing_load_process_table(const std::string& def_dir) noexcept;

// Looks (facility, code) up in t.
//  - 1 and 121: facility name "SYSTEM ERROR", empty identifier and text (the
//    formatter asks the system);
//  - an unknown facility: "?", "?" and "Facility: %d, Error: %d" written
//    into scratch;
//  - an unknown code: the facility's name, "?" and "Unknown error: %d" in
//    scratch;
//  - else the facility's name, the identifier and the text from the file.
// scratch must hold kLookupTextSize bytes and stays in use for as long as
// the returned text is. Missing arguments push (6, 6020) table, (6, 6021)
// identifier out, (6, 6022) text out, (6, 6023) facility-name out and
// return false.
bool lookup(const Table* t, int32_t facility, int32_t code, const char** facility_name,
            const char** identifier, const char** text, char* scratch,
            DUNAX_ERRBLK* blk) noexcept;

// Writes the one-line text of an entry into out (kEntryTextSize bytes; at
// most 255 characters are kept):
//  - facility 1 with a code above 9999 is taken as facility 121;
//  - 1: "\nSystem Error, errno=%ld %s" with the C library's text for code,
//    or "Unknown System Error";
//  - 121: "\nWNT Error=%ld %s" with the system's text for code. The system
//    codes of this platform are errno values, so the C library's text is
//    used; a number it does not know gives
//    "\nWNT Unknown Error=%ld, FormatMessage error=%d" with EINVAL, the code
//    the C library reports for an unknown number;
//  - any other: "\nDUNAX_%s_%s, %s" (facility name, identifier, text).
// A missing identifier, text or facility name pushes (6, 6030), (6, 6031)
// or (6, 6032), leaves out empty and returns false.
bool format_entry(char* out, const char* facility_name, const char* identifier,
                  const char* text, int32_t code, int32_t facility, DUNAX_ERRBLK* blk) noexcept;

// Looks up and formats one pair into out (kEntryTextSize bytes) with the
// process table; a pair the table lacks that is one of the library's own
// codes takes its compiled-in text (builtin_texts.h). False when either
// step failed (out is then empty).
bool format_pair(int32_t facility, int32_t code, char* out, char* scratch) noexcept;

// Number of leading entries of a block that carry text: entries from 0 up to
// the first whose code is -1.
int entries_to_format(const DUNAX_ERRBLK& b) noexcept;

// The text of every entry of blk (up to the first whose code is -1), one
// line each, newest first, into the calling thread's block text; *out and
// the result point at it, and it stays until the thread's next call. An
// entry that cannot be looked up is left out and logged. s is the caller's
// status block, already cleared. Without s nothing is checked or formatted:
// *out (when given) and the result are the thread's text as it stands.
// Faults push (5, 5300) caller name absent or 32 characters or longer,
// (5, 5304) blk absent, (5, 5305) out absent, and leave the text as it
// was; (5, 5302) no memory for the result.
char* format_block(const char* caller, const DUNAX_ERRBLK* blk, char** out, DUNAX_ERRBLK* s);

// The same for count tag statuses (pairs (facility, driver)), an entry that
// cannot be looked up as "\nDUNAX - ERROR LOOKUP IMPOSSIBLE", into the
// thread's status text; (5, 5400), (5, 5404) statuses absent, (5, 5405)
// and (5, 5402).
char* format_statuses(const char* caller, int32_t count, const DUNAX_TAG_STATUS* statuses,
                      char** out, DUNAX_ERRBLK* s);

}  // namespace dunax::errtext
