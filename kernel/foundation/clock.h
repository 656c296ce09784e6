// The library's clocks.
//
// All readings come from one source, the system's real-time clock (or a
// test's replacement):
//  - now(): DUNAX_TIMESTAMP, seconds since 1970 in 32 bits and 0..999 ms;
//  - msec(): seconds * 1000 + milliseconds in 32 unsigned bits (wraps about
//    every 49.7 days; transaction numbers are its readings);
//  - tenths(): msec() / 100, the clock of the library's time-outs;
//  - difftime(a, b): a - b for a later reading a, allowing for one wrap.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::clk {

DUNAX_TIMESTAMP now() noexcept;
// Writes now() into *ts and returns ts; null is returned as it is.
DUNAX_TIMESTAMP* now_into(DUNAX_TIMESTAMP* ts) noexcept;
uint32_t msec() noexcept;
uint32_t tenths() noexcept;
uint32_t difftime(uint32_t later, uint32_t earlier) noexcept;

// Replaces the real-time clock (100-ns units since 1970) for tests; null
// restores the system clock.
using Source = int64_t (*)();
void set_source(Source s) noexcept;

}  // namespace dunax::clk
