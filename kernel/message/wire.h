// Wire byte order of messages.
//
// Programs build and read messages in the machine's own order (little-endian).
// On the wire the 292-byte header is always big-endian; the template and the
// data block are converted only for peers that need it, as bodyEncoding says:
//
//   bodyEncoding  template        data
//   0             sender's order  sender's order
//   1             sender's order  network order
//   2             network order   network order
//
// The transport calls convert_for_send on its private copy of a message just
// before writing it, and header_from_wire / convert_received on a received
// message before anyone else sees it. Every routine here works in place, in
// one pass over the bytes, takes the end of the buffer and never reads or
// writes a byte at or past it.
#pragma once

#include <cstdint>

#include "dunax/dunax_types.h"

namespace dunax::msg {

constexpr int32_t kPlatformCode = 2;      // the data layout code this system sends
constexpr int32_t kEncodingNone = 0;      // template and data in the sender's order
constexpr int32_t kEncodingData = 1;      // data in network order, template not
constexpr int32_t kEncodingAll = 2;       // template and data in network order
constexpr int32_t kPeerFormatUnknown = -1;

// The fixed template that describes a DUNAX_MSG_HEADER field by field:
// (STRUCT, 14, 1) then msgsig, checksum (SHORT), msgSize ... bodyEncoding
// (LONG), the four addresses (ASCII 64) with transType in between, msgType,
// tplsize (LONG).
constexpr uint32_t kHeaderTemplateItems = 15;
extern const DUNAX_TEMPLATE_ITEM kHeaderTemplate[kHeaderTemplateItems];

// The template that describes a message template of n items as data:
// (STRUCT, 1, 1), (STRUCT, 4, n), (SHORT, 2, 1), (SHORT, 2, 1), (LONG, 4, 1),
// (LONG, 4, 1). Writes the six items into out.
constexpr uint32_t kTemplateTemplateItems = 6;
void template_template(int32_t n, DUNAX_TEMPLATE_ITEM (&out)[kTemplateTemplateItems]) noexcept;

// The bodyEncoding a sender uses towards a peer whose format is peer_format
// (the platformCode of the first message received from it, -1 until then):
// 0 for 2, 2 for 0 or below, 1 otherwise.
int32_t body_encoding_for(int32_t peer_format) noexcept;

// Converts the data that the template tpl describes, member after member,
// between host and network order:
//   SHORT: two bytes swapped; REAL, LONG: four bytes reversed; DOUBLE: all
//   eight bytes reversed; TIME: each 32-bit half reversed in place; ASCII:
//   copied unchanged; STRUCT: its members, count times (count 0: nothing).
// tpl is read in host order and never beyond tpl_items items. The data is
// read from *rd (never at or past rd_end) and written to *wr (never at or
// past wr_end); rd and wr may be equal (conversion in place, as the transport
// uses it) or point into separate buffers, but must not otherwise overlap.
// Both positions are advanced past the converted data, so consecutive calls
// continue where the last one stopped.
//
// Returns the number of template items walked, or -1 with the cause pushed:
//   (7, 7120) write position missing, (7, 7121) template missing or an ASCII
//   member of length 0 or less, (7, 7122) read position missing, (7, 7124)
//   item 0 not a STRUCT with at least one member, (7, 7131) a member of
//   unknown type, (7, 7181) a structure that runs past tpl_items, nests too
//   deeply or has a negative count, or data that runs past the end of a
//   buffer, (7, 7182) a scalar member with a negative count.
// The whole template is checked and the data size compared with both ends
// before the first byte is changed, so a refused conversion leaves the data
// untouched. from_wire clears blk first; to_wire only pushes onto it.
// The two directions are the same permutation of bytes; both names exist so
// that each call site says which way it goes.
int32_t to_wire(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t tpl_items, const uint8_t** rd,
                const uint8_t* rd_end, uint8_t** wr, uint8_t* wr_end, DUNAX_ERRBLK* blk) noexcept;
int32_t from_wire(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t tpl_items, const uint8_t** rd,
                  const uint8_t* rd_end, uint8_t** wr, uint8_t* wr_end, DUNAX_ERRBLK* blk) noexcept;

// Converts the 292-byte header in place with the header template (host to
// network, or network to host: the same swaps). Cannot fail.
void header_to_wire(DUNAX_MSG_HEADER* h) noexcept;
void header_from_wire(DUNAX_MSG_HEADER* h) noexcept;

// Which step of convert_for_send failed, so that the transport can push its
// own code over the cause: data_failed for the header or the data block
// ((3, 3067)), template_failed for the template items ((3, 3068)). The
// template area is checked before the data is converted, after which its
// items cannot fail, so template_failed does not occur at present.
enum class SendConversion { ok, data_failed, template_failed };

// Sending: prepares the transport's private copy msg of msg_size bytes (the
// whole message, header in host order) for a peer of format peer_format.
// Sets platformCode 2 and bodyEncoding (body_encoding_for), then, when the
// bodyEncoding is not 0 and the message is longer than 292 bytes, converts
// the data block with the message's own (host-order) template, and for
// bodyEncoding 2 the template items after that; finally converts the header.
// The bytes outside [msg, msg + msg_size) are never touched; a template that
// does not describe the data within the message fails with its facility-7
// cause in blk (nothing is cleared first).
SendConversion convert_for_send(void* msg, uint32_t msg_size, int32_t peer_format,
                                DUNAX_ERRBLK* blk) noexcept;

// Receiving: on a received message of msg_size bytes whose header has
// already been brought to host order (header_from_wire) and whose msgSize
// equals msg_size. Refuses a bodyEncoding outside 0 to 2 ((7, 7131)) before
// anything is converted; unless the header says platformCode 2 with
// bodyEncoding 0, converts the template items first when bodyEncoding is 2
// and then the data block with the (now host-order) template. Every message,
// converted or not, then has to pass check_received (message_check.h), so a
// message this returns true for is safe to hand to the parsers. On false the
// cause is in blk (cleared first) and the message may be partly converted;
// the transport pushes (3, 3087) and discards it.
bool convert_received(void* msg, uint32_t msg_size, DUNAX_ERRBLK* blk) noexcept;

}  // namespace dunax::msg
