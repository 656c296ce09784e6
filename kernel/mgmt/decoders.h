// Names of transaction types, message types and store-and-forward
// commands. Every result is a constant text, so threads never share a
// buffer.
#pragma once

#include <cstdint>

namespace dunax::mgmt {

const char* decode_transaction_type(int32_t trans_type) noexcept;
const char* decode_message_type(int32_t msg_type) noexcept;
const char* decode_sf_command(int32_t command) noexcept;

}  // namespace dunax::mgmt
