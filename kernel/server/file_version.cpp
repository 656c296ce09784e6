/*
 * Embeds the library's version as an ELF note and reads such a note back from a file on disk. The
 * build's version text is split at compile time into four 16-bit parts, stored as two words in a
 * section of its own. The reader takes the ELF header, collects note areas from the sections or
 * else the segments, and scans them until one holds the matching note. Offsets and sizes found in
 * the file are checked against its length before use. product_version splits the two words again
 * and packs them into one number, while library_file_path finds a file to ask about.
 */
#include "kernel/server/file_version.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <vector>

#include "dunax/dunax_server.h"

namespace dunax::server {

namespace {

#ifndef DUNAX_FILE_VERSION
// Used when the build defines no version; the note then carries zero in its four parts.
#define DUNAX_FILE_VERSION "0.0.0.0"
#endif

// Part `index` (0..3) of a dotted version text, at compile time.
constexpr uint32_t version_part(const char* text, int index) {
    int part = 0;
    uint32_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '.') {
            if (part == index) return value;
            ++part;
            value = 0;
        } else if (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint32_t>(*p - '0');
        }
    }
    // The last part has no dot after it and is returned here; an index beyond the text gives 0.
    return part == index ? value : 0;
}

constexpr uint32_t kMajor = version_part(DUNAX_FILE_VERSION, 0);
constexpr uint32_t kMinor = version_part(DUNAX_FILE_VERSION, 1);
constexpr uint32_t kThird = version_part(DUNAX_FILE_VERSION, 2);
constexpr uint32_t kBuild = version_part(DUNAX_FILE_VERSION, 3);
// Two parts share one 32-bit word, so a larger value would spill into its neighbour; the build
// stops instead.
static_assert(kMajor <= 0xFFFF && kMinor <= 0xFFFF && kThird <= 0xFFFF && kBuild <= 0xFFFF,
              "each part of the file version must fit 16 bits");

// One ELF note: the three words, the owner name padded to 4 bytes, then
// the descriptor.
struct VersionNote {
    uint32_t namesz;
    uint32_t descsz;
    uint32_t type;
    // The owner name takes 6 bytes with its NUL and is padded to 8, while namesz records the
    // unpadded 6.
    char name[8];
    uint32_t desc[2];
};
static_assert(sizeof(VersionNote) == 28, "note: 12-byte head, 8-byte name, 8-byte descriptor");
static_assert(offsetof(VersionNote, name) == 12 && offsetof(VersionNote, desc) == 20,
              "note layout");
static_assert(sizeof(kVersionNoteOwner) == 6, "owner name with its NUL fits the padded name");

// The library's own version, found by readers of the file. "used" keeps it
// through the link although no code refers to it.
[[gnu::section(".note.dunax.version"), gnu::used, gnu::aligned(4)]]
const VersionNote kOwnVersionNote = {
    sizeof(kVersionNoteOwner), 8, kVersionNoteType, {'D', 'U', 'N', 'A', 'X', 0, 0, 0},
    {(kMajor << 16) | kMinor, (kThird << 16) | kBuild}};

// ELF constants used by the reader.
constexpr uint32_t kShtNote = 7;
constexpr uint32_t kPtNote = 4;
constexpr uint8_t kClass32 = 1, kClass64 = 2;
constexpr uint8_t kDataLittle = 1, kDataBig = 2;
// Sections and segments larger than this are not notes worth reading.
constexpr uint64_t kMaxNoteArea = 1u << 20;
constexpr uint64_t kMaxTableEntries = 65535;

// The file's bytes on demand, with every read bounds-checked.
class ElfFile {
public:
    // The size is measured once; if that fails it stays 0 and reads of one byte or more are
    // refused. The object does not own the file, which the caller must close after it.
    explicit ElfFile(std::FILE* f) : f_(f) {
        if (std::fseek(f_, 0, SEEK_END) == 0) {
            long n = std::ftell(f_);
            size_ = n > 0 ? static_cast<uint64_t>(n) : 0;
        }
    }
    uint64_t size() const { return size_; }
    // Reads n bytes at off into out (resized); false when outside the file.
    bool read(uint64_t off, uint64_t n, std::vector<uint8_t>& out) {
        // Written as a subtraction because off + n could wrap with values from the file. With size
        // 100, offset 90 and n 20, only 10 bytes remain and the read is refused.
        if (off > size_ || n > size_ - off) return false;
        // The buffer is overwritten and may move, so pointers into its earlier contents are
        // invalid after a read.
        out.resize(static_cast<size_t>(n));
        if (n == 0) return true;
        if (std::fseek(f_, static_cast<long>(off), SEEK_SET) != 0) return false;
        return std::fread(out.data(), 1, static_cast<size_t>(n), f_) == n;
    }

private:
    std::FILE* f_;
    uint64_t size_ = 0;
};

