// Exported operations of the PUT permission.
#include "dunax/dunax_server.h"
#include "kernel/server/put_permission.h"

extern "C" {

DUNAX_API int32_t isServerAllowedToPuts(const DUNAX_MESSAGE* message) {
    return dunax::server::puts_allowed(message);
}

DUNAX_API int32_t ObtainNoWriteMode(void) { return dunax::server::no_write_mode(); }

}  // extern "C"
