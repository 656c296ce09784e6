// Starting programs, and the children the library started.
//
// Contract:
//  - spawn runs spec.path with the argument vector spec.argv (argv[0]
//    included), never through a shell, with the caller's environment. With
//    search_path, a path without a slash is looked up in PATH. The child
//    gets standard input from /dev/null and keeps standard output and error.
//    new_session puts it into a session and process group of its own,
//    without a controlling terminal. uid/gid (both or neither) make the
//    child run as that user and group (supplementary groups: gid alone);
//    this needs the privilege to change user. work_dir, when not empty, is
//    its current directory.
//  - Returns 0 with *pid set, or the errno value that kept the program from
//    starting (fork, the user change, chdir or exec; the exec failure is
//    reported by the child through a close-on-exec pipe, so a program that
//    does not exist is a failure here, not a child that ends at once).
//  - keep_handle false: the child is the caller's to forget. It is started
//    through an intermediate process that ends at once, so it is reaped by
//    the system's init process; *pid is still its process id.
//  - keep_handle true: the caller queries it with exit_code and gives it up
//    with release; a released child that is still running is reaped by a
//    later call of this layer once it has ended.
//  - exit_code: 0 with *running set, and when not running *code the exit
//    status (0..255) or 128 + the signal that ended it; the result is kept,
//    so later queries give the same answer until release. An errno value
//    when pid is not a child of this process.
//  - terminate: SIGTERM (force false) or SIGKILL to pid; 0 or errno.
//  - set_env: sets a variable of the process environment (overwriting);
//    0 or errno.
//  Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dunax::pal::proc {

struct SpawnSpec {
    std::string path;
    std::vector<std::string> argv;
    bool search_path = false;
    bool new_session = false;
    bool keep_handle = true;
    std::optional<uint32_t> uid;
    std::optional<uint32_t> gid;
    std::string work_dir;
};

int spawn(const SpawnSpec& spec, long* pid) noexcept;
int exit_code(long pid, bool* running, int* code) noexcept;
int terminate(long pid, bool force) noexcept;
void release(long pid) noexcept;
int set_env(const char* name, const char* value) noexcept;

}  // namespace dunax::pal::proc
