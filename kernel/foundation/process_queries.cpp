#include "kernel/foundation/process_queries.h"

#include <atomic>
#include <cerrno>

#include "kernel/platform/process.h"
#include "kernel/platform/registry.h"

namespace dunax::procq {

namespace {
constexpr uint32_t kKeyWow64_32 = 0x200;  // the system's KEY_WOW64_32KEY
constexpr const char* kDunaxKey = "SOFTWARE\\Corvane\\DUNAX";
constexpr const char* kHistorianVersionKey = "SOFTWARE\\Corvane\\Halvern\\CurrentVersion";
constexpr const char* kHistorianVersionValue = "HALVERN_VERSION";
constexpr int kFileNotFound = 2;

// -1 until decided.
std::atomic<int64_t> g_dunax_view{-1};
}  // namespace

uint32_t dunax_view_flag() noexcept {
    int64_t v = g_dunax_view.load();
    if (v < 0) {
        try {
            v = pal::reg::key_exists(kDunaxKey) ? 0 : kKeyWow64_32;
        } catch (...) {
            return kKeyWow64_32;  // undecided: asked again next time
        }
        int64_t expected = -1;
        if (!g_dunax_view.compare_exchange_strong(expected, v)) v = expected;
    }
    return static_cast<uint32_t>(v);
}

void forget_view_flags() noexcept { g_dunax_view.store(-1); }

bool historian_is_64bit() noexcept {
    // Only one registry view exists here and it belongs to this 64-bit
    // process: the version is found in the 64-bit view exactly when present.
    try {
        return pal::reg::get_string(kHistorianVersionKey, kHistorianVersionValue).has_value();
    } catch (...) {
        return false;
    }
}

uint32_t last_error() noexcept { return static_cast<uint32_t>(pal::last_error()); }

void last_error_ex(int32_t* crt_errno, uint32_t* last, int32_t* file_not_found) noexcept {
    int e = pal::last_error();
    if (crt_errno) *crt_errno = e;
    if (last) *last = static_cast<uint32_t>(e);
    if (file_not_found) *file_not_found = e == kFileNotFound ? 1 : 0;
}

bool is_administrator() noexcept { return pal::is_superuser(); }

}  // namespace dunax::procq
