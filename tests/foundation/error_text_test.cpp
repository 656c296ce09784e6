// The error definition loader, the lookup and the formatters.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dunax/dunax_client.h"
#include "dunax/dunax_server.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/error_text.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/status.h"
#include "tests/support/installation.h"

namespace {

using dunax::errtext::Table;
using dunax::test::Installation;

// A private table loaded from files of the test's own definitions
// directory, with the loader's complaints collected.
struct Loaded {
    // Value-initialized, so a Loaded that no files were read into is an empty table and can be
    // used as such.
    std::unique_ptr<Table> table = std::make_unique<Table>();
    // Kept in the order the loader raised them. Tests compare the whole vector, so both order and
    // wording count.
    std::vector<std::string> complaints;

    // Runs the two steps of the library in turn: lookup finds facility name, identifier and text,
    // and format_entry joins them to one line. A failed step returns a marker in angle brackets,
    // which then shows up in the comparison of the test.
    std::string text(int32_t facility, int32_t code) {
        // Declared outside the call so that it is still alive when format_entry reads the pointers
        // that lookup set.
        char scratch[dunax::errtext::kLookupTextSize];
        const char *fac = nullptr, *ident = nullptr, *text = nullptr;
        DUNAX_ERRBLK b = dunax::cleared_block();
        if (!dunax::errtext::lookup(table.get(), facility, code, &fac, &ident, &text, scratch, &b))
            return "<lookup failed>";
        char out[dunax::errtext::kEntryTextSize];
        if (!dunax::errtext::format_entry(out, fac, ident, text, code, facility, &b))
            return "<format failed>";
        // The array is copied into the returned string before it goes out of scope.
        return out;
    }
};

// Loads the definitions of an installation into a fresh table, independent of the one the exported
// formatters use.
Loaded load_from(const Installation& inst) {
    Loaded l;
    dunax::errtext::load(*l.table, inst.def_dir(), [&](const char* format, const char* arg) {
        // The loader passes a format and at most one argument. The first %s is replaced by the
        // argument, or by nothing when it is null; a format without %s is kept as it is.
        std::string s = format;
        auto pos = s.find("%s");
        if (pos != std::string::npos) s.replace(pos, 2, arg ? arg : "");
        l.complaints.push_back(s);
    });
    return l;
}

using Files = std::vector<std::pair<std::string, std::string>>;

// An installation whose definitions directory holds only the given files.
struct DefFiles {
    Installation inst;
    // Writes the files and lists them in the order given, which is the order they are loaded in.
    // Files named only in site_list must be written by the test itself before it loads.
    explicit DefFiles(const Files& files,
                      const std::string& site_list = "") {
        // The loader goes by the two list files, so overwriting both keeps any other definition
        // file in the directory from being loaded.
        inst.write_file("def/dunax_k_errors.def", "");
        inst.write_file("def/dunax_errors.def", site_list);
        std::string list;
        for (const auto& [name, content] : files) {
            inst.write_file("def/" + name, content);
            list += name + "\n";
        }
        inst.write_file("def/dunax_k_errors.def", list);
    }
};

const char* kKernelFile = "FACILITY KERNEL,8\nBADMSG,8016,Wrong message kind\n";

// Covers the three outcomes of a lookup: a full hit, a known facility that keeps its name but has
// "?" for the identifier, and an unknown facility where both are "?" and the numbers move into the
// text.
TEST(ErrorDefinitions, KnownUnknownCodeAndUnknownFacility) {
    DefFiles d(Files{{"k.def", kKernelFile}});
    Loaded l = load_from(d.inst);
    EXPECT_TRUE(l.complaints.empty());
    EXPECT_EQ(l.text(8, 8016), "\nDUNAX_KERNEL_BADMSG, Wrong message kind");
    EXPECT_EQ(l.text(8, 9999), "\nDUNAX_KERNEL_?, Unknown error: 9999");
    EXPECT_EQ(l.text(77, 1), "\nDUNAX_?_?, Facility: 77, Error: 1");
}

TEST(ErrorDefinitions, SystemFacilitiesTakeTheirTextFromTheSystem) {
    Loaded l;  // no files at all
    // In facility 1 the size of the code decides: up to 9999 it is read as an errno, so 4000 is an
    // unknown errno, while 10061 and 0x7FFF0 (524272) are treated as system codes. Facility 121
    // has no such split. The expected strings spell out 2 and 13, the values of ENOENT and EACCES
    // on Linux.
    struct Case {
        int32_t facility, code;
        std::string expected;
    } cases[] = {
        {1, ENOENT, "\nSystem Error, errno=2 No such file or directory"},
        {1, 0x7FFF0, "\nWNT Unknown Error=524272, FormatMessage error=22"},  // > 9999: system code
        {1, 10061, "\nWNT Unknown Error=10061, FormatMessage error=22"},
        {1, 4000, "\nSystem Error, errno=4000 Unknown System Error"},
        {121, EACCES, "\nWNT Error=13 Permission denied"},
        {121, 317, "\nWNT Unknown Error=317, FormatMessage error=22"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(l.text(c.facility, c.code), c.expected) << c.facility << "," << c.code;
}

TEST(ErrorDefinitions, FileDetailsOfTheFormat) {
    // CR LF line ends, blank lines, lines that start with a carriage return,
    // leading blanks before FACILITY, a line without a text, a text with
    // commas, and an over-long line whose tail must not become a line.
    std::string longline = "LONGID,8030," + std::string(300, 'x') + ",NOTALINE,8031,tail";
    // Each line of the file stands for one rule of the format and has its own code, 8020 to 8024
    // or 8030, so that each can be looked up separately below.
    DefFiles d(Files{{"k.def", "\r\n\n   FACILITY  KERNEL,8\r\n"
                          "NOTEXT,8020\r\n"
                          "\r\n"
                          "\rSKIPPED,8021,never\n"
                          "COMMAS,8022,a, b, c\r\n"
                          "EMPTYTEXT,8023,\n" +
                              longline + "\n" + std::string(200, 'I') + ",8024," +
                              std::string(200, 't') + "\n"}});
    Loaded l = load_from(d.inst);
    EXPECT_TRUE(l.complaints.empty()) << l.complaints.front();
    // With no comma after the number the text is empty, and the entry still counts as known.
    // EMPTYTEXT, which has the comma but nothing after it, gives the same.
    EXPECT_EQ(l.text(8, 8020), "\nDUNAX_KERNEL_NOTEXT, ");
    // A line that starts with a carriage return is passed over whole, so its code stays unknown.
    EXPECT_EQ(l.text(8, 8021), "\nDUNAX_KERNEL_?, Unknown error: 8021");
    // Only the first two commas separate fields; later ones belong to the text.
    EXPECT_EQ(l.text(8, 8022), "\nDUNAX_KERNEL_COMMAS, a, b, c");
    EXPECT_EQ(l.text(8, 8023), "\nDUNAX_KERNEL_EMPTYTEXT, ");
    // Two cuts apply. The line is cut at 255 characters, which leaves 243 of the x after the 12 of
    // "LONGID,8030,", and the text is then cut to 128.
    EXPECT_EQ(l.text(8, 8030), "\nDUNAX_KERNEL_LONGID, " + std::string(128, 'x'));
    // The rest of the over-long line has to be thrown away; read as a line of its own it would
    // have defined code 8031.
    EXPECT_EQ(l.text(8, 8031), "\nDUNAX_KERNEL_?, Unknown error: 8031");
    // The identifier is cut at 128 characters; the line was cut at 255
    // characters, leaving 49 of the text.
    EXPECT_EQ(l.text(8, 8024), "\nDUNAX_KERNEL_" + std::string(128, 'I') + ", " + std::string(49, 't'));
}

// A second file with number 8 is ignored as a whole and without a complaint: it neither replaces
// the text of 8016 nor adds its new code 8017.
TEST(ErrorDefinitions, FirstFileOfAFacilityNumberWins) {
    DefFiles d(Files{{"a.def", kKernelFile},
                {"b.def", "FACILITY OTHER,8\nBADMSG,8016,Second\nMORE,8017,More\n"}});
    Loaded l = load_from(d.inst);
    EXPECT_TRUE(l.complaints.empty());
    EXPECT_EQ(l.table->count, 1);
    EXPECT_EQ(l.text(8, 8016), "\nDUNAX_KERNEL_BADMSG, Wrong message kind");
    EXPECT_EQ(l.text(8, 8017), "\nDUNAX_KERNEL_?, Unknown error: 8017");
}

// Each bad file has one defect, and the good one comes last to show that loading goes on after
// them.
TEST(ErrorDefinitions, BadFilesAreSkippedWithTheirMessage) {
    DefFiles d(Files{{"nofac.def", "FACILITYX KERNEL,8\nA,8001,a\n"},
                {"noname.def", "FACILITY   \nA,8001,a\n"},
                {"nonumber.def", "FACILITY KERNEL 8\nA,8001,a\n"},
                {"empty.def", "\n\n"},
                {"missing-and-silent.def", ""},
                {"good.def", "FACILITY GOOD,9\nNONUMBER\nOK,9001,fine\n"}});
    // Removed only after DefFiles has listed it, so the list names a file that does not exist.
    // Such a file is skipped without a complaint, and the list below has no entry for it.
    std::remove(d.inst.path("def/missing-and-silent.def").c_str());
    Loaded l = load_from(d.inst);
    // In the order of the files. The line NONUMBER in good.def causes the last two complaints, one
    // for the line and one naming the facility, yet the line after it is still loaded.
    std::vector<std::string> expected = {
        "\n nofac.def is not an error file\n",
        "\n noname.def does not have facility name\n",
        "\n nonumber.def does not have facility number\n",
        "\n empty.def is not an error file\n",
        "\n Identifier=NONUMBER  does not have a number",
        "\n Bad identifier for facility GOOD",
    };
    EXPECT_EQ(l.complaints, expected);
    EXPECT_EQ(l.table->count, 1);
    EXPECT_EQ(l.text(9, 9001), "\nDUNAX_GOOD_OK, fine");
}

// Uses a plain Installation, since DefFiles would write both list files. The second complaint
// shows that the loader goes on to the second list when the first is missing.
TEST(ErrorDefinitions, MissingListFileIsLoggedWithItsPath) {
    Installation inst;
    std::remove((inst.def_dir() + "dunax_k_errors.def").c_str());
    std::remove((inst.def_dir() + "dunax_errors.def").c_str());
    Loaded l = load_from(inst);
    // Must hold before the elements are indexed below.
    ASSERT_EQ(l.complaints.size(), 2u);
    EXPECT_EQ(l.complaints[0],
              "\n Could not open error definition file " + inst.def_dir() + "dunax_k_errors.def\n");
    EXPECT_EQ(l.complaints[1],
              "\n Could not open error definition file " + inst.def_dir() + "dunax_errors.def\n");
}

TEST(ErrorDefinitions, KeepsTheFirst512MessagesOfAFacility) {
    // 512 fills the facility exactly and brings no complaint, 513 is the first count beyond it,
    // and 600 shows that the complaint is made once and not for each dropped line.
    for (int lines : {512, 513, 600}) {
        std::string content = "FACILITY BIG,9\n";
        for (int i = 0; i < lines; ++i)
            content += "ID" + std::to_string(i) + "," + std::to_string(9000 + i) + ",text\n";
        DefFiles d(Files{{"big.def", content}});
        Loaded l = load_from(d.inst);
        EXPECT_EQ(l.table->facilities[0].count, 512) << lines;
        // Line i has code 9000 + i, so 9511 is the 512th and last one kept. Code 9512 is unknown
        // in all three runs: with 512 lines it is not in the file, with more it is dropped.
        EXPECT_EQ(l.text(9, 9511), "\nDUNAX_BIG_ID511, text") << lines;
        EXPECT_EQ(l.text(9, 9512), "\nDUNAX_BIG_?, Unknown error: 9512") << lines;
        std::vector<std::string> expected;
        if (lines > 512) expected.push_back("\n Max. number of error messages exceeded\n");
        EXPECT_EQ(l.complaints, expected) << lines;
    }
}

// The limit counts both lists together. With 40 files, 39 come from the first list and LAST takes
// the final place; with 41 the first list alone fills the table and LAST is refused.
TEST(ErrorDefinitions, AtMostFortyFacilitiesAcrossBothLists) {
    for (int files : {40, 41}) {
        Files defs;
        // The numbers run from 200 to 239 at most, clear of the 300 of the last file, so no file
        // is skipped for a number already taken.
        for (int i = 0; i < files - 1; ++i)
            defs.push_back({"f" + std::to_string(i) + ".def",
                            "FACILITY F" + std::to_string(i) + "," + std::to_string(200 + i) +
                                "\nX,1,x\n"});
        // The last facility comes from the second list.
        DefFiles d(defs, "last.def\n");
        d.inst.write_file("def/last.def", "FACILITY LAST,300\nX,1,last\n");
        Loaded l = load_from(d.inst);
        EXPECT_EQ(l.table->count, 40) << files;
        std::vector<std::string> expected;
        if (files > 40) expected.push_back("\n:Maximum number of facilities exceeded\n");
        EXPECT_EQ(l.complaints, expected) << files;
        // A refused facility leaves nothing behind, not even its name, so the lookup answers as
        // for a number never defined.
        EXPECT_EQ(l.text(300, 1), files == 40 ? "\nDUNAX_LAST_X, last"
                                               : "\nDUNAX_?_?, Facility: 300, Error: 1");
    }
}

// Leaves out one argument at a time, first of lookup and then of format_entry, and expects a code
// of its own for each.
TEST(ErrorDefinitions, MissingArgumentsAreReportedInFacilitySix) {
    Table t{};
    char scratch[dunax::errtext::kLookupTextSize];
    // Only the addresses of these are passed on; their values are not read here.
    const char *f, *i, *x;
    // The codes do not follow the order of the parameters: the facility name comes first in the
    // call but has the last code, 6023. The same holds for format_entry below, where it has 6032.
    struct Case {
        const Table* table;
        const char** fac;
        const char** ident;
        const char** text;
        int32_t code;
    } cases[] = {
        {nullptr, &f, &i, &x, 6020},
        {&t, &f, nullptr, &x, 6021},
        {&t, &f, &i, nullptr, 6022},
        {&t, nullptr, &i, &x, 6023},
    };
    for (const auto& c : cases) {
        DUNAX_ERRBLK b = dunax::cleared_block();
        EXPECT_FALSE(dunax::errtext::lookup(c.table, 8, 1, c.fac, c.ident, c.text, scratch, &b));
        EXPECT_EQ(b.facility[0], 6);
        EXPECT_EQ(b.code[0], c.code);
    }
    struct FCase {
        const char *fac, *ident, *text;
        int32_t code;
    } fcases[] = {{"K", nullptr, "t", 6030}, {"K", "I", nullptr, 6031}, {nullptr, "I", "t", 6032}};
    for (const auto& c : fcases) {
        DUNAX_ERRBLK b = dunax::cleared_block();
        // Filled beforehand to show that a refused call empties the buffer and does not leave old
        // text in it.
        char out[dunax::errtext::kEntryTextSize] = "junk";
        EXPECT_FALSE(dunax::errtext::format_entry(out, c.fac, c.ident, c.text, 1, 8, &b));
        EXPECT_STREQ(out, "");
        EXPECT_EQ(b.code[0], c.code);
    }
}

// ---- the exported formatters, on the process table of the generated files

// The expected line of a pair of the library's own lists.
std::string own_line(const char* facility, const char* ident, const char* text) {
    return std::string("\nDUNAX_") + facility + "_" + ident + ", " + text;
}

// These tests share one table that belongs to the whole process, so it is loaded once for the
// suite and not for each test.
class Formatters : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process table comes from the generated files, copied into
        // this installation.
        Installation inst;
        // The installation is gone when the tests run, so they work only from what this call has
        // put into the table.
        dunax::errtext::testing_load_process_table(inst.def_dir());
    }
};

// Goes through all three exported block formatters, DUNAX_ERR_, DUNAX_CLIENT_ and
// DUNAX_SERVER_FMTBLK, which give lines of the same form.
TEST_F(Formatters, BlockIsFormattedNewestFirstUpToTheFirstClearCode) {
    DUNAX_ERRBLK b = dunax::cleared_block();
    dunax::push(&b, dunax::err::LOOKUP_NO_TABLE);   // (6, 6020)
    // Pushed last and therefore expected first in the text, before the entry of facility 6.
    dunax::push(&b, dunax::err::FMTBLK_NO_BLOCK);   // (5, 5304)
    char* out = nullptr;
    DUNAX_ERRBLK s;
    char* r = DUNAX_ERR_FMTBLK("TEST", &b, &out, &s);
    ASSERT_NE(r, nullptr);
    // The text is handed out twice, as the return value and through the out argument, and both
    // must be the same pointer.
    EXPECT_EQ(r, out);
    EXPECT_FALSE(dunax::failed(s));
    EXPECT_EQ(std::string(r),
              own_line("ERRSYS", "FMTBLK_NO_BLOCK",
                       "Formatting a status block: no status block to format was given") +
                  own_line("ERRLOOKUP", "LOOKUP_NO_TABLE",
                           "Error text lookup: the error table is missing"));

    // Entries after one whose code is -1 are not shown.
    DUNAX_ERRBLK c = dunax::cleared_block();
    // Entries are set directly, because push would not leave a clear code between two used ones.
    // Entry 2 holds a code with a known text, so it would be seen if the formatter went past entry
    // 1.
    c.facility[0] = 77;
    c.code[0] = 1;
    c.facility[1] = 5;
    c.code[1] = -1;
    c.facility[2] = 5;
    c.code[2] = 5304;
    EXPECT_STREQ(DUNAX_CLIENT_FMTBLK("TEST", &c, &out, &s), "\nDUNAX_?_?, Facility: 77, Error: 1");

    DUNAX_ERRBLK clear = dunax::cleared_block();
    // The first code is already clear here, so the result is an empty string and not a null
    // pointer.
    EXPECT_STREQ(DUNAX_SERVER_FMTBLK("TEST", &clear, &out, &s), "");
}

// A refused call still returns a usable pointer, that of the last text, and reports the reason in
// the status block. A caller that prints the result without looking at the status therefore does
// not get null.
TEST_F(Formatters, BlockArgumentErrorsHandOutThePreviousText) {
    DUNAX_ERRBLK b = dunax::cleared_block();
    dunax::push(&b, dunax::err::LOGBLK_NO_BLOCK);
    char* out = nullptr;
    DUNAX_ERRBLK s;
    char* prev = DUNAX_ERR_FMTBLK("TEST", &b, &out, &s);
    ASSERT_NE(prev, nullptr);

    const std::string name32(32, 'N');
    // A missing caller name and one of 32 characters share code 5300. In the last row with_out is
    // false, which makes the loop pass a null out argument.
    struct Case {
        const char* caller;
        const DUNAX_ERRBLK* blk;
        bool with_out;
        int32_t code;
    } cases[] = {
        {nullptr, &b, true, 5300},
        {name32.c_str(), &b, true, 5300},
        {"TEST", nullptr, true, 5304},
        {"TEST", &b, false, 5305},
    };
    for (const auto& c : cases) {
        // A value that is never dereferenced and cannot equal prev, so the comparison below fails
        // if the call leaves the out argument untouched.
        char* o = reinterpret_cast<char*>(0x1);
        char* r = DUNAX_ERR_FMTBLK(c.caller, c.blk, c.with_out ? &o : nullptr, &s);
        EXPECT_EQ(s.facility[0], 5);
        EXPECT_EQ(s.code[0], c.code);
        // Compares addresses, not contents: the buffer handed out must be the one of the earlier
        // call.
        EXPECT_EQ(r, prev);
        if (c.with_out) {
            EXPECT_EQ(o, prev);
        }
    }
    // A caller name of 31 characters is fine.
    EXPECT_NE(DUNAX_ERR_FMTBLK(std::string(31, 'N').c_str(), &b, &out, &s), nullptr);
    EXPECT_FALSE(dunax::failed(s));
    // Without a status block only the current text is handed out.
    char* cur = out;
    // The new block holds another error than the last one. With no status block to report to, the
    // call only passes on the current pointer, through both ways out.
    char* o2 = nullptr;
    DUNAX_ERRBLK other = dunax::cleared_block();
    dunax::push(&other, dunax::err::LOOKUP_NO_TABLE);
    EXPECT_EQ(DUNAX_ERR_FMTBLK("TEST", &other, &o2, nullptr), cur);
    EXPECT_EQ(o2, cur);
}

// Formats one error here and a different one in a second thread, then checks that the first text
// is unchanged.
TEST_F(Formatters, EachThreadKeepsItsOwnText) {
    DUNAX_ERRBLK b = dunax::cleared_block();
    dunax::push(&b, dunax::err::LOGBLK_NO_BLOCK);
    char* mine = nullptr;
    DUNAX_ERRBLK s;
    DUNAX_ERR_FMTBLK("TEST", &b, &mine, &s);
    // Copied, because mine points into the buffer that is being tested. Comparing the pointer with
    // itself would not show that the contents were overwritten.
    std::string before = mine;
    std::thread t([] {
        DUNAX_ERRBLK s2;
        // The thread announces itself to the library before it formats and signs off before it
        // ends.
        DUNAX_SERVER_INIT_THREAD(&s2);
        DUNAX_ERRBLK other = dunax::cleared_block();
        dunax::push(&other, dunax::err::LOOKUP_NO_TABLE);
        char* theirs = nullptr;
        for (int i = 0; i < 50; ++i) DUNAX_ERR_FMTBLK("OTHER", &other, &theirs, &s2);
        DUNAX_SERVER_EXIT_THREAD(&s2);
    });
    // Joining first makes sure that all 50 calls of the other thread are over before the text is
    // compared.
    t.join();
    EXPECT_EQ(std::string(mine), before);
}

TEST_F(Formatters, TagStatusesAreFormattedByFacilityAndDriver) {
    // The second and third fields are facility and code. The first does not appear in the text:
    // the 123 of the second element is nowhere in the expected lines.
    DUNAX_TAG_STATUS st[3] = {{0, 5, 5304}, {123, 77, 9}, {0, 1, ENOENT}};
    char* out = nullptr;
    DUNAX_ERRBLK s;
    char* r = DUNAX_SERVER_FMTSTS("TEST", 3, st, &out, &s);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r, out);
    EXPECT_FALSE(dunax::failed(s));
    // One line for each status in array order, unlike a block, which starts with the newest entry.
    // The last one has facility 1 and so gets its text from the system.
    EXPECT_EQ(std::string(r),
              own_line("ERRSYS", "FMTBLK_NO_BLOCK",
                       "Formatting a status block: no status block to format was given") +
                  "\nDUNAX_?_?, Facility: 77, Error: 9" +
                  "\nSystem Error, errno=2 No such file or directory");
    // A count of 0 gives an empty string although the array is there.
    EXPECT_STREQ(DUNAX_CLIENT_FMTSTS("TEST", 0, st, &out, &s), "");

