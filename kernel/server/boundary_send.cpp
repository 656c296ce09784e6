// The exported send of the server; it runs on a private block when the
// caller gives none.
#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/server/send.h"

namespace {

namespace bd = dunax::boundary;
namespace server = dunax::server;

}  // namespace

extern "C" {

DUNAX_API void DUNAX_SERVER_SEND(int32_t timeout, const DUNAX_MESSAGE* message, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kPrivate, bd::kNoCode,
              [&](DUNAX_ERRBLK* b) { server::send(timeout, message, b); });
}

}  // extern "C"
