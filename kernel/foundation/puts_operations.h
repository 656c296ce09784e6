// The PUT-operations file of a service: whether its device server accepts
// PUT requests, to all tags or to some.
//
// The file is "<service>__putsOperationscfg.def" in the folder "io" under
// the data root (DUNAXDATA, then DUNAXDATAROOT, then the installation's
// default: kernel/foundation/directories.h); both folders are created (mode
// 0755) before the file is used. It is read by the server runtime's PUT
// permission and written and read by the management operations. It holds up to three value
// lines (comments start with '#', empty lines are skipped): PUTs enabled,
// PUTs to all tags, PUTs to some tags (read only when the second is 0),
// each 0 or 1, taken from the line's first comma-separated field.
//
// Service names are at most 32 characters; a name with a slash or a
// backslash, or one starting with a dot, names no file: it would reach
// outside the folder. Writing replaces the whole file at once (a temporary
// file beside it, renamed over it) with mode 0644.
//
// Problem reports go to the message log, each kind at most once per hour
// (folders, memory, opening files) or per 15 minutes (file content).
#pragma once

#include <cstdint>
#include <string>

#include "dunax/dunax_types.h"

namespace dunax::puts {

constexpr size_t kServiceChars = 32;

// The data root (without its last '/') and the file's path for a service
// (no folder is created).
std::string data_root();
std::string file_path(const std::string& service);

// Whether a service name (bounded by kServiceChars) can name the file.
bool service_name_ok(const char* service) noexcept;

// Reads the service's file. Missing file: the defaults 1, 1, 0 with (1, 2)
// and (15, 15050). A missing value line: (1, errno) and (15, 15003); an
// invalid first, second or third value: (15, 47), (15, 48), (15, 49), the
// outputs as far as they were read. A file that exists but cannot be
// opened: (1, errno) and (15, 15052); a name that cannot name a file:
// (15, 15051); outputs untouched in both. Absent outputs are not written.
void read(const char* service, uint32_t* enabled, int32_t* all_tags, int32_t* some_tags,
          DUNAX_ERRBLK* blk) noexcept;

// Writes the three values, one per line. (15, 15051) for a name that
// cannot name a file; when the folders or the file cannot be made, (1, 2)
// and (15, 15050) for a missing path and (1, errno) otherwise.
void write(const char* service, uint32_t enabled, uint32_t all_tags, uint32_t some_tags,
           DUNAX_ERRBLK* blk) noexcept;

// Forgets when each kind of problem was last reported (tests only).
void reset_reports_for_tests() noexcept;

}  // namespace dunax::puts
