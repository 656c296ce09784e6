// The exported server settings, the server identity and the file version.
// None has a status block.
#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/identity.h"
#include "kernel/server/file_version.h"
#include "kernel/server/header_check.h"
#include "kernel/server/server_state.h"
#include "kernel/server/startup.h"

namespace {

namespace bd = dunax::boundary;
namespace server = dunax::server;

}  // namespace

extern "C" {

// Returns the requested size as given, not a value read back from the server state.
DUNAX_API uint32_t DUNAX_SERVER_SET_THREAD_STACK(uint32_t size) noexcept {
    return bd::enter_plain(size, [&] {
        server::set_thread_stack_size(size);
        return size;
    });
}

// The setting is turned into exactly 1 or 0 for C callers.
DUNAX_API int32_t IsMessageSizeCheckEnabled(void) noexcept {
    return bd::enter_plain(int32_t{0}, [] { return server::size_check_enabled() ? 1 : 0; });
}

// Fills the caller's own buffer with a copy of the server address and returns the same pointer, so
// nothing has to be freed. A null buffer is left alone and null comes back.
DUNAX_API DUNAX_ADDRESS* DUNAX_DAL_IDENTITY(DUNAX_ADDRESS* buffer) noexcept {
    return bd::enter_plain(buffer, [&] {
        if (buffer) *buffer = dunax::identity::server_address();
        return buffer;
    });
}

// The pointer goes on to adopt_identity unchecked, so the handling of null is decided there.
DUNAX_API void DUNAX_DAL_SET_IDENTITY(const DUNAX_ADDRESS* address) noexcept {
    bd::enter_plain([&] { server::adopt_identity(address); });
}

// The path and the four output pointers are passed on unchanged, and the result of product_version
// is returned as it is.
DUNAX_API uint32_t DUNAX_GetProductVersionFromFileName(const char* path, int32_t* major,
                                                       int32_t* minor, int32_t* third,
                                                       int32_t* build) noexcept {
    return bd::enter_plain(server::kVersionFail, [&] {
        return server::product_version(path, major, minor, third, build);
    });
}

}  // extern "C"
