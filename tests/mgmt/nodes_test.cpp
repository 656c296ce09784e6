// Two nodes on one machine. Node A ("localhost", listening on 127.0.0.1)
// is this test program's installation; node B ("127.0.0.2", listening on
// 127.0.0.2) has its own definitions, services file, registry, lock
// directory and data root, and its programs are started with that
// environment. Both list the management service on the same port, as the
// nodes of one plant do; B's device server is listed in B's file only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/mgmt/services_file.h"
#include "tests/mgmt/mgmt_fixture.h"

namespace dunax::test {
namespace {

constexpr const char* kNodeB = "127.0.0.2";

class TwoNodes : public ::testing::Test {
protected:
    void SetUp() override {
        log::testing_reset();
        node::testing_reset_node_name();
        b.write_file("def/dunax_nodename.txt", std::string(kNodeB) + "\n");
        manager_port = a.add_service("DUNAXManager");
        ASSERT_GT(manager_port, 0);
        b.add_service("DUNAXManager", manager_port);
        dlgp_port = b.hold_port();
        b.add_service("DLGPB", dlgp_port);
        b.write_file("sim.cfg", "COUNT.A LONG 100 counter step=1\n");
        a.write_file("data/dunax_manager.conf", "[manager]\n");
        b.write_file("data/dunax_manager.conf", "[manager]\n");
        a.write_file("def/dunax_logical_devices.def", std::string("REMOTE1 ") + kNodeB + " DLGPB\n");
        a.write_file("def/dunax_diag.cfg", "DIAGNOSTIC_LOGGING = ON\nCATEGORY, SOCKET, ON\n");
        DUNAX_ERRBLK blk;
        DUNAX_CLIENT_INIT("NODESTEST", &blk);
        ASSERT_TRUE(ok(blk)) << blk.code[0];
        DUNAX_CLIENT_DISCONNECT_TIME(0);
        DUNAX_USR_GetApplicationID(&me);
    }
    void TearDown() override {
        DUNAX_ERRBLK blk;
        DUNAX_CLIENT_EXIT(&blk);
        for (auto& p : children)
            if (p) p->stop(scaled(5000));
        children.clear();
    }

    // A program of node B: its environment, then the program.
    ChildProcess& on_b(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> v = {"-u", "DUNAXDATA",
                                      "DUNAXDEF=" + b.def_dir(),
                                      "DUNAXLOG=" + b.log_dir(),
                                      "DUNAXROOT=" + b.root() + "/",
                                      "DUNAXIO=" + b.root() + "/io/",
                                      "DUNAXDATAROOT=" + b.root() + "/data/",
                                      "DUNAX_REGISTRY_FILE=" + b.registry_file(),
                                      "DUNAX_LOCK_DIR=" + b.lock_dir(),
                                      "DUNAX_SERVICES_FILE=" + b.services_file(),
                                      std::string("DUNAX_LISTEN_ADDRESS=") + kNodeB,
                                      program};
        v.insert(v.end(), args.begin(), args.end());
        children.push_back(std::make_unique<ChildProcess>("/usr/bin/env", v, b.root()));
        return *children.back();
    }
    ChildProcess& on_a(const std::string& program, const std::vector<std::string>& args) {
        children.push_back(std::make_unique<ChildProcess>(program, args, a.root()));
        return *children.back();
    }
    std::string tools(const char* name) const { return std::string(DUNAX_TOOLS_BIN_DIR) + "/" + name; }
    void start_manager_b() {
        ChildProcess& m = on_b(tools("dunax_manager"), {"--config", b.path("data/dunax_manager.conf")});
        ASSERT_TRUE(wait_for_text(m, "serving as", 10000, true)) << m.stderr_text();
    }
    void start_manager_a() {
        ChildProcess& m = on_a(tools("dunax_manager"), {"--config", a.path("data/dunax_manager.conf")});
        ASSERT_TRUE(wait_for_text(m, "serving as", 10000, true)) << m.stderr_text();
    }
    void start_sim_b() {
        ChildProcess& s = on_b(tools("dunax_dlgpsim"), {"DLGPB", b.path("sim.cfg")});
        ASSERT_TRUE(wait_for_text(s, "serving", 10000)) << s.stdout_text() << s.stderr_text();
    }
    // Port choice in node B's file (read here; no process of B needed).
    int32_t b_choice(const char* service, int32_t proposal) {
        const char* old = getenv("DUNAX_SERVICES_FILE");
        const std::string saved = old ? old : "";
        setenv("DUNAX_SERVICES_FILE", b.services_file().c_str(), 1);
        char name[40];
        std::snprintf(name, sizeof name, "%s", service);
        int32_t found = 0;
        const int32_t r = CheckPortNumber(name, proposal ? &proposal : nullptr, &found);
        setenv("DUNAX_SERVICES_FILE", saved.c_str(), 1);
        return r;
    }

