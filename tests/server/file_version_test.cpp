// The file version carried in the built library, and the reader of ELF
// version notes that DUNAX_GetProductVersionFromFileName runs on any file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dunax/dunax_server.h"
#include "kernel/server/file_version.h"
#include "tests/support/installation.h"

namespace dunax::server {
namespace {

// The path climbs one level from DUNAX_TEST_BIN_DIR, so the library must sit in the parent of the
// test binary directory. It is a namespace-level string built before main runs.
const std::string kLibrary = std::string(DUNAX_TEST_BIN_DIR) + "/../libdunax.so";

// Each part starts at a value none of the crafted versions uses, so a failing call that writes
// even one output shows up as something other than -7.
struct Parts {
    int32_t v[4] = {-7, -7, -7, -7};  // sentinels: untouched
};

uint32_t read(const std::string& path, Parts* p) {
    return DUNAX_GetProductVersionFromFileName(path.c_str(), &p->v[0], &p->v[1], &p->v[2], &p->v[3]);
}

TEST(FileVersion, BuiltLibraryCarriesItsVersion) {
    Parts p;
    // The packed result holds one byte per part, highest first: 17 gives 0x11, the two zeros give
    // 0x00, and 266 does not fit a byte, so it is held at 0xFF. The out argument for the same part
    // still gives 266.
    EXPECT_EQ(read(kLibrary, &p), 0x110000FFu);
    EXPECT_EQ(p.v[0], 17);
    EXPECT_EQ(p.v[1], 0);
    EXPECT_EQ(p.v[2], 0);
    EXPECT_EQ(p.v[3], 266);
    // Every out argument is optional.
    EXPECT_EQ(DUNAX_GetProductVersionFromFileName(kLibrary.c_str(), nullptr, nullptr, nullptr, nullptr),
              0x110000FFu);
}

TEST(FileVersion, TheLoadedFileIsFound) {
    // Linked statically here, the kernel lives in the test program itself.
    const std::string path = library_file_path();
    // An assertion rather than an expectation, because the checks below need a real path.
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.find("test_server"), std::string::npos) << path;
    Parts p;
    EXPECT_EQ(read(path, &p), 0x110000FFu);
}

// ---- files without a version ------------------------------------------------

// A minimal ELF image: file header, one note area (as a section, as a
// segment, or both), the section header table.
struct ElfSpec {
    bool is64 = true;
    bool big = false;
    bool note_section = true;
    bool note_segment = false;
    std::vector<uint8_t> notes;
    uint64_t shoff_override = 0;  // non-zero: put the section table there instead
};

// Writes the low n bytes of v at offset at, growing the buffer with zeros when it is too short, so
// a call with at equal to the size appends. For v = 0x0102 and n = 2, big-endian order stores 01
// 02 and little-endian order stores 02 01.
void put(std::vector<uint8_t>& b, size_t at, uint64_t v, int n, bool big) {
    if (b.size() < at + n) b.resize(at + n, 0);
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (big ? (n - 1 - i) * 8 : i * 8));
}

// Builds one ELF note: three 4-byte words (name size, descriptor size, type), the padded owner
// name, then the descriptor words. The descriptor is made of whole words, so the note's length is
// a multiple of 4 and notes can be joined end to end.
std::vector<uint8_t> note(const char* owner, uint32_t type, std::vector<uint32_t> desc, bool big) {
    std::vector<uint8_t> n;
    // The size field counts the terminating NUL but not the padding. "DUNAX" is stored as 6 and
    // takes 8 bytes, which puts its descriptor at offset 20; "GNU" is stored as 4 and needs no
    // padding.
    const uint32_t namesz = static_cast<uint32_t>(std::strlen(owner) + 1);
    put(n, 0, namesz, 4, big);
    put(n, 4, desc.size() * 4, 4, big);
    put(n, 8, type, 4, big);
    const size_t name_pad = (namesz + 3) / 4 * 4;
    n.resize(12 + name_pad, 0);
    std::memcpy(n.data() + 12, owner, namesz);
    for (uint32_t d : desc) put(n, n.size(), d, 4, big);
    return n;
}

