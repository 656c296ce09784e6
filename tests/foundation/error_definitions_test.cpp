// The library's own error definition files, as the build generates them
// from the code lists: every code has a real text, and every pair the
// sources push is in the lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kernel/foundation/code_table.h"
#include "kernel/foundation/error_text.h"
#include "kernel/foundation/status.h"
#include "tests/support/child_process.h"

namespace {

using dunax::err::CodeDef;
using dunax::err::kCodeTable;
using dunax::err::kFacilityTable;

namespace fs = std::filesystem;

// Scans the table in order and returns the first name with this number, or null when none has it.
// Callers must test for null before building a string from the result.
const char* facility_name(int number) {
    for (const auto& f : kFacilityTable)
        if (f.number == number) return f.name;
    return nullptr;
}

// Labels a code in failure messages, for instance "BADMSG (8, 8016)" for identifier BADMSG,
// facility 8 and code 8016.
std::string where(const CodeDef& c) {
    return std::string(c.identifier) + " (" + std::to_string(c.facility) + ", " +
           std::to_string(c.code) + ")";
}

TEST(LibraryErrorFiles, EveryListedCodeFormatsToItsOwnText) {
    auto table = std::make_unique<dunax::errtext::Table>();
    std::vector<std::string> complaints;
    dunax::errtext::load(*table, DUNAX_TEST_DEFS_DIR,
                         [&](const char* f, const char* a) {
                             complaints.push_back(std::string(f) + (a ? a : ""));
                         });
    // The message after << is evaluated only when the check fails, so front() is never called on
    // an empty vector.
    EXPECT_TRUE(complaints.empty()) << complaints.front();
    // The library's facilities, then the tools' further ones.
    int further = 0;
    std::ifstream site(std::string(DUNAX_TEST_DEFS_DIR) + "/dunax_errors.def");
    // Each non-empty line of the site list names one more definition file and so one more
    // facility. The sum below then also shows that no listed file was dropped or merged with
    // another.
    for (std::string line; std::getline(site, line);) further += line.empty() ? 0 : 1;
    EXPECT_EQ(table->count, static_cast<int>(std::size(kFacilityTable)) + further);
    for (const auto& c : kCodeTable) {
        char scratch[dunax::errtext::kLookupTextSize];
        const char *fac = nullptr, *ident = nullptr, *text = nullptr;
        DUNAX_ERRBLK b = dunax::cleared_block();
        // An assertion, not an expectation: after a failed lookup the three pointers may still be
        // null, and the formatter below needs them all.
        ASSERT_TRUE(dunax::errtext::lookup(table.get(), c.facility, c.code, &fac, &ident, &text,
                                           scratch, &b));
        char out[dunax::errtext::kEntryTextSize];
        ASSERT_TRUE(dunax::errtext::format_entry(out, fac, ident, text, c.code, c.facility, &b));
        const char* fname = facility_name(c.facility);
        // Has to stop the test here, because the expected string below is built from fname and a
        // null pointer must not be added to a std::string.
        ASSERT_NE(fname, nullptr) << where(c) << ": facility without a definition file";
        EXPECT_EQ(std::string(out),
                  std::string("\nDUNAX_") + fname + "_" + c.identifier + ", " + c.text)
            << where(c);
    }
}

// Checks the compiled lists against the limits of the loader, so that a new code that would be cut
// or dropped fails here under its own name.
TEST(LibraryErrorFiles, ListsFitTheFileFormat) {
    std::set<std::pair<int, int>> pairs;
    std::map<int, int> per_facility;
    for (const auto& c : kCodeTable) {
        // insert() reports false in second when the pair is already in the set. Lookup goes by
        // this pair alone, so two entries with one pair could not be told apart.
        EXPECT_TRUE(pairs.insert({c.facility, c.code}).second)
            << where(c) << ": this pair is declared more than once";
        EXPECT_GT(std::strlen(c.text), 0u) << where(c);
        EXPECT_LE(std::strlen(c.identifier), 128u) << where(c);
        EXPECT_LE(std::strlen(c.text), 128u) << where(c) << ": the loader keeps 128 characters";
        // A definition takes one line of its file, so a line break inside the text would end it
        // early. strpbrk returns null when neither character occurs.
        EXPECT_EQ(std::strpbrk(c.text, "\r\n"), nullptr) << where(c);
        // Facilities 1 and 121 get their texts from the system's error numbers, so the library's
        // own codes must stay out of both.
        EXPECT_NE(c.facility, 1) << where(c);
        EXPECT_NE(c.facility, 121) << where(c);
        ++per_facility[c.facility];
    }
    // The loader keeps the first 512 messages of a facility and drops the rest.
    for (const auto& [f, n] : per_facility) EXPECT_LE(n, 512) << "facility " << f;
    // The loader's limit of 40 covers both list files together, so every further tool facility
    // uses up one of the places left here.
    EXPECT_LE(std::size(kFacilityTable), 40u);
}

TEST(LibraryErrorFiles, ListFileNamesOneFilePerFacility) {
    std::ifstream list(std::string(DUNAX_TEST_DEFS_DIR) + "/dunax_k_errors.def");
    ASSERT_TRUE(list.good());
    std::set<std::string> names;
    std::string line;
    while (std::getline(list, line)) {
        // A blank line would pass this check, since the path then names the directory itself, but
        // it would add an empty name to the set and upset the count below.
        ASSERT_TRUE(fs::exists(std::string(DUNAX_TEST_DEFS_DIR) + "/" + line)) << line;
        names.insert(line);
    }
    EXPECT_EQ(names.size(), std::size(kFacilityTable));
    EXPECT_TRUE(names.count("dunax_kernel.def"));
    std::ifstream kernel(std::string(DUNAX_TEST_DEFS_DIR) + "/dunax_kernel.def");
    std::getline(kernel, line);
    EXPECT_EQ(line, "FACILITY KERNEL,8");
    EXPECT_TRUE(fs::exists(std::string(DUNAX_TEST_DEFS_DIR) + "/dunax_errors.def"));
}

// The generator copies the further definition files it is given beside
// the library's and lists them in dunax_errors.def; a file without a
// FACILITY line, or with a number that already has a file, is refused and
// fails the build.
#ifdef DUNAX_ERRDEFS_PROGRAM
TEST(LibraryErrorFiles, FurtherFilesAreListedUnlessTheirFacilityIsTaken) {
    // The process number keeps test processes that run at the same time apart; leftovers under the
    // same number are removed first.
    const fs::path dir = fs::temp_directory_path() / ("dunax-errdefs-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    // The temporary stream is destroyed at the end of its statement, so the file is flushed and
    // closed before its path is handed to the generator.
    auto write = [&](const char* name, const char* content) {
        std::ofstream(dir / "in" / name) << content;
        return (dir / "in" / name).string();
    };
    // The four inputs differ in their first line: TOOL takes the free number 0, MINE wants 8,
    // which KERNEL has, AGAIN wants 0 a second time, and the last has no FACILITY line.
    const std::string tool = write("dunax_tool.def", "FACILITY TOOL,0\nNO_TAG,1,No tag of that name\n");
    const std::string taken = write("dunax_taken.def", "FACILITY MINE,8\nX,1,x\n");
    const std::string twice = write("dunax_twice.def", "FACILITY AGAIN,0\nX,1,x\n");
    const std::string none = write("dunax_none.def", "NO_TAG,1,No tag of that name\n");
    // A refused file gives exit status 1 but does not undo the ones before it: with tool and
    // taken, dunax_tool.def is still listed.
    struct Case {
        std::vector<std::string> files;
        int status;
        const char* listed;
    } cases[] = {
        {{tool}, 0, "dunax_tool.def\n"},
        {{tool, taken}, 1, "dunax_tool.def\n"},
        {{tool, twice}, 1, "dunax_tool.def\n"},
        {{none}, 1, ""},
        {{}, 0, ""},
    };
    for (const Case& c : cases) {
        // Each case starts with an empty output directory, otherwise the exists() checks below
        // could find files of the case before.
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        std::vector<std::string> args{(dir / "out").string()};
        args.insert(args.end(), c.files.begin(), c.files.end());
        std::string cmd;
        for (const std::string& a : args) cmd += " " + a;
        EXPECT_EQ(dunax::test::run_program(DUNAX_ERRDEFS_PROGRAM, args, nullptr, 30000), c.status) << cmd;
        std::ifstream list(dir / "out" / "dunax_errors.def");
        std::stringstream got;
        got << list.rdbuf();
        EXPECT_EQ(got.str(), c.listed) << cmd;
        // The library's own files are written even when a further file is refused.
        EXPECT_TRUE(fs::exists(dir / "out" / "dunax_kernel.def")) << cmd;
        // True for the three cases that begin with tool. The test for an empty list comes first
        // because files[0] must not be read then.
        EXPECT_EQ(fs::exists(dir / "out" / "dunax_tool.def"), !c.files.empty() && c.files[0] == tool) << cmd;
        EXPECT_FALSE(fs::exists(dir / "out" / "dunax_taken.def")) << cmd;
    }
    // The last part takes the generator's output through the real loader, to show that a tool's
    // facility resolves by its number 0 and code 1.
    auto table = std::make_unique<dunax::errtext::Table>();
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    ASSERT_EQ(dunax::test::run_program(DUNAX_ERRDEFS_PROGRAM, {(dir / "out").string(), tool}, nullptr, 30000), 0);
    dunax::errtext::load(*table, (dir / "out").string() + "/", [](const char*, const char*) {});
    char scratch[dunax::errtext::kLookupTextSize];
    const char *fac = nullptr, *ident = nullptr, *text = nullptr;
    DUNAX_ERRBLK b = dunax::cleared_block();
    ASSERT_TRUE(dunax::errtext::lookup(table.get(), 0, 1, &fac, &ident, &text, scratch, &b));
    EXPECT_STREQ(fac, "TOOL");
    EXPECT_STREQ(ident, "NO_TAG");
    EXPECT_STREQ(text, "No tag of that name");
    fs::remove_all(dir);
}
#endif

// Pairs written as numbers in the library's sources (push_raw(b, F, C),
// Code{F, C}, Code name{F, C}, ..._LDBLK(F, C, ...)) must be in the lists
// as well; pairs of the named constants are there by construction.
TEST(LibraryErrorFiles, EveryLiteralPairInTheSourcesIsListed) {
    std::set<std::pair<int, int>> listed;
    for (const auto& c : kCodeTable) listed.insert({c.facility, c.code});
    // Group 1 is the facility and group 2 the code: push_raw(b, 6, 6020) gives 6 and 6020. Only
    // digits match, which leaves out named constants, and the first argument of push_raw may hold
    // no comma or parenthesis.
    const std::regex pattern(
        R"((?:push_raw\s*\([^,()]+,|Code\s*(?:\w+\s*)?=?\s*\{|_LDBLK\s*\()\s*(\d+)\s*,\s*(\d+)\s*[,)}])");
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(std::string(DUNAX_SOURCE_DIR) + "/kernel")) {
        if (!e.is_regular_file() ||
            (e.path().extension() != ".cpp" && e.path().extension() != ".h"))
            continue;
        ++files;
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        // The regex iterators point into this string, so it must be a named object that outlives
        // the loop. Holding the whole file also lets a pair match across a line break.
        const std::string src = ss.str();
        for (std::sregex_iterator it(src.begin(), src.end(), pattern), end; it != end; ++it) {
            int f = std::stoi((*it)[1]);
            int c = std::stoi((*it)[2]);
            if (f == 0 || f == 1 || f == 121) continue;  // placeholders, system error numbers
            EXPECT_TRUE(listed.count({f, c}))
                << e.path().filename() << " pushes (" << f << ", " << c << "), which has no text";
        }
    }
    // Without this the test would pass when the directory held no sources at all.
    EXPECT_GT(files, 0);
}

}  // namespace