    Installation b;  // made first: its environment is left to its children
    Installation a;  // this program's
    int manager_port = 0, dlgp_port = 0;
    DUNAX_ADDRESS me{};
    std::vector<std::unique_ptr<ChildProcess>> children;
};

TEST_F(TwoNodes, AClientGetsFromADeviceServerWhosePortOnlyTheOtherNodeKnows) {
    start_manager_b();
    start_sim_b();
    ASSERT_EQ(DUNAX_MGMT_GetServicePort("DLGPB"), 0);  // not in node A's file

    DUNAX_ERRBLK blk;
    EXPECT_EQ(DUNAX_MGMT_GetRemoteServicePort("DLGPB", kNodeB, &blk), dlgp_port);
    EXPECT_TRUE(ok(blk)) << blk.facility[0] << "," << blk.code[0];
    EXPECT_EQ(DUNAX_MGMT_GetRemoteServicePort("NOSUCH", kNodeB, &blk), 0);

    const DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}};
    void* values = nullptr;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
    DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, 5, 50, nullptr, "REMOTE1", 0, 0, 1, 1, "COUNT.A", nullptr, tpl, &values, &st,
                     &ts, &blk);
    ASSERT_TRUE(ok(blk)) << blk.facility[0] << "," << blk.code[0] << " " << blk.facility[1] << "," << blk.code[1]
                         << a.read_file("log/DUNAX_MSG.LOG");
    EXPECT_EQ(st[0].status, 0);
    // A client program of node A (the library as programs load it, with its
    // diagnostics): the socket event tells where the port came from.
    std::string out;
    EXPECT_EQ(run_program(tools("dunax_cli"), {"-T", "LONG", "get", "REMOTE1", "COUNT.A"}, &out, scaled(20000)), 0)
        << out;
    const std::string diag = a.read_file("log/dunax_diag.log");
    EXPECT_NE(diag.find("Obtained port " + std::to_string(dlgp_port) + " for service DLGPB remotely from node " +
                        kNodeB),
              std::string::npos)
        << diag;
}

TEST_F(TwoNodes, WithoutTheOtherNodesManagerThePortIsLookedForLocally) {
    start_sim_b();
    DUNAX_ERRBLK blk;
    EXPECT_EQ(DUNAX_MGMT_GetRemoteServicePort("DLGPB", kNodeB, &blk), 0);
    EXPECT_FALSE(ok(blk));
    EXPECT_NE(a.read_file("log/DUNAX_MSG.LOG").find("MGMT_SEND_MESSAGE FAILED"), std::string::npos);
    // Once node A's own file lists it, the GET goes through.
    a.add_service("DLGPB", dlgp_port);
    const DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}};
    void* values = nullptr;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
    DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, 5, 50, nullptr, "REMOTE1", 0, 0, 1, 1, "COUNT.A", nullptr, tpl, &values, &st,
                     &ts, &blk);
    ASSERT_TRUE(ok(blk)) << blk.facility[0] << "," << blk.code[0];
    std::string out;
    EXPECT_EQ(run_program(tools("dunax_cli"), {"-T", "LONG", "get", "REMOTE1", "COUNT.A"}, &out, scaled(20000)), 0)
        << out;
    EXPECT_NE(a.read_file("log/dunax_diag.log").find("Will attempt to obtain it locally"), std::string::npos);
}

