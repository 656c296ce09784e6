// The client's operations on the logical devices file (its location and
// line format: kernel/foundation/logical_devices_file.h). Rewrites (change,
// delete) and appends run under the node-wide mutex
// "DUNAX_LOGICAL_DEVICES_LOCK"; a rewrite copies the file to
// "DUNAX_LOGICAL_DEVICES.BAK" first, writes the new content to a temporary
// file in the same directory and renames it over the file, so the file is
// always either the old or the new content whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dunax/dunax_types.h"
#include "kernel/foundation/logical_devices_file.h"

namespace dunax::client::devices {

inline constexpr char kLockName[] = "DUNAX_LOGICAL_DEVICES_LOCK";

// Opens the node-wide lock when it is not open yet. Returns false when it
// cannot be had (initialisation then writes that to the message log).
bool open_lock() noexcept;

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

namespace testing {
// Called by a rewrite after the new content is complete in the temporary
// file and before it replaces the file; returning false abandons the
// rewrite there as a failed write would. Empty in normal operation.
extern std::function<bool(const std::string& temp_path)> before_replace;
}  // namespace testing

}  // namespace dunax::client::devices
