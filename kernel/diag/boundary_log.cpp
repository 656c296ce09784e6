// Exported operations: log files, records and kernel traces.
#include <cstdarg>
#include <cstdio>

#include "dunax/dunax_diag.h"
#include "kernel/diag/config.h"
#include "kernel/diag/records.h"
#include "kernel/foundation/boundary.h"

using namespace dunax;
namespace bd = dunax::boundary;

namespace {
constexpr int32_t kKernelDebugNumber = 122030;
constexpr size_t kKernelDebugChars = 511;
constexpr size_t kKernelDebugExChars = 2063;
}  // namespace

extern "C" {

DUNAX_API void DUNAX_DIAG_LOG(const char* category, int32_t number, const char* text,
                              DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPassNull, bd::kNoCode, [&](DUNAX_ERRBLK*) { diag::log_text(category, number, text); });
}

DUNAX_API void DUNAX_DIAG_GETLOGFILES(const char* category, int32_t number, int32_t* ids, int32_t* count,
                                      DUNAX_ERRBLK* blk) noexcept {
    // Counted in a local that starts at 0, so count may be null and gets 0 when get_log_files
    // leaves n alone.
    int32_t n = 0;
    bd::enter(blk, bd::kPassNull, bd::kNoCode,
              [&](DUNAX_ERRBLK*) { diag::get_log_files(category, number, ids, &n); });
    if (count) *count = n;
}

DUNAX_API FILE* DUNAX_DIAG_OPEN(const char* category, int32_t number, int32_t id, DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPassNull, bd::kNoCode, static_cast<FILE*>(nullptr),
                     [&](DUNAX_ERRBLK*) { return diag::open_file(category, number, id); });
}

DUNAX_API void DUNAX_DIAG_CLOSE(int32_t id, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPassNull, bd::kNoCode, [&](DUNAX_ERRBLK*) { diag::close_file(id); });
}

DUNAX_API void DUNAX_DIAG_FREELOGFILES(const int32_t* ids, int32_t count, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPassNull, bd::kNoCode, [&](DUNAX_ERRBLK*) {
        // The ids are only tested, not used: free_log_files takes no list, and a null or empty one
        // makes the call do nothing.
        if (ids && count > 0) diag::free_log_files();
    });
}

DUNAX_API void KernelDebugLog(const char* format, ...) noexcept {
    // Tested before the arguments are formatted, so a disabled log costs no formatting and a null
    // format never reaches vsnprintf.
    if (!format || diag::disabled()) return;
    char text[kKernelDebugChars + 1];
    va_list ap;
    va_start(ap, format);
    // A longer text is cut to 511 characters and still ends with a null character.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    bd::enter_plain([&] { diag::kernel_debug("KERNEL_DEBUG", kKernelDebugNumber, text); });
}

DUNAX_API void KernelDebugLogEx(const char* category, int32_t code, const char* format, ...) noexcept {
    if (!format || diag::disabled()) return;
    // Holds 2063 characters, about four times the room in KernelDebugLog. Category and code come
    // from the caller here instead of being fixed.
    char text[kKernelDebugExChars + 1];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    bd::enter_plain([&] { diag::kernel_debug(category, code, text); });
}

}  // extern "C"
