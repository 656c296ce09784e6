// The diagnostics state shared by the configuration reader, the filters,
// the log files and the message recorder (internal).
//
// Everything here except the atomics is guarded by the diagnostics lock:
// changed only under its exclusive hold, read under either hold. Per record
// state (category, number, list id, tag, item) lives in a Context on the
// caller's stack, so that threads that write under the shared hold never
// write shared state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dunax/dunax_types.h"
#include "kernel/diag/lock.h"
#include "kernel/platform/files.h"
#include "kernel/platform/named_mutex.h"

namespace dunax::diag {

enum : int32_t { kStateOn = 0, kStateOff = 1, kStateDisable = 2 };

// Filter slots, in the order of the configuration keywords.
enum Slot : int { kDevice = 0, kApplication, kTask, kCategory, kId, kLid, kTid, kOid, kSlots };

inline constexpr size_t kMaxValueChars = 256;
inline constexpr size_t kMaxPathChars = 1024;
inline constexpr size_t kMaxLineChars = 2000;
inline constexpr size_t kListStep = 10;
inline constexpr uint32_t kDefaultLockTimeoutMs = 10000;
inline constexpr int32_t kDefaultReloadSeconds = 60;
inline constexpr int64_t kDefaultMaxLogSize = 5000000;
inline constexpr int32_t kOpensPerSizeCheck = 10;
inline constexpr const char* kConfigFile = "dunax_diag.cfg";
inline constexpr const char* kDefaultLogName = "dunax_diag.log";
inline constexpr const char* kBackupSuffix = "_bak";
// A record goes to at most one file per slot.
inline constexpr int kMaxRecordFiles = kSlots;

// Lookup results of a slot value.
inline constexpr int32_t kNotLookedUp = -2;
inline constexpr int32_t kNoMatch = -1;

struct FilterEntry {
    std::string value;
    int32_t sw = 0;     // 1 ON, -1 OFF, 0 not switched
    int32_t file = -1;  // output file id
    int32_t task_routes = 0;
};

struct Settings {
    int32_t revision = 1;
    int32_t reload_seconds = kDefaultReloadSeconds;
    int32_t log_state = kStateDisable;
    int64_t max_log_size = kDefaultMaxLogSize;
    uint32_t thread_lock_ms = kDefaultLockTimeoutMs;
    uint32_t file_lock_ms = kDefaultLockTimeoutMs;
};

// One output file. The entry lives as long as the table holds it or a
// writer still uses it.
struct OutputFile {
    std::string path;
    bool shared = false;
    std::atomic<int32_t> opens{0};
    // Threads of this process write one record at a time into the file, so
    // records stay whole and the copy-aside loses nothing.
    std::recursive_timed_mutex write_mu;
    std::mutex named_mu;            // creation of the named mutex
    pal::NamedMutex* named = nullptr;
    int32_t task_routes = 0;
    ~OutputFile();
};

struct State {
    DiagLock lock;
    std::atomic<int32_t> log_state{kStateDisable};
    std::atomic<int32_t> phase{0};  // 0 not initialised, 1 initialising, 2 initialised
    std::atomic<uint32_t> thread_lock_ms{kDefaultLockTimeoutMs};
    // False while no filter entry is switched ON: then no record can be
    // written, and requests only look whether the file is due for a reread.
    std::atomic<bool> anything_on{false};
    std::atomic<int64_t> next_check{0};  // seconds since 1970; INT64_MAX: never

    Settings settings;
    std::array<std::vector<FilterEntry>, kSlots> lists;
    // Program-level slots (DEVICE, APPLICATION, TASK) and their lookups.
    std::array<std::string, 3> program;
    std::array<int32_t, 3> program_match{kNotLookedUp, kNotLookedUp, kNotLookedUp};
    std::vector<std::shared_ptr<OutputFile>> files;
    int32_t default_file = -1;

    std::string config_path;
    bool read_before = false;
    pal::FileStamp stamp;
    int64_t last_check = 0;  // seconds since 1970

    DUNAX_ADDRESS me{};

    // A device server takes its DEVICE from the first message it records.
    std::atomic<bool> device_from_message{false};
    std::atomic<bool> device_known{false};
};

State& state() noexcept;

// Values the setters keep before initialisation.
struct Pending {
    std::mutex mu;
    bool task_set = false, app_set = false, device_set = false, device_is_service = false;
    std::string task, app, device;
};
Pending& pending() noexcept;

// The attributes of one record.
struct Context {
    std::array<std::string, kSlots> value;
    std::array<int32_t, kSlots> match{kNotLookedUp, kNotLookedUp, kNotLookedUp, kNotLookedUp,
                                      kNotLookedUp, kNotLookedUp, kNotLookedUp, kNotLookedUp};
};

// Text of a slot value: upper case, leading blanks removed, at most 256
// characters.
std::string slot_text(const char* text);

}  // namespace dunax::diag
