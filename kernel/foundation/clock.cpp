/*
 * Reads the current time, from a replaceable source or else the platform clock, and turns
 * timestamps into text and calendar fields. The clock functions all build on now(), so a source
 * given to set_source() reaches every one of them. The calendar functions work on the timestamp
 * they are given and leave the conversion to pal::local_time.
 */
#include "kernel/foundation/clock.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "kernel/foundation/threads.h"
#include "kernel/foundation/time_text.h"
#include "kernel/platform/clock.h"

namespace dunax::clk {

namespace {
std::atomic<Source> g_source{nullptr};

int64_t read_units() noexcept {
    // Loaded once into a local, so that a set_source(nullptr) on another thread can't slip in
    // between the test and the call.
    Source s = g_source.load(std::memory_order_relaxed);
    return s ? s() : pal::realtime_now();
}
}  // namespace

// Null switches back to the platform clock.
void set_source(Source s) noexcept { g_source.store(s); }

DUNAX_TIMESTAMP now() noexcept {
    constexpr int64_t kUnitsPerSecond = 10000000;  // 100-ns units
    int64_t t = read_units();
    // A negative time would wrap in the unsigned fields: -10000000 units would become 4294967295
    // seconds.
    if (t < 0) t = 0;
    DUNAX_TIMESTAMP ts;
    ts.seconds = static_cast<uint32_t>(t / kUnitsPerSecond);
    // One millisecond is 10000 units: 15000000 units give 1 second and a rest of 5000000, thus 500
    // milliseconds.
    ts.milliseconds = static_cast<uint32_t>((t % kUnitsPerSecond) / 10000);
    return ts;
}

DUNAX_TIMESTAMP* now_into(DUNAX_TIMESTAMP* ts) noexcept {
    if (ts) *ts = now();
    return ts;
}

uint32_t msec() noexcept {
    DUNAX_TIMESTAMP ts = now();
    return ts.seconds * 1000u + ts.milliseconds;  // wraps in 32 bits by design
}

uint32_t tenths() noexcept { return msec() / 100u; }

uint32_t difftime(uint32_t later, uint32_t earlier) noexcept {
    return later >= earlier ? later - earlier : 0xFFFFFFFFu - earlier + later;
}

}  // namespace dunax::clk

namespace dunax::timetext {

namespace {
constexpr const char* kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// The text takes 24 characters and the terminator with a four-digit year; a buffer under this size
// is refused, not filled with a cut text.
constexpr int32_t kMinAsctimeSize = 64;
}  // namespace

const char* month_name(int32_t month) noexcept {
    return (month >= 1 && month <= 12) ? kMonths[month - 1] : "???";
}

bool asctime_text(const DUNAX_TIMESTAMP* ts, char* out, int32_t size) noexcept {
    // Done before the checks, so a refused call still leaves an empty string, even in a buffer too
    // small for the text.
    if (out && size > 0) out[0] = '\0';
    // The signed casts refuse values with the top bit set: seconds are accepted from 1 to
    // 2147483647, and 0 counts as no time.
    if (!out || size < kMinAsctimeSize || !ts || static_cast<int32_t>(ts->milliseconds) < 0 ||
        static_cast<int32_t>(ts->seconds) <= 0)
        return false;
    std::tm tm{};
    if (!pal::local_time(ts->seconds, &tm)) return false;
    std::snprintf(out, static_cast<std::size_t>(size), "%02d-%s-%04d %02d:%02d:%02d.%03d",
                  tm.tm_mday, month_name(tm.tm_mon + 1), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, static_cast<int>(ts->milliseconds));
    return true;
}

bool asctime_shared(const DUNAX_TIMESTAMP* ts, char* out, int32_t size) noexcept {
    // Repeated here because a failed check or lock returns before asctime_text could empty the
    // buffer.
    if (out && size > 0) out[0] = '\0';
    if (!out || size < kMinAsctimeSize || !ts) return false;
    // The conversion itself is re-entrant; the mutex is kept because callers
    // take it around their own uses of the C library's shared time buffer.
    auto& mu = util::asctime_mutex();
    if (!mu.lock()) return false;
    const bool ok = asctime_text(ts, out, size);
    mu.unlock();
    return ok;
}

std::tm* local_tm(const DUNAX_TIMESTAMP* ts) noexcept {
    // One per thread, so threads don't overwrite each other's result.
    static thread_local std::tm t_tm;
    if (!ts) return nullptr;
    if (!pal::local_time(ts->seconds, &t_tm)) return nullptr;
    return &t_tm;
}

DUNAX_SYSTEMTIME* local_systemtime(DUNAX_SYSTEMTIME* st, const DUNAX_TIMESTAMP* ts) noexcept {
    if (!st || !ts) return nullptr;
    std::tm tm{};
    if (!pal::local_time(ts->seconds, &tm)) return nullptr;
    // Reached only after a successful conversion, so a failed call leaves st as it was.
    st->wYear = static_cast<uint16_t>(tm.tm_year + 1900);
    // tm counts months from 0 and the output from 1; the weekday below needs no shift, with Sunday
    // as 0.
    st->wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    st->wDay = static_cast<uint16_t>(tm.tm_mday);
    st->wHour = static_cast<uint16_t>(tm.tm_hour);
    st->wMinute = static_cast<uint16_t>(tm.tm_min);
    st->wSecond = static_cast<uint16_t>(tm.tm_sec);
    st->wMilliseconds = static_cast<uint16_t>(ts->milliseconds);
    return st;
}

}  // namespace dunax::timetext

