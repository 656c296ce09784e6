// Whether a server accepts PUT requests: the PUT-operations file of its
// server name, read at the first PUT, and the receives that drop refused
// PUTs before the server's code sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dunax/dunax_server.h"
#include "kernel/foundation/puts_operations.h"
#include "kernel/server/put_permission.h"
#include "tests/server/server_fixture.h"

namespace dunax::test {
namespace {

namespace fs = std::filesystem;

// Searching resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". An empty what matches at every position and gives the text's length plus one, so
// callers test for an empty expected line first.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The decision on PUTs is kept for the whole process, so it is cleared both before and after each
// test; otherwise one test's file would answer for the next.
class PutPermission : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        server::reset_put_permission_for_tests();
        puts::reset_reports_for_tests();
    }
    void TearDown() override {
        server::reset_put_permission_for_tests();
        ServerFixture::TearDown();
    }

    // The temporary stream closes at the end of the statement, so the content can be read as soon
    // as the call returns. A second call for the same service replaces the old content.
    void put_file(const std::string& service, const std::string& content) const {
        const std::string io = inst_.data_dir() + "/io/";
        fs::create_directories(io);
        std::ofstream(io + service + "__putsOperationscfg.def") << content;
    }

    // This program as a server of the kind, named PPSRV, without a listener.
    void be_server(int32_t kind) {
        // The application address and the server name differ on purpose: the file is found by
        // PPSRV, while the log entries are signed PPAPP.
        identity::set_application_address(address(node_.c_str(), "PPAPP"));
        identity::set_server_kind(kind);
        server::set_server_name("PPSRV");
    }

    // The sender's service is what tells one PUT from another in the rejection lines; the
    // transaction number is the same for all.
    static std::vector<uint8_t> put_to(const char* service, const char* from = "WRITER") {
        return plain_message(DUNAX_TT_PUT, DUNAX_MT_REQUEST, 7, address("CNODE", from), address("SNODE", service));
    }
    // The bytes are viewed in place, so the vector must live through the call, which a temporary
    // passed as the argument does.
    static int32_t ask(const std::vector<uint8_t>& m) {
        return isServerAllowedToPuts(reinterpret_cast<const DUNAX_MESSAGE*>(m.data()));
    }
};

struct PermissionCase {
    const char* what;
    int32_t kind;
    // An absent value and an empty string differ: the first writes no file, the second would write
    // an empty one.
    std::optional<std::string> file;  // of PPSRV; none: no file
    const char* first_dest;           // service the first PUT is addressed to
    int32_t allowed;
    // Matched as a substring, so a row may give only the start of the line or run on into the
    // error text that follows it.
    const char* init_line;            // expected in the log; "" for none
};

class PutPermissionCases : public PutPermission, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(PutPermissionCases, DecideEveryPutOfTheProcess) {
    const PermissionCase& c = GetParam();
    if (c.file) put_file("PPSRV", *c.file);
    be_server(c.kind);
    EXPECT_EQ(ask(put_to(c.first_dest)), c.allowed);
    // The decision holds for later PUTs, to any address, and the file is
    // not read again.
    if (c.file) put_file("PPSRV", c.allowed ? "0\n" : "1\n1\n");
    // The file now says the opposite of the decision: a row refused by "0" finds "1" and "1" here.
    // A second reading would therefore change the answer.
    EXPECT_EQ(ask(put_to("PPSRV", "SECOND")), c.allowed);
    EXPECT_EQ(ask(put_to("OTHER", "THIRD")), c.allowed);

    const std::string log_text = message_log();
    if (*c.init_line) {
        EXPECT_EQ(count_of(log_text, c.init_line), 1u) << log_text;
    } else {
        EXPECT_EQ(log_text.find("Initialization,"), std::string::npos) << log_text;
    }
    // Counting the common start of the line also catches a second initialization line with another
    // wording, which the exact count above would miss.
    EXPECT_EQ(count_of(log_text, "Initialization,"), *c.init_line ? 1u : 0u) << log_text;
    // Every refused PUT, the first one included, has its rejection line.
    const size_t rejected = c.allowed ? 0 : 1;
    // The initialization line says "rejected message from", not "message rejected from", so it
    // does not add to the first PUT's count.
    EXPECT_EQ(count_of(log_text, "PUT request message rejected from [node = CNODE, service = WRITER]."), rejected);
    EXPECT_EQ(count_of(log_text, "PUT request message rejected from [node = CNODE, service = SECOND]."), rejected);
    EXPECT_EQ(count_of(log_text, "PUT request message rejected from [node = CNODE, service = THIRD]."), rejected);
    if (*c.init_line) {
        EXPECT_NE(log_text.find("Logged by PPAPP"), std::string::npos) << log_text;
    }
}

