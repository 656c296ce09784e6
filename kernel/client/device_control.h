// Looking after a logical device rather than moving its data: PING, the
// scanner switch, generic messages, and the versions peers announced.
#pragma once

#include <cstdint>

#include "dunax/dunax_server.h"

namespace dunax::client {

void ping(uint32_t interval, const char* device, DUNAX_ERRBLK* blk) noexcept;
void scanner_switch(const char* device, bool enable, DUNAX_ERRBLK* blk) noexcept;
void send_device_message(int32_t access, int32_t priority, int32_t timeout,
                         const DUNAX_ADDRESS* reply_dest, const char* device,
                         const DUNAX_TEMPLATE_ITEM* tpl, const void* data, void** reply_data,
                         int32_t* reply_length, DUNAX_ERRBLK* blk);
int32_t manager_version(const char* node, int32_t* version) noexcept;
int32_t node_version(const char* node, DUNAX_VERSION* version) noexcept;

// For tests only: forgets the calling thread's last accepted PING.
void testing_reset_ping_interval() noexcept;

}  // namespace dunax::client
