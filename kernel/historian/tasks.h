// The historian's tasks of a logical device: their names, their
// registration in the registry, their control with the task tool, and the
// requests that ask the local management service to create them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kernel/foundation/status.h"

namespace dunax::historian {

constexpr size_t kDeviceNameMax = 31;
constexpr int kRunningWaitMs = 10000;   // the longest wait on a "RunningTasks" key
constexpr int kRunningPollMs = 50;
constexpr int kToolLimitMs = 20000;     // the longest run of the task tool

// The device name trimmed and upper-cased; nullopt when it is empty,
// longer than 31 characters, or holds a blank, quote, slash, backslash or
// control character (it goes into task names, registry keys and switches).
std::optional<std::string> device_name(const char* in);
// A task name as given (not changed), checked as device names are (at
// most 38 characters).
bool task_name_ok(const std::string& task);

// Registry look-ups of the installed historian.
std::optional<std::string> installed_version();
std::optional<std::string> installed_base();
std::string running_key(const std::string& version, const std::string& task);
bool task_running(const std::string& task);

int32_t next_task_order(const std::string& group);
bool add_task(const std::string& group, const std::string& task, const std::string& executable, int32_t order);
bool add_device_tasks(const std::string& group, const char* device, bool async, bool unsol, bool history,
                      const char* changeover);

// The task tool with one switch ("/START_TASK_BY_NAME", "/STOP_TASK_BY_NAME",
// "/REMOVE_TASK") for a task: true when it ran and exited with 0 within
// kToolLimitMs. Never through a shell.
bool run_task_tool(const char* sw, const std::string& task) noexcept;
// Waits (bounded) until the task's "RunningTasks" key is present (running)
// or gone.
bool wait_running(const std::string& task, bool running) noexcept;

bool start_device_tasks(const char* device, const char* detect_task, bool history) noexcept;
bool delete_device_tasks(const char* device) noexcept;
bool set_detect_task(const char* task, bool running) noexcept;

// "CreateTasks" and "dunax_c_ParamsSet" to the local management service.
bool send_create_tasks(const char* device, bool history, DUNAX_ERRBLK* blk) noexcept;
bool send_params_set(int32_t parameter, int32_t value, const char* text, int32_t value2,
                     DUNAX_ERRBLK* blk) noexcept;

// The application name lines are written under.
std::string app_name();

}  // namespace dunax::historian
