// Settings out of the command lines of device-server components: the
// store-and-forward values of a Scanner, Store or Forward component, the
// options of an OPC DA server, and replacing one such option.
#pragma once

#include <cstdint>

#include "dunax/dunax_mgmt.h"

namespace dunax::mgmt {

constexpr size_t kMaxArgumentChars = 1023;

void parse_snf_arguments(const DUNAX_SERVER_COMPONENT* component, const char* skip1,
                         const char* skip2, DUNAX_SNF_SETTINGS* settings) noexcept;

// The options record, flags and the process-wide "-tcpservice" copy out of
// text, which gets terminators; blk is cleared here (its presence and the
// outputs are the caller's checks).
void parse_opcda_arguments(char* text, char** tcp_service, int32_t* write_flag, int32_t* snf_flag,
                           DUNAX_OPCDA_OPTIONS* options, int32_t* infinite_flag,
                           DUNAX_ERRBLK* blk) noexcept;

char* set_opcda_argument(const char* text, const char* option, const char* value, bool remove,
                         DUNAX_ERRBLK* blk) noexcept;

// For tests: frees the process-wide texts.
void testing_free_argument_texts() noexcept;

}  // namespace dunax::mgmt
