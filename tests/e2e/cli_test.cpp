// The command-line client against the simulated device server.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/installation.h"

using dunax::test::ChildProcess;
using dunax::test::Installation;

namespace {

// Checks what a person at a terminal sees from the client: the rows of get, the traffic dump, the
// status block of a failure, and the usage texts. The fixture starts a simulator for CLISIM before
// each test and waits until it serves, and cli runs one command and returns its status and both
// outputs. CLIREC is registered as well but has no server, until one test starts a recording peer
// there to see the tag names as they arrive.
int scaled(int ms) { return ms * dunax::test::timeout_scale(); }

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        inst.write_file("def/dunax_nodename.txt", "localhost\n");
        inst.write_file("def/dunax_logical_devices.def",
                        "PLANT localhost CLISIM\nRECORDER localhost CLIREC\n");
        inst.write_file("sim.cfg",
                        "PV     LONG  3     constant\n"
                        "LEVEL  REAL  12.5  constant\n"
                        "COUNT  LONG  7     constant\n"
                        "LABEL  ASCII \"tank one\" constant\n"
                        "BROKEN REAL  0     error facility=1 code=5\n");
        inst.add_service("CLISIM");
        inst.add_service("CLIREC");
        sim = std::make_unique<ChildProcess>(std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_dlgpsim",
                                             std::vector<std::string>{"CLISIM", inst.path("sim.cfg")},
                                             inst.root());
        ASSERT_TRUE(dunax::test::wait_until(
            [&] { return sim->stdout_text().find("serving") != std::string::npos; }, scaled(10000)));
    }

    using Run = dunax::test::ProgramRun;
    Run cli(const std::vector<std::string>& args) {
        return dunax::test::run_captured(std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_cli", args, inst.root(), scaled(30000));
    }

    Installation inst;
    std::unique_ptr<ChildProcess> sim;
};

TEST_F(CommandLine, GetPrintsOneLinePerTag) {
    // LEVEL has no type of its own and takes the one from --type, while the other two carry theirs
    // after the colon.
    Run r = cli({"get", "PLANT", "LEVEL", "COUNT:LONG", "LABEL:ASCII:16", "--type", "REAL"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The value may hold blanks, as "tank one" does. Its group is greedy and gives back just
    // enough for one word and the time, so the status is the last word before the time.
    const std::regex line(R"((\S+) +(\S(?:.*\S)?) +(\S+) +(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\n)");
    std::vector<std::vector<std::string>> rows;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
        rows.push_back({(*it)[1], (*it)[2], (*it)[3]});
    ASSERT_EQ(rows.size(), 3u) << r.out;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"LEVEL", "12.5", "good"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"COUNT", "7", "good"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"LABEL", "\"tank one\"", "good"}));
}

