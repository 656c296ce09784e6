// Queries about the process: last error, administrator rights, 32-bit
// emulation and registry views.
#include <atomic>
#include <cerrno>

#include "dunax/dunax_utils.h"
#include "kernel/foundation/process_queries.h"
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

}  // namespace dunax::procq

extern "C" {

DUNAX_API uint32_t dunax_GetLastError(void) {
    return static_cast<uint32_t>(dunax::pal::last_error());
}

DUNAX_API void dunax_GetLastErrorEx(int32_t* crtErrno, uint32_t* lastError, int32_t* fileNotFound) {
    int e = dunax::pal::last_error();
    if (crtErrno) *crtErrno = e;
    if (lastError) *lastError = static_cast<uint32_t>(e);
    if (fileNotFound) *fileNotFound = e == dunax::procq::kFileNotFound ? 1 : 0;
}

DUNAX_API int32_t DUNAX_UTILS_ISUSERADMINISTRATOR(void) {
    return dunax::pal::is_superuser() ? 1 : 0;
}

DUNAX_API int32_t DUNAX_IsWow64(void) { return 0; }

DUNAX_API int32_t DUNAX_MyWow64Disable(void** oldValue) {
    if (oldValue) *oldValue = nullptr;
    return 0;
}

DUNAX_API int32_t DUNAX_MyWow64Revert(void* oldValue) { return 0; }

DUNAX_API uint32_t GetDunaxRegSamViewFlag(void) { return dunax::procq::dunax_view_flag(); }

DUNAX_API uint32_t GetHalvernRegSamViewFlag(void) { return 0; }

DUNAX_API int32_t DUNAX_isHalvern_64Bit(void) {
    return dunax::procq::historian_is_64bit() ? 1 : 0;
}

}  // extern "C"