// Reads integers in the byte order of the file, not of the machine: bytes 01 02 give 0x0201 when
// little and 0x0102 when big.
struct Decoder {
    bool big = false;
    uint64_t u(const uint8_t* p, int n) const {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            int shift = big ? (n - 1 - i) * 8 : i * 8;
            v |= static_cast<uint64_t>(p[i]) << shift;
        }
        return v;
    }
};

struct Area {
    uint64_t off, size, align;
};

// Looks for the version note in one note area; true when found.
bool find_in_notes(const std::vector<uint8_t>& b, uint64_t align, const Decoder& d,
                   FileVersion* out) {
    // Only an alignment of exactly 8 pads to 8; other values, 0 and 1 included, count as 4.
    const uint64_t pad = align == 8 ? 8 : 4;
    auto round = [pad](uint64_t v) { return (v + pad - 1) / pad * pad; };
    uint64_t pos = 0;
    // The size test comes first because b.size() - 12 would wrap for a shorter area.
    while (b.size() >= 12 && pos <= b.size() - 12) {
        uint64_t namesz = d.u(&b[pos], 4);
        uint64_t descsz = d.u(&b[pos + 4], 4);
        uint64_t type = d.u(&b[pos + 8], 4);
        uint64_t name_off = pos + 12;
        // For the library's own note at position 0 the name starts at 12, round(6) is 8, and the
        // descriptor starts at 20 and ends at 28.
        uint64_t desc_off = name_off + round(namesz);
        // A last descriptor may lack its padding; its bytes must be there.
        if (desc_off > b.size() || descsz > b.size() - desc_off) return false;
        // The name length must equal 6 before memcmp runs, and the bounds check above has shown
        // those bytes exist. A descriptor of at least 8 bytes covers both words read below.
        if (type == kVersionNoteType && namesz == sizeof(kVersionNoteOwner) && descsz >= 8 &&
            std::memcmp(&b[name_off], kVersionNoteOwner, sizeof(kVersionNoteOwner)) == 0) {
            out->ms = static_cast<uint32_t>(d.u(&b[desc_off], 4));
            out->ls = static_cast<uint32_t>(d.u(&b[desc_off + 4], 4));
            return true;
        }
        // Moves on by at least the 12-byte head, so the loop ends even for empty names and
        // descriptors.
        pos = desc_off + round(descsz);
    }
    return false;
}

}  // namespace

