// Directories and whole-file replacement for the library's configuration
// files.
//
// Contract:
//  - make_directory: creates one directory with mode 0755 (less the umask);
//    0 when it was made or already exists as a directory, else an errno
//    value (ENOTDIR when something else of that name is there).
//  - replace_file: writes content to a new file in the directory of path
//    (created with mode 0600, then set to `mode` before it is filled), syncs
//    it and renames it over path, so that readers see either the old file
//    or the whole new one; a crash or a full disk never leaves path empty or
//    half written. Bits for others' write (0002) are always taken out of
//    mode. Returns 0 or the errno value of the first step that failed; the
//    temporary file is then removed and path is left as it was.
#pragma once

#include <string>

namespace dunax::pal {

int make_directory(const std::string& path) noexcept;
int replace_file(const std::string& path, const std::string& content, unsigned mode) noexcept;

}  // namespace dunax::pal
