/*
 * Takes stamps of files and copies a file aside before emptying it. The move reads the source into
 * a temporary file, renames that over the backup and truncates the source last, through the
 * descriptor it was read from. Its result names the side that failed, and errno is saved before a
 * later call can change it.
 */
#include "kernel/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dunax::pal {

FileStamp file_stamp(const std::string& path) noexcept {
    FileStamp s;
    struct stat st{};
    // A failure of any kind, not just a missing file, yields the default stamp.
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.symlink = S_ISLNK(st.st_mode);
    s.size = static_cast<int64_t>(st.st_size);
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
    return s;
}

namespace {

int open_retry(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        // With O_NOFOLLOW a final symbolic link makes the open fail with ELOOP.
        fd = ::open(path, flags | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// On false, errno is still that of the failed write, for the caller to read.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take less than asked: 60 of 100 bytes leaves 40 for the next pass.
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

MoveAside move_aside(const std::string& path, const std::string& backup, int* err) noexcept {
    int dummy = 0;
    if (!err) err = &dummy;
    *err = 0;
    // Reading serves the copy, writing the truncation at the end.
    const int src = open_retry(path.c_str(), O_RDWR, 0);
    if (src < 0) {
        *err = errno;
        return MoveAside::source_failed;
    }
    std::string temp;
    try {
        temp = backup + ".tmp" + std::to_string(::getpid());
    } catch (...) {
        ::close(src);
        *err = ENOMEM;
        return MoveAside::backup_failed;
    }
    const int dst = open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (dst < 0) {
        *err = errno;
        ::close(src);
        return MoveAside::backup_failed;
    }
    char buf[65536];
    MoveAside result = MoveAside::done;
    for (;;) {
        ssize_t r = ::read(src, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            result = MoveAside::source_failed;
            break;
        }
        if (r == 0) break;
        if (!write_all(dst, buf, static_cast<size_t>(r))) {
            *err = errno;
            result = MoveAside::backup_failed;
            break;
        }
    }
    // A delayed write error can surface at close, so the backup counts as failed; an earlier
    // failure keeps its own cause.
    if (::close(dst) != 0 && result == MoveAside::done) {
        *err = errno;
        result = MoveAside::backup_failed;
    }
    if (result == MoveAside::done && ::rename(temp.c_str(), backup.c_str()) != 0) {
        *err = errno;
        result = MoveAside::backup_failed;
    }
    if (result != MoveAside::done) {
        ::unlink(temp.c_str());
    } else if (::ftruncate(src, 0) != 0) {
        // The backup holds everything; the file keeps its content and is
        // moved aside again at a later check.
        *err = errno;
        result = MoveAside::source_failed;
    }
    ::close(src);
    return result;
}

}  // namespace dunax::pal
