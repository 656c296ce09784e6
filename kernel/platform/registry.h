// The registry of this node, kept in one text file in the .reg export format.
//
// Contract:
//  - The file path is $DUNAX_REGISTRY_FILE, default /var/lib/dunax/registry.reg.
//  - Keys are named with backslashes as on the wire of the system's tools,
//    e.g. "SOFTWARE\\Corvane\\DUNAX\\ExcludedChecksumNodes", compared without
//    regard to case; they all live under HKEY_LOCAL_MACHINE.
//  - Reads are cheap: the parsed file is cached and re-read only when its
//    modification or change time, size, inode, owner or mode (or those of
//    its folder) change. Where the kernel reports every change (an absolute
//    path without links on a local file system) a change notification
//    tells whether to look at the file at all, so a read of an unchanged
//    file takes one system call and no path walk; a change made by any
//    process before the read began is seen either way. A missing or
//    unreadable file reads as an empty registry.
//  - Writes rewrite the whole file atomically (a new file in the same
//    directory, then rename) under a cross-process lock, so a crash never
//    leaves a half-written file. They return 0 or an errno value.
//  - Trust: the file decides where every program of the node loads its
//    plug-ins from and whether its connections are checked, so it is read
//    only while it and the folder that holds it (as named, and after links
//    are followed) belong to this process's effective user or to root and
//    neither group nor others may write them. A file that fails this reads
//    as an empty registry (every setting takes its default) and writes to
//    it, or into a folder that fails it, are refused with EPERM; ignored()
//    tells the settings whose default would give away what the file may
//    have set (socket security is then on). The first time a process finds
//    it so, one line naming the file and why goes to standard error and to
//    the reporter (the message log's).
//  - Thread-safe.
//  - A ReadScope makes the reads of one piece of work (the checks made for
//    one received message, say) see one reading of the file: the first read
//    in the scope looks at the file as above, the later reads of the same
//    thread within it use what that read found, unless this process wrote
//    the registry meanwhile. Scopes nest; outside one every read looks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dunax::pal::reg {

// The path of the registry file in effect.
std::string file_path();

// A number that changes whenever the content read from the file may have
// changed (looking at the file as a read does); equal numbers mean equal
// content. 0 when the file could not be looked at.
uint64_t content_version() noexcept;

class ReadScope {
public:
    ReadScope() noexcept;
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
};

// For a thread that waits on its sockets within a read scope before it
// reads the registry: the descriptors the scope's first look would poll
// (n is 0 when the look must be made as usual — no watch, no scope, or the
// scope has looked already). Waited on together with the sockets, they
// make that look: quiet_during(w, true) after a wait that ended with none
// of them ready counts the file as looked at, as of that wait (a change
// made before a message was sent has its event queued before the message
// is there to be found); quiet_during(w, false) after one that found them
// ready leaves the look to the first read. Either is said after each wait.
struct WaitWatch {
    int fds[2] = {-1, -1};
    short events[2] = {0, 0};
    int n = 0;
    uint64_t generation = 0;
    uint64_t writes = 0;
};
WaitWatch wait_watch() noexcept;
void quiet_during(const WaitWatch& w, bool quiet) noexcept;

bool key_exists(const std::string& key);
std::optional<uint32_t> get_dword(const std::string& key, const std::string& name);
std::optional<std::string> get_string(const std::string& key, const std::string& name);
std::optional<std::vector<std::string>> get_multi_string(const std::string& key,
                                                         const std::string& name);
std::optional<std::vector<uint8_t>> get_binary(const std::string& key, const std::string& name);
// Names of the values of a key, in file order; empty when the key is missing.
std::vector<std::string> value_names(const std::string& key);
// Names (last component) of the direct subkeys of a key.
std::vector<std::string> subkeys(const std::string& key);

int set_dword(const std::string& key, const std::string& name, uint32_t value);
int set_string(const std::string& key, const std::string& name, const std::string& value);
int set_multi_string(const std::string& key, const std::string& name,
                     const std::vector<std::string>& value);
int delete_value(const std::string& key, const std::string& name);
int create_key(const std::string& key);
int delete_key(const std::string& key);  // with its values and subkeys

// Whether the registry file exists but is not trusted (and so reads as
// empty).
bool ignored() noexcept;

// Receives the one line (no line end) that says the registry file is not
// trusted. Called at most once per process, never under a registry lock.
using DistrustReporter = void (*)(const char* line) noexcept;
void set_distrust_reporter(DistrustReporter reporter) noexcept;
// For tests: the next untrusted file is reported again.
void testing_forget_distrust_report() noexcept;

}  // namespace dunax::pal::reg
