// The exported small operations of the client: sleeps, the version text,
// the historian status mapping and in-place upper-casing. None has a
// status block.
#include "dunax/dunax_client.h"
#include "kernel/client/aliases.h"
#include "kernel/client/strings.h"
#include "kernel/foundation/boundary.h"

namespace {

namespace bd = dunax::boundary;
namespace client = dunax::client;

}  // namespace

extern "C" {

DUNAX_API void DUNAX_CLIENT_SLEEP(uint32_t seconds) noexcept {
    bd::enter_plain([&] { client::sleep_seconds(seconds); });
}

DUNAX_API void DUNAX_CLIENT_MSLEEP(uint32_t milliseconds) noexcept {
    bd::enter_plain([&] { client::sleep_milliseconds(milliseconds); });
}

DUNAX_API const char* DUNAX_CLIENT_VERSION(void) noexcept {
    return bd::enter_plain(client::client_version(), [] { return client::client_version(); });
}

DUNAX_API int32_t DUNAX_CLIENT_DBST(const int32_t* status) noexcept {
    return bd::enter_plain(int32_t{-6}, [&] { return client::historian_status(status); });
}

DUNAX_API char* DUNAX_STRUPR(char* text) noexcept {
    return bd::enter_plain(text, [&] { return client::upper(text); });
}

}  // extern "C"
