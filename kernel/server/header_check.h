// The check every message passes before DUNAX_SERVER_SEND puts it on the
// wire, and the text that reports a refused one.
#pragma once

#include <cstdint>
#include <string>

#include "dunax/dunax_types.h"

namespace dunax::server {

constexpr int32_t kMaxTransType = 41;      // highest transaction type a send accepts
constexpr uint32_t kMaxCheckedSize = 307200;  // msgSize limit of the optional size check

// Whether the optional limit on msgSize is applied: it is off.
bool size_check_enabled() noexcept;

// True when msgsig is 0x5A5A, msgType 1..3, transType 1..41, msgSize not 0
// (and within kMaxCheckedSize when the size check is on), transNum not 0
// and priority 1..9.
bool header_ok(const DUNAX_MSG_HEADER& h) noexcept;

// The report of a refused header: a title line, the fields with "*" after
// each bad one, and character dumps of the destination node and service.
std::string bad_header_text(const DUNAX_MSG_HEADER& h);

// "REQ", "REPLY", "NOTIF", or "UNKNOWN".
const char* msg_type_name(int32_t msg_type) noexcept;
// The transaction type's name ("GET", "GETHIST", ... "COLLAB_SOURCE_FWD_STATUS"),
// or "UNKNOWN" for a code without one.
const char* trans_type_name(int32_t trans_type) noexcept;

// Character dump of count bytes: "<title>:" then lines of 32 characters,
// each written as "  <characters>\n"; bytes 1..31 and above 126 show as
// '.', a byte 0 ends the visible text of its line, and the last line is
// padded with three blanks per missing byte.
std::string ascii_dump(const char* title, const void* bytes, uint32_t count);

}  // namespace dunax::server
