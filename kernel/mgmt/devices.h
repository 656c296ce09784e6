// Device servers: start, stop and status through the management service,
// the status query of a device server itself, and the answering side.
#pragma once

#include "dunax/dunax_mgmt.h"
#include "kernel/mgmt/conversation.h"

namespace dunax::mgmt {

// START_SERVER or STOP_SERVER for device->service at the manager of
// device->node; the manager's status block becomes blk.
void start_stop(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& device, int32_t timeout, bool start,
                DUNAX_ERRBLK* blk) noexcept;

// GET_SERVER_STATUS (or _V1) of device->service.
void device_status(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& device, int32_t timeout, bool v1,
                   DUNAX_DEVICE_STATUS** record, DUNAX_ERRBLK* blk) noexcept;

// Reads a status reply: the reply's status block into blk (a failure there
// stops the read, *record untouched); then the full form into a new record
// in *record. A reply whose template does not match its component count,
// whose items have other types or whose fields run past the reply gives
// (4, 4089) and *record NULL; no memory (4, 4083).
void read_device_status(const Reply& reply, bool v1, DUNAX_DEVICE_STATUS** record,
                        DUNAX_ERRBLK* blk) noexcept;

void free_device_status(DUNAX_DEVICE_STATUS* record) noexcept;

// GET_SERVER_STATUS sent to a device server itself.
void uadevice_status(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& device, int32_t timeout,
                     DUNAX_UADEVICE_STATUS** record, DUNAX_ERRBLK* blk) noexcept;
void read_uadevice_status(const Reply& reply, DUNAX_UADEVICE_STATUS** record,
                          DUNAX_ERRBLK* blk) noexcept;

// Answering side.
void parse_service_request(const DUNAX_MESSAGE* request, std::initializer_list<int32_t> types,
                           char* service, DUNAX_ERRBLK* blk) noexcept;
void build_status_reply(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* status,
                        DUNAX_MESSAGE** reply, DUNAX_ERRBLK* blk);
void build_device_status_reply(const DUNAX_MESSAGE* request, const DUNAX_ERRBLK* status,
                               const DUNAX_DEVICE_STATUS* record, bool v1, DUNAX_MESSAGE** reply,
                               DUNAX_ERRBLK* blk);
void parse_uadevice_status(const DUNAX_MESSAGE* notification, DUNAX_UADEVICE_STATUS* record,
                           DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::mgmt
