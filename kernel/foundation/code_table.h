// The code and facility lists of kernel/codes.inc and kernel/facilities.inc
// as tables that can be walked: one entry per DX_CODE / DX_FACILITY line, in
// list order. The error definition files are written from these tables, and
// the tests check the lists through them; the named constants are in
// codes.h.
#pragma once

namespace dunax::err {

struct CodeDef {
    int facility;
    int code;
    const char* identifier;  // without the DUNAX_<FACILITY>_ prefix
    const char* text;
};

inline constexpr CodeDef kCodeTable[] = {
#define DX_CODE(fac, num, ident, text) {fac, num, #ident, text},
#include "kernel/codes.inc"
#undef DX_CODE
};

struct FacilityDef {
    int number;
    const char* name;
};

inline constexpr FacilityDef kFacilityTable[] = {
#define DX_FACILITY(num, name) {num, #name},
#include "kernel/facilities.inc"
#undef DX_FACILITY
};

}  // namespace dunax::err
