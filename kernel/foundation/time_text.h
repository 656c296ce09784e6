// Texts of time values shared by the log writers.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::timetext {

// "JAN".."DEC" for 1..12, "???" otherwise.
const char* month_name(int32_t month) noexcept;

// "DD-MON-YYYY hh:mm:ss.mmm" of ts in local time. False, with out empty,
// when size < 64, ts is absent, its milliseconds are negative (as int32) or
// its seconds 0 or less. Re-entrant; takes no mutex.
bool asctime_text(const DUNAX_TIMESTAMP* ts, char* out, int32_t size) noexcept;

}  // namespace dunax::timetext
