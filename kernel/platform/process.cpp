/*
 * Thin wrappers over libc calls for the process's identity, errno and environment, which keep no
 * state of their own.
 */
#include "kernel/platform/process.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace dunax::pal {

namespace {

// strerror_r comes in two shapes; both are handled without #ifdef.
[[maybe_unused]] const char* pick(int r, const char* buf) { return r == 0 ? buf : nullptr; }
[[maybe_unused]] const char* pick(const char* r, const char*) { return r; }

}  // namespace

bool is_superuser() noexcept { return ::geteuid() == 0; }

int last_error() noexcept { return errno; }

void set_last_error(int err) noexcept { errno = err; }

std::string error_text(int err) {
    char buf[256] = {};
    // The return type selects the overload: GNU's pointer may lie outside buf, so it is used
    // itself; a non-zero POSIX status yields an empty string.
    const char* t = pick(::strerror_r(err, buf, sizeof buf), buf);
    return t ? std::string(t) : std::string();
}

std::optional<std::string> env(const char* name) {
    if (!name) return std::nullopt;
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied because a later setenv may invalidate v; a variable set to nothing gives "", not
    // nullopt.
    return std::string(v);
}

long process_id() noexcept { return static_cast<long>(::getpid()); }

}  // namespace dunax::pal
