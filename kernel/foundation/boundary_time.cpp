// The exported clocks and time texts. None has a status block.
#include <ctime>

#include "dunax/dunax_client.h"
#include "dunax/dunax_diag.h"
#include "dunax/dunax_server.h"
#include "dunax/dunax_utils.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/clock.h"
#include "kernel/foundation/time_text.h"

namespace {

namespace bd = dunax::boundary;
namespace clk = dunax::clk;
namespace timetext = dunax::timetext;

}  // namespace

extern "C" {

// Returns the pointer it was given, so the call can stand inside an expression. A null ts is
// allowed and comes back as null.
DUNAX_API DUNAX_TIMESTAMP* DUNAX_SERVER_GETTIME(DUNAX_TIMESTAMP* ts) noexcept {
    return bd::enter_plain(ts, [&] { return clk::now_into(ts); });
}

DUNAX_API DUNAX_TIMESTAMP* DUNAX_CLIENT_GETTIME(DUNAX_TIMESTAMP* ts) noexcept {
    return bd::enter_plain(ts, [&] { return clk::now_into(ts); });
}

// The count goes up to 42949672 and then starts again at 0, because it is the 32-bit millisecond
// count divided by 100.
DUNAX_API uint32_t DUNAX_SERVER_GETTIME_100MSEC(void) noexcept {
    return bd::enter_plain(uint32_t{0}, [] { return clk::tenths(); });
}

// The order matters: a is the later reading and b the earlier one.
DUNAX_API uint32_t DUNAX_DIFFTIME(uint32_t a, uint32_t b) noexcept {
    return bd::enter_plain(uint32_t{0}, [&] { return clk::difftime(a, b); });
}

DUNAX_API const char* DUNAX_SERVER_GetMonthString(int32_t month) noexcept {
    // The fallback is the text month_name gives for a month outside 1 to 12, so the result is
    // never null.
    return bd::enter_plain(static_cast<const char*>("???"),
                           [&] { return timetext::month_name(month); });
}

// Returns 1 when the text was written. A buffer under 64 bytes gives 0.
DUNAX_API int32_t DUNAX_DIAG_ASCTIME_WRAPPER(const DUNAX_TIMESTAMP* ts, char* out, int32_t size) noexcept {
    return bd::enter_plain(int32_t{0},
                           [&] { return timetext::asctime_shared(ts, out, size) ? 1 : 0; });
}

// The result points to storage of the calling thread that its next call overwrites; copy it to
// keep it, and don't free it.
DUNAX_API struct tm* DUNAX_CLIENT_LOCALTIME(const DUNAX_TIMESTAMP* ts) noexcept {
    return bd::enter_plain(static_cast<std::tm*>(nullptr), [&] { return timetext::local_tm(ts); });
}

DUNAX_API DUNAX_SYSTEMTIME* DUNAX_CLIENT_LOCAL_SYSTEMTIME(DUNAX_SYSTEMTIME* st,
                                                         const DUNAX_TIMESTAMP* ts) noexcept {
    return bd::enter_plain(static_cast<DUNAX_SYSTEMTIME*>(nullptr),
                           [&] { return timetext::local_systemtime(st, ts); });
}

}  // extern "C"
