/*
 * Looks up account and file ownership facts in the system, each call standing alone and keeping
 * nothing for the next.
 */
#include "kernel/platform/account.h"

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace dunax::pal {

std::string account_name() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // ERANGE means the entry did not fit. Starting from 4096 bytes, the four tries use 4096,
    // 16384, 65536 and 262144.
    for (int tries = 0; tries < 4; ++tries) {
        int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 4);
            continue;
        }
        break;
    }
    // pw_name points into buf, so the name is copied out before buf goes.
    return found && found->pw_name ? std::string(found->pw_name) : std::string();
}

bool file_status(const std::string& path, FileStatus* out, int* err) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (err) *err = errno;
        return false;
    }
    out->owner = st.st_uid;
    out->mode = st.st_mode & 07777;
    return true;
}

}  // namespace dunax::pal
