// Server configuration records: their wire body, the requests that read
// and write them, removal, logical device registration and the management
// parameters, with the answering side of each.
#pragma once

#include "dunax/dunax_mgmt.h"
#include "kernel/mgmt/conversation.h"

namespace dunax::mgmt {

// The configuration body of a record with the status block to send (the
// status block alone when it reports a failure). Throws std::bad_alloc;
// an absent record or component with a good status gives an unsizable
// body (an empty name).
Body config_body(const DUNAX_SERVER_CONFIG* config, const DUNAX_ERRBLK& status);

// Reads a configuration body: its status block into blk (a failure there
// stops the read; the record is untouched); then clears *config and fills
// it. (15, 15024) for a body that does not hold together, (15, 15025) when
// a field cannot be allocated; what was filled stays in the record.
void read_config_body(Reader& r, DUNAX_SERVER_CONFIG* config, DUNAX_ERRBLK* blk) noexcept;

void free_config(DUNAX_SERVER_CONFIG* config) noexcept;

void get_config(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& server, int32_t timeout,
                DUNAX_SERVER_CONFIG* config, DUNAX_ERRBLK* blk);
void set_config(bool add, const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& node, int32_t timeout,
                const DUNAX_SERVER_CONFIG* config, int32_t* error_component, DUNAX_ERRBLK* blk);

// The body of the removal requests that carry an option.
Body name_option_body(const char (&name)[DUNAX_NAME_LEN], int32_t option);
Body logical_device_body(const DUNAX_LOGICAL_DEVICE_RECORD& record);
Body params_body(int32_t connect_timeout, int32_t check_period);

void get_params(const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& node, int32_t timeout,
                int32_t* connect_timeout, int32_t* check_period, DUNAX_ERRBLK* blk);

// Answering side.
void parse_set_config(const DUNAX_MESSAGE* request, char* service, uint8_t* add,
                      DUNAX_SERVER_CONFIG* config, DUNAX_ERRBLK* blk) noexcept;
void parse_remove(const DUNAX_MESSAGE* request, bool with_option, char* service, int32_t* option,
                  DUNAX_ERRBLK* blk) noexcept;
void parse_logical_device(const DUNAX_MESSAGE* request, DUNAX_LOGICAL_DEVICE_RECORD* record,
                          DUNAX_ERRBLK* blk) noexcept;
void parse_set_params(const DUNAX_MESSAGE* request, int32_t* connect_timeout, int32_t* check_period,
                      DUNAX_ERRBLK* blk) noexcept;

// Store-and-forward and OPC UA service names (outputs of 16 bytes).
void sf_names(const char* service, char* scanner, char* store, char* forward) noexcept;
void opcua_names(const char* service, char* read, char* write, char* unsol) noexcept;

}  // namespace dunax::mgmt
