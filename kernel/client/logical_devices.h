// The logical devices file: which node and device server serve each
// logical device.
//
// One text file per node, "dunax_logical_devices.def" in the definitions
// directory: one record per line, "NAME NODE SERVICE [HISTORY_SERVICE]",
// fields separated by white space, each at most 31 characters. Lines with
// fewer than three fields, a column-title line starting "LogicalDeviceName"
// and a "DUNAXOPCMGR" line are not records. Rewrites (change, delete) and
// appends run under the node-wide mutex "DUNAX_LOGICAL_DEVICES_LOCK"; a
// rewrite copies the file to "DUNAX_LOGICAL_DEVICES.BAK" first, writes the
// new content to a temporary file in the same directory and renames it over
// the file, so the file is always either the old or the new content whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "dunax/dunax_types.h"

namespace dunax::ldev {

constexpr int kFieldLen = 32;        // 31 characters and a NUL
constexpr int kMaxLineLen = 254;     // longest line the reader takes whole
constexpr int kDefinitionMin = 1025; // smallest buffer the path query fills

inline constexpr char kFileName[] = "dunax_logical_devices.def";
inline constexpr char kBackupName[] = "DUNAX_LOGICAL_DEVICES.BAK";
inline constexpr char kLockName[] = "DUNAX_LOGICAL_DEVICES_LOCK";

// (Re)computes both paths from the definitions directory ($DUNAXDEF; the
// current directory when it is not set). Library initialisation calls it;
// until then the first use computes them.
void compute_paths() noexcept;
std::string file_path();
std::string backup_path();

// Opens the node-wide lock when it is not open yet. Returns false when it
// cannot be had (initialisation then writes that to the message log).
bool open_lock() noexcept;

// One record: four NUL-terminated fields of kFieldLen bytes.
struct Record {
    char name[kFieldLen];
    char node[kFieldLen];
    char service[kFieldLen];
    char history[kFieldLen];
};

// Reads the next record of the stream (the reader of DUNAX_USR_ReadNextDevice);
// false at end of file.
bool read_record(std::FILE* f, Record* r) noexcept;
// Writes one record line "%s %s %s %s\n"; false on a write error.
bool write_record(std::FILE* f, const char* name, const char* node, const char* service,
                  const char* history) noexcept;

// True when text may be stored as one field: present, 1 to 31 characters,
// and no blank or control character (which would split or add records).
bool valid_field(const char* text) noexcept;

// The operations on the logical devices file. Every block is the caller's,
// cleared, never null.

// The node, service and history service of device (upper-cased); failures
// push their own codes, an exception the open failure (4, 4503).
void view_device(const char* device, char* node, char* service, char* history,
                 DUNAX_ERRBLK* blk) noexcept;
// The next definition of an enumeration: *cursor below 0 starts it, 1 after
// a definition, 0 at the end.
void view_all_devices(int32_t* cursor, char* device, char* node, char* service, char* history,
                      DUNAX_ERRBLK* blk);
void add_device(const char* device, const char* node, const char* service, const char* history,
                DUNAX_ERRBLK* blk);
void modify_device(const char* device, const char* node, const char* service,
                   const char* history, DUNAX_ERRBLK* blk);
void delete_device(const char* device, DUNAX_ERRBLK* blk);
// The file's path into buffer (at least kDefinitionMin bytes).
void device_definition(char* buffer, int32_t length);
// Direct access to the file, one definition at a time.
std::FILE* open_device_file(const char* path, const char* mode, DUNAX_ERRBLK* blk);
void close_device_file(std::FILE* f);
int32_t read_next_device(std::FILE* f, char* name, char* node, char* service, char* history);
int32_t write_next_device(std::FILE* f, const char* name, const char* node, const char* service,
                          const char* history);

namespace testing {
// Called by a rewrite after the new content is complete in the temporary
// file and before it replaces the file; returning false abandons the
// rewrite there as a failed write would. Empty in normal operation.
extern std::function<bool(const std::string& temp_path)> before_replace;
}  // namespace testing

}  // namespace dunax::ldev
