/*
 * Formats a trace text into a fixed buffer and hands it to diagnostics as one record, provided
 * diagnostics are switched on.
 */
#include "kernel/client/trace.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "kernel/diag/config.h"
#include "kernel/diag/records.h"

namespace dunax::client {

namespace {
constexpr int kTraceTextMax = 511;
constexpr int32_t kKernelDebugNumber = 122030;
}

bool tracing() noexcept { return diag::switched_on(); }

void trace(const char* fmt, ...) noexcept {
    // Tested first so that a switched-off trace costs no formatting.
    if (!tracing()) return;
    char text[kTraceTextMax + 1];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    diag::kernel_debug("KERNEL_DEBUG", kKernelDebugNumber, text);
}

}  // namespace dunax::client
