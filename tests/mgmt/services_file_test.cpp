// The services file as the management side edits it: port choice, adding,
// removing with its backup, the look-ups, and two programs editing at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "dunax/dunax.h"
#include "kernel/mgmt/services_file.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace dunax::test {
namespace {

namespace sf = mgmt::services_file;

// A socket bound to port on 127.0.0.1 without address reuse (so the port
// stays busy for the probe); -1 when the port is in use already.
int bind_plain(int port) {
    // Binding alone makes the port busy; listening is not needed. The close-on-exec flag keeps the
    // socket from passing to child processes, which could hold the port after close().
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Each test edits the services file of its own installation, never the system's. Tests set the
// whole text, call the function and compare the text that is left.
class ServicesFile : public ::testing::Test {
protected:
    void services(const std::string& text) { inst.write_file("services", text); }
    std::string services() const { return inst.read_file("services"); }
    int32_t choose(const char* name, const int32_t* proposal, int32_t* found = nullptr) {
        // CheckPortNumber changes the name it is given, so it gets a writable copy. The copy is a
        // member so that a test can look at it after the call.
        std::snprintf(buf, sizeof buf, "%s", name);
        // -7 is neither of the expected answers 0 and 1, so a call that leaves the flag unset is
        // noticed.
        int32_t f = -7;
        const int32_t p = CheckPortNumber(buf, proposal, &f);
        if (found) *found = f;
        return p;
    }
    Installation inst;
    char buf[64] = {};
};

TEST_F(ServicesFile, PortChoiceFollowsTheListedPortsAndTheReservedOnes) {
    struct Case {
        const char* what;
        std::string file;
        const char* service;
        int32_t proposal;  // 0: none
        int32_t port;
        int32_t found;
    };
    // The highest port here is 6001, so an unlisted service without a proposal gets 6002.
    const std::string two = "abc  5005/tcp\nxyz\t6001/tcp   # comment\n";
    // A search starts one above the highest listed port and not below 5001, steps over ports that
    // are reserved or busy, and gives -1 past 65535. After 10013 comes 10015, because 10014 is
    // reserved. A taken proposal of 5005 moves to 6002, not to 5006, as 6001 is the highest
    // listed. The expected numbers hold only while no other program on the machine has these
    // ports.
    const Case cases[] = {
        {"an unlisted service goes above the highest port", two, "new", 0, 6002, 0},
        {"a listed service keeps its port", two, "abc", 0, 5005, 1},
        {"names compare with case", two, "ABC", 0, 6002, 0},
        {"a free proposal is kept", two, "new", 7100, 7100, 0},
        {"a proposal another service uses moves up", two, "new", 5005, 6002, 0},
        {"a listed service ignores the proposal", two, "xyz", 7100, 6001, 1},
        {"the first port is 5001", "low 1000/tcp\n", "new", 0, 5001, 0},
        {"10014 is skipped", "a 10013/tcp\n", "new", 0, 10015, 0},
        {"10016 is skipped", "a 10015/tcp\n", "new", 0, 10017, 0},
        {"a proposal of 10016 counts as taken", two, "new", 10016, 10017, 0},
        {"13001 is skipped for other services", "a 13000/tcp\n", "new", 0, 13002, 0},
        {"a name holding DUNAXDMCP gets 13001", "a 13000/tcp\n", "my_DunaxDmcp_2", 0, 13001, 0},
        {"the exact DUNAXDMCP may land on 13001", "a 13000/tcp\n", "dunaxdmcp", 12000, 12000, 0},
        {"comments, blank lines and carriage-return lines are no entries",
         "# big 9000/tcp\n\n\n   # also 9001\n\rnot 9002/tcp\n ok 5100/tcp\n", "new", 0, 5101, 0},
        {"a line without digits has port 0", "nodigits tcp\nabc 5005/tcp\n", "nodigits", 0, 0, 1},
        {"a last line without a line feed is read in full", "abc 5005/tcp\nlast 6200/tcp", "last", 0, 6200, 1},
        {"a long line's tail is no entry of its own",
         "abc 5005/tcp " + std::string(300, 'x') + " 9000\n", "new", 0, 5006, 0},
        {"nothing is left above 65535", "top 65535/tcp\n", "new", 0, -1, 0},
        {"a proposal that is no port moves up", two, "new", 70000, -1, 0},
    };
    for (const Case& c : cases) {
        services(c.file);
        int32_t found = -1;
        const int32_t proposal = c.proposal;
        // A 0 in the table becomes a null pointer, which means no proposal; the value 0 itself is
        // never proposed.
        EXPECT_EQ(choose(c.service, c.proposal ? &proposal : nullptr, &found), c.port) << c.what;
        EXPECT_EQ(found, c.found) << c.what;
    }
}

TEST_F(ServicesFile, PortChoiceUpperCasesTheDmcpNameAndReadsNoFileAsZero) {
    services("a 13000/tcp\n");
    // The highest port is 13000, so 13001 is next in turn. A name that holds DUNAXDMCP in any case
    // may have it, and the other service below is moved on to 13002.
    EXPECT_EQ(choose("xDunaxdmcpY", nullptr), 13001);
    EXPECT_STREQ(buf, "XDUNAXDMCPY");  // changed in the caller's buffer
    EXPECT_EQ(choose("keep", nullptr), 13002);
    EXPECT_STREQ(buf, "KEEP");
    unlink(inst.services_file().c_str());
    int32_t found = -1;
    // Without a services file the answer is 0, to be told apart from -1, which means that no port
    // is left.
    EXPECT_EQ(choose("abc", nullptr, &found), 0);
    EXPECT_EQ(found, 0);
}

TEST_F(ServicesFile, ABusyPortIsNeitherKeptNorChosen) {
    // A port held by another program: the proposal moves to the first free
    // port above it, and a search that reaches it steps over it.
    const int held = inst.hold_port();
    ASSERT_GT(held, 5001);
    // Listing the port just below makes the held one the first candidate of a search, so the
    // search has to step over it. This needs a held port above 5001, where searches begin.
    services("base " + std::to_string(held - 1) + "/tcp\n");
    const int32_t proposal = held;
    const int32_t moved = choose("new", &proposal);
    EXPECT_GT(moved, held);
    EXPECT_NE(choose("new", nullptr), held);
    EXPECT_TRUE(sf::port_busy(held));
    // No line of the file uses the port; the add is refused only because another program holds it.
    EXPECT_EQ(AddServiceToFile("new", held), 0);

    // DUNAXDMCP may take 13001 even while it is busy.
    const int s = bind_plain(13001);
    // Whether this bind worked or another program already had the port, 13001 is busy from here
    // on.
    services("a 1/tcp\n");
    const int32_t dmcp = 13001;
    EXPECT_EQ(choose("DUNAXDMCP", &dmcp), 13001);
    if (s >= 0) {
        EXPECT_EQ(choose("OTHER", &dmcp), 13002);
        close(s);
    }
}

TEST_F(ServicesFile, AddingWritesOneWholeLine) {
    struct Case {
        const char* what;
        std::string before;
        const char* service;
        int32_t port;
        int32_t result;
        std::string after;
    };
    const std::string two = "abc  5005/tcp\nxyz 6001/tcp\n";
    // A result of 1 means the wanted state holds or nothing was asked for, and 0 means refused. A
    // port must be free of other services and not reserved. A name with a line feed would bring in
    // a second entry, here "root" on port 22, and a blank would end the name early, so neither is
    // accepted.
    const Case cases[] = {
        {"appended after a line feed", two, "new", 6002, 1, two + "new  6002/tcp\n"},
        {"a line feed first when the last line has none", "abc 5005/tcp", "new", 7000, 1,
         "abc 5005/tcp\nnew  7000/tcp \n"},
        {"to an empty file", "", "new", 7000, 1, "new  7000/tcp\n"},
        {"listed with that port: nothing to do", two, "abc", 5005, 1, two},
        {"listed with another port: refused", two, "abc", 5006, 0, two},
        {"a port another service uses: refused", two, "new", 6001, 0, two},
        {"an excluded port: refused", two, "new", 10014, 0, two},
        {"port 0: nothing to do", two, "new", 0, 1, two},
        {"no name: nothing to do", two, "", 7000, 1, two},
        {"a name with a line feed: refused", two, "evil\nroot 22/tcp", 7000, 0, two},
        {"a name with a blank: refused", two, "two words", 7000, 0, two},
        {"a name longer than 32 characters: refused", two, "S234567890123456789012345678901234", 7000, 0,
         two},
    };
    for (const Case& c : cases) {
        services(c.before);
        EXPECT_EQ(AddServiceToFile(c.service, c.port), c.result) << c.what;
        // Comparing the whole text shows that a refused or needless add did not change a single
        // byte.
        EXPECT_EQ(services(), c.after) << c.what;
    }
}

TEST_F(ServicesFile, RemovingKeepsABackupAndEveryOtherLineAsItWas) {
    // Far longer than an ordinary line: it must come through the rewrite uncut, however the file
    // is read.
    const std::string longline = "keep 5100/tcp # " + std::string(400, 'k') + "\n";
    // Holds what a careless rewrite would lose or damage: a carriage return, an indented second
    // "dup" with another protocol and an alias, a name that merely begins with "dup", and a last
    // line without a line feed.
    const std::string before = "# header\r\ndup 5200/tcp\n" + longline +
                               "\tdup\t5300/udp alias\n  dupx 5400/tcp\nlast 5500/tcp";
    services(before);
    // A rewrite that makes a new file would give it default permissions, so the old ones have to
    // be carried over.
    chmod(inst.services_file().c_str(), 0640);
    EXPECT_EQ(RemoveServiceFromFile("dup"), 5300);  // both lines, the port of the second
    EXPECT_EQ(services(), "# header\r\n" + longline + "  dupx 5400/tcp\nlast 5500/tcp");
    // The backup is the complete text from before the removal, not just the lines taken out.
    EXPECT_EQ(inst.read_file("def/services.bak"), before);
    struct stat st {};
    ASSERT_EQ(stat(inst.services_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    const std::string now = services();
    // -1 stands for nothing removed, and in these three cases the file must stay as it was.
    EXPECT_EQ(RemoveServiceFromFile("absent"), -1);
    EXPECT_EQ(RemoveServiceFromFile(nullptr), -1);
    EXPECT_EQ(RemoveServiceFromFile("DUPX"), -1);  // names compare with case
    EXPECT_EQ(services(), now);
    EXPECT_EQ(RemoveServiceFromFile("last"), 5500);
    // Only the last line goes; the line feed that ends the line before it stays.
    EXPECT_EQ(services(), "# header\r\n" + longline + "  dupx 5400/tcp\n");
}

TEST_F(ServicesFile, NoBackupMeansNoRewrite) {
    services("abc 5005/tcp\n");
    // The definitions directory lies below a plain file: no backup can be
    // made there, not even by root.
    const char* old = getenv("DUNAXDEF");
    // Copied because the pointer from getenv may no longer be valid once setenv changes the
    // variable.
    const std::string saved = old ? old : "";
    setenv("DUNAXDEF", (inst.services_file() + "/def/").c_str(), 1);
    const int32_t r = RemoveServiceFromFile("abc");
    // Put back before the checks, since the environment is shared by the tests that follow in this
    // process.
    setenv("DUNAXDEF", saved.c_str(), 1);
    EXPECT_EQ(r, -1);
    // The backup has to succeed before the file is touched; otherwise the entry would be gone with
    // no copy to restore it from.
    EXPECT_EQ(services(), "abc 5005/tcp\n");
}

TEST_F(ServicesFile, LookUpsFindAnyProtocolWithoutRegardToCase) {
    services("udpx 7001/udp\nabc 5005/tcp\n");
    DUNAX_ERRBLK b;
    // These look-ups accept a udp entry and ignore case, so "ABC" finds "abc". Port choice and
    // removal compare with case and would treat the two as different services.
    EXPECT_EQ(CheckServicesFile("udpx", &b), 1);
    // Codes above 0 are errors, so a service that was found must leave none in the status.
    EXPECT_LE(b.code[0], 0);
    EXPECT_EQ(CheckServicesFile("ABC", &b), 1);
    EXPECT_EQ(CheckServicesFile("nothere", &b), 0);
    EXPECT_EQ(b.facility[0], 8);
    EXPECT_EQ(b.code[0], 8074);
    EXPECT_EQ(CheckServicesFile("nothere", nullptr), 0);
    EXPECT_EQ(DUNAX_MGMT_GetServicePort("udpx"), 7001);
    // An empty, a null and an unknown name give the same 0, which is no usable port, so one check
    // is enough for the caller.
    EXPECT_EQ(DUNAX_MGMT_GetServicePort(""), 0);
    EXPECT_EQ(DUNAX_MGMT_GetServicePort(nullptr), 0);
    EXPECT_EQ(DUNAX_MGMT_GetServicePort("nothere"), 0);
}

// Two programs adding services at once: every line whole, no port twice.
TEST_F(ServicesFile, TwoProgramsAddingAtOnceGetDistinctPorts) {
    // Both programs start their search at 20001. If choosing a port and writing its line were not
    // one step to the other program, both could take the same number.
    services("base 20000/tcp\n");
    constexpr int kEach = 40;
    // Both children are started before either is waited for, so that their edits overlap.
    ChildProcess a("service_adder", {"ALPHA", std::to_string(kEach)}, inst.root());
    ChildProcess b("service_adder", {"BETA", std::to_string(kEach)}, inst.root());
    EXPECT_EQ(a.wait(60000 * timeout_scale()), 0) << a.stdout_text();
    EXPECT_EQ(b.wait(60000 * timeout_scale()), 0) << b.stdout_text();
    const auto entries = sf::parse(services());
    std::set<std::string> names;
    std::set<int32_t> ports;
    // A set drops repeated values. As the sets must end up as large as the list of entries, no
    // name and no port can occur twice.
    for (const auto& e : entries) {
        names.insert(e.name);
        ports.insert(e.port);
        EXPECT_GT(e.port, 0) << e.name;
    }
    // The base line and 40 services from each program make 81 entries; fewer would mean that one
    // program overwrote a line of the other.
    EXPECT_EQ(entries.size(), 1u + 2 * kEach);
    EXPECT_EQ(names.size(), entries.size());
    EXPECT_EQ(ports.size(), entries.size());  // no port chosen twice
    for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(names.count("ALPHA" + std::to_string(i))) << i;
        EXPECT_TRUE(names.count("BETA" + std::to_string(i))) << i;
    }
}

// A program killed while it rewrites the file leaves the file whole: the
// old content or the new one, never a part.
TEST_F(ServicesFile, ARewriteKilledMidwayLeavesTheFileWhole) {
    // The text comes to more than 600,000 bytes, so a rewrite takes long enough for the kill to
    // fall within one. Ports run from 21000 to 40999, which leaves 20500 free for the entry the
    // child adds and removes.
    std::ostringstream base;
    for (int i = 0; i < 20000; ++i) base << "svc" << i << "  " << (21000 + i % 20000) << "/tcp # filler line\n";
    services(base.str());
    ChildProcess w("service_rewriter", {"20500", "100000"}, inst.root());
    // Round 3 shows that rewriting is well under way. The wait also ends when the child exits
    // early, and the check after it then fails at once instead of after the full time.
    ASSERT_TRUE(wait_until([&] { return w.stdout_text().find("round 3\n") != std::string::npos || !w.running(); },
                           30000 * timeout_scale()))
        << w.stdout_text();
    ASSERT_TRUE(w.running()) << w.stderr_text();
    ::kill(w.pid(), SIGKILL);
    // The file is read only after the killed process has been waited for, so nothing can still be
    // writing to it.
    w.wait(5000);
    const std::string after = services();
    // Must stop the test when the file is too short, because substr() below throws if its start
    // lies beyond the end of the text.
    ASSERT_GE(after.size(), base.str().size());
    EXPECT_EQ(after.substr(0, base.str().size()), base.str());
    const std::string tail = after.substr(base.str().size());
    // The kill may fall on either side of a change, so the file with the FLIP line and the file
    // without it are both right; a part of that line is not.
    EXPECT_TRUE(tail.empty() || tail == "FLIP  20500/tcp\n") << tail;
}

}  // namespace
}  // namespace dunax::test