TEST_F(TwoNodes, TwoNodesAgreeOnAPortForANewService) {
    // Node A's first choice is taken on node B, so B answers with its own.
    char name[] = "NEWSVC";
    int32_t found = 0;
    const int32_t a_first = CheckPortNumber(name, nullptr, &found);
    ASSERT_GT(a_first, 0);
    b.add_service("BUSYONB", a_first);
    start_manager_b();

    DUNAX_ERRBLK blk;
    const int32_t agreed = DUNAX_MGMT_AgreeOnPort(&me, "NEWSVC", kNodeB, 50, &blk);
    ASSERT_GT(agreed, 0) << blk.facility[0] << "," << blk.code[0];
    EXPECT_TRUE(ok(blk));
    EXPECT_NE(agreed, a_first);
    EXPECT_EQ(b_choice("NEWSVC", agreed), agreed);  // B keeps it
    EXPECT_EQ(AddServiceToFile("NEWSVC", agreed), 1);  // and so does A

    // With both managers: the port both keep.
    start_manager_a();
    const int32_t both = DUNAX_MGMT_AgreeOnPort2(&me, "NEW2", "localhost", kNodeB, 50, &blk);
    ASSERT_GT(both, 0) << blk.facility[0] << "," << blk.code[0];
    EXPECT_EQ(b_choice("NEW2", both), both);
    EXPECT_EQ(DUNAX_MGMT_AgreeOnPort(&me, "NEW2", "localhost", 50, &blk), both);
    EXPECT_EQ(DUNAX_MGMT_AgreeOnPort(&me, "NEW2", kNodeB, 50, &blk), both);
}

TEST_F(TwoNodes, RemovingATcpServiceThroughTheOtherNodesManager) {
    b.add_service("OLDSVC", 7300);
    start_manager_b();
    DUNAX_ERRBLK blk;
    const DUNAX_ADDRESS node_b = address(kNodeB, "");
    DUNAX_MGMT_REMOVE_SERVER_TCPIP_SERVICE(&me, &node_b, "OLDSVC", 50, &blk);
    EXPECT_TRUE(ok(blk)) << blk.facility[0] << "," << blk.code[0];
    EXPECT_EQ(b.read_file("services").find("OLDSVC"), std::string::npos);
    EXPECT_NE(b.read_file("def/services.bak").find("OLDSVC"), std::string::npos);
    DUNAX_MGMT_REMOVE_SERVER_TCPIP_SERVICE(&me, &node_b, "OLDSVC", 50, &blk);
    EXPECT_EQ(blk.code[0], 15030);
}

TEST_F(TwoNodes, AgreementGivesUpOnAPeerThatKeepsChangingItsAnswer) {
    // An answerer on this node's management port that alternates between
    // two ports.
    ChildProcess& alt = on_a("port_answerer", {"7401", "7402"});
    ASSERT_TRUE(wait_for_text(alt, "port answerer up", 10000));
    DUNAX_ERRBLK blk;
    EXPECT_EQ(DUNAX_MGMT_AgreeOnPort(&me, "ALT", "localhost", 20, &blk), -1);
    EXPECT_EQ(blk.code[0], 4086);
    EXPECT_TRUE(wait_for_text(alt, "asked 32\n", 5000)) << alt.stdout_text();
    const std::string out = alt.stdout_text();
    EXPECT_EQ(out.find("asked 33\n"), std::string::npos) << out;
}

TEST_F(TwoNodes, AgreementTakesThePortAPeerInsistsOn) {
    ChildProcess& same = on_a("port_answerer", {"7411"});
    ASSERT_TRUE(wait_for_text(same, "port answerer up", 10000));
    DUNAX_ERRBLK blk;
    EXPECT_EQ(DUNAX_MGMT_AgreeOnPort(&me, "SAME", "localhost", 20, &blk), 7411);
    EXPECT_TRUE(ok(blk));
}

