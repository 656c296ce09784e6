// The historian integration's part in the library's start-up and exit.
#include "kernel/foundation/status.h"
#include "kernel/historian/api.h"
#include "kernel/runtime/runtime.h"

namespace dunax::historian {

namespace {

void on_start() noexcept { load(nullptr); }

void on_stop() noexcept { end_session(); }

bool on_missing() noexcept { return load_failed(); }

// Registered when the library is loaded; it only stores three pointers.
const bool g_supplied = [] {
    runtime::supply_historian({on_start, on_stop, on_missing});
    return true;
}();

}  // namespace

}  // namespace dunax::historian
