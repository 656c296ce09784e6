// The server runtime over real loopback connections: initialisation and
// identity, the receives and their queues, the send, polling and the
// service control operations. This test program is the server; peers are
// server_peer child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kernel/server/server_state.h"
#include "kernel/transport/connections.h"
#include "tests/server/server_fixture.h"
#include "tests/transport/raw_peer.h"

namespace dunax::test {
namespace {

using ServerInit = ServerFixture;
using ServerReceive = ServerFixture;
class ServerSendAndControl : public ServerFixture {
protected:
    // Answers a GET request of one LONG tag with value, a good status and
    // time ts, and expects the send to succeed.
    void send_good_reply(const DUNAX_MESSAGE* req, int32_t value, DUNAX_TIMESTAMP ts) {
        const DUNAX_TAG_STATUS st{0, 0, 0};
        DUNAX_ERRBLK reply_status, blk;
        DUNAX_SERVER_INITBLK(&reply_status);
        DUNAX_MESSAGE* reply = nullptr;
        DUNAX_SERVER_BLD_GETREPLY(req, &reply_status, &value, &st, &ts, &reply, &blk);
        ASSERT_NE(reply, nullptr) << pairs(blk);
        DUNAX_SERVER_SEND(50, reply, &blk);
        EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---- initialisation and identity --------------------------------------------

TEST_F(ServerInit, NamesOfUpTo31CharactersStartAndTheBufferGetsTheIdentity) {
    const std::string name31 = "svc_" + std::string(27, 'x');
    ASSERT_EQ(name31.size(), 31u);
    add_service(name31);
    DUNAX_ERRBLK blk = start(1, name31);
    ASSERT_TRUE(block_is_clear(blk)) << pairs(blk);
    EXPECT_STREQ(me_.node, node_.c_str());
    EXPECT_EQ(std::string(me_.service), "SVC_" + std::string(27, 'X'));
    DUNAX_ADDRESS id{};
    EXPECT_EQ(DUNAX_DAL_IDENTITY(&id), &id);
    EXPECT_EQ(std::memcmp(&id, &me_, sizeof id), 0);
    EXPECT_EQ(identity::server_kind(), 1);
    EXPECT_EQ(server::server_name(), name31);  // the buffer's service part, case kept

    // A given identity never replaces the one initialisation set.
    const DUNAX_ADDRESS other = address("ELSEWHERE", "OTHER");
    DUNAX_DAL_SET_IDENTITY(&other);
    DUNAX_DAL_IDENTITY(&id);
    EXPECT_STREQ(id.service, me_.service);
}

TEST_F(ServerInit, BadNamesAndBuffersAreRefusedBeforeAnythingStarts) {
    DUNAX_ERRBLK blk;
    DUNAX_ADDRESS a = address("", "SVC");
    const std::string name32(32, 'n');
    DUNAX_SERVER_INIT(1, name32.c_str(), &a, &blk);
    EXPECT_EQ(pairs(blk), "8:8125");
    DUNAX_SERVER_INIT(1, nullptr, &a, &blk);
    EXPECT_EQ(pairs(blk), "8:8125");
    DUNAX_SERVER_INIT(1, "SVC", nullptr, &blk);
    EXPECT_EQ(pairs(blk), "8:8126");
    DUNAX_ADDRESS empty_service = address("NODE", "");
    DUNAX_SERVER_INIT(1, "SVC", &empty_service, &blk);
    EXPECT_EQ(pairs(blk), "8:8126");
    EXPECT_EQ(identity::server_kind(), 0);
}

TEST_F(ServerInit, UndefinedServiceWarnsAndFailsOnItsListener) {
    DUNAX_ERRBLK blk = start(1, "NoSuchSvc");
    EXPECT_EQ(blk.facility[0], 8);
    EXPECT_EQ(blk.code[0], 8007);
    EXPECT_TRUE(contains(pairs(blk), "8:8007 3:3110 3:3021 2:2010")) << pairs(blk);
    EXPECT_TRUE(contains(pairs(blk), "2:2005")) << pairs(blk);
    EXPECT_TRUE(contains(message_log(), "Warning: Service not defined --> NoSuchSvc\n")) << message_log();
}

TEST_F(ServerInit, TheShutdownHelperNameIsNeverChecked) {
    DUNAX_ERRBLK blk = start(2, "dunax_sf_shutdown");
    EXPECT_EQ(blk.code[0], 8007);  // it has no port either
    EXPECT_FALSE(contains(message_log(), "Warning:")) << message_log();
}

TEST_F(ServerInit, QueueLimitComesFromTheRegistry) {
    add_service("QLIM");
    inst_.write_registry(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n"
        "\"DUNAXQueueLimit\"=dword:00000002\r\n");
    ASSERT_TRUE(block_is_clear(start(1, "QLIM")));
    EXPECT_EQ(server::queue_limit(), 2);
}

TEST_F(ServerInit, WithoutTheValueThereIsNoLimit) {
    add_service("QNONE");
    server::set_queue_limit(9);
    ASSERT_TRUE(block_is_clear(start(1, "QNONE")));
    EXPECT_EQ(server::queue_limit(), 0);
}

TEST_F(ServerInit, ExitKeepsTheIdentityAndASecondStartWorks) {
    add_service("AGAIN");
    ASSERT_TRUE(block_is_clear(start(4, "again")));
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_EXIT(&blk);
    started_ = false;
    EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
    DUNAX_ADDRESS id{};
    DUNAX_DAL_IDENTITY(&id);
    EXPECT_STREQ(id.service, "AGAIN");
    EXPECT_EQ(identity::server_kind(), 4);
    // Without the server mutex nothing can be queued.
    EXPECT_FALSE(server::server_mutex_ready());
    ASSERT_TRUE(block_is_clear(start(4, "again")));
    EXPECT_TRUE(server::server_mutex_ready());
}

TEST_F(ServerInit, ThreadCallsAndSmallAccessors) {
    DUNAX_ERRBLK blk;
    std::thread t([&] {
        DUNAX_SERVER_INIT_THREAD(&blk);
        if (blk.code[0] > 0) return;
        DUNAX_SERVER_EXIT_THREAD(&blk);
    });
    t.join();
    EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
    EXPECT_EQ(DUNAX_SERVER_SET_THREAD_STACK(65536), 65536u);
    EXPECT_EQ(server::thread_stack_size(), 65536u);
    EXPECT_EQ(IsMessageSizeCheckEnabled(), 0);
    EXPECT_STREQ(DUNAX_SERVER_VERSION(), DUNAX_CLIENT_VERSION());
    // Before initialisation the identity is empty and can be given once.
    DUNAX_ADDRESS id{};
    std::memset(&id, 0x55, sizeof id);
    DUNAX_DAL_IDENTITY(&id);
    EXPECT_EQ(id.node[0], 0);
    EXPECT_EQ(id.service[31], 0);
    DUNAX_ADDRESS half = address("NODE", "");
    DUNAX_DAL_SET_IDENTITY(&half);
    EXPECT_EQ(identity::server_address().node[0], 0);
    DUNAX_ADDRESS given = address("NODE", "SENDER");
    DUNAX_DAL_SET_IDENTITY(&given);
    EXPECT_STREQ(identity::server_address().service, "SENDER");
}

// ---- receives, queues and polling ------------------------------------------

TEST_F(ServerReceive, NothingArrivingIsNoFailure) {
    add_service("RCV0");
    ASSERT_TRUE(block_is_clear(start(1, "RCV0")));
    DUNAX_MESSAGE* m = reinterpret_cast<DUNAX_MESSAGE*>(&m);
    DUNAX_ERRBLK blk;
    EXPECT_EQ(DUNAX_SERVER_RECEIVE(2, &m, &blk), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
    DUNAX_ADDRESS* src = reinterpret_cast<DUNAX_ADDRESS*>(&blk);
    EXPECT_EQ(DUNAX_SERVER_RECEIVE2(1, &src, &m, &blk), 0);
    EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
    int32_t count = -1;
    EXPECT_EQ(DUNAX_SERVER_POLL(&count, &blk), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(DUNAX_SERVER_ACCEPT(&blk), 0);
    EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
}

TEST_F(ServerReceive, RepliesAreHandedOutBeforeRequests) {
    add_service("RCV1");
    ASSERT_TRUE(block_is_clear(start(1, "RCV1")));
    auto& p = peer({"client", "PEER1", "RCV1", "get:5", "msg:15:2:4242", "print:sent", "sleep:5000"});
    ASSERT_TRUE(accept_one(5000));
    ASSERT_TRUE(wait_until([&] { return printed(p, "sent"); }, 5000 * timeout_scale()));

    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    int32_t size = DUNAX_SERVER_RECEIVE(20, &m, &blk);
    ASSERT_NE(m, nullptr) << pairs(blk);
    EXPECT_EQ(m->header.msgType, DUNAX_MT_REPLY);
    EXPECT_EQ(m->header.transNum, 4242u);
    EXPECT_EQ(size, 292);
    EXPECT_STREQ(m->header.msgSrc.service, "PEER1");

    size = DUNAX_SERVER_RECEIVE(20, &m, &blk);
    ASSERT_NE(m, nullptr) << pairs(blk);
    EXPECT_EQ(m->header.transType, DUNAX_TT_GET);
    EXPECT_EQ(m->header.msgType, DUNAX_MT_REQUEST);
    EXPECT_EQ(static_cast<uint32_t>(size), m->header.msgSize);
    EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
}

TEST_F(ServerReceive, PollSeesAQueuedRequestWithoutInput) {
    add_service("RCV2");
    ASSERT_TRUE(block_is_clear(start(1, "RCV2")));
    auto& p = peer({"client", "PEER2", "RCV2", "msg:15:3:11:5", "msg:15:3:12:5", "msg:12:1:13",
                    "msg:19:1:14", "print:sent", "sleep:5000"});
    ASSERT_TRUE(accept_one(5000));
    ASSERT_TRUE(wait_until([&] { return printed(p, "sent"); }, 5000 * timeout_scale()));
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    // Both notifications are read (CONNECT and PING are dropped); one is
    // handed out, the other waits in the queue.
    ASSERT_GT(DUNAX_SERVER_RECEIVE(20, &m, &blk), 0) << pairs(blk);
    EXPECT_EQ(m->header.transNum, 11u);
    int32_t count = 0;
    EXPECT_EQ(DUNAX_SERVER_POLL(&count, &blk), 1);
    EXPECT_EQ(count, 1);
    ASSERT_GT(DUNAX_SERVER_RECEIVE(20, &m, &blk), 0);
    EXPECT_EQ(m->header.transNum, 12u);
    EXPECT_EQ(DUNAX_SERVER_RECEIVE(2, &m, &blk), 0);  // CONNECT and PING never come out
    EXPECT_EQ(m, nullptr);
}

// Messages that arrived together are read in one go by the transport and
// kept; every receive hands the next one out at once, in order, and only a
// receive with nothing queued or kept waits for its time-out.
TEST_F(ServerReceive, QueuedAndKeptMessagesAreHandedOutWithoutWaiting) {
    add_service("RCV4");
    ASSERT_TRUE(block_is_clear(start(1, "RCV4")));
    auto& p = peer({"client", "PEER4", "RCV4", "msg:15:3:41", "msg:15:3:42", "msg:15:3:43:8",
                    "msg:15:3:44", "print:sent", "sleep:5000"});
    ASSERT_TRUE(accept_one(5000));
    ASSERT_TRUE(wait_until([&] { return printed(p, "sent"); }, 5000 * timeout_scale()));
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t num : {41u, 42u, 43u, 44u}) {
        ASSERT_GT(DUNAX_SERVER_RECEIVE(50, &m, &blk), 0) << num << " " << pairs(blk);
        EXPECT_EQ(m->header.transNum, num);
        EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
    }
    // Each of the four would have waited 5 s had it looked for more input
    // than there was.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(DUNAX_SERVER_RECEIVE(1, &m, &blk), 0);
    EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
}

// One write of a peer that holds a request, a reply and the start of another
// request: one receive takes both whole messages (the reply is handed out
// first), and the third follows once its rest has come.
TEST_F(ServerReceive, MessagesThatCameInOneReadAndAMessageSplitAcrossReads) {
    const int port = add_service("RCV6");
    ASSERT_TRUE(block_is_clear(start(1, "RCV6")));
    RawSocket raw = RawSocket::connect_to(port);
    ASSERT_TRUE(raw.valid());
    ASSERT_TRUE(accept_one(5000));
    auto wire = [&](uint32_t num, int32_t msg_type) {
        WireHeader h;
        h.transNum = num;
        h.transType = DUNAX_TT_MSG;
        h.msgType = msg_type;
        h.srcNode = node_;
        h.srcService = "RAWPEER6";
        h.destNode = node_;
        h.destService = "RCV6";
        return h.wire();
    };
    Bytes burst = wire(61, DUNAX_MT_REQUEST);
    const Bytes reply = wire(62, DUNAX_MT_REPLY), third = wire(63, DUNAX_MT_REQUEST);
    burst.insert(burst.end(), reply.begin(), reply.end());
    burst.insert(burst.end(), third.begin(), third.begin() + 100);
    ASSERT_TRUE(raw.send_bytes(burst));

    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    for (uint32_t num : {62u, 61u}) {
        ASSERT_GT(DUNAX_SERVER_RECEIVE(50, &m, &blk), 0) << num << " " << pairs(blk);
        EXPECT_EQ(m->header.transNum, num);
        EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
    }
    ASSERT_TRUE(raw.send_bytes(third.data() + 100, third.size() - 100));
    ASSERT_GT(DUNAX_SERVER_RECEIVE(50, &m, &blk), 0) << pairs(blk);
    EXPECT_EQ(m->header.transNum, 63u);
    EXPECT_EQ(m->header.msgType, DUNAX_MT_REQUEST);
    EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
}

TEST_F(ServerReceive, Receive2NamesTheConnectionAndStopsOnAFailure) {
    add_service("RCV3");
    ASSERT_TRUE(block_is_clear(start(1, "RCV3")));
    auto& p = peer({"client", "PEER3", "RCV3", "msg:15:3:31", "print:sent", "sleep:300"});
    ASSERT_TRUE(accept_one(5000));
    ASSERT_TRUE(wait_until([&] { return printed(p, "sent"); }, 5000 * timeout_scale()));
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ADDRESS* src = nullptr;
    DUNAX_ERRBLK blk;
    ASSERT_GT(DUNAX_SERVER_RECEIVE2(20, &src, &m, &blk), 0) << pairs(blk);
    ASSERT_NE(src, nullptr);
    EXPECT_STREQ(src->service, "PEER3");
    EXPECT_STREQ(src->node, node_.c_str());
    // The peer goes away: the next receive reports it and hands out nothing.
    ASSERT_EQ(p.wait(10000 * timeout_scale()), 0);
    EXPECT_EQ(DUNAX_SERVER_RECEIVE2(20, &src, &m, &blk), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(blk.facility[0], 3) << pairs(blk);
    EXPECT_TRUE(blk.code[0] == 3083 || blk.code[0] == 3092) << pairs(blk);
}

TEST_F(ServerReceive, ReceiveFromTakesOnlyThatConnectionAndBypassesTheQueues) {
    add_service("RCV4");
    ASSERT_TRUE(block_is_clear(start(1, "RCV4")));
    DUNAX_ERRBLK blk;
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ADDRESS nobody = address(node_.c_str(), "NOBODY");
    EXPECT_EQ(DUNAX_SERVER_RECEIVE_FROM(&nobody, 5, &m, &blk), -1);
    EXPECT_EQ(pairs(blk), "8:8026 3:3081");

    auto& p = peer({"client", "PEER4", "RCV4", "msg:19:1:40", "msg:15:3:41:3", "print:sent", "sleep:5000"});
    ASSERT_TRUE(accept_one(5000));
    ASSERT_TRUE(wait_until([&] { return printed(p, "sent"); }, 5000 * timeout_scale()));
    // The accepted connection is named after the first message, so the
    // first receive goes to every connection.
    ASSERT_GT(DUNAX_SERVER_RECEIVE(20, &m, &blk), 0);  // (the PING is dropped)
    EXPECT_EQ(m->header.transNum, 41u);
    auto& q = peer({"client", "PEER4B", "RCV4", "msg:15:3:42", "print:named", "sleep:1000", "msg:19:1:43",
                    "msg:15:3:44", "print:sent", "sleep:5000"});
    ASSERT_TRUE(accept_one(5000));
    ASSERT_TRUE(wait_until([&] { return printed(q, "named"); }, 5000 * timeout_scale()));
    DUNAX_ADDRESS b = address(node_.c_str(), "PEER4B");
    EXPECT_EQ(DUNAX_SERVER_RECEIVE_FROM(&b, 20, &m, &blk), -1);  // not named yet
    ASSERT_GT(DUNAX_SERVER_RECEIVE(20, &m, &blk), 0);
    EXPECT_EQ(m->header.transNum, 42u);
    ASSERT_TRUE(wait_until([&] { return printed(q, "sent"); }, 5000 * timeout_scale()));
    ASSERT_GT(DUNAX_SERVER_RECEIVE_FROM(&b, 20, &m, &blk), 0) << pairs(blk);
    EXPECT_EQ(m->header.transNum, 44u);  // the PING in between is skipped
    EXPECT_EQ(DUNAX_SERVER_RECEIVE_FROM(&b, 2, &m, &blk), 0);
    EXPECT_TRUE(block_is_clear(blk));
}

TEST_F(ServerReceive, PatternReceiveWaitsForItsMessageAndQueuesTheRest) {
    add_service("RCV5");
    ASSERT_TRUE(block_is_clear(start(1, "RCV5")));
    auto& p = peer({"client", "PEER5", "RCV5", "msg:15:3:50", "print:named", "sleep:1000", "msg:15:3:51:8",
                    "msg:1:2:52", "msg:15:2:53:8", "msg:15:3:54", "print:sent", "sleep:20000"});
    ASSERT_TRUE(accept_one(5000));
    ASSERT_TRUE(wait_until([&] { return printed(p, "named"); }, 5000 * timeout_scale()));
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    ASSERT_GT(DUNAX_SERVER_RECEIVE(20, &m, &blk), 0);  // names the connection
    ASSERT_EQ(m->header.transNum, 50u);

    // A reply of type MSG with 8 data bytes from PEER5.
    const DUNAX_ADDRESS from = address(node_.c_str(), "PEER5");
    const int32_t mt = DUNAX_MT_REPLY, tt = DUNAX_TT_MSG, size = 8;
    int32_t got = DUNAX_SERVER_RECEIVE_MT_TT_FROM_SIZE(&from, &mt, &tt, &size, 50, &m, &blk);
    ASSERT_GT(got, 0) << pairs(blk);
    EXPECT_EQ(m->header.transNum, 53u);
    EXPECT_EQ(server::queue_count(server::Queue::Reply), 1);      // 52
    EXPECT_GE(server::queue_count(server::Queue::Request), 1);    // 51 (and 54 when it was there)
    // The ordinary receive gets the rest, the reply first.
    ASSERT_GT(DUNAX_SERVER_RECEIVE(20, &m, &blk), 0);
    EXPECT_EQ(m->header.transNum, 52u);
    ASSERT_GT(DUNAX_SERVER_RECEIVE(20, &m, &blk), 0);
    EXPECT_EQ(m->header.transNum, 51u);
    ASSERT_GT(DUNAX_SERVER_RECEIVE(20, &m, &blk), 0);
    EXPECT_EQ(m->header.transNum, 54u);

    // An entry added by hand comes out of the pattern receive at once.
    const auto own = plain_message(DUNAX_TT_MSG, DUNAX_MT_NOTIFICATION, 99, from, me_);
    ASSERT_EQ(DUNAX_SERVER_ADD_RECEIVE_FROM_QUEUE_ENTRY(reinterpret_cast<const DUNAX_MESSAGE*>(own.data()),
                                                        static_cast<int32_t>(own.size())),
              1);
    EXPECT_EQ(DUNAX_SERVER_RECEIVE_MT_TT_FROM_SIZE(&from, &mt, &tt, &size, 5, &m, &blk), 292);
    EXPECT_EQ(m->header.transNum, 99u);
    // Nothing of the pattern within the time-out: 0 and a clear block.
    EXPECT_EQ(DUNAX_SERVER_RECEIVE_MT_TT_FROM_SIZE(&from, &mt, &tt, &size, 2, &m, &blk), 0);
    EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
    // No connection to the address: no endless wait either.
    const DUNAX_ADDRESS none = address(node_.c_str(), "NOBODY");
    EXPECT_EQ(DUNAX_SERVER_RECEIVE_MT_TT_FROM_SIZE(&none, &mt, &tt, &size, 2, &m, &blk), 0);
}

TEST_F(ServerReceive, TheFilterTurnsOrdinaryReceivesIntoTheReceiveFromQueue) {
    add_service("RCV6");
    ASSERT_TRUE(block_is_clear(start(1, "RCV6")));
    const DUNAX_ADDRESS from = address(node_.c_str(), "PEER6");
    const int32_t mt = DUNAX_MT_NOTIFICATION, tt = DUNAX_TT_MSG, size = 4;
    ASSERT_EQ(DUNAX_SERVER_ENABLE_RECEIVE_FROM_QUEUE_ENTRY(&from, &mt, &tt, &size), 1);
    auto& p = peer({"client", "PEER6", "RCV6", "msg:15:3:60:4", "msg:15:3:61:5", "print:sent", "sleep:5000"});
    ASSERT_TRUE(accept_one(5000));
    ASSERT_TRUE(wait_until([&] { return printed(p, "sent"); }, 5000 * timeout_scale()));
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk;
    ASSERT_GT(DUNAX_SERVER_RECEIVE(20, &m, &blk), 0);
    EXPECT_EQ(m->header.transNum, 61u);
    EXPECT_EQ(server::queue_count(server::Queue::ReceiveFrom), 1);
    ASSERT_GT(DUNAX_SERVER_RECEIVE_MT_TT_FROM_SIZE(&from, &mt, &tt, &size, 5, &m, &blk), 0);
    EXPECT_EQ(m->header.transNum, 60u);
}

// ---- sending and service control ----------------------------------------------

TEST_F(ServerSendAndControl, ARepliesGoesBackOverTheRequestersConnection) {
    add_service("SND1");
    ASSERT_TRUE(block_is_clear(start(1, "SND1")));
    auto& p = peer({"client", "PEER7", "SND1", "get:7", "recv:1:100"});
    ASSERT_TRUE(accept_one(5000));
    DUNAX_MESSAGE* req = nullptr;
    DUNAX_ERRBLK blk;
    ASSERT_TRUE(wait_until([&] { return DUNAX_SERVER_RECEIVE(1, &req, &blk) > 0; }, 5000 * timeout_scale()));
    ASSERT_EQ(req->header.transType, DUNAX_TT_GET);
    send_good_reply(req, 1234, {5, 6});
    ASSERT_EQ(p.wait(10000 * timeout_scale()), 0);
    EXPECT_TRUE(contains(p.stdout_text(), "recv tt=1 mt=2 num=1007")) << p.stdout_text();
    // A reply opens nothing: to a destination without a connection it fails.
    auto lost = plain_message(DUNAX_TT_GET, DUNAX_MT_REPLY, 9, me_, address(node_.c_str(), "GONE"));
    DUNAX_SERVER_SEND(5, reinterpret_cast<const DUNAX_MESSAGE*>(lost.data()), &blk);
    EXPECT_EQ(blk.code[0], 3064) << pairs(blk);
    // A size below the header's passes the header check; the transport
    // refuses it, and nothing past the caller's header is read.
    auto small = plain_message(DUNAX_TT_GET, DUNAX_MT_REPLY, 9, me_, address(node_.c_str(), "PEER7"));
    reinterpret_cast<DUNAX_MSG_HEADER*>(small.data())->msgSize = 100;
    DUNAX_SERVER_SEND(5, reinterpret_cast<const DUNAX_MESSAGE*>(small.data()), &blk);
    EXPECT_TRUE(blk.code[0] == 3062 || blk.code[0] == 3064) << pairs(blk);
}

// A reply is written without first looking whether its peer is still there:
// to a client that sent its request and went away the reply reports no
// failure, and the server's next receive finds the closing and frees the
// connection.
TEST_F(ServerSendAndControl, AReplyToAPeerThatHasGoneLeavesItsClosingToTheNextReceive) {
    add_service("SND6");
    ASSERT_TRUE(block_is_clear(start(1, "SND6")));
    auto& p = peer({"client", "PEER10", "SND6", "get:7"});
    ASSERT_TRUE(accept_one(5000));
    ASSERT_EQ(p.wait(10000 * timeout_scale()), 0);
    DUNAX_MESSAGE* req = nullptr;
    DUNAX_ERRBLK blk;
    ASSERT_TRUE(wait_until([&] { return DUNAX_SERVER_RECEIVE(1, &req, &blk) > 0; }, 5000 * timeout_scale()));
    ASSERT_EQ(req->header.transType, DUNAX_TT_GET);
    int pos = -1;
    int32_t sock = -1, format = 0;
    ASSERT_TRUE(transport::conn::find_open(node_.c_str(), "PEER10", &pos, &sock, &format));

    send_good_reply(req, 1, {0, 0});

    DUNAX_MESSAGE* m = nullptr;
    ASSERT_TRUE(wait_until(
        [&] {
            DUNAX_SERVER_RECEIVE(1, &m, &blk);
            return !transport::conn::find_open(node_.c_str(), "PEER10", &pos, &sock, &format);
        },
        5000 * timeout_scale()));
    EXPECT_EQ(m, nullptr);
}

TEST_F(ServerSendAndControl, BeforeARequestIsSentTheDestinationIsDrained) {
    add_service("SND2");
    add_service("ECHO2");
    ASSERT_TRUE(block_is_clear(start(1, "SND2")));
    auto& echo = peer({"server", "ECHO2", "serve:20000"});
    ASSERT_TRUE(wait_until([&] { return printed(echo, "ready"); }, 5000 * timeout_scale()));
    const DUNAX_ADDRESS dest = address(node_.c_str(), "ECHO2");
    auto a = plain_message(DUNAX_TT_MSG, DUNAX_MT_NOTIFICATION, 70, me_, dest, 6);
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_SEND(50, reinterpret_cast<const DUNAX_MESSAGE*>(a.data()), &blk);
    ASSERT_TRUE(block_is_clear(blk)) << pairs(blk);
    ASSERT_TRUE(wait_until([&] { return printed(echo, "echoed 1"); }, 5000 * timeout_scale()));
    EXPECT_EQ(server::destination_info(dest).outstanding, 1);

    // The echo of the first message waits on the connection; the next send
    // reads it into the reply queue first (and counts it as answered).
    auto c = plain_message(DUNAX_TT_MSG, DUNAX_MT_NOTIFICATION, 71, me_, dest, 6);
    DUNAX_SERVER_SEND(50, reinterpret_cast<const DUNAX_MESSAGE*>(c.data()), &blk);
    ASSERT_TRUE(block_is_clear(blk)) << pairs(blk);
    EXPECT_EQ(server::queue_count(server::Queue::Reply), 1);
    const auto info = server::destination_info(dest);
    EXPECT_EQ(info.outstanding, 1);
    EXPECT_EQ(info.largest, static_cast<int32_t>(a.size()));
    DUNAX_MESSAGE* m = nullptr;
    ASSERT_GT(DUNAX_SERVER_RECEIVE(20, &m, &blk), 0);
    EXPECT_EQ(m->header.transNum, 70u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m) + 316, 6), "ABCDEF");
}

TEST_F(ServerSendAndControl, SendMessageWaitsForTheReplyOfItsNumber) {
    add_service("SND3");
    add_service("ECHO3");
    ASSERT_TRUE(block_is_clear(start(3, "SND3")));
    auto& echo = peer({"server", "ECHO3", "serve:20000"});
    ASSERT_TRUE(wait_until([&] { return printed(echo, "ready"); }, 5000 * timeout_scale()));
    const DUNAX_ADDRESS dest = address(node_.c_str(), "ECHO3");
    DUNAX_ERRBLK blk;
    void* data = nullptr;
    uint32_t length = 0;
    int32_t number = 0;
    DUNAX_SERVER_SEND_MESSAGE(&me_, &dest, 50, "hello", 5, &number, 1, &data, &length, &blk);
    ASSERT_TRUE(block_is_clear(blk)) << pairs(blk);
    EXPECT_EQ(number, 0);  // a fresh number was used; the caller's stays
    ASSERT_EQ(length, 5u);
    EXPECT_EQ(std::string(static_cast<const char*>(data), 5), "HELLO");

    // Without waiting: the outputs stay as they were; the given number is used.
    number = 777;
    void* untouched = &blk;
    uint32_t untouched_len = 99;
    DUNAX_SERVER_SEND_MESSAGE(&me_, &dest, 50, "abc", 3, &number, 0, &untouched, &untouched_len, &blk);
    EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
    EXPECT_EQ(untouched, &blk);
    EXPECT_EQ(untouched_len, 99u);
    ASSERT_TRUE(wait_until([&] { return printed(echo, "num=777 size=319"); }, 5000 * timeout_scale()))
        << echo.stdout_text();

    // An empty message cannot be described; nobody listening cannot be reached.
    DUNAX_SERVER_SEND_MESSAGE(&me_, &dest, 50, "", 0, nullptr, 0, nullptr, nullptr, &blk);
    EXPECT_EQ(blk.code[0], 4084) << pairs(blk);
    add_service("SILENT3");
    const DUNAX_ADDRESS silent = address(node_.c_str(), "SILENT3");
    DUNAX_SERVER_SEND_MESSAGE(&me_, &silent, 5, "x", 1, nullptr, 1, &data, &length, &blk);
    EXPECT_EQ(blk.code[0], 8042) << pairs(blk);
}

TEST_F(ServerSendAndControl, ShutdownConnectAndDisconnect) {
    add_service("CTL1");
    add_service("PEERCTL");
    add_service("DEAD1");
    ASSERT_TRUE(block_is_clear(start(1, "CTL1")));
    DUNAX_ERRBLK blk;

    // Arguments first.
    struct {
        void (*op)(const char*, const char*, DUNAX_ERRBLK*);
        const char *node, *service;
        const char* expected;
    } args[] = {
        {DUNAX_SERVER_SHUTDOWN, nullptr, "X", "8:8040"},
        {DUNAX_SERVER_SHUTDOWN, "N", "", "8:8041"},
        {DUNAX_SERVER_CONNECT_SERVICE, "", "X", "8:8080"},
        {DUNAX_SERVER_CONNECT_SERVICE, "N", nullptr, "8:8081"},
        {DUNAX_SERVER_DISCONNECT_SERVICE, nullptr, "X", "8:8080"},
        {DUNAX_SERVER_DISCONNECT_SERVICE, "N", "", "8:8081"},
    };
    for (const auto& a : args) {
        a.op(a.node, a.service, &blk);
        EXPECT_EQ(pairs(blk), a.expected);
    }

    // Nobody listens on DEAD1: nothing is sent.
    DUNAX_SERVER_SHUTDOWN(node_.c_str(), "DEAD1", &blk);
    EXPECT_EQ(blk.code[0], 8042);
    EXPECT_TRUE(contains(pairs(blk), "2:2027")) << pairs(blk);

    auto& p = peer({"server", "PEERCTL", "serve:20000"});
    ASSERT_TRUE(wait_until([&] { return printed(p, "ready"); }, 5000 * timeout_scale()));
    DUNAX_SERVER_CONNECT_SERVICE(node_.c_str(), "PEERCTL", &blk);
    ASSERT_TRUE(block_is_clear(blk)) << pairs(blk);
    int32_t found = 0;
    EXPECT_GT(DUNAX_CONN_LOOKUP(node_.c_str(), "PEERCTL", -1, 0, &found, &blk), 0);
    DUNAX_SERVER_SHUTDOWN(node_.c_str(), "PEERCTL", &blk);
    EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
    DUNAX_SERVER_DISCONNECT_SERVICE(node_.c_str(), "PEERCTL", &blk);
    EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
    EXPECT_EQ(DUNAX_CONN_LOOKUP(node_.c_str(), "PEERCTL", -1, 0, &found, &blk), -2);
    ASSERT_TRUE(wait_until([&] { return printed(p, "recv tt=13 mt=3"); }, 5000 * timeout_scale()))
        << p.stdout_text();
    const std::string out = p.stdout_text();
    EXPECT_TRUE(contains(out, "recv tt=7 mt=3")) << out;  // the SHUT
    EXPECT_FALSE(contains(out, "recv tt=12")) << out;     // CONNECT never reaches a server's code
}

TEST_F(ServerSendAndControl, GetDeviceFindsTheLogicalDeviceOfAService) {
    DUNAX_ERRBLK blk;
    char device[DUNAX_NAME_LEN];
    DUNAX_SERVER_GETDEVICE("DLGP_A", device, &blk);
    EXPECT_EQ(pairs(blk), "8:8123");  // no file yet
    inst_.write_file("def/dunax_logical_devices.def",
                     "LogicalDeviceName Node Service History\n"
                     "plant1 nodex DLGP_A\n"
                     "Plant2 NODEX dlgp_b HIST_B\n"
                     "plant3 NODEX DLGP_B\n");
    DUNAX_SERVER_GETDEVICE("dlgp_a", device, &blk);
    EXPECT_TRUE(block_is_clear(blk)) << pairs(blk);
    EXPECT_STREQ(device, "PLANT1");
    DUNAX_SERVER_GETDEVICE("DLGP_B", device, &blk);
    EXPECT_STREQ(device, "PLANT2");  // the first record wins
    DUNAX_SERVER_GETDEVICE("HIST_B", device, &blk);
    EXPECT_EQ(pairs(blk), "8:8124");
    DUNAX_SERVER_GETDEVICE(nullptr, device, &blk);
    EXPECT_EQ(pairs(blk), "8:8122");
    DUNAX_SERVER_GETDEVICE("DLGP_A", nullptr, &blk);
    EXPECT_EQ(pairs(blk), "8:8122");
}

}  // namespace
}  // namespace dunax::test
