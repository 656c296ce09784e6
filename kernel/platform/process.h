// Queries about the calling process and the system's error numbers.
//
// Contract:
//  - is_superuser: the effective user is root (uid 0); this is the node's
//    administrator.
//  - last_error / set_last_error: the calling thread's errno.
//  - error_text: the system's text for an errno value (strerror_r); empty
//    when the system has none.
//  - env: a variable of the process environment, or nullopt when unset.
#pragma once

#include <optional>
#include <string>

namespace dunax::pal {

bool is_superuser() noexcept;
int last_error() noexcept;
void set_last_error(int err) noexcept;
std::string error_text(int err);
std::optional<std::string> env(const char* name);
long process_id() noexcept;

}  // namespace dunax::pal
