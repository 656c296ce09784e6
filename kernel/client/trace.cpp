#include "kernel/client/trace.h"

#include <cstdarg>
#include <cstdio>

namespace dunax::client {

namespace {
constexpr int kTraceTextMax = 511;
}

bool tracing() noexcept {
    // No diagnostics configuration is read yet, so diagnostics are off and
    // no kernel trace is recorded.
    return false;
}

void trace(const char* fmt, ...) noexcept {
    if (!tracing()) return;
    char text[kTraceTextMax + 1];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The diagnostics writer takes the text here once it exists.
    (void)text;
}

}  // namespace dunax::client
