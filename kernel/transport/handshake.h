// The CONNECT exchange that opens a connection, and peer versions.
//
// A new outgoing connection of a program with an address of its own starts
// with a CONNECT request (transaction type 12) that tells the peer this
// library's version, its security capability and whether socket security is
// active, and the program's account; the peer answers with its own version,
// capability and mode. Versions travel packed into the bit pattern of a
// 4-byte REAL.
#pragma once

#include <cstdint>
#include <string>

#include "dunax/dunax_server.h"

namespace dunax::transport {

// Packs a version: bit 31 set, major in bits 30-24 (below 128), minor in
// 23-16 (below 256), revision in 15-10 (below 64), build in 9-0 (below
// 1024). A part out of range packs the whole version to 0.0. 17.0.0.266 is
// 0x9100010A.
float pack_version(const DUNAX_VERSION& v) noexcept;
// Unpacks a received REAL: 0.0 gives 0.0.0.0; bit 31 set gives the packed
// parts; any other value is an old plain version number x: major = int(x +
// 0.05), minor = int((x + 0.05 - major) * 10), revision = build = 0.
DUNAX_VERSION unpack_version(float f) noexcept;

// Builds the CONNECT request from own to (node, service) announcing this
// program's version, capability and security mode and the account given
// (each text shorter than 2^31 bytes): a malloc'ed message of *size_out
// bytes in host order, or null with (4, 3114) or (4, 4335) pushed.
void* build_connect_request(const DUNAX_ADDRESS& own, const char* node, const char* service,
                            const std::string& user, const std::string& domain,
                            const std::string& credential, uint32_t* size_out,
                            DUNAX_ERRBLK* blk) noexcept;

// The fields of a CONNECT body.
struct ConnectBody {
    DUNAX_VERSION version{};
    int32_t capability = 0;
    int32_t security_mode = 0;
};

// Reads version, capability and security mode from a CONNECT message of
// size bytes (host order, already checked by the receive). False when the
// body does not have the CONNECT layout; *out is then all zero.
bool read_connect_body(const uint8_t* msg, uint32_t size, ConnectBody* out) noexcept;

// The account a CONNECT request announces: its three ASCII members, each up
// to its first NUL and never beyond its member or the message.
struct ConnectAccount {
    std::string user;
    std::string domain;
    std::string credential;
};

// Reads the body (as read_connect_body) and the account of a CONNECT
// request of size bytes. A text whose member is missing, is not ASCII, has
// no positive length or does not fit the message is empty, and so are the
// members after it. False when the body does not have the CONNECT layout;
// *body and *account are then empty. Throws only std::bad_alloc.
bool read_connect_request(const uint8_t* msg, uint32_t size, ConnectBody* body,
                          ConnectAccount* account);

// Overwrites the credential text of a CONNECT message of size bytes (host
// order) with blanks, keeping its length; other messages stay as they are.
void blank_connect_credential(uint8_t* msg, uint32_t size) noexcept;

// The message record of diagnostics for a message sent or received, with a
// CONNECT's credential blanked in the record.
void record_message(bool sent, const uint8_t* msg, uint32_t size) noexcept;

// DUNAX_CONN_OPEN; does not clear blk.
int32_t open_connection(const DUNAX_ADDRESS* own, const char* node, const char* service,
                        DUNAX_ERRBLK* blk) noexcept;

// Inside a receive: answers the CONNECT request msg that came on sock from
// peer, stores the requester's version and runs the authentication its
// settings ask for. False when the peer is refused.
bool answer_connect(uint8_t* msg, uint32_t size, int32_t sock, const DUNAX_ADDRESS& peer) noexcept;

}  // namespace dunax::transport
