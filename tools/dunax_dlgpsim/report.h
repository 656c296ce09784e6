// dunax_dlgpsim: failures told as text, naming what failed.
#pragma once

#include <string>

#include "dunax/dunax.h"

namespace dlgpsim {

// Prints "dunax_dlgpsim: <what> failed:" and the formatted status block on
// standard error.
void print_failure(const std::string& what, const DUNAX_ERRBLK& blk);

// Why serving as service could not start, in words: its entry of the
// services file in effect, and the port in use when the block says so.
std::string start_context(const std::string& service, const DUNAX_ERRBLK& blk);

}  // namespace dlgpsim
