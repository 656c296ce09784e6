// Hostile and slow peers against the simulated device server: each attack
// runs from raw sockets beside this test program's own client, whose GETs
// must still get their values within their own time-out plus a small bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dunax/dunax.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/node_name.h"
#include "kernel/message/get_body.h"
#include "kernel/message/wire.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"
#include "tests/transport/raw_peer.h"

using dunax::test::Bytes;
using dunax::test::ChildProcess;
using dunax::test::Installation;
using dunax::test::RawSocket;
using dunax::test::WireHeader;

namespace {

using Clock = std::chrono::steady_clock;

int scaled(int ms) { return ms * dunax::test::timeout_scale(); }

constexpr char kSimConfig[] =
    "COUNT.A   LONG   100      counter   step=1\n"
    "TEXT.S    ASCII  \"x\"      constant\n";

constexpr char kDevices[] =
    "REACTOR3  localhost DLGPSIM\n"
    "DRIBBLER  localhost DRIBBLESRV\n";

// The legitimate client's time-out, and what a GET may take beyond it.
constexpr int32_t kGetTimeoutTenths = 30;
constexpr int kSlackMs = 1500;

std::string registry(const std::string& values) {
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n" +
           values;
}

// A raw connection to port from the given local address of the loopback
// network (127.0.0.2 stands for another machine: no interface has it).
RawSocket connect_from(const char* local, int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    ::inet_pton(AF_INET, local, &me.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(s);
        return RawSocket();
    }
    return RawSocket(s);
}

DUNAX_ADDRESS address(const char* node, const char* service) {
    DUNAX_ADDRESS a{};
    std::strncpy(a.node, node, sizeof a.node - 1);
    std::strncpy(a.service, service, sizeof a.service - 1);
    return a;
}

// A GET request as it goes over the wire from a peer of this platform:
// header in network order, body as built. n tags of the given type and
// length, all named name.
Bytes get_request(const char* src_service, int32_t list_id, int32_t access, int32_t frequency,
                  int n = 1, const char* name = "COUNT.A", int16_t type = DUNAX_TYPE_LONG,
                  int32_t length = 4) {
    const DUNAX_ADDRESS src = address("RAWNODE", src_service), dest = address("LOCALHOST", "DLGPSIM");
    std::string names;
    for (int i = 0; i < n; ++i) names += std::string(name) + '\0';
    DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {type, 0, length, n}};
    dunax::msg::GetRequestSpec spec{};
    spec.transNum = 5000 + static_cast<uint32_t>(list_id);
    spec.priority = 1;
    spec.accessType = access;
    spec.reqSrc = &src;
    spec.replyDest = &src;
    spec.msgSrc = &src;
    spec.msgDest = &dest;
    spec.device = "REACTOR3";
    spec.unit = 1;
    spec.frequency = frequency;
    spec.listId = list_id;
    spec.numTags = static_cast<uint32_t>(n);
    spec.tagNames = names.data();
    spec.tagTemplate = tpl;
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    if (dunax::msg::build_get_request(spec, &m, &blk) != dunax::msg::BuildResult::ok) return {};
    Bytes b(reinterpret_cast<uint8_t*>(m), reinterpret_cast<uint8_t*>(m) + m->header.msgSize);
    std::free(m);
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(b.data());
    h->platformCode = 2;  // the body as this platform lays it out
    h->bodyEncoding = 0;
    dunax::msg::header_to_wire(h);
    return b;
}

// The reply status of a GET reply as received raw (header in network
// order, body in this platform's order): its newest (facility, code).
std::pair<int32_t, int32_t> reply_status(const Bytes& m) {
    if (m.size() < DUNAX_HEADER_SIZE + 80) return {-2, -2};
    const uint32_t tpl = dunax::test::get32(m, 288);
    const size_t at = DUNAX_HEADER_SIZE + 12u * tpl;
    if (at + 80 > m.size()) return {-2, -2};
    DUNAX_ERRBLK b;
    std::memcpy(&b, m.data() + at, sizeof b);
    return {b.facility[0], b.code[0]};
}