    // Taken from the client's function and compared with results of the server's below, so both
    // must hand out the same buffer within a thread.
    char* prev = out;
    const std::string name32(32, 'N');
    struct Case {
        const char* caller;
        const DUNAX_TAG_STATUS* statuses;
        bool with_out;
        int32_t code;
    } cases[] = {
        {nullptr, st, true, 5400},
        {name32.c_str(), st, true, 5400},
        {"TEST", nullptr, true, 5404},
        {"TEST", st, false, 5405},
    };
    for (const auto& c : cases) {
        char* o = nullptr;
        char* res = DUNAX_SERVER_FMTSTS(c.caller, 1, c.statuses, c.with_out ? &o : nullptr, &s);
        EXPECT_EQ(s.facility[0], 5);
        EXPECT_EQ(s.code[0], c.code);
        EXPECT_EQ(res, prev);
    }
}

}  // namespace

// ---- the compiled-in texts of the library's own codes ----------------------------

TEST(BuiltinTexts, OwnCodesKeepTheirTextWithoutOrBeyondTheFiles) {
    // The order of sources these cases fix is the file's text first, then the compiled-in text for
    // a pair the library knows, then the unknown form. The compiled-in table does not lend its
    // facility name to an unknown code: 5999 reads "?_?" without a file, although 5304 shows
    // ERRSYS.
    struct Case {
        const char* what;
        Files files;  // the definition files present
        int32_t facility, code;
        std::string expected;
    } cases[] = {
        {"no file at all", {}, 5, 5304,
         "\nDUNAX_ERRSYS_FMTBLK_NO_BLOCK, Formatting a status block: no status block to format was given"},
        {"no file of that facility", {{"k.def", kKernelFile}}, 6, 6020,
         "\nDUNAX_ERRLOOKUP_LOOKUP_NO_TABLE, Error text lookup: the error table is missing"},
        // A file of the facility that lacks one of the library's codes (an
        // older installation): the code still gets the library's text.
        {"an older file", {{"e.def", "FACILITY ERRSYS,5\nOLD,5001,old text\n"}}, 5, 5304,
         "\nDUNAX_ERRSYS_FMTBLK_NO_BLOCK, Formatting a status block: no status block to format was given"},
        // What a file gives wins over the compiled-in text.
        {"the file's own text", {{"e.def", "FACILITY ERRSYS,5\nMINE,5304,site text\n"}}, 5, 5304,
         "\nDUNAX_ERRSYS_MINE, site text"},
        // Codes the library does not know still read as unknown.
        {"a foreign facility", {}, 77, 1, "\nDUNAX_?_?, Facility: 77, Error: 1"},
        {"an unknown code", {{"k.def", kKernelFile}}, 8, 9999, "\nDUNAX_KERNEL_?, Unknown error: 9999"},
        {"an unknown code, no file", {}, 5, 5999, "\nDUNAX_?_?, Facility: 5, Error: 5999"},
    };
    for (const auto& c : cases) {
        DefFiles d(c.files);
        // Replaces the process table, so nothing of the previous case may remain. The last case
        // depends on this: a leftover ERRSYS file would give facility 5 a name.
        dunax::errtext::testing_load_process_table(d.inst.def_dir());
        DUNAX_ERRBLK b = dunax::cleared_block();
        // Only entry 0 is set, the others stay clear, so the formatted block is exactly one line
        // and can be compared with that of a single status.
        b.facility[0] = c.facility;
        b.code[0] = c.code;
        char* out = nullptr;
        DUNAX_ERRBLK s;
        EXPECT_STREQ(DUNAX_CLIENT_FMTBLK("TEST", &b, &out, &s), c.expected.c_str()) << c.what;
        // The same pair goes through the tag status formatter as well, which must use the same
        // table and the same compiled-in texts.
        DUNAX_TAG_STATUS st{1, c.facility, c.code};
        EXPECT_STREQ(DUNAX_CLIENT_FMTSTS("TEST", 1, &st, &out, &s), c.expected.c_str()) << c.what;
    }
    Installation inst;  // later tests of this process see the generated files again
    dunax::errtext::testing_load_process_table(inst.def_dir());
}
