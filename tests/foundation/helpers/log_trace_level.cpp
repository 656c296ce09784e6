// Prints the debug trace level a fresh process sees:
// DUNAX_DEBUG_TRACE_LEVEL() on its first call.
#include <cstdio>

#include "dunax/dunax_server.h"

int main() {
    std::printf("%d\n", static_cast<int>(DUNAX_DEBUG_TRACE_LEVEL()));
    return 0;
}