uint32_t read_file_version(const char* path, FileVersion* out) noexcept {
    if (!path || !*path || !out) return kVersionFail;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return kVersionFail;
    uint32_t result = kVersionFail;
    try {
        ElfFile file(f);
        // One buffer serves the header, the tables and the notes in turn, so needed values are
        // copied out before the next read replaces them.
        std::vector<uint8_t> b;
        // The loop runs once; a break leaves it with the result still at failure and goes on to
        // the close below.
        do {
            // Identification and file header.
            if (!file.read(0, 16, b) || std::memcmp(b.data(), "\x7f" "ELF", 4) != 0) break;
            const uint8_t cls = b[4];
            Decoder d;
            if (b[5] == kDataBig) d.big = true;
            else if (b[5] != kDataLittle) break;
            if (cls != kClass32 && cls != kClass64) break;
            const bool is64 = cls == kClass64;
            // The header is read again at its full length, which depends on the class: 64 bytes or
            // 52.
            if (!file.read(0, is64 ? 64 : 52, b)) break;
            const uint64_t phoff = is64 ? d.u(&b[32], 8) : d.u(&b[28], 4);
            const uint64_t shoff = is64 ? d.u(&b[40], 8) : d.u(&b[32], 4);
            const uint64_t phentsize = d.u(&b[is64 ? 54 : 42], 2);
            const uint64_t phnum = d.u(&b[is64 ? 56 : 44], 2);
            const uint64_t shentsize = d.u(&b[is64 ? 58 : 46], 2);
            const uint64_t shnum = d.u(&b[is64 ? 60 : 48], 2);

            // Note areas: sections of type SHT_NOTE, else segments PT_NOTE.
            std::vector<Area> areas;
            // The smallest entry sizes that contain the fields read below. Larger entries are
            // accepted, since the walk steps by the size the file declares.
            const uint64_t min_sh = is64 ? 64 : 40, min_ph = is64 ? 56 : 32;
            if (shoff && shnum && shnum <= kMaxTableEntries && shentsize >= min_sh &&
                file.read(shoff, shnum * shentsize, b)) {
                for (uint64_t i = 0; i < shnum; ++i) {
                    const uint8_t* s = &b[i * shentsize];
                    if (d.u(s + 4, 4) != kShtNote) continue;
                    if (is64)
                        areas.push_back({d.u(s + 24, 8), d.u(s + 32, 8), d.u(s + 48, 8)});
                    else
                        areas.push_back({d.u(s + 16, 4), d.u(s + 20, 4), d.u(s + 32, 4)});
                }
            }
            // Segments are tried only when no note section was listed; note sections without a
            // match do not lead here.
            if (areas.empty() && phoff && phnum && phnum <= kMaxTableEntries &&
                phentsize >= min_ph && file.read(phoff, phnum * phentsize, b)) {
                for (uint64_t i = 0; i < phnum; ++i) {
                    const uint8_t* p = &b[i * phentsize];
                    if (d.u(p, 4) != kPtNote) continue;
                    if (is64)
                        areas.push_back({d.u(p + 8, 8), d.u(p + 32, 8), d.u(p + 48, 8)});
                    else
                        areas.push_back({d.u(p + 4, 4), d.u(p + 16, 4), d.u(p + 28, 4)});
                }
            }
            for (const Area& a : areas) {
                // An empty, oversized or unreadable area is passed over, so one bad entry does not
                // hide a good note further on.
                if (a.size == 0 || a.size > kMaxNoteArea || !file.read(a.off, a.size, b)) continue;
                if (find_in_notes(b, a.align, d, out)) {
                    result = 0;
                    break;
                }
            }
        } while (false);
    } catch (const std::bad_alloc&) {
        result = kVersionOutOfMemory;
    } catch (...) {
        result = kVersionFail;
    }
    std::fclose(f);
    return result;
}

uint32_t pack_version(uint32_t major, uint32_t minor, uint32_t third, uint32_t build) noexcept {
    auto clamp = [](uint32_t v, uint32_t max) { return v > max ? max : v; };
    return clamp(major, 127) << 24 | clamp(minor, 255) << 16 | clamp(third, 255) << 8 |
           clamp(build, 255);
}

std::string library_file_path() {
    // The mapping that holds this very function names the file it came from.
    const auto here = reinterpret_cast<uintptr_t>(&library_file_path);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0;
        int consumed = 0;
        // The fields between the address range and the path are skipped. The %n is not counted in
        // the result and leaves consumed at 0 when the line ends early, which the next test
        // catches.
        if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &lo, &hi, &consumed) < 2)
            continue;
        if (here < lo || here >= hi || consumed <= 0) continue;
        std::string path = line.substr(static_cast<size_t>(consumed));
        // Anonymous and special mappings have no path that begins with a slash, so they give an
        // empty result.
        if (path.empty() || path[0] != '/') return {};
        const std::string deleted = " (deleted)";
        // Linux adds this suffix when the mapped file was removed or replaced; without it the text
        // is the plain path again.
        if (path.size() > deleted.size() &&
            path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        return path;
    }
    return {};
}

uint32_t product_version(const char* path, int32_t* major, int32_t* minor, int32_t* third,
                         int32_t* build) noexcept {
    FileVersion v;
    uint32_t r = read_file_version(path, &v);
    if (r != 0) return r;
    // The outs receive the full 16-bit parts, so a third part of 300 is reported as 300 there
    // although the packed result holds 255.
    const uint32_t parts[4] = {v.ms >> 16, v.ms & 0xFFFF, v.ls >> 16, v.ls & 0xFFFF};
    if (major) *major = static_cast<int32_t>(parts[0]);
    if (minor) *minor = static_cast<int32_t>(parts[1]);
    if (third) *third = static_cast<int32_t>(parts[2]);
    if (build) *build = static_cast<int32_t>(parts[3]);
    return pack_version(parts[0], parts[1], parts[2], parts[3]);
}

}  // namespace dunax::server
