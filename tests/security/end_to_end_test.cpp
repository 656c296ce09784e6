// Socket security from end to end: this test program is the client, the
// simulated device server runs as its own process with the same registry,
// and both load this build's authentication plug-in.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "dunax/dunax.h"
#include "kernel/foundation/node_name.h"
#include "kernel/foundation/status.h"
#include "kernel/message/wire.h"
#include "kernel/transport/handshake.h"
#include "tests/security/security_fixture.h"
#include "tests/support/child_process.h"

namespace dunax::test {
namespace {

// Fetches a value through the client library from a device server running as a child process, and
// judges the outcome by the status block, the value and the shared message log. The fixture lays
// out the node name, device table, services and one secret for operator. A test then sets the
// security policy, starts the server and only after that the client. Waits on the server pass
// through scaled(), which multiplies them by the test support's timeout factor. One test also
// talks to the server over a bare socket, to leave the handshake half done.
int scaled(int ms) { return ms * timeout_scale(); }

class SecuredEndToEnd : public SecurityTest {
protected:
    void SetUp() override {
        SecurityTest::SetUp();
        node::testing_reset_node_name();
        inst.write_file("def/dunax_nodename.txt", "localhost\n");
        inst.write_file("def/dunax_logical_devices.def", "REACTOR localhost DLGPSIM\n");
        // This constant is the value a successful get() must bring back: the tests compare it with
        // 42.
        inst.write_file("sim.cfg", "CONST.L LONG 42 constant\n");
        // The port is kept for the test that connects with a plain socket, past the client
        // library.
        sim_port = inst.add_service("DLGPSIM");
        inst.add_service("SECTEST");
        key = random_key();
        // Only operator has a secret here. A test that needs a client with other secrets writes a
        // second file and leaves this one to the server.
        write_secrets(secrets, {{"operator", key}});
    }
    // The client exits while the server still runs, then the server is stopped, and the base class
    // cleans up last. A test that failed halfway gets here too, so both steps first check that
    // there is something to end.
    void TearDown() override {
        if (client_up) {
            DUNAX_ERRBLK b;
            DUNAX_CLIENT_EXIT(&b);
        }
        if (sim) sim->stop(scaled(5000));
        SecurityTest::TearDown();
    }
    void start_sim() {
        sim = std::make_unique<ChildProcess>(std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_dlgpsim",
                                             std::vector<std::string>{"DLGPSIM", inst.path("sim.cfg")},
                                             inst.root());
        // The wait also ends when the process has died, so a server that fails at its start is
        // reported at once, with its stderr, and not after the full ten seconds. The assertion
        // that follows tells the two endings apart.
        ASSERT_TRUE(wait_until(
            [&] { return sim->stdout_text().find("serving") != std::string::npos || !sim->running(); },
            scaled(10000)));
        ASSERT_NE(sim->stdout_text().find("serving"), std::string::npos) << sim->stderr_text();
    }
    void start_client() {
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_INIT("SECTEST", &b);
        ASSERT_EQ(b.code[0], -1);
        DUNAX_CLIENT_DISCONNECT_TIME(0);
        // Set only after the init has succeeded, so that TearDown() does not exit a client that
        // never came up.
        client_up = true;
    }
    // A GET of CONST.L; its status block, and the value when it worked.
    DUNAX_ERRBLK get(int32_t* value) {
        DUNAX_ERRBLK blk;
        const char name[] = "CONST.L";
        // One structure holding one LONG, which is why exactly four bytes are copied out of the
        // result.
        DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}};
        void* values = nullptr;
        DUNAX_TAG_STATUS* st = nullptr;
        DUNAX_TIMESTAMP* ts = nullptr;
        DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, 5, 50, nullptr, "REACTOR", 0, 0, 7, 1, name, nullptr, tpl, &values,
                         &st, &ts, &blk);
        // The caller's variable is written only on success. The tests start it at 0, so a failed
        // call cannot pass for a 42.
        if (blk.code[0] == -1 && values) std::memcpy(value, values, 4);
        return blk;
    }
    // Looks through all ten entries, since one failure can leave several codes in the block and a
    // test should not depend on their order.
    static bool has(const DUNAX_ERRBLK& b, int32_t facility, int32_t code) {
        for (int i = 0; i < 10; ++i)
            if (b.facility[i] == facility && b.code[i] == code) return true;
        return false;
    }
    // The server process is started on inst.root(), so its entries are found in the same log the
    // fixture reads.
    std::string sim_log() {
        return message_log();
    }

    dunax_auth::Key key{};
    int sim_port = 0;
    std::unique_ptr<ChildProcess> sim;
    // True from a good init until the exit. A test that calls DUNAX_CLIENT_EXIT itself must clear
    // it, or TearDown() would exit a second time.
    bool client_up = false;
};

