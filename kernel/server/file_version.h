// The file version carried inside the library file, and reading it back
// from any ELF file.
//
// The version lives in an ELF note of the built libdunax.so: owner "DUNAX",
// type kVersionNoteType, and a descriptor of two 32-bit words in the file's
// byte order, the most significant word (major << 16 | minor) first, then
// the least significant one (third << 16 | build). product_version() finds
// the note through the section headers (SHT_NOTE) or,
// when a file has none, through the program headers (PT_NOTE).
#pragma once

#include <cstdint>
#include <string>

namespace dunax::server {

inline constexpr char kVersionNoteOwner[] = "DUNAX";
inline constexpr uint32_t kVersionNoteType = 1;

// Results of the version read besides a packed version.
inline constexpr uint32_t kVersionFail = 0x80004005u;        // no version information
inline constexpr uint32_t kVersionOutOfMemory = 0x8007000Eu;

struct FileVersion {
    uint32_t ms = 0;  // major << 16 | minor
    uint32_t ls = 0;  // third << 16 | build
};

// Reads the version note of the ELF file at path. Returns 0 with *out set,
// kVersionFail when the file cannot be read, is no ELF file or carries no
// version note, kVersionOutOfMemory when its tables cannot be held.
uint32_t read_file_version(const char* path, FileVersion* out) noexcept;

// The version of the ELF file at path: the four parts into the outs that
// are given, and the packed version (pack_version) as the result; or
// kVersionFail / kVersionOutOfMemory with the outs untouched.
uint32_t product_version(const char* path, int32_t* major, int32_t* minor, int32_t* third,
                         int32_t* build) noexcept;

// Packs the four parts with each clamped to its field: major to 127 in bits
// 31..24, minor, third and build to 255 in the lower three bytes.
uint32_t pack_version(uint32_t major, uint32_t minor, uint32_t third, uint32_t build) noexcept;

// Path of the file this library was loaded from; empty when it cannot be
// found (the kernel linked statically into a program reports the program).
std::string library_file_path();

}  // namespace dunax::server
