// This process's account, as it announces it in CONNECT requests.
#pragma once

#include <string>

namespace dunax::security::account {

inline constexpr std::size_t kFieldLen = 256;  // with the NUL

// The login name of the effective user, at most 255 characters.
std::string user();
// The account's domain: for a local account this machine's host name, up
// to its first '.', at most 255 characters; two blanks when it cannot be
// told.
std::string domain();

}  // namespace dunax::security::account