// Kinds 1 and 4 obey the file and kind 2 ignores it. A missing file allows PUTs, but a value that
// cannot be read forbids them. The test names use the row's index because googletest accepts no
// spaces or punctuation in them.
INSTANTIATE_TEST_SUITE_P(
    Cases, PutPermissionCases,
    ::testing::Values(
        PermissionCase{"no file: PUTs allowed", 1, std::nullopt, "PPSRV", 1,
                       "Initialization, PUTs allowed for service [PPSRV], rejected message from [node = CNODE, "
                       "service = WRITER].\n"},
        PermissionCase{"a file forbidding PUTs", 1, "0\n", "PPSRV", 0,
                       "Initialization, No PUTs allowed for service [PPSRV], rejected message from [node = CNODE, "
                       "service = WRITER].\n"},
        PermissionCase{"a file allowing PUTs to some tags", 4, "1\n0\n1\n", "PPSRV", 1,
                       "Initialization, PUTs allowed for service [PPSRV]"},
        PermissionCase{"an unreadable value", 1, "yes\n", "PPSRV", 0,
                       "Initialization, No PUTs allowed for service [PPSRV], rejected message from [node = CNODE, "
                       "service = WRITER].\nAn error, other than file not found, detected while accesing config "
                       "file, facilty:[15]-code[47]\n"},
        PermissionCase{"a server of kind 2 never reads the file", 2, "0\n", "PPSRV", 1, ""},
        PermissionCase{"a first PUT addressed elsewhere still reads the server's file", 1, "0\n", "ELSEWHERE", 0,
                       "Initialization, No PUTs allowed for service [ELSEWHERE], rejected message from "
                       "[node = CNODE, service = WRITER].\n"},
        PermissionCase{"kind 4, first PUT addressed elsewhere", 4, "0\n", "ELSEWHERE", 0,
                       "Initialization, No PUTs allowed for service [ELSEWHERE]"}),
    [](const ::testing::TestParamInfo<PermissionCase>& p) { return "case" + std::to_string(p.index); });

TEST_F(PutPermission, ManyFirstPutsAtOnceAreDecidedOnce) {
    put_file("PPSRV", "0\n");
    be_server(1);
    constexpr int kThreads = 8;
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    // Any of the threads may be the one that reads the file. Each adds its own answer, so a single
    // PUT let through would make the sum nonzero.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] { allowed += ask(put_to("PPSRV")); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(allowed.load(), 0);
    const std::string log_text = message_log();
    EXPECT_EQ(count_of(log_text, "Initialization,"), 1u) << log_text;
    // The decision is logged once, but the refusal once for each PUT: one line against eight.
    EXPECT_EQ(count_of(log_text, "PUT request message rejected"), static_cast<size_t>(kThreads));
}

TEST_F(PutPermission, NoWriteModeIsOff) { EXPECT_EQ(ObtainNoWriteMode(), 0); }

// A real client sends a PUT and then a GET; the server's receive hands out
// only the GET, and the log says why the PUT was dropped.
TEST_F(PutPermission, ARefusedPutNeverReachesTheServersCode) {
    add_service("PPRCV");
    // Written before the first receive, because the first PUT to arrive fixes the decision.
    put_file("PPRCV", "0\n");
    ASSERT_TRUE(block_is_clear(start(1, "PPRCV")));
    auto& p = peer({"client", "PPCLI", "PPRCV", "msg:3:1:501", "get:5", "print:sent", "sleep:5000"});
    ASSERT_TRUE(accept_one(5000));
    // The peer prints "sent" only after both messages, and then sleeps so that its connection
    // stays open during the receives.
    ASSERT_TRUE(wait_until([&] { return printed(p, "sent"); }, 5000 * timeout_scale()));
    std::vector<int32_t> handed;
    // The messages may need several receives to come through. The PUT was sent first on the same
    // connection, so once the GET is handed out the PUT has already been dealt with.
    for (int round = 0; round < 20 && handed.empty(); ++round) {
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_ERRBLK blk;
        while (DUNAX_SERVER_RECEIVE(2, &m, &blk) > 0 && m) handed.push_back(m->header.transType);
    }
    // Comparing the whole list checks both that one message came out and that it was the GET.
    EXPECT_EQ(handed, std::vector<int32_t>{DUNAX_TT_GET});
    const std::string log_text = message_log();
    EXPECT_NE(log_text.find("Initialization, No PUTs allowed for service [PPRCV]"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("PUT request message rejected from [node = "), std::string::npos);
    EXPECT_NE(log_text.find("service = PPCLI]."), std::string::npos) << log_text;
}

}  // namespace
}  // namespace dunax::test