int64_t vm_data_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmData:", 0) == 0) return std::atoll(line.c_str() + 7);
    return -1;
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        dunax::log::testing_reset();
        dunax::node::testing_reset_node_name();
        inst.write_file("def/dunax_nodename.txt", "localhost\n");
        inst.write_file("def/dunax_logical_devices.def", kDevices);
        inst.write_file("sim.cfg", kSimConfig);
        port = inst.add_service("DLGPSIM");
        dribble_port = inst.add_service("DRIBBLESRV");
        inst.add_service("HOSTILE");
    }
    void TearDown() override {
        if (client_started) {
            DUNAX_ERRBLK b;
            DUNAX_CLIENT_EXIT(&b);
        }
        if (sim) sim->stop(scaled(5000));
    }

    // Starts the simulated device server with the given registry values
    // and extra arguments, then this program's client.
    void start(const std::string& values = "", std::vector<std::string> extra = {}) {
        inst.write_registry(registry(values));
        std::vector<std::string> args{"DLGPSIM", inst.path("sim.cfg")};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<ChildProcess>(std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_dlgpsim", args,
                                             inst.root());
        ASSERT_TRUE(dunax::test::wait_until(
            [&] { return sim->stdout_text().find("serving") != std::string::npos || !sim->running(); },
            scaled(10000)))
            << sim->stderr_text();
        ASSERT_TRUE(sim->running()) << sim->stderr_text();
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_INIT("HOSTILE", &b);
        ASSERT_EQ(b.code[0], -1);
        DUNAX_CLIENT_DISCONNECT_TIME(0);
        client_started = true;
    }

    struct Outcome {
        DUNAX_ERRBLK blk;
        int32_t value = 0;
        int64_t ms = 0;
    };

    Outcome get_counter(const char* device = "REACTOR3", int32_t timeout = kGetTimeoutTenths) {
        Outcome o;
        static const char names[] = "COUNT.A";
        DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}};
        void* values = nullptr;
        DUNAX_TAG_STATUS* st = nullptr;
        DUNAX_TIMESTAMP* ts = nullptr;
        const auto t0 = Clock::now();
        DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, 5, timeout, nullptr, device, 0, 0, 7, 1, names, nullptr, tpl,
                         &values, &st, &ts, &o.blk);
        o.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (values) std::memcpy(&o.value, values, 4);
        return o;
    }

    // The legitimate client's GETs: each gets its value within its own
    // time-out plus the bound.
    void expect_gets_succeed(int count, const char* what) {
        SCOPED_TRACE(what);
        for (int i = 0; i < count; ++i) {
            Outcome o = get_counter();
            EXPECT_EQ(o.blk.code[0], -1) << "GET " << i << ": (" << o.blk.facility[0] << ", " << o.blk.code[0]
                                         << ")";
            EXPECT_GE(o.value, 100) << "GET " << i;
            EXPECT_LE(o.ms, kGetTimeoutTenths * 100 + scaled(kSlackMs)) << "GET " << i;
        }
    }

    std::string message_log() const { return inst.read_file("log/DUNAX_MSG.LOG"); }

    Installation inst;
    int port = 0, dribble_port = 0;
    std::unique_ptr<ChildProcess> sim;
    bool client_started = false;
};

// ---- connections that never say anything -------------------------------------

TEST_F(Hostile, AFullTableOfSilentConnectionsGivesWayToAClient) {
    // Silent connections are not timed out here: only giving way helps.
    start("\"DUNAXFirstMessageTimeout\"=dword:00000258\r\n");
    std::vector<RawSocket> flood;
    for (int i = 0; i < 132; ++i) {
        flood.push_back(RawSocket::connect_to(port));
        ASSERT_TRUE(flood.back().valid()) << i;
    }
    // The server has taken them all in once some have been pushed out.
    ASSERT_TRUE(dunax::test::wait_until(
        [&] {
            for (auto& s : flood)
                if (s.sees_close(20)) return true;
            return false;
        },
        scaled(10000)));
    expect_gets_succeed(5, "beside a full table of silent connections");
}

TEST_F(Hostile, ASilentConnectionIsClosedAfterTheFirstMessageTimeOut) {
    start("\"DUNAXFirstMessageTimeout\"=dword:0000000a\r\n");  // 1 s
    RawSocket silent = RawSocket::connect_to(port);
    RawSocket named = RawSocket::connect_to(port);
    WireHeader h;
    h.transType = DUNAX_TT_PING;
    h.destNode = "LOCALHOST";
    h.destService = "DLGPSIM";
    ASSERT_TRUE(named.send_bytes(h.wire()));
    EXPECT_TRUE(silent.sees_close(scaled(6000)));
    // A connection that named itself in time stays.
    EXPECT_FALSE(named.sees_close(scaled(1500)));
    expect_gets_succeed(2, "after the silent one went");
}

// ---- a peer that does not read -------------------------------------------------

