// The body dumps of the tag transactions other than GET and of the
// management messages (internal to the diagnostics).
//
// Each takes a message that the check of received messages accepted (header
// in host order, size bytes long), takes it apart with the message model's
// parser of its kind, and returns the text of the level: the content header
// (with the reply's status block) and, at CONTENT, the item rows. A message
// its parser refuses gives an empty text and the dump's refusal in the
// message log.
#pragma once

#include <cstdint>
#include <string>

#include "dunax/dunax_types.h"

namespace dunax::diag::bodies {

std::string hist(const uint8_t* m, const DUNAX_MSG_HEADER& h, int level);
std::string put(const uint8_t* m, const DUNAX_MSG_HEADER& h, int level);
std::string decl(const uint8_t* m, const DUNAX_MSG_HEADER& h, int level);
std::string canc(const uint8_t* m, const DUNAX_MSG_HEADER& h, int level);
std::string uns(const uint8_t* m, const DUNAX_MSG_HEADER& h, int level);

// Management and server-status messages: START_SERVER to SET_MGMT_PARAMS
// (20 to 30), REMOVE_SF_SERVICES (33) and GET_SERVER_STATUS_V1 (36).
bool is_management(int32_t trans_type) noexcept;
std::string management(const uint8_t* m, uint32_t size, const DUNAX_MSG_HEADER& h, int level);

// The logical device a tag-transaction message names (GET, GETHIST, PUT,
// DECL and CANC requests and replies), upper-cased as the DEVICE slot
// keeps it; false when the message names none or does not parse.
bool named_device(const uint8_t* m, const DUNAX_MSG_HEADER& h, std::string* device);

// Forgets the "ExtendAsciiValuePrintOption" read, for tests.
void testing_reset_extend_ascii() noexcept;

}  // namespace dunax::diag::bodies