TEST_F(CommandLine, DumpShowsTheExchangeOnStandardError) {
    Run r = cli({"--dump", "get", "PLANT", "LEVEL", "--type", "REAL"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("12.5"), std::string::npos);
    // The CONNECT, the GET request with its tag and the reply with its value.
    EXPECT_NE(r.err.find("Message Type = REQ  Transaction type = CONNECT"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Message Type = REQ  Transaction type = GET"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("   1  LEVEL"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Message Type = REPLY  Transaction type = GET"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("12.500000"), std::string::npos) << r.err;
    // Passes when the dump shows no password line at all, or when it shows one with stars in place
    // of the password.
    EXPECT_EQ(r.err.find("Encripted Password= ") == std::string::npos ||
                  r.err.find("Encripted Password= ******") != std::string::npos,
              true);
    Run quiet = cli({"get", "PLANT", "LEVEL", "--type", "REAL"});
    EXPECT_EQ(quiet.err.find("Message Header"), std::string::npos);
}

TEST_F(CommandLine, FailurePrintsTheStatusBlockAndExitsNonZero) {
    Run r = cli({"get", "NOWHERE", "LEVEL"});
    EXPECT_EQ(r.status, 1);
    // Nothing may reach standard output, so a script that reads it does not take an error text for
    // a value.
    EXPECT_TRUE(r.out.empty());
    // The block names both the failed get and the failed look-up of the device beneath it.
    EXPECT_NE(r.err.find("DUNAX_CLIENT_GET_DEVICE_UNKNOWN"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("DUNAX_CLIENT_LDEV_VIEW_NOT_FOUND"), std::string::npos) << r.err;
}

// The line of one tag in the output of get, or "" when there is none.
std::string row_of(const std::string& out, const std::string& tag) {
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        // A last line without a newline runs to the end of the text; at then passes the size and
        // the loop ends.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        // The blank after the tag is part of the comparison, so asking for PV does not return the
        // row of a tag such as PVX.
        if (line.compare(0, tag.size() + 1, tag + " ") == 0) return line;
        at = end + 1;
    }
    return "";
}

TEST_F(CommandLine, TagsOfDifferentLengthsKeepTheirValuesAndOrder) {
    // The longest name is neither first nor last; a tag without a value
    // (a device error) stands among the others.
    Run r = cli({"get", "PLANT", "PV:LONG", "LABEL:ASCII:16", "BROKEN", "LEVEL", "--type", "REAL"});
    ASSERT_EQ(r.status, 3) << r.err;  // some tag's status is bad
    // The blank before each number is deliberate: " 3" does not match a value such as 13. BROKEN
    // shows its status numbers where the others show good.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"PV", " 3  good"}, {"LABEL", "\"tank one\"  good"}, {"BROKEN", "status=1 facility=1 driver=5"},
        {"LEVEL", " 12.5  good"}};
    size_t last = 0;
    for (const auto& [tag, text] : expected) {
        // A tag that was not printed gives an empty row, in which the expected text cannot be
        // found.
        const std::string row = row_of(r.out, tag);
        EXPECT_NE(row.find(text), std::string::npos) << tag << ": " << row << "\n" << r.out;
        const size_t at = r.out.find(row);
        // Row positions may only grow, which shows that the output follows the order of the
        // request.
        EXPECT_GE(at, last) << tag << " out of order:\n" << r.out;
        last = at;
    }
}

TEST_F(CommandLine, ShorterNamesArePaddedWithNulsNotBlanks) {
    // A device server that reads each name as a C string sees the names as
    // they were given, the longest first (its width is the block's).
    ChildProcess peer("dlgp_peer", {"CLIREC", "record"}, inst.root());
    // The peer must be ready before the client connects, as no other server answers for CLIREC.
    ASSERT_TRUE(dunax::test::wait_until([&] { return peer.stdout_text().find("ready") != std::string::npos; },
                                        scaled(10000)));
    Run r = cli({"get", "RECORDER", "A", "T.LONGER", "BB"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(dunax::test::wait_until([&] { return peer.stdout_text().find("names=") != std::string::npos; },
                                        scaled(10000)));
    // The request gave A first, but the longest name travels first. Padding with blanks would show
    // up before a separator or before the final newline.
    EXPECT_NE(peer.stdout_text().find("names=T.LONGER|A|BB\n"), std::string::npos) << peer.stdout_text();
    const size_t a = r.out.find("A "), longer = r.out.find("T.LONGER "), bb = r.out.find("BB ");
    // The printed rows keep the order of the command line, although the names were sent in
    // another.
    EXPECT_TRUE(a < longer && longer < bb) << r.out;
}

TEST_F(CommandLine, UsageErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;  // expected on stdout (status 0) or stderr
    };
    // The row with no arguments at all counts as misuse and gives 2, unlike a request for help.
    const Case cases[] = {
        {{"--help"}, 0, "commands:"},
        {{"get", "--help"}, 0, "usage: dunax_cli get"},
        {{}, 2, "usage:"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"get", "PLANT"}, 2, "usage: dunax_cli get"},
        {{"--bogus", "get", "PLANT", "LEVEL"}, 2, "unknown option"},
        {{"get", "--timeout", "soon", "PLANT", "LEVEL"}, 2, "--timeout"},
        {{"get", "--type", "QUAD", "PLANT", "LEVEL"}, 2, "--type"},
        {{"get", "PLANT", "LEVEL:QUAD"}, 2, "unknown data type"},
    };
    for (const Case& c : cases) {
        Run r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.text;
        // Help that was asked for goes to standard output, and complaints about usage go to
        // standard error.
        const std::string& where = c.status == 0 ? r.out : r.err;
        EXPECT_NE(where.find(c.text), std::string::npos) << where;
    }
}

}  // namespace
