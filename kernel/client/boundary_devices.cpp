// The exported device table and logical device operations of the client.
//
// Without a status block they do nothing (disconnecting only traces); the
// file and path operations have none.
#include <cstdio>

#include "dunax/dunax_client.h"
#include "kernel/client/device_table.h"
#include "kernel/client/logical_devices.h"
#include "kernel/foundation/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"

namespace {

namespace bd = dunax::boundary;
namespace client = dunax::client;
namespace ldev = dunax::ldev;
namespace devices = dunax::client::devices;
namespace err = dunax::err;

}  // namespace

extern "C" {

DUNAX_API void DUNAX_CLIENT_CONNECT(const char* device, DUNAX_ERRBLK* blk) noexcept {
    // The code given to enter() is the one for an exception that escapes the body. Failures that
    // connect_device detects itself are its own to push through b.
    bd::enter(blk, bd::kReturn, err::CONNECT_DLGP_FAILED,
              [&](DUNAX_ERRBLK* b) { client::connect_device(device, b); });
}

DUNAX_API void DUNAX_CLIENT_DISCONNECT(const char* device, DUNAX_ERRBLK* blk) noexcept {
    // kPassNull instead of kReturn lets a null blk reach the body, since disconnect_or_trace still
    // has to write its trace then. Its argument b can therefore be null, unlike in the
    // neighbouring operations.
    bd::enter(blk, bd::kPassNull, err::DISCONNECT_PROCESS_FAILED,
              [&](DUNAX_ERRBLK* b) { client::disconnect_or_trace(device, b); });
}

DUNAX_API void DUNAX_CLIENT_SHUTDOWN(const char* device, DUNAX_ERRBLK* blk) noexcept {
    // With kReturn a null blk stops the call here, so shutdown_device does not have to handle one.
    bd::enter(blk, bd::kReturn, err::SHUTDOWN_SEND_FAILED,
              [&](DUNAX_ERRBLK* b) { client::shutdown_device(device, b); });
}

DUNAX_API DUNAX_DEVICE_ENTRY* DUNAX_CLIENT_GET_DEVCON(const char* device, DUNAX_DEVICE_ENTRY* entry,
                                                      DUNAX_ERRBLK* blk) noexcept {
    // An exception has no code of its own here. The null fallback is what tells the caller, so the
    // cast must keep the type that device_connection returns.
    return bd::enter(blk, bd::kReturn, bd::kNoCode, static_cast<DUNAX_DEVICE_ENTRY*>(nullptr),
                     [&](DUNAX_ERRBLK* b) { return client::device_connection(device, entry, b); });
}

DUNAX_API uint32_t DUNAX_CLIENT_DISCONNECT_TIME(uint32_t milliseconds) noexcept {
    // There is no block to report through; an exception gives 0 as the result.
    return bd::enter_plain(uint32_t{0}, [&] { return client::set_disconnect_time(milliseconds); });
}

DUNAX_API DUNAX_ADDRESS* DUNAX_USR_GetApplicationID(DUNAX_ADDRESS* buffer) noexcept {
    // buffer serves as both the fallback and the normal result, so the caller gets its own pointer
    // back in either case. A null buffer is returned as null and nothing is written.
    return bd::enter_plain(buffer, [&] {
        if (buffer) *buffer = dunax::identity::application_address();
        return buffer;
    });
}

DUNAX_API void DUNAX_CLIENT_VIEW_DEVICE(const char* device, char* node, char* service,
                                        char* history, DUNAX_ERRBLK* blk) noexcept {
    // The text outputs carry no lengths, so the caller must supply buffers as large as view_device
    // expects.
    bd::enter(blk, bd::kReturn, err::LDEV_VIEW_OPEN_FAILED,
              [&](DUNAX_ERRBLK* b) { devices::view_device(device, node, service, history, b); });
}

DUNAX_API void DUNAX_CLIENT_VIEW_ALL_DEVICES(int32_t* cursor, char* device, char* node,
                                             char* service, char* history, DUNAX_ERRBLK* blk) noexcept {
    // The position in the listing lives in the caller's cursor and not in this layer, so the same
    // variable has to be handed in again to continue a listing. It shares its exception code with
    // the single-device view.
    bd::enter(blk, bd::kReturn, err::LDEV_VIEW_OPEN_FAILED, [&](DUNAX_ERRBLK* b) {
        devices::view_all_devices(cursor, device, node, service, history, b);
    });
}

DUNAX_API void DUNAX_CLIENT_ADD_DEVICE(const char* device, const char* node, const char* service,
                                       const char* history, DUNAX_ERRBLK* blk) noexcept {
    // Add, modify and delete differ in their exception codes, so the caller can tell from blk
    // which change to the logical devices failed.
    bd::enter(blk, bd::kReturn, err::LDEV_ADD_WRITE_FAILED,
              [&](DUNAX_ERRBLK* b) { devices::add_device(device, node, service, history, b); });
}

DUNAX_API void DUNAX_CLIENT_MODIF_DEVICE(const char* device, const char* node, const char* service,
                                         const char* history, DUNAX_ERRBLK* blk) noexcept {
    // Takes the same arguments in the same order as adding a device. All are plain strings, so a
    // swapped pair would still compile.
    bd::enter(blk, bd::kReturn, err::LDEV_MODIF_WRITE_FAILED,
              [&](DUNAX_ERRBLK* b) { devices::modify_device(device, node, service, history, b); });
}

DUNAX_API void DUNAX_CLIENT_DELETE_DEVICE(const char* device, DUNAX_ERRBLK* blk) noexcept {
    // The device name alone selects the entry; node, service and history are not needed to delete
    // it.
    bd::enter(blk, bd::kReturn, err::LDEV_DELETE_WRITE_FAILED,
              [&](DUNAX_ERRBLK* b) { devices::delete_device(device, b); });
}

DUNAX_API void DUNAX_CLIENT_DEVICE_DEFINITION(char* buffer, int32_t length) noexcept {
    // Returns nothing and has no block, so an exception ends here without a report to the caller.
    bd::enter_plain([&] { devices::device_definition(buffer, length); });
}

DUNAX_API FILE* DUNAX_USR_OpenDeviceFile(const char* path, const char* mode, DUNAX_ERRBLK* blk) noexcept {
    // An exception becomes a null FILE pointer, so a caller has one value to test.
    return bd::enter_plain(static_cast<FILE*>(nullptr),
                           [&] { return ldev::open_device_file(path, mode); });
}

DUNAX_API void DUNAX_USR_CloseDeviceFile(FILE* f) noexcept {
    // The body returns nothing, so this form of enter_plain needs no fallback value.
    bd::enter_plain([&] { ldev::close_device_file(f); });
}

DUNAX_API int32_t DUNAX_USR_ReadNextDevice(FILE* f, char* name, char* node, char* service,
                                           char* history) noexcept {
    // The fallback is 0, so a loop that reads while the result is non-zero also ends when an
    // exception occurs.
    return bd::enter_plain(int32_t{0},
                           [&] { return ldev::read_next_device(f, name, node, service, history); });
}

DUNAX_API int32_t DUNAX_USR_WriteNextDevice(FILE* f, const char* name, const char* node,
                                            const char* service, const char* history) noexcept {
    // Uses the same fallback of 0 as the read operation, so an exception is never reported as a
    // non-zero result.
    return bd::enter_plain(int32_t{0}, [&] {
        return ldev::write_next_device(f, name, node, service, history);
    });
}

}  // extern "C"
