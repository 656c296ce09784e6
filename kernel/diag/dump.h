// Message records and the raw dumps (internal).
//
// The recorder runs after every send and receive. A message's header is
// always printed from its fixed fields; its body is printed only when the
// message model's check of received messages accepts the message, and then
// only from inside the message. Passwords never appear: the CONNECT
// credential and the configuration password print as "******", and no
// message is ever dumped in hexadecimal by the recorder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace dunax::diag {

// The record of one message (header in host order), size bytes long.
void record_message(const void* msg, uint32_t size) noexcept;

// The text of a message record at a level (0 HEADER, 1 CONTENT_HEADER,
// 2 CONTENT) without the record header, as it goes into the files. The
// item test applies to tag rows. A SYNC GET reply takes the types of its
// request from the pending GET table, and with consume removes the entry.
std::string message_text(const void* msg, uint32_t size, int level, bool consume = true);

// The list id of a whole message (0 when it has none); size bounds every
// read.
int32_t obtain_listid(const void* msg, uint64_t size) noexcept;

// DUNAX_DAL_HEXDUMP / DUNAX_DAL_ASCDUMP into text; DUNAX_DAL_DUMP's lines.
std::string hex_dump(const char* title, const uint8_t* bytes, int32_t count);
std::string asc_dump(const char* title, const uint8_t* bytes, int32_t count);
std::string byte_dump(const uint8_t* bytes, int32_t count);

// Echo of every message record at level CONTENT to a stream, whatever the
// configuration says (the command-line client's option); null: off.
void set_echo(std::FILE* stream) noexcept;
bool echo_on() noexcept;

// Size of the pending GET table, for tests.
size_t pending_gets() noexcept;
void testing_clear_pending() noexcept;

}  // namespace dunax::diag
