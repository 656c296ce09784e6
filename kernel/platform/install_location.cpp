#include "kernel/platform/install_location.h"

#include <dlfcn.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace dunax::pal {

namespace {

// An address inside the library's own code.
void anchor() {}

}  // namespace

std::string library_file() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || !info.dli_fname ||
        !*info.dli_fname)
        return {};
    // dli_fname is the name the loader was given: make it absolute and
    // follow symbolic links (libdunax.so -> libdunax.so.17 -> ...).
    char buf[PATH_MAX];
    if (::realpath(info.dli_fname, buf)) return buf;
    return {};
}

std::string home_dir() {
    const char* h = std::getenv("HOME");
    if (h && h[0] == '/') return h;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

bool is_writable_dir(const std::string& path) noexcept {
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return ::access(path.c_str(), W_OK | X_OK) == 0;
}

unsigned effective_uid() noexcept { return static_cast<unsigned>(::geteuid()); }

}  // namespace dunax::pal
