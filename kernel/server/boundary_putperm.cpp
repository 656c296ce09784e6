// Exported operations of the PUT permission.
#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/server/put_permission.h"

using namespace dunax;

extern "C" {

DUNAX_API int32_t isServerAllowedToPuts(const DUNAX_MESSAGE* message) noexcept {
    // The fallback is 1, so an exception during the check answers that puts are allowed.
    return boundary::enter_plain(int32_t{1}, [&] { return server::puts_allowed(message); });
}

DUNAX_API int32_t ObtainNoWriteMode(void) noexcept {
    // Here the fallback is 0, the opposite of the check above.
    return boundary::enter_plain(int32_t{0}, [] { return server::no_write_mode(); });
}

}  // extern "C"