TEST_F(SecuredEndToEnd, AClientAndTheDeviceServerOfOneAccountAuthenticateAndTalk) {
    switch_on();
    start_sim();
    start_client();
    // State 1 goes with a plug-in that was loaded; the last test, with an empty plug-in folder,
    // expects 2.
    EXPECT_EQ(security::state(), 1);
    int32_t v = 0;
    DUNAX_ERRBLK b = get(&v);
    ASSERT_EQ(b.code[0], -1) << b.facility[0] << "/" << b.code[0] << " " << b.facility[1] << "/" << b.code[1];
    EXPECT_EQ(v, 42);
    EXPECT_EQ(sim_log().find("Failed"), std::string::npos) << sim_log();
}

// One server process lives through both refusals and the final success, so the last GET also shows
// that refused clients did not harm it.
TEST_F(SecuredEndToEnd, AClientWithAnotherSecretOrNoneIsRefused) {
    switch_on();
    start_sim();
    // The server read its secrets; the client now has others.
    struct Case {
        const char* what;
        const char* account;
        // True: the client's file holds the account with a fresh random key. False: the file lists
        // no account.
        bool own_file;
        int32_t code;
    };
    const Case cases[] = {
        {"another secret", "operator", true, 123001},
        {"no secret at all", "stranger", false, 123002},
    };
    for (const Case& c : cases) {
        const std::string other = inst.path(std::string("client_") + c.account + ".secrets");
        write_secrets(other, c.own_file ? std::map<std::string, dunax_auth::Key>{{c.account, random_key()}}
                                        : std::map<std::string, dunax_auth::Key>{});
        // The server is already running and has its own copy of the environment, so these settings
        // reach only the client in this process.
        setenv("DUNAX_AUTH_SECRETS", other.c_str(), 1);
        setenv("DUNAX_AUTH_ACCOUNT", c.account, 1);
        start_client();
        int32_t v = 0;
        DUNAX_ERRBLK b = get(&v);
        EXPECT_TRUE(has(b, 123, c.code)) << c.what << ": " << b.facility[0] << "/" << b.code[0];
        // The authentication code and the 3/3112 entry must stand in the same block: for the first
        // case, 123/123001 together with 3/3112.
        EXPECT_TRUE(has(b, 3, 3112)) << c.what;
        DUNAX_ERRBLK x;
        DUNAX_CLIENT_EXIT(&x);
        client_up = false;
    }
    // The server went on serving: a client with the right secret gets its value.
    setenv("DUNAX_AUTH_SECRETS", secrets.c_str(), 1);
    setenv("DUNAX_AUTH_ACCOUNT", "operator", 1);
    start_client();
    int32_t v = 0;
    DUNAX_ERRBLK b = get(&v);
    EXPECT_EQ(b.code[0], -1) << b.facility[0] << "/" << b.code[0];
    EXPECT_EQ(v, 42);
    EXPECT_NE(sim_log().find("Authenticate Receive with client SECTEST on node"), std::string::npos) << sim_log();
}

