// Every (facility, code) pair the library pushes, as named constants.
//
// The lists live in each subsystem's codes.inc as
//   DX_CODE(facility, code, IDENTIFIER, "one-line text")
// and facility names in kernel/facilities.inc as
//   DX_FACILITY(number, NAME)
// The error definition files are generated from the same lists, so the
// identifier and text given here are what a formatted status block shows
// ("DUNAX_<NAME>_<IDENTIFIER>, <text>"). Identifiers are unique across all
// facilities.
#pragma once

#include "kernel/foundation/status.h"

namespace dunax::err {

#define DX_CODE(fac, num, ident, text) inline constexpr Code ident{fac, num};
#include "kernel/codes.inc"
#undef DX_CODE

}  // namespace dunax::err
