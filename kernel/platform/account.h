// The account this process runs under, and who owns a file.
//
// Contract:
//  - account_name: the login name of the effective user from the password
//    database; empty when it has no entry.
//  - file_status: owner and permission bits of the file at path (following
//    links); false with *err set to the errno value when it cannot be
//    examined.
#pragma once

#include <string>

namespace dunax::pal {

std::string account_name();

struct FileStatus {
    unsigned owner = 0;
    unsigned mode = 0;  // permission bits (07777)
};
bool file_status(const std::string& path, FileStatus* out, int* err) noexcept;

}  // namespace dunax::pal
