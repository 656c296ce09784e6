// Records of free text, of the transport's sockets and connections, and
// kernel traces (internal).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "dunax/dunax_server.h"

namespace dunax::diag {

// DUNAX_DIAG_LOG: the record "\n%s\n" of text, when the filters select it.
void log_text(const char* category, int32_t number, const char* text) noexcept;

// The socket event and connection event bodies.
struct SocketEventArgs {
    int32_t number;
    int32_t sock;
    const DUNAX_SOCKADDR_IN* addr;
    const char* node;
    const char* service;
    const char* text;
    const DUNAX_ERRBLK* blk;
};
std::string socket_event_body(const SocketEventArgs& e);
std::string connection_event_body(int32_t number, int32_t position, const DUNAX_CONNECTION& entry,
                                  const DUNAX_CONNECTION* table);
// The error block print of records: heading, ten entries and the text.
std::string error_block_text(const DUNAX_ERRBLK& b, const char* heading);

void socket_event(const SocketEventArgs& e) noexcept;
void connection_event(int32_t number, int32_t position, const DUNAX_CONNECTION& entry) noexcept;

// DUNAX_DIAG_GETLOGFILES: the files of a record of category and number.
// With ids given and at least one id returned, the shared hold is kept
// for the caller until free_log_files().
void get_log_files(const char* category, int32_t number, int32_t* ids, int32_t* count) noexcept;
void free_log_files() noexcept;
// DUNAX_DIAG_OPEN / DUNAX_DIAG_CLOSE: the calling thread's own handle of
// file fid, with the record header written.
std::FILE* open_file(const char* category, int32_t number, int32_t fid) noexcept;
void close_file(int32_t fid) noexcept;

// KernelDebugLog and KernelDebugLogEx.
void kernel_debug(const char* category, int32_t code, const char* text) noexcept;

}  // namespace dunax::diag
