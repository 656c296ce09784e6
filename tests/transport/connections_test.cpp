// The connection table over real loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/transport/transport_fixture.h"

namespace dunax::test {
namespace {

// Reads the whole log afresh on each call, so counts taken from it cover everything printed so far
// in the test. If the file cannot be opened the result is an empty string, which then counts as
// zero matches.
std::string message_log() {
    std::ifstream f(log::log_path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The search resumes one character after each hit, so overlapping matches count as well: "aa" is
// found twice in "aaa".
size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// The heading and underline lines of a printed table.
constexpr const char* kHeadFormat = "\n%2s %3s      %2.2s %6s  %-30.30s %-30.30s %-30.30s";
// The fixed widths give the blank or state column the same offset as in the heading format: 13
// characters, with the newline, come before it in both. The names are padded and cut to 30, so a
// row is 116 characters long and fits the buffers below.
constexpr const char* kRowFormat = "\n%4d %4d   %2.2s %6d  %-30.30s %-30.30s %-30.30s";
std::string line(const char* a, const char* b, const char* c, const char* d) {
    char out[200];
    std::snprintf(out, sizeof out, kHeadFormat, " ", a, " ", b, c, d, "--------");
    return out;
}
// Starts with the newline of the format, so a match is a heading at the start of a line. The
// blanks after "Node" make no difference, since the column is padded to 30 anyway.
const std::string kHeading = [] {
    char out[200];
    std::snprintf(out, sizeof out, kHeadFormat, " ", "Pos", " ", "Socket", "Node    ", "Service", "Version");
    return std::string(out);
}();
std::string row(int line_no, int pos, int sock, const char* node, const char* service, const char* version) {
    char out[200];
    std::snprintf(out, sizeof out, kRowFormat, line_no, pos, "  ", sock, node, service, version);
    return out;
}

using Connections = TransportTest;

// Position 0 is kept for the listener even in a client, which leaves positions 1 to 127 for
// connections.
TEST_F(Connections, TheTableHolds127AndIsPrintedOnceWhenFull) {
    start_client();
    RawListener l;
    // All 128 names lead to the same port. Entries are told apart by name, so one listener is
    // enough to fill the table and still have one name left over.
    for (int i = 1; i <= 128; ++i) inst.add_service("S" + std::to_string(i), l.port());
    // Accept on the raw side as the connections come in.
    std::atomic<bool> stop{false};
    std::vector<RawSocket> accepted;
    // Accepts with a short wait so that it soon notices stop. The sockets are kept in the vector
    // because dropping one would close the connection while the table is being filled.
    std::thread acceptor([&] {
        while (!stop) {
            RawSocket s = l.accept_one(20);
            if (s.valid()) accepted.push_back(std::move(s));
        }
    });
    // Socket -1 means the lookup goes by the names, and the 1 after it allows a missing entry to
    // be created. found stays 0 for a new entry, and positions are given out in ascending order.
    for (int i = 1; i <= 127; ++i) {
        int32_t found = -1;
        std::string svc = "S" + std::to_string(i);
        int32_t pos = DUNAX_CONN_LOOKUP("127.0.0.1", svc.c_str(), -1, 1, &found, &blk);
        ASSERT_FALSE(failed(blk)) << i << codes(blk);
        EXPECT_EQ(pos, i);
        EXPECT_EQ(found, 0);
    }
    EXPECT_EQ(open_connections(), 127);
    // The second refused attempt fails alike but must not print the table again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(DUNAX_CONN_LOOKUP("127.0.0.1", "S128", -1, 1, nullptr, &blk), -1);
        EXPECT_EQ(codes(blk), "(3,3004)");
    }
    EXPECT_EQ(count_of(message_log(), kHeading), 1u);

    // An existing entry is found without connecting again.
    int32_t found = 0;
    EXPECT_EQ(DUNAX_CONN_LOOKUP("127.0.0.1", "S5", -1, 1, &found, &blk), 5);
    EXPECT_EQ(found, 1);

    // Once an entry is created again, a full table is printed again.
    EXPECT_EQ(DUNAX_CONN_CLOSE("127.0.0.1", "S5", -1, nullptr, &blk), 5);
    // S128 takes the place that S5 gave up, so the table is full again and the next lookup of S5
    // is the one refused. That refusal causes the second print.
    EXPECT_EQ(DUNAX_CONN_LOOKUP("127.0.0.1", "S128", -1, 1, nullptr, &blk), 5);
    EXPECT_EQ(DUNAX_CONN_LOOKUP("127.0.0.1", "S5", -1, 1, nullptr, &blk), -1);
    EXPECT_EQ(count_of(message_log(), kHeading), 2u);
    stop = true;
    acceptor.join();
}

TEST_F(Connections, AFailedConnectLeavesNoEntry) {
    start_client();
    inst.add_service("NOBODY");
    // The position is returned even though the connect failed, so a caller has to look at blk. The
    // outer code comes first and its cause second.
    EXPECT_EQ(DUNAX_CONN_LOOKUP("127.0.0.1", "NOBODY", -1, 1, nullptr, &blk), 1);
    EXPECT_EQ(blk.code[0], 3005);
    EXPECT_EQ(blk.code[1], 2027);
    EXPECT_EQ(open_connections(), 0);
    // With creation turned off a missing entry gives -2, unlike the -1 of a full table.
    EXPECT_EQ(DUNAX_CONN_LOOKUP("127.0.0.1", "NOBODY", -1, 0, nullptr, &blk), -2);
}

TEST_F(Connections, DisconnectingAllKeepsTheListener) {
    int port = start_server();
    RawSocket a = connect_raw(port), b = connect_raw(port);
    RawListener l;
    inst.add_service("OUT", l.port());
    ASSERT_GE(DUNAX_CONN_LOOKUP("127.0.0.1", "OUT", -1, 1, nullptr, &blk), 1);
    RawSocket c = l.accept_one(scaled(2000));
    // Two accepted connections and one outgoing one; the listener is not counted.
    EXPECT_EQ(open_connections(), 3);

    DUNAX_CONN_DISCONNECT(nullptr, nullptr, &blk);
    EXPECT_FALSE(failed(blk)) << codes(blk);
    EXPECT_EQ(open_connections(), 0);
    EXPECT_TRUE(a.sees_close(scaled(2000)));
    EXPECT_TRUE(b.sees_close(scaled(2000)));
    EXPECT_TRUE(c.sees_close(scaled(2000)));
    DUNAX_CONNECTION t[DUNAX_MAX_SOCKETS];
    transport::conn::snapshot(t);
    EXPECT_GE(t[0].socket, 0);
    EXPECT_TRUE(connect_raw(port).valid());  // still accepting
}

TEST_F(Connections, DisconnectArgumentsAndState) {
    struct Case {
        const char* node;
        const char* service;
        int32_t code;
    };
    // Node and service must be given together or both be left out. The arguments are checked
    // before the state: nothing has been started here, yet a half-given pair gets its own code,
    // and only the complete call below reports 3042.
    const Case cases[] = {{nullptr, "S", 3041}, {"", "S", 3041}, {"N", nullptr, 3040}, {"N", "", 3040}};
    for (const Case& c : cases) {
        DUNAX_CONN_DISCONNECT(c.node, c.service, &blk);
        EXPECT_EQ(codes(blk), "(3," + std::to_string(c.code) + ")");
    }
    DUNAX_CONN_DISCONNECT(nullptr, nullptr, &blk);
    EXPECT_EQ(codes(blk), "(3,3042)");
}

TEST_F(Connections, ClosingWhatIsNotThereChangesNothing) {
    int port = start_server();
    RawSocket a = connect_raw(port);
    DUNAX_ADDRESS names = address("X", "Y");
    EXPECT_LT(DUNAX_CONN_CLOSE("NONODE", "NOSVC", -1, &names, &blk), 0);
    // Looks for a socket number that no entry has. The names passed in must stay as they were when
    // nothing is found.
    EXPECT_LT(DUNAX_CONN_CLOSE(nullptr, nullptr, 9999, &names, &blk), 0);
    EXPECT_STREQ(names.node, "X");
    EXPECT_EQ(open_connections(), 1);
}

TEST_F(Connections, PeerVersionsBySocketNamesAndNode) {
    start_client();
    RawListener l;
    inst.add_service("V1", l.port());
    inst.add_service("V2", l.port());
    int32_t p1 = DUNAX_CONN_LOOKUP("127.0.0.1", "V1", -1, 1, nullptr, &blk);
    int32_t p2 = DUNAX_CONN_LOOKUP("127.0.0.1", "V2", -1, 1, nullptr, &blk);
    ASSERT_GE(p1, 1);
    ASSERT_GE(p2, 1);
    DUNAX_CONNECTION t[DUNAX_MAX_SOCKETS];
    transport::conn::snapshot(t);
    // A new outgoing entry starts with the own version.
    EXPECT_EQ(t[p1].peerVersion.major, 17);
    EXPECT_EQ(t[p1].peerVersion.build, 266);

    DUNAX_VERSION v{12, 3, 0, 1};
    EXPECT_EQ(DUNAX_CONN_SET_PEER_VERSION("127.0.0.1", "V2", -1, &v, 1000, &blk), p2);
    DUNAX_VERSION w{9, 9, 9, 9};
    // Addresses the entry by its socket alone, with the number taken from the snapshot above.
    EXPECT_EQ(DUNAX_CONN_SET_PEER_VERSION(nullptr, nullptr, t[p1].socket, &w, -1, &blk), p1);

    DUNAX_VERSION got{};
    // Starts at a value no entry holds, so an output left unset would show.
    int64_t when = -5;
    EXPECT_EQ(DUNAX_CONN_GET_PEER_VERSION("127.0.0.1", "V2", -1, &got, &when, &blk), p2);
    EXPECT_EQ(got.major, 12);
    EXPECT_EQ(when, 1000);
    EXPECT_EQ(DUNAX_CONN_GET_PEER_VERSION("127.0.0.1", "V1", -1, &got, &when, &blk), p1);
    EXPECT_EQ(got.major, 9);
    EXPECT_EQ(when, 0);  // time -1 left it alone
    // A node alone (with a socket) finds the first entry of that node.
    EXPECT_EQ(DUNAX_CONN_GET_PEER_VERSION("127.0.0.1", nullptr, 0, &got, &when, &blk), p1);
    EXPECT_EQ(DUNAX_CONN_GET_PEER_VERSION("127.0.0.1", "V1", -1, nullptr, &when, &blk), -1);
    EXPECT_EQ(DUNAX_CONN_GET_PEER_VERSION("OTHER", "V1", -1, &got, &when, &blk), -1);
}

TEST_F(Connections, PollSeesTheListenerAndTrafficOfOneConnection) {
    int port = start_server();
    RawSocket a = connect_raw(port);
    int32_t count = -1;
    EXPECT_EQ(DUNAX_CONN_POLL(nullptr, 0, &count, &blk), 0);
    EXPECT_EQ(count, 0);

    RawSocket waiting = RawSocket::connect_to(port);  // not accepted yet
    // Without an address the listener is watched too: the result 1 reports it, and it is included
    // in count.
    EXPECT_EQ(DUNAX_CONN_POLL(nullptr, scaled(2000000), &count, &blk), 1);
    EXPECT_EQ(count, 1);

    ASSERT_TRUE(a.send_bytes("x", 1));
    DUNAX_CONNECTION t[DUNAX_MAX_SOCKETS];
    transport::conn::snapshot(t);
    int pos = 0;
    for (int i = 1; i < DUNAX_MAX_SOCKETS && !pos; ++i)
        if (t[i].socket >= 0) pos = i;
    ASSERT_GT(pos, 0);
    // Accepted entries stay unnamed until their first message; poll by the
    // (empty) names of that entry.
    DUNAX_ADDRESS unnamed{};
    // With an address only that connection is looked at. The result is 0 although a connect still
    // waits at the listener.
    EXPECT_EQ(DUNAX_CONN_POLL(&unnamed, scaled(2000000), &count, &blk), 0);
    EXPECT_EQ(count, 1);
    DUNAX_ADDRESS nobody = address("NO", "ONE");
    EXPECT_EQ(DUNAX_CONN_POLL(&nobody, 1000000, &count, &blk), 0);
    EXPECT_EQ(count, 0);
}

TEST_F(Connections, ThePrintedTableShowsEveryPosition) {
    int port = start_server();
    RawSocket a = connect_raw(port);
    DUNAX_CONNECTION t[DUNAX_MAX_SOCKETS];
    transport::conn::snapshot(t);
    DUNAX_CONN_PRINT();
    std::string text = message_log();
    EXPECT_EQ(count_of(text, kHeading), 1u);
    EXPECT_NE(text.find(kHeading + line("---", "------", "--------", "--------")), std::string::npos)
        << text;
    // The three rows show the three kinds of entry: the listener with the own version, an accepted
    // peer that has not yet named itself, and an unused place with socket -1.
    EXPECT_NE(text.find(row(1, 0, t[0].socket, "Listener Socket", "", "17.0.0.266")), std::string::npos);
    EXPECT_NE(text.find(row(2, 1, t[1].socket, "******", "******", "0.0.0.0")), std::string::npos);
    EXPECT_NE(text.find(row(128, 127, -1, "", "", "0.0.0.0") + "\n"), std::string::npos);
}

TEST_F(Connections, AServerWithoutAServicePortFailsToStart) {
    identity::set_server_kind(1);
    DUNAX_CONN_INIT("UNLISTED", 1, &blk);
    // The failed start carries 3110 with its cause 3021 behind it, and the table size can still be
    // asked for.
    EXPECT_EQ(blk.code[0], 3110) << codes(blk);
    EXPECT_EQ(blk.code[1], 3021) << codes(blk);
    EXPECT_EQ(DUNAX_CORE_MAX_SOCKETS(), 128);
}

}  // namespace
}  // namespace dunax::test
