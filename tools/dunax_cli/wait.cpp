// dunax_cli --wait: a bound on the whole command, connection set-up
// included. A watchdog thread ends the program when the bound passes.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cli.h"

namespace cli {

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_done = false;

}  // namespace

int32_t request_timeout(const Options& opt) {
    if (opt.timeout_given || opt.wait <= 0) return opt.timeout;
    // The request may take what the bound leaves, in whole tenths (at least one).
    const double tenths = std::ceil(opt.wait * 10);
    return tenths >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(std::max(1.0, tenths));
}

void start_watchdog(double seconds) {
    if (seconds <= 0) return;
    std::thread([seconds] {
        const auto limit = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
        std::unique_lock lk(g_mu);
        if (g_cv.wait_until(lk, limit, [] { return g_done; })) return;
        std::fprintf(stderr, "dunax_cli: no result within %g seconds (--wait)\n", seconds);
        std::fflush(stderr);
        ::_exit(kExitFailed);
    }).detach();
}

void stop_watchdog() {
    std::lock_guard lk(g_mu);
    g_done = true;
    g_cv.notify_all();
}

}  // namespace cli
