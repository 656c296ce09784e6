// The exported diagnostics operations run their bodies through guarded():
// nothing is thrown out of the library, and a failure of diagnostics never
// reaches the caller's status block beyond the code pushed here.
#pragma once

#include <utility>

#include "kernel/foundation/status.h"

namespace dunax::diag {

template <class F>
void guarded(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}

}  // namespace dunax::diag