TEST_F(Hostile, APeerThatDoesNotReadItsRepliesHoldsUpNobody) {
    start("\"DUNAXOutputQueueLimit\"=dword:00200000\r\n");  // 2 MB
    RawSocket deaf = RawSocket::connect_to(port);
    int small = 4096;
    ::setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Each reply is about 560 kB: 20000 tags.
    // The server may close it before the last requests are out (a fast
    // server passes the limit after four replies): sending then fails.
    int sent = 0;
    while (sent < 8 && deaf.send_bytes(get_request("DEAF", sent, 0, 0, 20000, "COUNT.A", DUNAX_TYPE_DOUBLE, 8)))
        ++sent;
    ASSERT_GE(sent, 4);
    expect_gets_succeed(6, "beside a peer that reads nothing");
    // That peer, and only it, was closed once its output passed the limit.
    // Its socket is read only after the server said so: reading earlier
    // would drain the queue and make the peer a reading one.
    EXPECT_TRUE(dunax::test::wait_until(
        [&] { return message_log().find("not taken") != std::string::npos; }, scaled(30000)))
        << message_log();
    EXPECT_TRUE(deaf.sees_close(scaled(20000)));
    EXPECT_TRUE(sim->running());
}

// ---- a peer that sends a byte at a time ----------------------------------------

