// The output file table and the writing of one record (internal).
//
// A file is opened for one record and closed again. Each writing call has
// its own handle and its own lock state (Handle), so threads that write at
// the same time under the shared diagnostics lock never close each other's
// file. Threads of this process write one record at a time into one file;
// processes take turns on a shared file through its node-wide named mutex,
// which also covers the copy-aside of a file that reached the maximum size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "dunax/dunax_types.h"
#include "kernel/diag/state.h"

namespace dunax::diag {

// The path a configured file name stands for, or empty when the name is
// refused: a name (or a relative path) is placed in the log directory, an
// absolute path is used as given; a name with a ".." part, an empty name
// or a path longer than 1024 characters is refused. Only the file's own
// name is lower-cased; directories keep their case.
std::string resolve_file_name(const std::string& name);

// Registers path (leading blanks removed) in the table: its id, or -1 with
// (122, 122010) pushed and logged. Under the exclusive hold.
int32_t register_file(const std::string& path, DUNAX_ERRBLK* blk) noexcept;

struct Handle {
    std::FILE* f = nullptr;
    std::shared_ptr<OutputFile> entry;
    int32_t fid = -1;
    bool local_lock = false;  // the entry's in-process write lock
    bool named_lock = false;  // the file's named mutex
};

// Opens file fid for one record (under either hold): takes the locks,
// checks the size, opens for appending. False when the record is dropped
// for this file (the reason is in the message log).
bool open_record(int32_t fid, Handle& h) noexcept;
void close_record(Handle& h) noexcept;

// "\n<** time, CATEGORY Diagnostic number by service on node node: **>"
std::string record_header(const char* category, int32_t number);

// Writes header and body into each of the files (under either hold).
void write_record(const int32_t* files, int count, const char* category, int32_t number,
                  const std::string& body) noexcept;

// For tests: the path of a file id, or empty.
std::string file_path(int32_t fid);

}  // namespace dunax::diag
