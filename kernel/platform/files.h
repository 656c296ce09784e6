// File identity and the copy-aside of a file that grew too large.
//
// Contract:
//  - file_stamp() describes a path as it is now, without following a final
//    symbolic link: whether it exists, whether it is a link, its size, its
//    modification time in nanoseconds and its identity (device and inode).
//    Two stamps are equal exactly when the file was not replaced, resized or
//    given a new modification time in between (as far as the file system's
//    time stamps can tell).
//  - move_aside() copies the file at path to backup and then empties the
//    file in place. The copy is written to a temporary name beside backup
//    and renamed over it, so backup is either the old one or the whole new
//    one. Neither path is followed through a final symbolic link. The file
//    keeps its identity, so writers that wait for its lock append to the
//    emptied file. The caller holds whatever lock keeps other writers out.
#pragma once

#include <cstdint>
#include <string>

namespace dunax::pal {

struct FileStamp {
    bool exists = false;
    bool symlink = false;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t device = 0;
    uint64_t inode = 0;

    bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const std::string& path) noexcept;

enum class MoveAside { done, source_failed, backup_failed };

// On failure *err is the errno value of the step that failed; the file is
// then left as it was.
MoveAside move_aside(const std::string& path, const std::string& backup, int* err) noexcept;

}  // namespace dunax::pal
