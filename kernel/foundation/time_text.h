// Texts of time values shared by the log writers.
#pragma once

#include <cstdint>
#include <ctime>

#include "dunax/dunax_types.h"

namespace dunax::timetext {

// "JAN".."DEC" for 1..12, "???" otherwise.
const char* month_name(int32_t month) noexcept;

// "DD-MON-YYYY hh:mm:ss.mmm" of ts in local time. False, with out empty,
// when size < 64, ts is absent, its milliseconds are negative (as int32) or
// its seconds 0 or less. Re-entrant; takes no mutex.
bool asctime_text(const DUNAX_TIMESTAMP* ts, char* out, int32_t size) noexcept;

// asctime_text() under the time-text mutex (util::asctime_mutex()), which
// callers also take around their own uses of the C library's shared time
// buffer. False, with out empty, on the same faults or when the mutex
// cannot be taken.
bool asctime_shared(const DUNAX_TIMESTAMP* ts, char* out, int32_t size) noexcept;

// The local time of ts->seconds in a buffer of the calling thread (kept
// until the thread's next call); null when ts is absent or the conversion
// fails.
std::tm* local_tm(const DUNAX_TIMESTAMP* ts) noexcept;

// The local time of ts as the eight 16-bit fields, written into *st (its
// milliseconds from ts); null when st or ts is absent or the conversion
// fails.
DUNAX_SYSTEMTIME* local_systemtime(DUNAX_SYSTEMTIME* st, const DUNAX_TIMESTAMP* ts) noexcept;

}  // namespace dunax::timetext
