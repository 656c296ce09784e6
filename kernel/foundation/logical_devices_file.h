// The logical devices file: which node and device server serve each
// logical device. This is its location and its line format, read by the
// server runtime (which device a service serves) and by the client's
// operations on the file (kernel/client/logical_devices.h), which also
// write it.
//
// One text file per node, "dunax_logical_devices.def" in the definitions
// directory: one record per line, "NAME NODE SERVICE [HISTORY_SERVICE]",
// fields separated by white space, each at most 31 characters. Lines with
// fewer than three fields, a column-title line starting "LogicalDeviceName"
// and a "DUNAXOPCMGR" line are not records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "dunax/dunax_types.h"

namespace dunax::ldev {

constexpr int kFieldLen = 32;        // 31 characters and a NUL
constexpr int kMaxLineLen = 254;     // longest line the reader takes whole
constexpr int kDefinitionMin = 1025; // smallest buffer the path query fills
// The fields fill the interface's name fields.
static_assert(kFieldLen == DUNAX_NAME_LEN);

inline constexpr char kFileName[] = "dunax_logical_devices.def";
inline constexpr char kBackupName[] = "DUNAX_LOGICAL_DEVICES.BAK";

// (Re)computes both paths from the definitions directory ($DUNAXDEF; the
// current directory when it is not set). Library initialisation calls it;
// until then the first use computes them.
void compute_paths() noexcept;
std::string file_path();
std::string backup_path();

// One record: four NUL-terminated fields of kFieldLen bytes.
struct Record {
    char name[kFieldLen];
    char node[kFieldLen];
    char service[kFieldLen];
    char history[kFieldLen];
};

// Reads the next record of the stream; false at end of file.
bool read_record(std::FILE* f, Record* r) noexcept;
// Writes one record line "%s %s %s %s\n"; false on a write error.
bool write_record(std::FILE* f, const char* name, const char* node, const char* service,
                  const char* history) noexcept;

// True when text may be stored as one field: present, 1 to 31 characters,
// and no blank or control character (which would split or add records).
bool valid_field(const char* text) noexcept;

// Direct access to the file, one definition at a time. A null path opens
// the logical devices file; a null mode opens nothing.
std::FILE* open_device_file(const char* path, const char* mode) noexcept;
void close_device_file(std::FILE* f) noexcept;
// 1 with the next record's fields copied (each kFieldLen bytes, null
// outputs skipped), 0 at end of file.
int32_t read_next_device(std::FILE* f, char* name, char* node, char* service,
                         char* history) noexcept;
int32_t write_next_device(std::FILE* f, const char* name, const char* node, const char* service,
                          const char* history) noexcept;

}  // namespace dunax::ldev