// Lays the image out as file header, notes at 0x100, optional program header, optional section
// table. The header's offsets and counts are filled in last, once the positions of the tables are
// known. Fields that are not set stay zero.
std::vector<uint8_t> elf(const ElfSpec& s) {
    std::vector<uint8_t> b(s.is64 ? 64 : 52, 0);
    b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F';
    // Identification bytes: class 2 is 64-bit and 1 is 32-bit, data encoding 2 is big-endian and 1
    // is little-endian. All later fields must follow these two choices in width and byte order.
    b[4] = s.is64 ? 2 : 1;
    b[5] = s.big ? 2 : 1;
    b[6] = 1;
    const size_t notes_at = 0x100;
    b.resize(notes_at, 0);
    b.insert(b.end(), s.notes.begin(), s.notes.end());
    // Rounds up to a multiple of 8 to align the table. With 28 bytes of notes the buffer ends at
    // 284, so the table starts at 288.
    const size_t ph_at = (b.size() + 7) / 8 * 8;
    const size_t phent = s.is64 ? 56 : 32, shent = s.is64 ? 64 : 40;
    if (s.note_segment) {
        b.resize(ph_at + phent, 0);
        put(b, ph_at, 4, 4, s.big);  // PT_NOTE
        // The two classes differ in field order as well as width, hence separate offsets for the
        // file offset, file size and alignment of the segment.
        if (s.is64) {
            put(b, ph_at + 8, notes_at, 8, s.big);
            put(b, ph_at + 32, s.notes.size(), 8, s.big);
            put(b, ph_at + 48, 4, 8, s.big);
        } else {
            put(b, ph_at + 4, notes_at, 4, s.big);
            put(b, ph_at + 16, s.notes.size(), 4, s.big);
            put(b, ph_at + 28, 4, 4, s.big);
        }
    }
    // Computed after the program header was added, so the section table follows it when both are
    // present.
    const size_t sh_at = (b.size() + 7) / 8 * 8;
    const int shnum = s.note_section ? 2 : 0;
    if (s.note_section) {
        b.resize(sh_at + 2 * shent, 0);  // entry 0 is the null section
        const size_t e = sh_at + shent;
        put(b, e + 4, 7, 4, s.big);  // SHT_NOTE
        if (s.is64) {
            put(b, e + 24, notes_at, 8, s.big);
            put(b, e + 32, s.notes.size(), 8, s.big);
            put(b, e + 48, 4, 8, s.big);
        } else {
            put(b, e + 16, notes_at, 4, s.big);
            put(b, e + 20, s.notes.size(), 4, s.big);
            put(b, e + 32, 4, 4, s.big);
        }
    }
    // An override changes only the offset recorded in the file header; the table itself is still
    // written at sh_at. Without a section table the offset is 0.
    const uint64_t shoff = s.shoff_override ? s.shoff_override : (shnum ? sh_at : 0);
    if (s.is64) {
        put(b, 32, s.note_segment ? ph_at : 0, 8, s.big);
        put(b, 40, shoff, 8, s.big);
        put(b, 54, phent, 2, s.big);
        put(b, 56, s.note_segment ? 1 : 0, 2, s.big);
        put(b, 58, shent, 2, s.big);
        put(b, 60, shnum, 2, s.big);
    } else {
        put(b, 28, s.note_segment ? ph_at : 0, 4, s.big);
        put(b, 32, shoff, 4, s.big);
        put(b, 42, phent, 2, s.big);
        put(b, 44, s.note_segment ? 1 : 0, 2, s.big);
        put(b, 46, shent, 2, s.big);
        put(b, 48, shnum, 2, s.big);
    }
    return b;
}

class CraftedFiles : public ::testing::Test {
protected:
    // The stream is closed when the function returns, so the bytes are on file before the caller
    // reads the path. Writing to a name again replaces the earlier content.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = inst_.path(name);
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    test::Installation inst_;
};

// Packs two 16-bit parts into each word, the first in the upper half: 3, 2, 1, 9 becomes
// 0x00030002, 0x00010009. Parts must stay below 65536, or they would spill into their neighbour.
std::vector<uint32_t> version_desc(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return {a << 16 | b, c << 16 | d};
}

