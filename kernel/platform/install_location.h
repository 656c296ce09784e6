// Where this library lives and whose process runs it, for the defaults of
// its directories.
//
// Contract:
//  - library_file: the absolute path of the file that holds the library's
//    code (the shared library, or the program it is linked into), found with
//    dladdr on one of its own functions; empty when it cannot be told.
//  - home_dir: $HOME when it is an absolute path, else the home directory of
//    the effective user from the password database; empty when neither.
//  - is_writable_dir: path names a directory this process may create files
//    in.
//  - effective_uid: the effective user id.
#pragma once

#include <string>

namespace dunax::pal {

std::string library_file();
std::string home_dir();
bool is_writable_dir(const std::string& path) noexcept;
unsigned effective_uid() noexcept;

}  // namespace dunax::pal
