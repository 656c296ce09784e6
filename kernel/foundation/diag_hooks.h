// Where every layer hands diagnostics records and developer traces over.
//
// The diagnostics subsystem (kernel/diag) supplies the table; the runtime
// installs it at start-up (kernel/runtime/runtime.cpp) and puts the
// permissive default back at exit. Without a table, or for an entry left
// null, nothing is wanted, nothing is recorded and the log state is not ON,
// so callers pay one atomic load. Records are formatted only when their
// category is wanted.
//
// Entries are called from whichever thread records and must not call back
// into the library's locks for writing; context is the table's own.
#pragma once

#include <cstdint>

namespace dunax::diag_hooks {

struct Table {
    void* context = nullptr;
    // True while records of category ("SOCKET", "KERNEL_DEBUG", ...) are wanted.
    bool (*wanted)(void* context, const char* category) noexcept = nullptr;
    // One record: its category, its entry number (0 for traces) and its text.
    void (*record)(void* context, const char* category, int32_t entry, const char* text) noexcept =
        nullptr;
    // True when the log state is ON (start-up reports are written then).
    bool (*logging_on)(void* context) noexcept = nullptr;
    // Whether the DEVICE attribute of the filters comes from the first
    // message recorded: on for a server process, off for a client.
    void (*device_from_first_message)(void* context, bool on) noexcept = nullptr;
};

// Installs t (null: the permissive default). t stays valid until replaced;
// installed while no other thread records.
void install(const Table* t) noexcept;

// The category of developer traces.
inline constexpr const char* kKernelDebug = "KERNEL_DEBUG";
// Longest text of one record; longer ones are cut.
inline constexpr int kRecordTextMax = 511;

bool wanted(const char* category) noexcept;
// printf-style record of category under entry, when wanted.
void record(const char* category, int32_t entry, const char* fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));
// A developer trace ("KERNEL_DEBUG", entry 0), when wanted.
void trace(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
// True while traces are wanted; lets callers skip building costly arguments.
inline bool tracing() noexcept { return wanted(kKernelDebug); }
bool logging_on() noexcept;
void device_from_first_message(bool on) noexcept;

}  // namespace dunax::diag_hooks
