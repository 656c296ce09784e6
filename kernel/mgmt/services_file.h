// The node's services file as the management side edits it: choosing a free
// port, adding an entry, removing entries with a backup, and probing
// whether a port is free. It is the file the transport resolves service
// names in (kernel/transport/services.h, $DUNAX_SERVICES_FILE).
//
// Reading rules of the editing side (kept apart from the transport's
// parser, which matches names without regard to case): the whole file is
// read; lines end at a line feed (empty lines are skipped); a line that
// starts with a carriage return is ignored; characters up to 32 are white
// space; after leading white space a '#' makes a comment; the first token is
// the service name (compared exactly), and the first run of decimal digits
// after it is the port (0 when there is none).
//
// Writers hold the node-wide named mutex "DUNAX_SERVICES_FILE_LOCK" across
// the choice of a port and the append, and across a rewrite, so that two
// programs never choose the same port or interleave their lines. A rewrite
// copies the file to "services.bak" in the definitions directory, writes
// the new content to a temporary file beside the services file and renames
// it over, so that the live file is always whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dunax::mgmt::services_file {

constexpr const char* kLockName = "DUNAX_SERVICES_FILE_LOCK";
constexpr const char* kBackupName = "services.bak";
constexpr int32_t kFirstPort = 5001;       // chosen ports start above 5000
constexpr int32_t kLastPort = 65535;
constexpr int32_t kDmcpPort = 13001;       // the port of the service "DUNAXDMCP"
constexpr size_t kMaxServiceChars = 32;

struct Entry {
    std::string name;
    int32_t port = 0;  // at most 65536: longer digit runs stop there
};

// The entries of a services file's text by the reading rules.
std::vector<Entry> parse(std::string_view text);

// Whether a TCP socket can be bound to port on the address the servers
// listen on (DUNAX_LISTEN_ADDRESS, else every address), without address
// reuse. The socket is closed at once. A socket that cannot be made counts
// as busy.
bool port_busy(int32_t port) noexcept;

// Port choice. With a proposal (non-null) the proposal is kept when it is
// free; otherwise the next free port above every listed one is chosen.
// *found is 1 when the service is listed (its port is returned). service
// may be upper-cased in place (the "DUNAXDMCP" rules). 0 when the file
// cannot be read, -1 when no port up to 65535 is left.
int32_t check_port_number(char* service, const int32_t* proposal, int32_t* found) noexcept;

// Adds "service  port/tcp": 1 done (or a port <= 0 or empty name: nothing
// to do, or the service is listed with that port), 0 refused (listed with
// another port, the port taken, busy or excluded, a name longer than 32
// characters or holding white space or '#', the lock or the file not to be
// had).
int32_t add_service(const char* service, int32_t port) noexcept;

// Removes every line of service: the port of the last line removed, -1
// when none was removed or the file could not be rewritten.
int32_t remove_service(const char* service) noexcept;

// The path of the backup: "services.bak" in the definitions directory.
std::string backup_path();

}  // namespace dunax::mgmt::services_file
