// The exported service control and server utilities.
//
// Shutdown, connect, disconnect and the device look-up do nothing without
// a status block; sending a message and accepting a client run on a
// private block then.
#include "dunax/dunax_server.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/server/control.h"

namespace {

namespace bd = dunax::boundary;
namespace server = dunax::server;
namespace err = dunax::err;

}  // namespace

extern "C" {

// A send that fails inside shutdown_service pushes the same code that is given to the boundary
// here.
DUNAX_API void DUNAX_SERVER_SHUTDOWN(const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kReturn, err::SRV_SHUTDOWN_SEND_FAILED,
              [&](DUNAX_ERRBLK* b) { server::shutdown_service(node, service, b); });
}

DUNAX_API void DUNAX_SERVER_CONNECT_SERVICE(const char* node, const char* service,
                                            DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kReturn, err::SRV_CONNECT_SEND_FAILED,
              [&](DUNAX_ERRBLK* b) { server::connect_service(node, service, b); });
}

// No code goes to the boundary here, unlike shutdown and connect, so what ends up in the block
// comes from disconnect_service itself.
DUNAX_API void DUNAX_SERVER_DISCONNECT_SERVICE(const char* node, const char* service,
                                               DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kReturn, bd::kNoCode,
              [&](DUNAX_ERRBLK* b) { server::disconnect_service(node, service, b); });
}

DUNAX_API void DUNAX_SERVER_SEND_MESSAGE(const DUNAX_ADDRESS* own, const DUNAX_ADDRESS* dest,
                                         int32_t timeout, const void* data, uint32_t length,
                                         int32_t* trans_num, int32_t wait, void** reply_data,
                                         uint32_t* reply_length, DUNAX_ERRBLK* blk) noexcept {
    // Any nonzero wait counts as true, so 2 or -1 waits for the reply just as 1 does.
    bd::enter(blk, bd::kPrivate, err::SRV_MSG_NO_MEMORY, [&](DUNAX_ERRBLK* b) {
        server::send_message(own, dest, timeout, data, length, trans_num, wait != 0, reply_data,
                             reply_length, b);
    });
}

// The result 0 covers both nobody waiting and a failed accept. Only the caller's block tells them
// apart, so a caller that passes none cannot know which happened.
DUNAX_API int32_t DUNAX_SERVER_ACCEPT(DUNAX_ERRBLK* blk) noexcept {
    return bd::enter(blk, bd::kPrivate, err::SRV_ACCEPT_FAILED, int32_t{0},
                     [&](DUNAX_ERRBLK* b) { return server::accept_client(b); });
}

// No length is passed for device, so the caller must provide room for DUNAX_NAME_LEN bytes.
DUNAX_API void DUNAX_SERVER_GETDEVICE(const char* service, char* device, DUNAX_ERRBLK* blk) noexcept {
    bd::enter(blk, bd::kReturn, err::SRV_GETDEVICE_NOT_FOUND,
              [&](DUNAX_ERRBLK* b) { server::get_device(service, device, b); });
}

DUNAX_API void DUNAX_SERVER_SLEEP(int32_t seconds) noexcept {
    // The widening comes before the multiplication: 3000 seconds are 3000000000 microseconds, more
    // than an int32_t holds. sleep_us deals with zero, negative and very long requests.
    bd::enter_plain([&] { server::sleep_us(int64_t{seconds} * 1000000); });
}

DUNAX_API void DUNAX_SERVER_MSLEEP(int32_t milliseconds) noexcept {
    // Widened for the same reason; 3000000 milliseconds would already overflow in 32 bits.
    bd::enter_plain([&] { server::sleep_us(int64_t{milliseconds} * 1000); });
}

// The text is both the fallback and the regular result, so the caller gets the same constant
// either way and must not free it.
DUNAX_API const char* DUNAX_SERVER_VERSION(void) noexcept {
    return bd::enter_plain(server::kVersionText, [] { return server::kVersionText; });
}

}  // extern "C"
