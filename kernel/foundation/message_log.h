// The shared message log of this node.
//
// Every program that uses the library on one machine appends its messages
// to one text file, "DUNAX_MSG.LOG" in the log directory ($DUNAXLOG). Each
// record is
//
//     "\n<dd-MON-yyyy hh:mm:ss.mmm>, Logged by <program> on node <node>:<text>"
//
// in local time. Writers of all processes are serialised by the node-wide
// named mutex "CORVANE_DUNAX_LOGLOCK", rotation included; a writer that
// cannot get it within 5 seconds drops its record. When the file has grown
// past the size limit it becomes "DUNAX_MSG_BACKUP.LOG" (replacing the old
// backup) before the next record is written. The limit is the registry
// value "DUNAXMaxLogSizeMB" under SOFTWARE\Corvane\DUNAX, in megabytes,
// never below 1; it is created with 1 when missing and re-read at most
// every 300 seconds, only while writing.
//
// Other subsystems write with message() / messagef() (the checks and the
// "from DUNAXMANAGER" filter of DUNAX_SERVER_LOGMSG, with a private status
// block) or block() (the text of a status block). Nothing here throws, and
// no write ever fails the caller's operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "dunax/dunax_types.h"

namespace dunax::log {

inline constexpr const char* kLockName = "CORVANE_DUNAX_LOGLOCK";
inline constexpr uint32_t kLockWaitMs = 5000;
inline constexpr const char* kLogFile = "DUNAX_MSG.LOG";
inline constexpr const char* kBackupFile = "DUNAX_MSG_BACKUP.LOG";
inline constexpr int64_t kBytesPerMB = 1048576;
inline constexpr int64_t kMinLimitBytes = kBytesPerMB;  // also the limit until the registry is read
inline constexpr int64_t kLimitRecheckSeconds = 300;
inline constexpr const char* kRegistryKey = "SOFTWARE\\Corvane\\DUNAX";
inline constexpr const char* kMaxSizeValue = "DUNAXMaxLogSizeMB";
inline constexpr const char* kTraceLevelValue = "DUNAXDebugTraceLevel";
inline constexpr const char* kTraceDisableValue = "DisableDUNAXDebugTrace";
inline constexpr std::size_t kMaxPathChars = 1024;
inline constexpr std::size_t kMaxBlockTextChars = 2047;  // text of one logged block
inline constexpr const char* kManagerMark = "from DUNAXMANAGER";

// Starts the log for this process, once (later calls succeed at once):
// records program as the name in every record and the node name as its
// node (no node name: (5, 5101) and false), opens the named mutex, and
// loads the error definition files under it. Called by the process-level
// INIT.
bool start(const char* program, DUNAX_ERRBLK* blk) noexcept;

// Appends one record: the header, then format with its one %s replaced by
// arg ("%%" stands for a percent sign; arg absent: the format alone). A
// record is dropped without a word when the lock cannot be had within
// 5 seconds; when the file cannot be opened, (1, errno) and (5, 5105) are
// pushed. In a process that never started the log the lock is opened on
// first use and the record names the application identity.
void record(DUNAX_ERRBLK* blk, const char* format, const char* arg) noexcept;

// The logging operations on the caller's status block, already cleared
// (null: pushes are dropped):
//  - log_message: text (absent: empty) as one record after a line end,
//    unless it contains "from DUNAXMANAGER" (then nothing, and no check);
//    caller absent or 32 characters or longer: (5, 5100);
//  - log_block: the text of blk's entries (block_text(), at most 2047
//    characters) and a line end as one record;
//  - log_block_ex: the same with leading (when given) before the entries.
// Both refuse a caller name as above with (5, 5200) and an absent blk with
// (5, 5204). A record that cannot be written pushes what record() pushes.
void log_message(const char* caller, const char* text, DUNAX_ERRBLK* status) noexcept;
void log_block(const char* caller, const DUNAX_ERRBLK* blk, DUNAX_ERRBLK* status) noexcept;
void log_block_ex(const char* caller, const DUNAX_ERRBLK* blk, const char* leading,
                  DUNAX_ERRBLK* status) noexcept;

// As log_message with a private status block: text as one record
// unless it contains "from DUNAXMANAGER"; nothing when caller is absent or
// 32 characters or longer.
void message(const char* caller, const char* text) noexcept;
void messagef(const char* caller, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Writes text verbatim after the record header (no caller check, no filter).
void message_text(const char* text) noexcept;

// As log_block / log_block_ex with a private status block.
void block(const char* caller, const DUNAX_ERRBLK* b) noexcept;
void block_ex(const char* caller, const DUNAX_ERRBLK* b, const char* leading) noexcept;

// The text of a block's entries as LOGBLK writes it: every entry up to the
// first whose code is -1, newest first, one line each, an entry that cannot
// be looked up as "\nDUNAX - ERROR LOOKUP IMPOSSIBLE"; at most max_chars
// characters.
std::string block_text(const DUNAX_ERRBLK& b, std::size_t max_chars) noexcept;

// The debug trace level: the registry value "DUNAXDebugTraceLevel" under
// SOFTWARE\Corvane\DUNAX, 0 when it is missing or when
// "DisableDUNAXDebugTrace" (read once per process) is set. load_trace_level()
// reads it now; trace_level() returns the level read last, reading it on the
// first call.
int32_t load_trace_level() noexcept;
int32_t trace_level() noexcept;

// "\n%s, Logged by %s on node %s:" with the time stamp of local time t
// plus ms milliseconds ("03-MAR-2021 14:05:09.007").
std::string record_header(const std::tm& t, int ms, const char* program, const char* node);

// Paths of the log and its backup in the current log directory.
std::string log_path();
std::string backup_path();

// The size limit in bytes as it stands now.
int64_t size_limit() noexcept;

// For tests only: makes the next write re-read the size limit instead of
// waiting for 300 seconds to pass.
void testing_expire_limit_check() noexcept;
// For tests only: forgets everything start() and earlier writes set up (the
// lock, the identity, the limit and its check time), so that a test with a
// new installation starts from a fresh process state. The error table stays.
void testing_reset() noexcept;

}  // namespace dunax::log
