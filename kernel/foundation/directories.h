// The installation directories named by the environment.
//
// Each function returns the variable's value with a trailing '/' added when
// missing, or an empty string when the variable is unset or empty:
//   def_dir() DUNAXDEF, log_dir() DUNAXLOG, root_dir() DUNAXROOT,
//   io_dir() DUNAXIO; env_dir(name) any other.
#pragma once

#include <string>

#include "dunax/dunax_types.h"

namespace dunax::dirs {

std::string env_dir(const char* variable);
std::string def_dir();
std::string log_dir();
std::string root_dir();
std::string io_dir();

// Fills all nine fields; a value that does not fit a field (with its '/')
// leaves the field empty rather than cut short.
void fill(DUNAX_DIRECTORIES* d) noexcept;

}  // namespace dunax::dirs
