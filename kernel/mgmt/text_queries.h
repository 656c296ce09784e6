// Small questions to the management service carried as text commands: the
// no-write option, the lists of endpoints and data sources, the
// store-and-forward flag and the health-check flag of an interface.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::mgmt {

int32_t no_write_option(const DUNAX_ADDRESS& own, const char* node, int32_t timeout,
                        DUNAX_ERRBLK* blk) noexcept;

enum class ListKind { OpcUaEndpoints, ProcessDataSources };
int32_t list_query(ListKind kind, const DUNAX_ADDRESS& own, const char* node, const char* parameter,
                   int32_t timeout, char** list, int32_t* length, DUNAX_ERRBLK* blk) noexcept;

int32_t sf_enabled_flag(const char* service, const char* node, DUNAX_ERRBLK* blk) noexcept;
int32_t health_check_flag(const char* service, const char* node, int32_t operation,
                          int32_t timeout_seconds, int32_t* flag, int32_t wait,
                          DUNAX_ERRBLK* blk) noexcept;

// For tests only: both once-flags back to their state at load.
void testing_reset_text_query_flags() noexcept;

}  // namespace dunax::mgmt
