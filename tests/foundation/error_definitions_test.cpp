// The library's own error definition files, as the build generates them
// from the code lists: every code has a real text, and every pair the
// sources push is in the lists.
#include <gtest/gtest.h>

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

namespace {

using dunax::err::CodeDef;
using dunax::err::kCodeTable;
using dunax::err::kFacilityTable;

namespace fs = std::filesystem;

const char* facility_name(int number) {
    for (const auto& f : kFacilityTable)
        if (f.number == number) return f.name;
    return nullptr;
}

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
    EXPECT_TRUE(complaints.empty()) << complaints.front();
    EXPECT_EQ(table->count, static_cast<int>(std::size(kFacilityTable)));
    for (const auto& c : kCodeTable) {
        char scratch[dunax::errtext::kLookupTextSize];
        const char *fac = nullptr, *ident = nullptr, *text = nullptr;
        DUNAX_ERRBLK b = dunax::cleared_block();
        ASSERT_TRUE(dunax::errtext::lookup(table.get(), c.facility, c.code, &fac, &ident, &text,
                                           scratch, &b));
        char out[dunax::errtext::kEntryTextSize];
        ASSERT_TRUE(dunax::errtext::format_entry(out, fac, ident, text, c.code, c.facility, &b));
        const char* fname = facility_name(c.facility);
        ASSERT_NE(fname, nullptr) << where(c) << ": facility without a definition file";
        EXPECT_EQ(std::string(out),
                  std::string("\nDUNAX_") + fname + "_" + c.identifier + ", " + c.text)
            << where(c);
    }
}

TEST(LibraryErrorFiles, ListsFitTheFileFormat) {
    std::set<std::pair<int, int>> pairs;
    std::map<int, int> per_facility;
    for (const auto& c : kCodeTable) {
        EXPECT_TRUE(pairs.insert({c.facility, c.code}).second)
            << where(c) << ": this pair is declared more than once";
        EXPECT_GT(std::strlen(c.text), 0u) << where(c);
        EXPECT_LE(std::strlen(c.identifier), 128u) << where(c);
        EXPECT_LE(std::strlen(c.text), 128u) << where(c) << ": the loader keeps 128 characters";
        EXPECT_EQ(std::strpbrk(c.text, "\r\n"), nullptr) << where(c);
        EXPECT_NE(c.facility, 1) << where(c);
        EXPECT_NE(c.facility, 121) << where(c);
        ++per_facility[c.facility];
    }
    for (const auto& [f, n] : per_facility) EXPECT_LE(n, 512) << "facility " << f;
    EXPECT_LE(std::size(kFacilityTable), 40u);
}

TEST(LibraryErrorFiles, ListFileNamesOneFilePerFacility) {
    std::ifstream list(std::string(DUNAX_TEST_DEFS_DIR) + "/dunax_k_errors.def");
    ASSERT_TRUE(list.good());
    std::set<std::string> names;
    std::string line;
    while (std::getline(list, line)) {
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

// Pairs written as numbers in the library's sources (push_raw(b, F, C),
// Code{F, C}, Code name{F, C}, ..._LDBLK(F, C, ...)) must be in the lists
// as well; pairs of the named constants are there by construction.
TEST(LibraryErrorFiles, EveryLiteralPairInTheSourcesIsListed) {
    std::set<std::pair<int, int>> listed;
    for (const auto& c : kCodeTable) listed.insert({c.facility, c.code});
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
        const std::string src = ss.str();
        for (std::sregex_iterator it(src.begin(), src.end(), pattern), end; it != end; ++it) {
            int f = std::stoi((*it)[1]);
            int c = std::stoi((*it)[2]);
            if (f == 0 || f == 1 || f == 121) continue;  // placeholders, system error numbers
            EXPECT_TRUE(listed.count({f, c}))
                << e.path().filename() << " pushes (" << f << ", " << c << "), which has no text";
        }
    }
    EXPECT_GT(files, 0);
}

}  // namespace