TEST_F(Hostile, ABodySentAByteAtATimeHoldsUpNobody) {
    start("\"DUNAXMessageTimeout\"=dword:00000028\r\n");  // 4 s for a whole message
    const int64_t data_before = vm_data_kb(sim->pid());
    RawSocket slow = RawSocket::connect_to(port);
    Bytes req = get_request("SLOW", 1, 0, 0);
    ASSERT_TRUE(slow.send_bytes(req.data(), DUNAX_HEADER_SIZE));
    // A peer that announces the largest message and sends little of it.
    RawSocket huge = RawSocket::connect_to(port);
    WireHeader big;
    big.srcService = "HUGE";
    big.msgSize = 256u * 1024u * 1024u;
    ASSERT_TRUE(huge.send_bytes(big.wire()));

    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        size_t at = DUNAX_HEADER_SIZE;
        uint8_t filler[64] = {};
        for (int i = 0; i < 200 && !stop; ++i) {
            if (at < req.size()) slow.send_bytes(&req[at++], 1);
            huge.send_bytes(filler, sizeof filler);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    expect_gets_succeed(6, "beside two peers that send a byte at a time");
    const int64_t data_during = vm_data_kb(sim->pid());
    // Neither has finished its message within the message time-out.
    EXPECT_TRUE(huge.sees_close(scaled(10000)));
    stop = true;
    dribble.join();
    EXPECT_TRUE(slow.sees_close(scaled(10000)));
    // The announced 256 MB were never set aside.
    ASSERT_GT(data_before, 0);
    EXPECT_LT(data_during - data_before, 64 * 1024) << data_before << " -> " << data_during << " kB";
}

TEST_F(Hostile, AMessageLargerThanTheLimitIsRefusedAtItsHeader) {
    start("\"DUNAXMaxMessageSize\"=dword:00010000\r\n");  // 64 kB
    RawSocket big = RawSocket::connect_to(port);
    Bytes req = get_request("BIG", 1, 0, 0, 10000);
    ASSERT_GT(req.size(), 65536u);
    ASSERT_TRUE(big.send_bytes(req.data(), DUNAX_HEADER_SIZE));
    EXPECT_TRUE(big.sees_close(scaled(5000)));
    expect_gets_succeed(1, "after the refusal");
}

// ---- the client's time-out holds for the whole exchange -------------------------

TEST_F(Hostile, AReplyDribbledByTheServerEndsTheGetAtItsTimeOut) {
    start();
    // A device server on the port of DRIBBLESRV that answers the CONNECT and
    // then sends its GET reply one byte every 100 ms.
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(dribble_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        pollfd pf{lfd, POLLIN, 0};
        if (::poll(&pf, 1, scaled(10000)) <= 0) return;
        RawSocket c(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
        for (int k = 0; k < 4 && !stop; ++k) {
            Bytes m = c.recv_message(scaled(10000));
            if (m.empty()) return;
            const uint32_t tt = dunax::test::get32(m, 152);
            // The reply: addresses swapped, message type reply.
            Bytes r = m;
            std::memcpy(&r[156], &m[220], 64);
            std::memcpy(&r[220], &m[156], 64);
            dunax::test::put32(r, 284, DUNAX_MT_REPLY);
            if (tt == DUNAX_TT_CONNECT) {
                c.send_bytes(r);
                continue;
            }
            dunax::test::put32(r, 4, DUNAX_HEADER_SIZE + 4000);
            dunax::test::put32(r, 288, 0);
            r.resize(DUNAX_HEADER_SIZE + 4000);
            for (size_t i = 0; i < r.size() && !stop; ++i) {
                c.send_bytes(&r[i], 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(i < DUNAX_HEADER_SIZE ? 0 : 100));
            }
        }
    });
    Outcome o = get_counter("DRIBBLER", 20);
    stop = true;
    server.join();
    ::close(lfd);
    EXPECT_GT(o.blk.code[0], 0);
    EXPECT_LE(o.ms, 2000 + scaled(kSlackMs));
    expect_gets_succeed(1, "the other device server meanwhile");
}

// ---- a peer that claims another's name -----------------------------------------

TEST_F(Hostile, APeerFromAnotherAddressCannotTakeAClientsPlace) {
    start();
    expect_gets_succeed(1, "before");
    for (int round = 0; round < 20; ++round) {
        RawSocket spoof = connect_from("127.0.0.2", port);
        ASSERT_TRUE(spoof.valid());
        WireHeader h;
        h.srcNode = "LOCALHOST";
        h.srcService = "HOSTILE";  // this program's client
        h.destNode = "LOCALHOST";
        h.destService = "DLGPSIM";
        ASSERT_TRUE(spoof.send_bytes(h.wire()));
        EXPECT_TRUE(spoof.sees_close(scaled(5000))) << round;
        Outcome o = get_counter();
        EXPECT_EQ(o.blk.code[0], -1) << "round " << round << ": (" << o.blk.facility[0] << ", "
                                     << o.blk.code[0] << ")";
    }
    EXPECT_NE(message_log().find("claimed to be service HOSTILE on node LOCALHOST"), std::string::npos);
}

// ---- periodic work --------------------------------------------------------------

TEST_F(Hostile, PeriodicListsBeyondTheLimitOfOnePeerAreRefused) {
    start("", {"--max-lists", "4"});
    RawSocket greedy = RawSocket::connect_to(port);
    // Periods of an hour: only the first answer of each comes in the test.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(greedy.send_bytes(get_request("GREEDY", i, 1, 3600)));
    std::vector<std::pair<int32_t, int32_t>> statuses;
    for (int i = 0; i < 6; ++i) {
        Bytes r = greedy.recv_message(scaled(5000));
        ASSERT_FALSE(r.empty()) << i;
        statuses.push_back(reply_status(r));
    }
    for (int i = 0; i < 4; ++i) EXPECT_LE(statuses[i].second, 0) << i;
    for (int i = 4; i < 6; ++i) EXPECT_EQ(statuses[i], std::make_pair(8, 8131)) << i;
    expect_gets_succeed(1, "beside the refused lists");
}

// ---- SHUT -------------------------------------------------------------------------

TEST_F(Hostile, ASHUTFromAnotherMachineIsRefusedAndEverySHUTIsLogged) {
    start();
    WireHeader h;
    h.transType = DUNAX_TT_SHUT;
    h.msgType = DUNAX_MT_NOTIFICATION;
    h.srcService = "STRANGER";
    h.destNode = "LOCALHOST";
    h.destService = "DLGPSIM";
    RawSocket far = connect_from("127.0.0.2", port);
    ASSERT_TRUE(far.send_bytes(h.wire()));
    ASSERT_TRUE(dunax::test::wait_until(
        [&] { return message_log().find("SHUT received from service STRANGER") != std::string::npos; },
        scaled(5000)));
    EXPECT_NE(message_log().find("refused"), std::string::npos);
    expect_gets_succeed(2, "after the refused SHUT");
    EXPECT_TRUE(sim->running());

    h.srcService = "NEIGHBOUR";
    RawSocket near = RawSocket::connect_to(port);
    ASSERT_TRUE(near.send_bytes(h.wire()));
    EXPECT_EQ(sim->wait(scaled(5000)), 0);
    EXPECT_NE(message_log().find("SHUT received from service NEIGHBOUR"), std::string::npos);
}

TEST_F(Hostile, ASHUTFromAnywhereStopsAServerThatAllowsIt) {
    start("\"DUNAXShutOwnNodeOnly\"=dword:00000000\r\n");
    WireHeader h;
    h.transType = DUNAX_TT_SHUT;
    h.msgType = DUNAX_MT_NOTIFICATION;
    h.destNode = "LOCALHOST";
    h.destService = "DLGPSIM";
    RawSocket far = connect_from("127.0.0.2", port);
    ASSERT_TRUE(far.send_bytes(h.wire()));
    EXPECT_EQ(sim->wait(scaled(5000)), 0);
}

}  // namespace
