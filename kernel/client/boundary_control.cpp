// Exported PING, scanner switch, generic messages and peer versions.
#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
#include "kernel/client/boundary.h"
#include "kernel/client/device_control.h"
#include "kernel/foundation/codes.h"

using namespace dunax;
using namespace dunax::client;

extern "C" {

// Clears blk first, so that after the call it holds this operation's entries alone. A null blk
// ends the call before anything is sent.
DUNAX_API void DUNAX_CLIENT_PING(uint32_t interval, const char* device, DUNAX_ERRBLK* blk) noexcept {
    if (!blk) return;
    clear(blk);
    guarded(blk, err::PING_NO_MEMORY, [&] { ping(interval, device, blk); });
}

DUNAX_API void DUNAX_CLIENT_SCANNER_ENABLE(const char* device, DUNAX_ERRBLK* blk) noexcept {
    if (!blk) return;
    clear(blk);
    // Called without guarded() because scanner_switch is noexcept and reports through blk.
    scanner_switch(device, true, blk);
}

DUNAX_API void DUNAX_CLIENT_SCANNER_DISABLE(const char* device, DUNAX_ERRBLK* blk) noexcept {
    if (!blk) return;
    clear(blk);
    scanner_switch(device, false, blk);
}

DUNAX_API void DUNAX_CLIENT_SEND_MESSAGE(int32_t access, int32_t priority, int32_t timeout,
                                         const DUNAX_ADDRESS* reply_dest, const char* device,
                                         const DUNAX_TEMPLATE_ITEM* tpl, const void* data,
                                         void** reply_data, int32_t* reply_length,
                                         DUNAX_ERRBLK* blk) noexcept {
    if (!blk) return;
    clear(blk);
    // send_device_message is not noexcept. An exception from it ends here as SENDMSG_NO_MEMORY,
    // the same code it pushes itself when the message buffer can't be allocated.
    guarded(blk, err::SENDMSG_NO_MEMORY, [&] {
        send_device_message(access, priority, timeout, reply_dest, device, tpl, data, reply_data,
                            reply_length, blk);
    });
}

DUNAX_API int32_t DUNAX_CLIENT_GetDeviceVersion(const char* node, int32_t* version) noexcept {
    // Returns the major version, or -1 for a null node or a failed lookup. There is no status
    // block to say which.
    return manager_version(node, version);
}

DUNAX_API int32_t DUNAX_SERVER_NodeDUNAXVersion(const char* node, DUNAX_VERSION* version) noexcept {
    // The result is the position of the peer entry, not a version; the version goes to the out
    // parameter, which is zeroed first.
    return node_version(node, version);
}

}  // extern "C"
