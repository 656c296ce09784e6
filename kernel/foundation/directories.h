// The installation directories: named by the environment, with defaults
// that follow where the library is installed.
//
// env_dir(name) is the variable's value with a trailing '/' added when
// missing, or an empty string when the variable is unset or empty.
//
// def_dir(), log_dir() and data_dir() never come out empty and never name
// the current directory: a variable that is set wins, otherwise the default
// applies (resolve_* tell which):
//
//   definitions  DUNAXDEF   <prefix>/share/dunax/def/ for an installed
//                           library (<prefix>/lib[64][/<arch>]/libdunax.so),
//                           else def/ beside the library (a build tree)
//   log          DUNAXLOG   /var/log/dunax/ for a library installed under
//                           /usr or /usr/local when this process may write
//                           there, else <state>/log/
//   data root    DUNAXDATA, then DUNAXDATAROOT
//                           /var/lib/dunax/ under /usr or /usr/local, else
//                           <state>/data/
//
// <state> is $XDG_STATE_HOME/dunax when that is an absolute path, else
// ~/.local/state/dunax (/tmp/dunax-<uid> without a home directory). The
// per-user log directory is created (mode 0700) when it is the default in
// use. root_dir() (DUNAXROOT) and io_dir() (DUNAXIO) have no default.
#pragma once

#include <string>

#include "dunax/dunax_types.h"

namespace dunax::dirs {

std::string env_dir(const char* variable);

struct Resolved {
    std::string path;          // ends with '/'
    const char* variable;      // the variable it came from, or nullptr for the default
};

Resolved resolve_def();
Resolved resolve_log();
Resolved resolve_data();

std::string def_dir();
std::string log_dir();
std::string data_dir();
std::string root_dir();
std::string io_dir();

// The installation prefix the library was found under, or empty when it is
// not in an installed layout; and whether that prefix is /usr or /usr/local.
std::string install_prefix();
bool installed_system_wide();

// Fills all nine fields: def, log and dataRoot with the directories in
// effect (defaults included), the others from their variables. A value that
// does not fit a field (with its '/') leaves the field empty rather than
// cut short.
void fill(DUNAX_DIRECTORIES* d) noexcept;

}  // namespace dunax::dirs
