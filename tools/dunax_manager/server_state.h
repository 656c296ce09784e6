// dunax_manager: the processes of the device servers this manager started,
// kept across its own restarts.
//
// A manager that ends, or is killed, leaves its device servers running; the
// next one must still be able to stop them by process id. The state file
// lists every component process the manager started and has not seen end,
// one line each, fields separated by a tab:
//   <service> <pid> <start ticks> <boot id> <executable>
// The start time (clock ticks after boot, from /proc/<pid>/stat) and the
// boot id tell that process from any other that later gets the same number;
// the executable is /proc/<pid>/exe as it was right after the start. A
// process is taken over, and signalled, only while all of them still match,
// so a number that now belongs to another program is never signalled. The
// file is written whole to a new file beside it and renamed over the old
// one, with mode 0600.
#pragma once

#include <string>
#include <vector>

namespace manager {

struct ProcessIdentity {
    long pid = 0;
    unsigned long long start_ticks = 0;
    std::string boot_id;
    std::string executable;
};

// The identity of the live process pid; false when there is none, it is a
// zombie, or its entries under /proc cannot be read.
bool identify(long pid, ProcessIdentity* out);
// Whether id.pid is still the process id describes (alive, not a zombie,
// same start time, boot and executable).
bool still_same(const ProcessIdentity& id);
// Sends sig to the process only while it is still the one id describes (a
// process file descriptor holds it between the check and the signal where
// the system has them). False when it is not, or the signal failed.
bool signal_same(const ProcessIdentity& id, int sig);
// Seconds the process has run, from its start ticks; 0 when unknown.
long running_seconds(const ProcessIdentity& id);

struct StateEntry {
    std::string service;
    ProcessIdentity id;
};

// The entries of the file; a missing file has none. Lines that do not
// parse are skipped and counted in *skipped.
std::vector<StateEntry> load_state(const std::string& path, int* skipped);
// Writes the file atomically with mode 0600; false with a message.
bool save_state(const std::string& path, const std::vector<StateEntry>& entries, std::string* error);

}  // namespace manager
