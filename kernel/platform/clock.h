// Wall-clock time and local time of the operating system.
//
// Contract:
//  - realtime_now: the real-time clock in 100-nanosecond units since
//    1970-01-01 00:00 UTC.
//  - local_time: the broken-down local time (time zone of the process,
//    TZ honoured) of seconds since 1970; false when it cannot be converted.
//    Re-entrant: no shared buffer is used.
#pragma once

#include <cstdint>
#include <ctime>

namespace dunax::pal {

int64_t realtime_now() noexcept;
bool local_time(int64_t seconds, std::tm* out) noexcept;

}  // namespace dunax::pal
