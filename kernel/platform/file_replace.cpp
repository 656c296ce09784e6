/*
 * Creates directories, and replaces files by filling a temporary sibling and renaming it. The
 * first error stays in err and skips the later steps except close, so the rename is reached only
 * after a complete write, sync and close. Any error then leads to the unlink.
 */
#include "kernel/platform/file_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace dunax::pal {

int make_directory(const std::string& path) noexcept {
    if (path.empty()) return ENOENT;
    if (::mkdir(path.c_str(), 0755) == 0) return 0;
    const int err = errno;
    struct stat st;
    // EEXIST is also reported for a plain file, so stat decides; a link to a directory passes.
    if (err == EEXIST) return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    return err;
}

int replace_file(const std::string& path, const std::string& content, unsigned mode) noexcept {
    try {
        std::vector<char> name(path.begin(), path.end());
        for (char c : std::string(".XXXXXX")) name.push_back(c);
        name.push_back('\0');
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return errno;
        int err = 0;
        // 0666 becomes 0664 here, and fchmod is not subject to the umask.
        if (::fchmod(fd, static_cast<mode_t>(mode & 0775u)) != 0) err = errno;
        const char* p = content.data();
        size_t left = content.size();
        while (left > 0 && !err) {
            const ssize_t w = ::write(fd, p, left);
            if (w < 0) {
                // EINTR leaves err at zero, so the same bytes are tried again.
                if (errno != EINTR) err = errno;
                continue;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
        if (!err && ::fsync(fd) != 0) err = errno;
        if (::close(fd) != 0 && !err) err = errno;
        if (!err && ::rename(name.data(), path.c_str()) != 0) err = errno;
        if (err) ::unlink(name.data());
        return err;
    } catch (...) {
        return ENOMEM;
    }
}

}  // namespace dunax::pal