TEST_F(CraftedFiles, NotesAreFoundInEitherClassByteOrderAndTable) {
    // Each row supplies exactly one of the two tables, so a version that is found must have come
    // through that table.
    struct Case {
        const char* what;
        bool is64, big, section, segment;
    } cases[] = {
        {"64-bit little-endian section", true, false, true, false},
        {"32-bit big-endian section", false, true, true, false},
        {"64-bit segment only", true, false, false, true},
        {"32-bit little-endian segment only", false, false, false, true},
    };
    for (const auto& c : cases) {
        ElfSpec s;
        s.is64 = c.is64;
        s.big = c.big;
        s.note_section = c.section;
        s.note_segment = c.segment;
        // Another owner's note first: it is stepped over.
        s.notes = note("GNU", 3, {1, 2, 3}, c.big);
        auto mine = note("DUNAX", 1, version_desc(3, 2, 1, 9), c.big);
        s.notes.insert(s.notes.end(), mine.begin(), mine.end());
        Parts p;
        // Four different parts make a swapped byte, half or word visible in the packed value.
        EXPECT_EQ(read(write("v.elf", elf(s)), &p), 0x03020109u) << c.what;
        EXPECT_EQ(p.v[0], 3) << c.what;
        EXPECT_EQ(p.v[3], 9) << c.what;
    }
}

TEST_F(CraftedFiles, PackedVersionClampsButOutArgumentsDoNot) {
    ElfSpec s;
    s.notes = note("DUNAX", 1, version_desc(200, 300, 400, 500), false);
    Parts p;
    // The first part is held at 0x7F and the others at 0xFF, so the top bit of a packed version
    // stays clear: 200 becomes 0x7F, and 300, 400 and 500 each become 0xFF.
    EXPECT_EQ(read(write("big.elf", elf(s)), &p), 0x7FFFFFFFu);
    EXPECT_EQ(p.v[0], 200);
    EXPECT_EQ(p.v[1], 300);
    EXPECT_EQ(p.v[2], 400);
    EXPECT_EQ(p.v[3], 500);
}

TEST_F(CraftedFiles, FilesWithoutAVersionFailAndLeaveTheOutputsAlone) {
    ElfSpec other;
    other.notes = note("DUNAX", 2, version_desc(1, 2, 3, 4), false);  // another note type
    ElfSpec other_owner;
    // This name begins with the expected owner and also pads to 8 bytes, so the descriptor sits at
    // the usual offset. Only an exact owner comparison turns it down.
    other_owner.notes = note("DUNAXX", 1, version_desc(1, 2, 3, 4), false);
    ElfSpec short_desc;
    // One word is 4 bytes, half of what the four 16-bit parts need.
    short_desc.notes = note("DUNAX", 1, {0x00010002}, false);
    ElfSpec huge_name;  // a name size that points far past the note area
    huge_name.notes = note("DUNAX", 1, version_desc(1, 2, 3, 4), false);
    // Overwrites the little-endian name size with 0x7FFFFFF0, while the rest of the note stays
    // well formed.
    huge_name.notes[0] = 0xF0, huge_name.notes[1] = 0xFF, huge_name.notes[2] = 0xFF, huge_name.notes[3] = 0x7F;
    ElfSpec table_outside;
    table_outside.notes = note("DUNAX", 1, version_desc(1, 2, 3, 4), false);
    // The note at 0x100 is valid, but no segment points to it, so the unreachable section table
    // leaves no way to find it.
    table_outside.shoff_override = 0xFFFFFFFFFFFF0000ull;
    auto truncated = elf(short_desc);
    // Keeps the identification bytes but cuts the 64-byte header just before the section table
    // offset, which starts at byte 40.
    truncated.resize(40);

    const std::pair<std::string, std::vector<uint8_t>> files[] = {
        {"text", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}},
        {"empty", {}},
        {"other type", elf(other)},
        {"other owner", elf(other_owner)},
        {"short descriptor", elf(short_desc)},
        {"huge name size", elf(huge_name)},
        {"section table outside the file", elf(table_outside)},
        {"truncated header", truncated},
    };
    for (const auto& [what, bytes] : files) {
        // A fresh set for every file, so one case cannot hide or cause a failure in the next.
        Parts p;
        EXPECT_EQ(read(write("f.bin", bytes), &p), DUNAX_E_FAIL) << what;
        for (int32_t v : p.v) EXPECT_EQ(v, -7) << what;
    }
    Parts p;
    EXPECT_EQ(read(inst_.path("does-not-exist"), &p), DUNAX_E_FAIL);
    EXPECT_EQ(DUNAX_GetProductVersionFromFileName(nullptr, nullptr, nullptr, nullptr, nullptr), DUNAX_E_FAIL);
    EXPECT_EQ(read(inst_.root(), &p), DUNAX_E_FAIL);  // a directory
}

}  // namespace
}  // namespace dunax::server
