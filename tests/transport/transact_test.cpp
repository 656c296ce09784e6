// One request and its reply, against a raw peer.
#include <gtest/gtest.h>

#include <thread>

#include "kernel/transport/transact.h"
#include "tests/transport/transport_fixture.h"

namespace dunax::test {
namespace {

using transport::dunax_transact;

// The test holds both ends of one connection: the library is the client, and peer is the accepted
// socket that the tests drive by hand. dunax_transact blocks while it waits, so an answering peer
// runs in a second thread. That thread is joined before any ASSERT, because a fatal assertion
// returns from the test and destroying a joinable std::thread ends the program.
class Transact : public TransportTest {
protected:
    DUNAX_ADDRESS peer_addr = address("127.0.0.1", "RAWSVC");
    RawListener l;
    RawSocket peer;

    void SetUp() override {
        TransportTest::SetUp();
        start_client();
        inst.add_service("RAWSVC", l.port());
        // The connection completes in the listener's backlog, so one thread can connect here and
        // accept afterwards.
        DUNAX_CONN_LOOKUP("127.0.0.1", "RAWSVC", -1, 1, nullptr, &blk);
        ASSERT_FALSE(failed(blk)) << codes(blk);
        peer = l.accept_one(scaled(2000));
        ASSERT_TRUE(peer.valid());
    }
    // A message from the peer with transaction number tn.
    static Bytes from_peer(uint32_t tn, uint16_t sig = DUNAX_MSG_SIGNATURE) {
        WireHeader h;
        h.transNum = tn;
        h.msgsig = sig;
        h.msgType = DUNAX_MT_REPLY;
        return h.wire();
    }
    // tn goes both into the request's header and to dunax_transact, so the two agree. send_conn
    // and size are dropped; recv_conn is the caller's to check.
    int32_t run(int32_t timeout, uint32_t tn, int32_t wait, DUNAX_MESSAGE** reply, int32_t* recv_conn) {
        Bytes req = long_message(5, tn);
        int32_t send_conn = 1;
        uint32_t size = 0;
        return dunax_transact(timeout, static_cast<int32_t>(tn), &peer_addr, &send_conn, req.data(), wait,
                              &peer_addr, recv_conn, reply, &size, &blk);
    }
};

TEST_F(Transact, WithoutWaitingOnlyTheRequestIsWritten) {
    DUNAX_MESSAGE* reply = nullptr;
    int32_t rc = 1;
    EXPECT_EQ(run(20, 11, 0, &reply, &rc), 0);
    EXPECT_EQ(reply, nullptr);
    // Offset 8 of the header holds the transaction number, here the 11 given to run.
    EXPECT_EQ(get32(peer.recv_message(scaled(2000)), 8), 11u);
}

TEST_F(Transact, TheReplyIsFoundBehindUnrelatedMessages) {
    std::thread answer([&] {
        Bytes req = peer.recv_message(scaled(5000));
        peer.send_bytes(from_peer(1));
        peer.send_bytes(from_peer(2));
        // Echoed from the bytes received, so 4711 has to survive the trip out and back.
        peer.send_bytes(from_peer(get32(req, 8)));
    });
    DUNAX_MESSAGE* reply = nullptr;
    int32_t rc = 1;
    EXPECT_EQ(run(50, 4711, 1, &reply, &rc), 0) << codes(blk);
    answer.join();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->header.transNum, 4711u);
}

TEST_F(Transact, UnsolicitedDataWithTheRequestsNumberIsNotTheReply) {
    std::thread answer([&] {
        Bytes req = peer.recv_message(scaled(5000));
        // Sent first and with the matching number 4712: a search by number alone would return this
        // one.
        WireHeader uns;
        uns.transNum = get32(req, 8);
        uns.transType = DUNAX_TT_UNS;
        uns.msgType = DUNAX_MT_REPLY;
        peer.send_bytes(uns.wire());
        peer.send_bytes(from_peer(get32(req, 8)));
    });
    DUNAX_MESSAGE* reply = nullptr;
    int32_t rc = 1;
    EXPECT_EQ(run(50, 4712, 1, &reply, &rc), 0) << codes(blk);
    answer.join();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->header.transNum, 4712u);
    EXPECT_NE(reply->header.transType, DUNAX_TT_UNS);
}

TEST_F(Transact, TimeOutWhileOnlyOtherMessagesArrive) {
    std::thread chatter([&] {
        peer.recv_message(scaled(5000));
        for (int i = 0; i < 12; ++i) {
            // Numbers 100 to 111 over about 600 ms, none of them the awaited 9.
            peer.send_bytes(from_peer(100 + i));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    DUNAX_MESSAGE* reply = nullptr;
    int32_t rc = 1;
    EXPECT_EQ(run(3, 9, 1, &reply, &rc), transport::kTransactTimeout) << codes(blk);
    chatter.join();
}

TEST_F(Transact, APeerThatClosesEndsTheWaitAndMarksTheConnection) {
    std::thread closer([&] {
        peer.recv_message(scaled(5000));
        // The temporary lives until the end of the statement, so its data outlasts the send. Its
        // signature is wrong too, yet the closing must be reported: 3083, not the 3094 of a bad
        // signature.
        peer.send_bytes(from_peer(1, 0x1111).data(), 50);  // part of a header, then gone
        peer.reset();
    });
    DUNAX_MESSAGE* reply = nullptr;
    int32_t rc = 1;
    EXPECT_EQ(run(-1, 9, 1, &reply, &rc), transport::kTransactReceiveFailed);
    closer.join();
    EXPECT_EQ(blk.code[0], 3083) << codes(blk);
    // rc started at 1, so 0 shows that the call wrote it.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(open_connections(), 0);
}

TEST_F(Transact, AReplyWithoutTheSignatureEndsTheExchange) {
    std::thread answer([&] {
        Bytes req = peer.recv_message(scaled(5000));
        peer.send_bytes(from_peer(get32(req, 8), 0x1234));
    });
    DUNAX_MESSAGE* reply = nullptr;
    int32_t rc = 1;
    EXPECT_EQ(run(20, 5, 1, &reply, &rc), transport::kTransactReceiveFailed);
    answer.join();
    EXPECT_EQ(blk.code[0], 3094) << codes(blk);
}

TEST_F(Transact, ASendToAnUnknownPeerFailsAndMarksTheSendConnection) {
    DUNAX_ADDRESS nobody = address("NO", "ONE");
    Bytes req = long_message(5, 1);
    int32_t send_conn = 1;
    // The exchange ends at the send, so the outputs of the receiving half can be null.
    EXPECT_EQ(dunax_transact(10, 1, &nobody, &send_conn, req.data(), 1, &nobody, nullptr, nullptr,
                             nullptr, &blk),
              transport::kTransactSendFailed);
    EXPECT_EQ(send_conn, 0);
    // Comparing the whole text also rules out a second entry in the block.
    EXPECT_EQ(codes(blk), "(3,3064)");
}

}  // namespace
}  // namespace dunax::test
