// The library side of socket security: the address list, the two files,
// the security state and the plug-in load, the instances, the account.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "dunax/dunax_security.h"
#include "kernel/security/files.h"
#include "kernel/security/hooks.h"
#include "kernel/security/socket_list.h"
#include "tests/security/security_fixture.h"

namespace dunax::test {
namespace {

namespace sl = security::socket_list;
namespace files = security::files;

// Checks the library's decisions from the inside out: first the functions that work on plain text,
// then the same rules fed from the registry, from files and from the account. Peer questions go
// through the function table of the security module, which keeps one decision per peer until its
// release. The plug-in tests move the module between its states 0, 1 and 2. Much of this state
// belongs to the process and outlives a single call, so the order of steps inside a test matters,
// and the fixture resets it between tests.
uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// The search is for a fragment, so an expected text need not be the whole log line.
bool contains(const std::vector<std::string>& log, const std::string& s) {
    for (const auto& l : log)
        if (l.find(s) != std::string::npos) return true;
    return false;
}

TEST(SocketList, PatternsAndTheAllowsFlagDecideWhoConnects) {
    struct Case {
        // An empty optional stands for a missing value, which admits everyone; it is a different
        // case from 0, which refuses the peers that match.
        std::optional<uint32_t> allows;
        std::vector<std::string> strings;
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        {1, {"10.1.-1.-1"}, "10.1.7.9", true},
        {1, {"10.1.-1.-1"}, "10.2.0.1", false},
        {0, {"10.1.-1.-1"}, "10.1.7.9", false},
        {0, {"10.1.-1.-1"}, "10.2.0.1", true},
        // Two patterns in the first string, joined by "#".
        {1, {"10.1.-1.-1#192.168.4.-1"}, "192.168.4.20", true},
        {1, {"10.1.-1.-1#192.168.4.-1"}, "192.168.5.20", false},
        // The strings after the first count too, up to an empty one.
        {1, {"10.1.-1.-1", "172.16.0.1", "", "127.0.0.1"}, "172.16.0.1", true},
        {1, {"10.1.-1.-1", "172.16.0.1", "", "127.0.0.1"}, "127.0.0.1", false},
        // Bytes are matched in address order.
        {1, {"1.2.3.4"}, "4.3.2.1", false},
        // No list, or no Allows value: everyone.
        {1, {}, "10.2.0.1", true},
        {std::nullopt, {"10.1.-1.-1"}, "10.2.0.1", true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        sl::List list = sl::parse(c.allows, c.strings, &log);
        EXPECT_EQ(sl::allows(list, ip(c.peer), &log), c.allowed)
            << c.peer << " against " << (c.strings.empty() ? "" : c.strings[0]);
    }
}

TEST(SocketList, ReadingLogsEveryPatternAndRejectsMalformedOnes) {
    std::vector<std::string> log;
    sl::List list = sl::parse(1, {"10.1.-1.-1#10.2.3", "192.168.1.1"}, &log);
    ASSERT_EQ(list.patterns.size(), 2u);
    EXPECT_TRUE(list.allows);
    EXPECT_TRUE(contains(log, "Socket security read and REJECTED item 1: [10.2.3].  Incorrect format."));
    EXPECT_TRUE(contains(log, "Socket security read 2 entries"));
    EXPECT_TRUE(contains(log, "Socket security using valid string 1=10.1.-1.-1"));
    EXPECT_TRUE(contains(log, "Socket security using valid string 2=192.168.1.1"));
    // The malformed one leaves the others in force.
    EXPECT_TRUE(sl::allows(list, ip("192.168.1.1"), &log));
    // A short pattern must not be filled up with a zero: 10.2.3 would then match this peer.
    EXPECT_FALSE(sl::allows(list, ip("10.2.3.0"), &log));

    log.clear();
    sl::List none = sl::parse(std::nullopt, {}, &log);
    EXPECT_TRUE(none.patterns.empty());
    EXPECT_TRUE(contains(log, "Warning: could not read in socket security list."));
}

TEST(SocketList, TheRegistryListIsReadAtLoadWithItsLinesInTheDiagnosticsLog) {
    Installation inst;
    DiagRecorder diag;
    ASSERT_EQ(pal::reg::set_dword(kDunaxKey, "DUNAXSocketSecurityAllows", 1), 0);
    ASSERT_EQ(pal::reg::set_multi_string(kDunaxKey, "DUNAXSocketSecurityList", {"127.-1.-1.-1#10.9"}), 0);
    // The one-argument form of the check uses the list from the last load, so each registry change
    // below needs another load before it shows.
    sl::load();
    EXPECT_TRUE(sl::allows(ip("127.0.0.1")));
    // The piece 10.9 was rejected and matches nothing, so under an allowing list this peer is
    // refused.
    EXPECT_FALSE(sl::allows(ip("10.9.0.1")));
    EXPECT_TRUE(diag.has("SOCKET/1018: Socket security read 1 entries")) << diag.lines.size();
    EXPECT_TRUE(diag.has("SOCKET/1018: Socket security read and REJECTED item 1: [10.9].  Incorrect format."));

    // Allows stored as four binary bytes (0: the list names refused peers).
    ASSERT_EQ(pal::reg::delete_value(kDunaxKey, "DUNAXSocketSecurityAllows"), 0);
    std::ofstream(inst.registry_file(), std::ios::app)
        << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\n\"DUNAXSocketSecurityAllows\"=hex:00,00,00,00\n";
    sl::load();
    EXPECT_FALSE(sl::allows(ip("127.0.0.1")));
    EXPECT_TRUE(sl::allows(ip("10.9.0.1")));

    ASSERT_EQ(pal::reg::delete_value(kDunaxKey, "DUNAXSocketSecurityList"), 0);
    // Earlier records go, so the warning looked for below can only come from the load without a
    // list.
    diag.lines.clear();
    sl::load();
    EXPECT_TRUE(sl::allows(ip("10.9.0.1")));
    EXPECT_TRUE(diag.has("Warning: could not read in socket security list."));
}

TEST(DeniedClients, PatternsMatchByTheirTextUpToTheFirstStar) {
    // A pattern is compared as a prefix, even without a star: NODE7 also denies NODE71. A star
    // alone has an empty prefix and fits every name. Both columns must match, so PLANTA with
    // HISTORIAN is denied but PLANTA with SCAN is not. Case counts, and a line with one column
    // denies nobody.
    const char* text =
        "NODE7     *\n"
        "*         DLGP_\n"
        "PLANT*    HIST*\n"
        "lonely\n";
    struct Case {
        const char* node;
        const char* service;
        bool denied;
    };
    const Case cases[] = {
        {"NODE7", "ANY", true},        {"NODE71", "ANY", true},      {"NODE8", "ANY", false},
        {"OTHER", "DLGP_MODBUS", true}, {"OTHER", "DLGPX", false},   {"PLANTA", "HISTORIAN", true},
        {"PLANTA", "SCAN", false},     {"node7", "ANY", false},      {"lonely", "X", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(files::denied_by(text, c.node, c.service), c.denied) << c.node << " " << c.service;
    EXPECT_FALSE(files::denied_by("", "NODE7", "X"));
}

class SecurityFiles : public SecurityTest {
protected:
    // The structure starts zeroed and one byte less than each field is copied, so the names stay
    // terminated; a longer name would be cut.
    DUNAX_ADDRESS peer(const char* node, const char* service) {
        DUNAX_ADDRESS a{};
        std::strncpy(a.node, node, sizeof a.node - 1);
        std::strncpy(a.service, service, sizeof a.service - 1);
        return a;
    }
    // The question takes the route of the function table, so it creates or reuses the peer's
    // instance instead of only evaluating the file's text.
    bool may_request(const DUNAX_ADDRESS& a) {
        const auto* t = security::table();
        return t->peer_may_request(t->context, a);
    }
};

TEST_F(SecurityFiles, TheDeniedClientsFileDecidesOncePerPeerUntilItsRelease) {
    inst.write_file("def/dunax_DeniedClients.def", "NODE7 *\n");
    const DUNAX_ADDRESS bad = peer("NODE71", "CLIENT"), good = peer("NODE8", "CLIENT");
    EXPECT_FALSE(may_request(bad));
    EXPECT_TRUE(may_request(good));
    // The decision stays while the peer's instance lives, whatever the file says.
    inst.write_file("def/dunax_DeniedClients.def", "NODE8 *\n");
    EXPECT_FALSE(may_request(bad));
    EXPECT_TRUE(may_request(good));
    const auto* t = security::table();
    // Releasing the peer drops its kept answer. The next question reads the file again, which by
    // now names NODE8.
    t->release_peer(t->context, good);
    EXPECT_FALSE(may_request(good));
    // No file: everyone.
    std::remove(inst.path("def/dunax_DeniedClients.def").c_str());
    // The refusal of this peer is kept as well, so without a release the missing file would change
    // nothing for it.
    t->release_peer(t->context, bad);
    EXPECT_TRUE(may_request(bad));
}

TEST_F(SecurityFiles, AFullInstanceTableRefusesNewPeersAndAReleaseMakesRoom) {
    // Node and service together identify a peer, so one node with the services C0, C1 and so on
    // fills the table. The test writes no denied clients file, so a refusal can only come from the
    // full table.
    for (int i = 0; i < security::instances::kCount; ++i)
        ASSERT_TRUE(may_request(peer("NODE", ("C" + std::to_string(i)).c_str()))) << i;
    EXPECT_EQ(security::instances::in_use(), security::instances::kCount);
    EXPECT_FALSE(may_request(peer("NODE", "ONEMORE")));
    EXPECT_TRUE(may_request(peer("NODE", "C5")));  // known peers keep theirs
    const auto* t = security::table();
    t->release_peer(t->context, peer("NODE", "C5"));
    // The earlier refusal for lack of room was not kept as a decision: the same peer gets the slot
    // that C5 gave up, and the count is back at its maximum.
    EXPECT_TRUE(may_request(peer("NODE", "ONEMORE")));
    EXPECT_EQ(security::instances::in_use(), security::instances::kCount);
}

TEST_F(SecurityFiles, TheCredentialComesFromTheOwnAccountsLine) {
    // The third line has two fields instead of three and ends the reading, so carol's line after
    // it is not reached although it is well formed.
    const char* text =
        "PLANT  alice  c2VjcmV0\n"
        "PLANT  bob    Ym9i\n"
        "short line\n"
        "PLANT  carol  Y2Fyb2w=\n";
    struct Case {
        const char* domain;
        const char* user;
        size_t capacity;
        const char* credential;
    };
    // The capacity includes the terminator: 5 leaves four characters, "c2Vj". The default "Ti9B"
    // itself needs 5, so with 4 the result is empty.
    const Case cases[] = {
        {"PLANT", "bob", 256, "Ym9i"},
        {"PLANT", "alice", 256, "c2VjcmV0"},
        {"PLANT", "alice", 5, "c2Vj"},      // cut to the capacity
        {"PLANT", "alice", 4, ""},          // too small for even the default
        {"OTHER", "alice", 256, "Ti9B"},    // lines of other accounts: the default
        {"PLANT", "carol", 256, "Ti9B"},    // after the line that ends the reading
        {"plant", "bob", 256, "Ti9B"},      // exact comparison
    };
    for (const Case& c : cases)
        EXPECT_EQ(files::credential_from(text, c.domain, c.user, c.capacity), c.credential)
            << c.user << " " << c.capacity;
}

TEST_F(SecurityFiles, AnAuthorizedUsersFileOthersMayChangeIsIgnoredWithAWarning) {
    const std::string path = inst.path("def/dunax_AuthorizedUsers.def");
    inst.write_file("def/dunax_AuthorizedUsers.def", "PLANT alice c2VjcmV0\n");
    struct Case {
        mode_t mode;
        bool foreign_owner;
        const char* credential;
    };
    // Being readable by others does no harm to the file's standing, as 0644 shows. A write bit for
    // the group (0620) or for others (0602) rules it out, and so does another owner, whatever the
    // mode.
    const Case cases[] = {
        {0600, false, "c2VjcmV0"},
        {0644, false, "c2VjcmV0"},
        {0620, false, "Ti9B"},
        {0602, false, "Ti9B"},
        {0600, true, "Ti9B"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.foreign_owner && geteuid() != 0) continue;  // only root can give a file away
        // The owner is set in every case that gets this far, so no case depends on the one before.
        // A group of -1 leaves the group as it is.
        ASSERT_EQ(chown(path.c_str(), c.foreign_owner ? 54321 : geteuid(), static_cast<gid_t>(-1)), 0);
        // Both the log's state in memory and its file are cleared, so a warning found below
        // belongs to this case alone.
        log::testing_reset();
        std::remove(inst.path("log/DUNAX_MSG.LOG").c_str());
        EXPECT_EQ(files::credential_for(inst.def_dir(), "PLANT", "alice", 256), c.credential) << std::oct << c.mode;
        const bool warned = message_log().find("dunax_AuthorizedUsers.def ignored") != std::string::npos;
        // The warning and the default credential must come together: a file that is used gives no
        // warning, and one that is ignored is not passed over silently.
        EXPECT_EQ(warned, std::string(c.credential) == "Ti9B") << std::oct << c.mode;
        // The warning never shows the file's content.
        EXPECT_EQ(message_log().find("c2VjcmV0"), std::string::npos);
    }
}

TEST_F(SecurityFiles, TheAccountHelpersWriteAtMostWhatFits) {
    char user[256];
    uint32_t len = sizeof user;
    // The length goes in as the buffer's capacity and comes out as the number of characters
    // written, without the terminator.
    DUNAX_SERVER_GET_USERNAME(user, &len);
    EXPECT_GT(len, 0u);
    EXPECT_EQ(std::strlen(user), len);

    char big[512];
    // The buffer is filled without any terminator, so the one that strlen finds must come from the
    // call, and an untouched byte can be told by its 'x'.
    std::memset(big, 'x', sizeof big);
    DUNAX_SERVER_GET_DOMAIN(big, sizeof big);
    const size_t dlen = std::strlen(big);
    EXPECT_GT(dlen, 0u);
    // The limit of 256 bytes holds even though the caller offers 512; it leaves at most 255
    // characters and the terminator.
    EXPECT_LT(dlen, 256u);
    EXPECT_EQ(big[300], 'x') << "nothing beyond 256 bytes is touched";

    // A small buffer gets a cut, terminated text and nothing past its end.
    char small[4] = {'a', 'b', 'c', 'd'};
    char guard = 'G';
    // The call is told of 3 bytes out of 4. The terminator must land on index 2, and the 'd' on
    // index 3 shows a write beyond the stated size.
    DUNAX_SERVER_GET_DOMAIN(small, 3);
    EXPECT_EQ(small[2], '\0');
    EXPECT_EQ(small[3], 'd');
    EXPECT_EQ(guard, 'G');
    char tiny[2];
    uint32_t tlen = 2;
    // A capacity of 2 leaves room for one character and the terminator, so the length comes back
    // as 1.
    DUNAX_SERVER_GET_USERNAME(tiny, &tlen);
    EXPECT_EQ(tlen, 1u);
    EXPECT_EQ(tiny[1], '\0');
    // Absent buffers or lengths are left alone.
    DUNAX_SERVER_GET_USERNAME(nullptr, &len);
    DUNAX_SERVER_GET_USERNAME(user, nullptr);
    DUNAX_SERVER_GET_DOMAIN(nullptr, 10);
    DUNAX_SERVER_GET_DOMAIN(small, 0);
}

class SecurityState : public SecurityTest {};

TEST_F(SecurityState, OnlyTheFiveTextsSwitchSecurityOn) {
    for (const char* on : {"ON", "on", "On", "oN", "1"}) EXPECT_TRUE(security::switches_on(on)) << on;
    // The whole text must match: a trailing space or a further letter is enough to leave security
    // off.
    for (const char* off : {"yes", "ON ", "", "0", "true", "2", "off", "ONN"})
        EXPECT_FALSE(security::switches_on(off)) << off;
    // State 0 means that security is off and no load of the plug-in has been tried.
    EXPECT_EQ(security::state(), 0);
    ASSERT_EQ(pal::reg::set_string(kDunaxKey, "DUNAXSECURITY", "yes"), 0);
    EXPECT_EQ(security::state(), 0);
}

TEST_F(SecurityState, OnWithThePlugInMissingIsStateTwoWithTheLoadErrorLogged) {
    const std::string empty = inst.path("nothing_here");
    mkdir(empty.c_str(), 0755);
    switch_on(empty);
    EXPECT_EQ(security::state(), 2);
    EXPECT_EQ(security::active_plugin(), nullptr);
    const auto* t = security::table();
    // This answer depends on the switch as well as on the failed load: further down, with the
    // switch off, it turns false while the state stays at 2.
    EXPECT_TRUE(t->library_missing(t->context));
    EXPECT_EQ(t->own_mode(t->context), 0);
    EXPECT_NE(message_log().find("Error 2 loading library " + empty + "/libdunaxauth.so "), std::string::npos)
        << message_log();
    // Tried once: switching off leaves state 2, without another try.
    ASSERT_EQ(pal::reg::set_string(kDunaxKey, "DUNAXSECURITY", "off"), 0);
    EXPECT_EQ(security::state(), 2);
    EXPECT_FALSE(t->library_missing(t->context));
}

TEST_F(SecurityState, APlugInWithoutAllThirteenEntryPointsIsNotUsed) {
    const std::string dir = inst.path("partial");
    // Others get no write permission on this folder, since that alone would stop the load and hide
    // the reason tested here.
    mkdir(dir.c_str(), 0755);
    {
        // The inner block closes both streams, so the copy is complete before the library opens
        // it. The copy takes the name the library looks for.
        std::ifstream in(std::string(DUNAX_TEST_PLUGIN_DIR) + "/partial_auth.so", std::ios::binary);
        std::ofstream out(dir + "/libdunaxauth.so", std::ios::binary);
        out << in.rdbuf();
    }
    switch_on(dir);
    EXPECT_EQ(security::state(), 2);
    EXPECT_EQ(security::active_plugin(), nullptr);
}

TEST_F(SecurityState, ThePlugInOfThisBuildLoadsAndSecurityFollowsTheSwitch) {
    switch_on();
    EXPECT_EQ(security::state(), 1);
    ASSERT_NE(security::active_plugin(), nullptr);
    ASSERT_EQ(pal::reg::set_string(kDunaxKey, "DUNAXSECURITY", "0"), 0);
    // State 2 does not only follow a failed load. A plug-in that loaded but is switched off gives
    // it too, and switching on again returns to state 1.
    EXPECT_EQ(security::state(), 2);
    EXPECT_EQ(security::active_plugin(), nullptr);
    ASSERT_EQ(pal::reg::set_string(kDunaxKey, "DUNAXSECURITY", "1"), 0);
    EXPECT_EQ(security::state(), 1);
}

// Whoever may replace the plug-in would run code in every process that
// loads it: the load fails as for a file that does not load.
TEST_F(SecurityState, APlugInInAFolderOthersMayWriteIsNotLoaded) {
    const std::string dir = inst.path("shared");
    mkdir(dir.c_str(), 0755);
    {
        // The copy is the plug-in that loads in the test above, so the folder's mode is the only
        // thing left to stop it.
        std::ifstream in(build_dir() + "/libdunaxauth.so", std::ios::binary);
        std::ofstream out(dir + "/libdunaxauth.so", std::ios::binary);
        out << in.rdbuf();
    }
    // The mode is set by chmod because the process's umask would take write bits away from the
    // mode given to mkdir.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    switch_on(dir);
    EXPECT_EQ(security::state(), 2);
    EXPECT_EQ(security::active_plugin(), nullptr);
    const std::string log = message_log();
    EXPECT_NE(log.find("Error 8 loading library " + dir + "/libdunaxauth.so "), std::string::npos) << log;
    EXPECT_NE(log.find("refused: others may write its folder " + dir + " (mode 0777)"), std::string::npos) << log;
}

// A registry file others may change could have switched security off or
// named a folder of theirs for the plug-in: unread, it leaves security on,
// with the plug-in from the library's own folder. Said in the message log
// once.
TEST_F(SecurityState, AnUntrustedRegistryLeavesSecurityOnWithTheLibrarysOwnPlugIn) {
    // Taken before the registry names a folder, this is the path the library falls back on by
    // itself.
    const std::string own = security::plugin_path();
    const std::string elsewhere = inst.path("elsewhere");
    mkdir(elsewhere.c_str(), 0755);
    switch_on(elsewhere);
    ASSERT_EQ(pal::reg::set_string(kDunaxKey, "DUNAXSECURITY", "OFF"), 0);
    // These two checks prove that the values count while the file's mode is in order; otherwise
    // the change seen after the chmod would prove nothing.
    ASSERT_FALSE(security::switched_on());
    ASSERT_EQ(security::plugin_path(), elsewhere + "/libdunaxauth.so");

    const std::string file = inst.registry_file();
    ASSERT_EQ(chmod(file.c_str(), 0646), 0);
    // The report comes once per process, so an earlier one is forgotten here to let it appear in
    // the emptied log and in the captured error output.
    pal::reg::testing_forget_distrust_report();
    std::remove(inst.path("log/DUNAX_MSG.LOG").c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(security::switched_on());
    EXPECT_EQ(security::plugin_path(), own);
    EXPECT_NE(security::state(), 0);  // the load was tried, from the library's own folder
    // Writing is refused along with reading, so a program cannot change the values of a file that
    // is being ignored.
    EXPECT_EQ(pal::reg::set_string(kDunaxKey, "DUNAXSECURITY", "OFF"), EPERM);
    EXPECT_TRUE(security::switched_on());
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "the registry file " + file + " is ignored: group or others may write it (mode 0646)";
    const std::string log = message_log();
    const std::size_t at = log.find("Warning: " + line);
    EXPECT_NE(at, std::string::npos) << log;
    // The registry was consulted several times above. Searching on from the end of the first hit
    // shows that only one report was written.
    EXPECT_EQ(log.find(line, at + line.size()), std::string::npos) << "once: " << log;
    EXPECT_EQ(log.find(elsewhere), std::string::npos) << log;
    EXPECT_NE(err.find("dunax: " + line), std::string::npos) << err;

    // Put right, the file counts again.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    // The OFF stored before the mode changed is still in the file and applies again without a
    // restart.
    EXPECT_FALSE(security::switched_on());
    // The mark is cleared once more, so a later test in this process gets its own report.
    pal::reg::testing_forget_distrust_report();
}

}  // namespace
}  // namespace dunax::test
