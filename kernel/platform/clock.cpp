/*
 * Reads the system clock and converts seconds to local time, holding no state.
 */
#include "kernel/platform/clock.h"

#include <time.h>

namespace dunax::pal {

int64_t realtime_now() noexcept {
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // 1 s and 500 ns give 10000005.
    return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

bool local_time(int64_t seconds, std::tm* out) noexcept {
    if (!out) return false;
    time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, out) != nullptr;
}

}  // namespace dunax::pal