TEST_F(TwoNodes, CollaborativeRequestsReachTheDeviceServerItself) {
    const int port = a.add_service("COLLAB1");
    ASSERT_GT(port, 0);
    ChildProcess& srv = on_a("collab_server", {"COLLAB1"});
    ASSERT_TRUE(wait_for_text(srv, "collab server up", 10000));
    const DUNAX_ADDRESS target = address("localhost", "COLLAB1");
    DUNAX_ERRBLK blk;
    DUNAX_MGMT_REFRESH_COLLABORATIVE(&me, &target, 50, 5, &blk);
    EXPECT_TRUE(ok(blk)) << blk.code[0];
    int32_t v = -1;
    DUNAX_MGMT_GET_COLLAB_CHANGETYPE(&me, &target, 50, &v, &blk);
    EXPECT_TRUE(ok(blk)) << blk.code[0] << srv.stdout_text();
    EXPECT_EQ(v, 105);
    DUNAX_MGMT_GET_COLLAB_SRC_FWD_STS(&me, &target, 50, &v, &blk);
    EXPECT_TRUE(ok(blk));
    EXPECT_EQ(v, 7);

    // A failure the device server reports becomes the caller's, and no value
    // is copied beside it.
    DUNAX_MGMT_REFRESH_COLLABORATIVE(&me, &target, 50, -1, &blk);
    EXPECT_EQ(blk.facility[0], 15);
    EXPECT_EQ(blk.code[0], 15036);
    v = -1;
    DUNAX_MGMT_GET_COLLAB_SRC_FWD_STS(&me, &target, 50, &v, &blk);
    EXPECT_EQ(blk.code[0], 15036);
    EXPECT_EQ(v, -1);
    DUNAX_MGMT_RESUME_COLLABORATIVE(&me, &target, 50, &blk);
    EXPECT_TRUE(ok(blk));
    DUNAX_MGMT_GET_COLLAB_CHANGETYPE(&me, &target, 50, &v, &blk);
    EXPECT_TRUE(ok(blk));
    EXPECT_EQ(v, 99);

    // Nobody listening: the connection's failure.
    const int idle = a.add_service("NOBODY");
    ASSERT_GT(idle, 0);
    const DUNAX_ADDRESS none = address("localhost", "NOBODY");
    DUNAX_MGMT_RESUME_COLLABORATIVE(&me, &none, 10, &blk);
    EXPECT_FALSE(ok(blk));
}

// While one thread waits for another node's management service to name a
// port, other threads still open connections of their own: the question is
// not asked under the connection table's lock.
TEST_F(TwoNodes, AConnectWaitingForTheOtherNodesManagerHoldsUpNoOtherConnect) {
    // Node B's management service accepts and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    const int one = 1;
    ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(manager_port));
    ::inet_pton(AF_INET, kNodeB, &at.sin_addr);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << errno;
    ASSERT_EQ(::listen(silent, 4), 0);
    // Node A's own device server.
    const int local_port = a.hold_port();
    a.add_service("DLGPA", local_port);
    a.write_file("sim.cfg", "COUNT.A LONG 100 counter step=1\n");
    a.write_file("def/dunax_logical_devices.def",
                 std::string("REMOTE1 ") + kNodeB + " DLGPB\nLOCAL1 localhost DLGPA\n");
    ChildProcess& sim = on_a(tools("dunax_dlgpsim"), {"DLGPA", a.path("sim.cfg")});
    ASSERT_TRUE(wait_for_text(sim, "serving", 10000)) << sim.stdout_text() << sim.stderr_text();

    const DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}};
    std::atomic<bool> remote_done{false};
    std::thread remote([&] {
        DUNAX_ERRBLK blk;
        void* values = nullptr;
        DUNAX_TAG_STATUS* st = nullptr;
        DUNAX_TIMESTAMP* ts = nullptr;
        DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, 5, 50, nullptr, "REMOTE1", 0, 0, 1, 1, "COUNT.A", nullptr, tpl, &values,
                         &st, &ts, &blk);
        remote_done = true;
    });
    // The remote GET is waiting once node B's management service has its
    // connection.
    pollfd p{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, scaled(10000)), 1);
    const int asked = ::accept(silent, nullptr, nullptr);
    ASSERT_GE(asked, 0);

    DUNAX_ERRBLK blk;
    void* values = nullptr;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
    DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, 5, 50, nullptr, "LOCAL1", 0, 0, 1, 1, "COUNT.A", nullptr, tpl, &values, &st,
                     &ts, &blk);
    EXPECT_TRUE(ok(blk)) << blk.facility[0] << "," << blk.code[0];
    EXPECT_FALSE(remote_done.load()) << "the local GET waited for the remote question to end";
    ::close(asked);  // the question fails, the remote GET goes on locally
    remote.join();
    ::close(silent);
}

}  // namespace
}  // namespace dunax::test