// A peer that sends its CONNECT and goes away at once: the server's reply
// finds it gone and the connection closes before any authentication. The
// same client names must be served on their next connection.
TEST_F(SecuredEndToEnd, APeerGoneRightAfterItsConnectDoesNotLockItsNamesOut) {
    switch_on();
    start_sim();
    // The hand-made request uses the names the real client uses further down. Had the server kept
    // them marked as connected, that client's GET would fail.
    DUNAX_ADDRESS own{};
    std::snprintf(own.node, sizeof own.node, "LOCALHOST");
    std::snprintf(own.service, sizeof own.service, "SECTEST");
    uint32_t size = 0;
    DUNAX_ERRBLK bb = cleared_block();
    std::unique_ptr<void, decltype(&std::free)> req(
        transport::build_connect_request(own, "LOCALHOST", "DLGPSIM", "operator", "  ", "", &size, &bb), &std::free);
    ASSERT_TRUE(req) << bb.facility[0] << "/" << bb.code[0];
    auto* bytes = static_cast<uint8_t*>(req.get());
    // Converts the buffer in place, so it has to come before the send of the same bytes.
    ASSERT_EQ(msg::convert_for_send(bytes, size, -1, &bb), msg::SendConversion::ok);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(sim_port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::send(fd, bytes, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
    ::shutdown(fd, SHUT_WR);
    // The server answers and closes: read to the end (bounded).
    bool closed = false;
    // At most 200 polls of 50 ms, about ten seconds at scale 1. Reply data only keeps the loop
    // going; the end of the stream or a socket error sets closed.
    for (int i = 0; i < 200 && !closed; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, scaled(50)) <= 0) continue;
        char buf[512];
        closed = ::recv(fd, buf, sizeof buf, 0) <= 0;
    }
    ::close(fd);
    EXPECT_TRUE(closed);

    start_client();
    int32_t v = 0;
    DUNAX_ERRBLK b = get(&v);
    EXPECT_EQ(b.code[0], -1) << b.facility[0] << "/" << b.code[0] << "\n" << sim_log();
    EXPECT_EQ(v, 42);
}

TEST_F(SecuredEndToEnd, TheAddressListAndTheDeniedClientsFileOfTheServerApply) {
    struct Case {
        const char* what;
        // 1: the list names the addresses let in. 0: it names the ones turned away.
        uint32_t allows;
        const char* list;
        const char* denied;
        bool served;
        const char* logged;
    };
    const Case cases[] = {
        {"loopback allowed", 1, "127.-1.-1.-1", "", true, nullptr},
        {"loopback not on the allowed list", 1, "10.1.-1.-1", "", false,
         "WARNING: Incoming connection from 127.0.0.1 rejected by DUNAX Security"},
        {"loopback on the refused list", 0, "127.0.0.1", "", false,
         "WARNING: Incoming connection from 127.0.0.1 rejected by DUNAX Security"},
        {"denied by service", 1, "127.-1.-1.-1", "* SECT*\n", false,
         "Client SECTEST on Node LOCALHOST  Not Allowed to Make Requests"},
        {"denied by node", 1, "127.-1.-1.-1", "LOCAL *\n", false,
         "Not Allowed to Make Requests"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(pal::reg::set_dword(kDunaxKey, "DUNAXSocketSecurityAllows", c.allows), 0);
        ASSERT_EQ(pal::reg::set_multi_string(kDunaxKey, "DUNAXSocketSecurityList", {c.list}), 0);
        inst.write_file("def/dunax_DeniedClients.def", c.denied);
        // Two cases in a row expect the same warning, so the old log must go, or the earlier entry
        // would satisfy the later case.
        std::remove(inst.path("log/DUNAX_MSG.LOG").c_str());
        start_sim();
        start_client();
        int32_t v = 0;
        DUNAX_ERRBLK b = get(&v);
        EXPECT_EQ(b.code[0] == -1, c.served) << c.what << ": " << b.facility[0] << "/" << b.code[0];
        if (c.logged) {
            // The server writes its log in another process, possibly after the client has its
            // answer, so the text is waited for.
            EXPECT_TRUE(wait_until([&] { return sim_log().find(c.logged) != std::string::npos; }, scaled(5000)))
                << c.what << "\n" << sim_log();
        }
        DUNAX_ERRBLK x;
        DUNAX_CLIENT_EXIT(&x);
        client_up = false;
        sim->stop(scaled(5000));
        sim.reset();
    }
}

// The plug-in folder exists but is empty. The GET still succeeds, so a missing plug-in means
// service without authentication, not refusal; state 2 and the log entry are what show it.
TEST_F(SecuredEndToEnd, WithSecurityOnAndThePlugInMissingNothingIsAuthenticated) {
    const std::string empty = inst.path("empty");
    mkdir(empty.c_str(), 0755);
    switch_on(empty);
    start_sim();
    start_client();
    EXPECT_EQ(security::state(), 2);
    int32_t v = 0;
    DUNAX_ERRBLK b = get(&v);
    EXPECT_EQ(b.code[0], -1) << b.facility[0] << "/" << b.code[0];
    EXPECT_NE(message_log().find("Error 2 loading library " + empty + "/libdunaxauth.so "), std::string::npos)
        << message_log();
}

}  // namespace
}  // namespace dunax::test
