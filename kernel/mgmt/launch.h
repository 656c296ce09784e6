// Process launching, the historian's task tool, and the look-ups of
// installation folders and settings.
#pragma once

#include <cstdint>
#include <string>

#include "dunax/dunax_mgmt.h"

namespace dunax::mgmt {

constexpr size_t kMaxExecutableChars = 1024;
constexpr size_t kMaxCommandLineChars = 1293;  // executable + arguments + 2
constexpr size_t kExpandedChars = 1024;        // result of an expansion, with its NUL
constexpr size_t kMaxReferenceChars = 132;     // a %NAME% name
constexpr size_t kSetupValueChars = 260;

bool create_process(const char* verb, const char* executable, const char* arguments,
                    const DUNAX_LAUNCH_OPTIONS* options, const char* work_dir,
                    DUNAX_PROCESS* process, bool check_alive, DUNAX_ERRBLK* blk) noexcept;

// True when a device name may go into a command switch: no blanks, quotes,
// slashes or control characters.
bool safe_switch_value(const char* s) noexcept;
int32_t execute_task_client(int32_t operation, const char* prefix, const char* device) noexcept;

const char* halvern_code_directory(int32_t* kind, int32_t* in_cluster, char* cluster_name,
                                   char* directory_host, char* shared_disk) noexcept;
int32_t node_in_cluster(char* cluster_name, char* directory_host, char* shared_disk) noexcept;
int32_t common_keys(int32_t size, char* common, char* common64) noexcept;
int32_t dunax_var(const char* name, char* data, uint32_t* size) noexcept;
bool expand_file_name(const char* text, char* result) noexcept;
int32_t file_exists(const char* file, const char* folder) noexcept;

// For tests only: the once-per-process registry results are read afresh.
void testing_forget_installation() noexcept;

}  // namespace dunax::mgmt
