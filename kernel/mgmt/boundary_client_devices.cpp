// Exported start, stop and status of a logical device's device server
// through the management service of its node.
#include "dunax/dunax_mgmt.h"
#include "kernel/client/device_table.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "kernel/mgmt/boundary.h"
#include "kernel/mgmt/devices.h"

using namespace dunax;

namespace {

// The three operations fail in the same ways but report each failure under a code of their own;
// one such set goes through the shared lookup. The order of the members must match the
// initialisers below.
struct DeviceCodes {
    Code no_device, not_initialised, table_full, unknown, no_memory;
};
constexpr DeviceCodes kStart{err::CLIENT_START_NO_DEVICE, err::CLIENT_START_NOT_INITIALISED,
                             err::CLIENT_START_TABLE_FULL, err::CLIENT_START_DEVICE_UNKNOWN,
                             err::MGMT_START_NO_MEMORY};
constexpr DeviceCodes kStop{err::CLIENT_STOP_NO_DEVICE, err::CLIENT_STOP_NOT_INITIALISED,
                            err::CLIENT_STOP_TABLE_FULL, err::CLIENT_STOP_DEVICE_UNKNOWN,
                            err::MGMT_STOP_NO_MEMORY};
constexpr DeviceCodes kStatus{err::CLIENT_STATUS_NO_DEVICE, err::CLIENT_STATUS_NOT_INITIALISED,
                              err::CLIENT_STATUS_TABLE_FULL, err::CLIENT_STATUS_DEVICE_UNKNOWN,
                              err::SRV_MSG_NO_MEMORY};

// The device server address of a logical device, or false with its code.
bool dlgp_of(const char* device, const DeviceCodes& c, DUNAX_ADDRESS* out, DUNAX_ERRBLK* blk) {
    // Tested before the device name, so an uninitialised client is reported as such even when the
    // name is missing too.
    if (!client::initialised()) return push(blk, c.not_initialised), false;
    if (!device || !*device) return push(blk, c.no_device), false;
    // Returns either a table index or one of the two markers tested next; only past both tests may
    // i be used to read an entry.
    const int i = client::find_device(device, true, false, blk);
    if (i == client::kTableFull) return push(blk, c.table_full), false;
    if (i == client::kNotInFile) return push(blk, c.unknown), false;
    *out = client::entry_copy(i).process[client::kDlgp];
    return true;
}

// Without an error block nothing is sent, since the outcome could not be reported.
void start_stop(const char* device, int32_t timeout, bool start, DUNAX_ERRBLK* blk) {
    if (!blk) return;
    clear(blk);
    const DeviceCodes& c = start ? kStart : kStop;
    mgmt::guarded(blk, c.no_memory, [&] {
        DUNAX_ADDRESS dlgp;
        if (!dlgp_of(device, c, &dlgp, blk)) return;
        // Drops whatever the lookup may have left in the block, so the caller reads the outcome of
        // the request alone.
        clear(blk);
        mgmt::start_stop(identity::application_address(), dlgp, timeout, start, blk);
    });
}

// Follows the same path as start_stop: look up the address, clear the block, send the request. On
// a failed lookup record is not touched.
void status(const char* device, int32_t timeout, bool v1, DUNAX_DEVICE_STATUS** record,
            DUNAX_ERRBLK* blk) {
    if (!blk) return;
    clear(blk);
    mgmt::guarded(blk, kStatus.no_memory, [&] {
        DUNAX_ADDRESS dlgp;
        if (!dlgp_of(device, kStatus, &dlgp, blk)) return;
        clear(blk);
        mgmt::device_status(identity::application_address(), dlgp, timeout, v1, record, blk);
    });
}

}  // namespace

extern "C" {

// Start and stop differ only in the flag, which selects both the codes and the request.
DUNAX_API void DUNAX_CLIENT_START_DEVICE(const char* device, int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    start_stop(device, timeout, true, blk);
}

DUNAX_API void DUNAX_CLIENT_STOP_DEVICE(const char* device, int32_t timeout, DUNAX_ERRBLK* blk) noexcept {
    start_stop(device, timeout, false, blk);
}

DUNAX_API void DUNAX_CLIENT_GET_DEVICE_STATUS(const char* device, int32_t timeout,
                                              DUNAX_DEVICE_STATUS** record, DUNAX_ERRBLK* blk) noexcept {
    status(device, timeout, false, record, blk);
}

// The V1 record pointer is passed on without a cast, so both names must denote one type; only the
// flag tells the two requests apart.
DUNAX_API void DUNAX_CLIENT_GET_DEVICE_STATUS_V1(const char* device, int32_t timeout,
                                                 DUNAX_DEVICE_STATUS_V1** record,
                                                 DUNAX_ERRBLK* blk) noexcept {
    status(device, timeout, true, record, blk);
}

}  // extern "C"
