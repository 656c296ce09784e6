// Whole messages over real loopback sockets, against raw peers that send and
// check exact bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/transport/framing.h"
#include "tests/transport/transport_fixture.h"

namespace dunax::test {
namespace {

// The head ends with an empty line, so key sections can be appended directly.
constexpr const char* kRegHead = "Windows Registry Editor Version 5.00\r\n\r\n";

// The checksum as a peer computes it over wire bytes: bytes 0, 1 and 4 on.
uint16_t wire_sum(const Bytes& b) {
    // Bytes 2 and 3 hold the sum itself and are left out, so the result is the same before and
    // after it is stored. The cast keeps the low 16 bits: a total of 0x12345 gives 0x2345.
    uint32_t s = b[0] + b[1];
    for (size_t i = 4; i < b.size(); ++i) s += b[i];
    return static_cast<uint16_t>(s);
}

class Framing : public TransportTest {
protected:
    // A client connection (no CONNECT exchange) to a raw server.
    RawSocket open_to_raw(RawListener& l, const char* service = "RAWSVC") {
        // The service must be known before the lookup connects to it. The lookup can finish before
        // accept_one runs, because the system completes the connect from the listener's backlog.
        inst.add_service(service, l.port());
        DUNAX_CONN_LOOKUP("127.0.0.1", service, -1, 1, nullptr, &blk);
        // An EXPECT, since ASSERT cannot be used in a function that returns a value. Callers that
        // depend on the connection check the returned socket.
        EXPECT_FALSE(failed(blk)) << codes(blk);
        return l.accept_one(scaled(2000));
    }
    // Returns the sender's address and leaves the outcome in blk. Null names take a message from
    // any connection, while given names restrict the receive to that one.
    const DUNAX_ADDRESS* receive(const char* node, const char* service, int32_t ts, uint32_t* size,
                                 DUNAX_MESSAGE** m) {
        return DUNAX_RECEIVE_MSG(node, service, ts, 20, size, m, &blk);
    }
};

// Follows one connection through three messages: a first send to a peer of unknown layout, a reply
// that announces the layout, and a second send that uses it.
TEST_F(Framing, BodyEncodingFollowsWhatThePeerAnnounced) {
    start_client();
    RawListener l;
    RawSocket peer = open_to_raw(l);
    ASSERT_TRUE(peer.valid());
    // Value 1, transaction number 0x01020304 and priority 3. The four different bytes of the
    // number make a wrong byte order visible in the header check below.
    Bytes out = long_message(1, 0x01020304, 3);
    const Bytes kept = out;
    DUNAX_SEND_MSG("127.0.0.1", "RAWSVC", 20, as_msg(out), &blk);
    ASSERT_FALSE(failed(blk)) << codes(blk);
    EXPECT_EQ(out, kept);  // the caller's message is never changed

    // First message on a new connection: header, template and data in
    // network order, bodyEncoding 2.
    Bytes w = peer.recv_message(scaled(2000));
    // 292 bytes of header, two template items of 12 bytes and a LONG of 4 bytes make 320, which is
    // the 0x0140 in the header bytes below.
    ASSERT_EQ(w.size(), 320u);
    const Bytes head(w.begin(), w.begin() + 24);
    // In order: signature, checksum 0, size, transaction number, priority, platform code 2 and
    // body encoding 2.
    EXPECT_EQ(head, (Bytes{0x5A, 0x5A, 0, 0, 0, 0, 0x01, 0x40, 1, 2, 3, 4, 0, 0, 0, 3,
                           0, 0, 0, 2, 0, 0, 0, 2}));
    EXPECT_EQ(get_name(w, 156), "TESTNODE");
    EXPECT_EQ(get32(w, 152), static_cast<uint32_t>(DUNAX_TT_MSG));
    EXPECT_EQ(get32(w, 288), 2u);
    const Bytes body(w.begin() + 292, w.end());
    EXPECT_EQ(body, (Bytes{0, 7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1,    // STRUCT, 1 member
                           0, 4, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1,    // LONG
                           0, 0, 0, 1}));                          // the value 1

    // The peer, a program of this system, answers with platform code 2 and
    // its body in its own (little-endian) order.
    WireHeader r;
    // wire() writes the header in network order whatever the body uses, so only the bytes appended
    // after it are little-endian.
    r.msgSize = 320;
    r.transNum = 99;
    r.tplsize = 2;
    r.platformCode = 2;
    r.bodyEncoding = 0;
    Bytes reply = r.wire();
    const Bytes le_body = {7, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0,
                           0x2A, 0, 0, 0};
    reply.insert(reply.end(), le_body.begin(), le_body.end());
    ASSERT_TRUE(peer.send_bytes(reply));
    uint32_t size = 0;
    DUNAX_MESSAGE* m = nullptr;
    // The address returned holds the names the connection was opened under, so a later send to it
    // reaches the same entry.
    const DUNAX_ADDRESS* from = receive("127.0.0.1", "RAWSVC", 20, &size, &m);
    ASSERT_FALSE(failed(blk)) << codes(blk);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(size, 320u);
    EXPECT_STREQ(from->node, "127.0.0.1");
    EXPECT_STREQ(from->service, "RAWSVC");
    EXPECT_EQ(m->header.transNum, 99u);
    EXPECT_EQ(m->tpl[1].type, DUNAX_TYPE_LONG);
    int32_t v;
    // The value starts at 292 + 24 = 316. Copying it out avoids reading through a pointer of
    // another type.
    std::memcpy(&v, reinterpret_cast<uint8_t*>(m) + 316, 4);
    EXPECT_EQ(v, 42);

    // From now on only the header is converted.
    DUNAX_SEND_MSG("127.0.0.1", "RAWSVC", 20, as_msg(out), &blk);
    ASSERT_FALSE(failed(blk));
    w = peer.recv_message(scaled(2000));
    ASSERT_EQ(w.size(), 320u);
    // Encoding 0 tells the peer that the body is in the sender's own order. The choice rests on
    // the platform code 2 that the peer's reply carried.
    EXPECT_EQ(get32(w, 20), 0u);
    EXPECT_EQ(Bytes(w.begin() + 292, w.end()),
              (Bytes{7, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(Framing, ChecksumCoversTheWireBytesUnlessTheNodeIsExcluded) {
    inst.write_registry(std::string(kRegHead) +
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n\"DUNAXChecksum\"=dword:00000001\r\n");
    // The settings take effect through this call, so it has to follow each write of the registry.
    transport::reread_checksum_settings();
    start_client();
    RawListener l;
    RawSocket peer = open_to_raw(l);
    Bytes out = long_message(123456);
    DUNAX_SEND_MSG("127.0.0.1", "RAWSVC", 20, as_msg(out), &blk);
    Bytes w = peer.recv_message(scaled(2000));
    ASSERT_EQ(w.size(), 320u);
    // Checked apart from the comparison below, so that a checksum left at zero is reported as
    // such.
    EXPECT_NE(get16(w, 2), 0);
    EXPECT_EQ(get16(w, 2), wire_sum(w));

    // A message the peer sums alike is taken; one without a sum is refused.
    WireHeader r;
    r.srcNode = "127.0.0.1";
    Bytes good = r.wire();
    // The sum goes in last, when the other bytes are final; changing any of them afterwards would
    // make it stale.
    put16(good, 2, wire_sum(good));
    ASSERT_TRUE(peer.send_bytes(good));
    uint32_t size;
    DUNAX_MESSAGE* m;
    receive("127.0.0.1", "RAWSVC", 20, &size, &m);
    EXPECT_FALSE(failed(blk)) << codes(blk);

    // A peer of this layout now: the body goes out as the caller has it, and
    // the sum covers the converted header and that body alike.
    DUNAX_SEND_MSG("127.0.0.1", "RAWSVC", 20, as_msg(out), &blk);
    ASSERT_FALSE(failed(blk)) << codes(blk);
    w = peer.recv_message(scaled(2000));
    ASSERT_EQ(w.size(), 320u);
    EXPECT_EQ(get32(w, 20), 0u);
    EXPECT_EQ(Bytes(w.begin() + 292, w.end()), Bytes(out.begin() + 292, out.end()));
    EXPECT_NE(get16(w, 2), 0);
    EXPECT_EQ(get16(w, 2), wire_sum(w));

    // The checksum setting stays on in this second registry, so a zero sum can only come from the
    // exclusion. The excluded name is the node as the caller addresses it.
    inst.write_registry(std::string(kRegHead) +
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n\"DUNAXChecksum\"=dword:00000001\r\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX\\ExcludedChecksumNodes]\r\n"
                        "\"127.0.0.1\"=dword:00000001\r\n");
    transport::reread_checksum_settings();
    DUNAX_SEND_MSG("127.0.0.1", "RAWSVC", 20, as_msg(out), &blk);
    w = peer.recv_message(scaled(2000));
    ASSERT_EQ(w.size(), 320u);
    EXPECT_EQ(get16(w, 2), 0);
}

// Faults of a received message: each one has its code, and the connection is
// closed and its entry freed.
struct Fault {
    // Shown by SCOPED_TRACE, as all faults run through the same checks.
    const char* what;
    int32_t code;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    Bytes (*bytes)();
};

// Starts from a header with its default values and lets f spoil it, so that a case differs from a
// good message only in what f changes.
Bytes with(void (*f)(WireHeader&)) {
    WireHeader h;
    f(h);
    return h.wire();
}

const Fault kFaults[] = {
    {"bad signature", 3094, [] { return with([](WireHeader& h) { h.msgsig = 0x1234; }); }},
    {"empty source service", 3089, [] { return with([](WireHeader& h) { h.srcService = ""; }); }},
    {"empty source node", 3089, [] { return with([](WireHeader& h) { h.srcNode = ""; }); }},
    {"size 300 with one template item", 3091, [] {
         // One template item needs 292 + 12 = 304 bytes, so the announced 300 cannot hold it
         // although it is larger than a header.
         return with([](WireHeader& h) {
             h.msgSize = 300;
             h.tplsize = 1;
         });
     }},
    {"size below a header", 3091, [] { return with([](WireHeader& h) { h.msgSize = 100; }); }},
    {"size of 4 GB", 3091, [] { return with([](WireHeader& h) { h.msgSize = 0xFFFFFFF0u; }); }},
    {"negative template size", 3091, [] {
         // 400 bytes would be enough for a header with template items, which leaves the negative
         // count as the fault.
         return with([](WireHeader& h) {
             h.msgSize = 400;
             h.tplsize = -1;
         });
     }},
    {"checksum from a peer whose setting differs", 3093,
     [] { return with([](WireHeader& h) { h.checksum = 0x0102; }); }},
    {"body encoding out of range", 3087, [] {
         // The size agrees with one template item and four data bytes, so the message passes the
         // size checks behind 3091 and is refused for its encoding 7.
         Bytes b = with([](WireHeader& h) {
             h.msgSize = DUNAX_HEADER_SIZE + 16;
             h.tplsize = 1;
             h.bodyEncoding = 7;
             h.platformCode = 1;
         });
         Bytes tail = {0, 7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
         b.insert(b.end(), tail.begin(), tail.end());
         return b;
     }},
    {"template describing more data than sent", 3087, [] {
         // The 24 bytes after the header are just the two template items. The second describes
         // nine values of four bytes, 36 bytes of data that were never sent.
         Bytes b = with([](WireHeader& h) {
             h.msgSize = DUNAX_HEADER_SIZE + 24;
             h.tplsize = 2;
             h.bodyEncoding = 2;
         });
         Bytes tail = {0, 7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0, 4, 0, 0, 0, 9};
         b.insert(b.end(), tail.begin(), tail.end());
         return b;
     }},
    {"peer closes while its body is awaited", 3092, [] {
         // Announces 100 bytes of body and brings 10, so the receiver is still waiting for 90 when
         // the stream ends.
         Bytes b = with([](WireHeader& h) { h.msgSize = DUNAX_HEADER_SIZE + 100; });
         b.resize(b.size() + 10, 'x');
         return b;
     }},
    {"peer closes before a whole header", 3083, [] {
         Bytes b = WireHeader().wire();
         // 100 of the 292 header bytes.
         b.resize(100);
         return b;
     }},
};

TEST_F(Framing, EveryFaultClosesTheConnectionWithItsCode) {
    // Takes the settings of this test's own instance, where checksums are not turned on; the
    // checksum case depends on that.
    transport::reread_checksum_settings();
    int port = start_server();
    for (const Fault& f : kFaults) {
        SCOPED_TRACE(f.what);
        RawSocket peer = connect_raw(port);
        // Also shows that the entry of the previous fault was freed, since the server keeps
        // running through the whole table.
        ASSERT_EQ(open_connections(), 1);
        ASSERT_TRUE(peer.send_bytes(f.bytes()));
        // Ends the stream in one direction only. The peer can still read, which sees_close needs
        // in order to notice that the server closed its side.
        if (f.code == 3092 || f.code == 3083) ::shutdown(peer.fd(), SHUT_WR);
        uint32_t size = 0;
        DUNAX_MESSAGE* m = nullptr;
        // m starts as null and must still be null afterwards: a faulty message is not handed out.
        receive(nullptr, nullptr, 30, &size, &m);
        EXPECT_EQ(blk.facility[0], 3);
        EXPECT_EQ(blk.code[0], f.code) << codes(blk);
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(peer.sees_close(scaled(2000)));
        EXPECT_EQ(open_connections(), 0);
    }
}

// A smaller number is the more urgent one, so priority 1 overtakes priority 5 although it was sent
// later.
TEST_F(Framing, TheLowerPriorityIsDeliveredFirstAndTheOtherWithoutWaiting) {
    int port = start_server();
    RawSocket a = connect_raw(port), b = connect_raw(port);
    WireHeader ha, hb;
    ha.priority = 5;
    ha.transNum = 1;
    ha.srcService = "PEER_A";
    hb.priority = 1;
    hb.transNum = 2;
    hb.srcService = "PEER_B";
    ASSERT_TRUE(a.send_bytes(ha.wire()));
    ASSERT_TRUE(b.send_bytes(hb.wire()));
    int32_t count = 0;
    // Waits until both connections are readable. Otherwise the first receive might see only PEER_A
    // and deliver it. The comma drops the poll result, because only count matters here.
    ASSERT_TRUE(wait_until([&] { return DUNAX_CONN_POLL(nullptr, 0, &count, &blk), count == 2; },
                           scaled(2000)));
    uint32_t size = 0;
    DUNAX_MESSAGE* m = nullptr;
    const DUNAX_ADDRESS* from = receive(nullptr, nullptr, 20, &size, &m);
    ASSERT_NE(m, nullptr) << codes(blk);
    EXPECT_EQ(m->header.transNum, 2u);
    EXPECT_STREQ(from->service, "PEER_B");
    EXPECT_EQ(size, 292u);  // a header-only message needs no body read
    // The other header is already there, so the shortest wait is enough. The third receive then
    // finds nothing and reports 3090.
    from = receive(nullptr, nullptr, 1, &size, &m);
    ASSERT_NE(m, nullptr) << codes(blk);
    EXPECT_EQ(m->header.transNum, 1u);
    EXPECT_STREQ(from->service, "PEER_A");
    receive(nullptr, nullptr, 1, &size, &m);
    EXPECT_EQ(codes(blk), "(3,3090)");
}

TEST_F(Framing, MessagesThatArriveInOneBurstAreDeliveredOneByOne) {
    int port = start_server();
    RawSocket peer = connect_raw(port);
    // A header-only message, a message with a body, and a large one, in one
    // send: what is read with one header belongs to the next messages.
    Bytes burst;
    for (uint32_t tn : {1u, 2u, 3u}) {
        WireHeader h;
        h.transNum = tn;
        // Bodies of 0, 28 and 9000 bytes give messages of 292, 320 and 9292 bytes. The 28 are a
        // template of 24 and four characters.
        const uint32_t body = tn == 1 ? 0 : tn == 2 ? 28 : 9000;
        h.msgSize = DUNAX_HEADER_SIZE + body;
        h.tplsize = body ? 2 : 0;
        Bytes m = h.wire();
        if (body) {
            // Template in the sender's (little-endian) order: a structure of
            // one ASCII member that fills the rest.
            const DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1},
                                                {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(body - 24), 1}};
            // The items are copied as they lie in memory, which gives the sender's order only on a
            // little-endian machine.
            const auto* t = reinterpret_cast<const uint8_t*>(tpl);
            m.insert(m.end(), t, t + sizeof tpl);
            // The letters are shifted by the message number: message 2 starts with C and message 3
            // with D. Bytes delivered with the wrong message would therefore not match.
            for (uint32_t i = 0; i < body - 24; ++i) m.push_back(static_cast<uint8_t>('A' + (i + tn) % 26));
        }
        burst.insert(burst.end(), m.begin(), m.end());
    }
    ASSERT_TRUE(peer.send_bytes(burst));
    // Start of the current message within the burst: 0, then 292, then 612.
    size_t off = 0;
    for (uint32_t tn : {1u, 2u, 3u}) {
        uint32_t size = 0;
        DUNAX_MESSAGE* m = nullptr;
        receive(nullptr, nullptr, 20, &size, &m);
        ASSERT_NE(m, nullptr) << tn << codes(blk);
        EXPECT_EQ(m->header.transNum, tn);
        const uint32_t wire_size = get32(burst, off + 4);
        ASSERT_EQ(size, wire_size);
        // Skips the message without a body. For the others only the data after the template is
        // compared.
        if (size > DUNAX_HEADER_SIZE + 24) {
            EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(m) + 316, &burst[off + 316], size - 316), 0) << tn;
        }
        off += size;
        if (tn == 1) {
            // What was read in with the first message counts as pending.
            int32_t count = 0;
            // The count is one of connections and not of messages: two more messages wait here,
            // but they come from the same peer.
            DUNAX_CONN_POLL(nullptr, 0, &count, &blk);
            EXPECT_EQ(count, 1);
        }
    }
}

TEST_F(Framing, APeerThatReconnectsReplacesItsOldConnection) {
    int port = start_server();
    RawSocket first = connect_raw(port);
    // An accepted entry takes its names from its first message. Both peers send the same default
    // names, and that is how the second is recognised as the first one come back.
    ASSERT_TRUE(first.send_bytes(WireHeader().wire()));
    uint32_t size;
    DUNAX_MESSAGE* m;
    receive(nullptr, nullptr, 20, &size, &m);
    ASSERT_FALSE(failed(blk)) << codes(blk);
    RawSocket second = connect_raw(port);
    ASSERT_TRUE(second.send_bytes(WireHeader().wire()));
    const DUNAX_ADDRESS* from = receive(nullptr, nullptr, 20, &size, &m);
    ASSERT_FALSE(failed(blk)) << codes(blk);
    EXPECT_STREQ(from->service, "RAWPEER");
    EXPECT_TRUE(first.sees_close(scaled(2000)));
    EXPECT_EQ(open_connections(), 1);
}

// The header of the reconnected peer is read in the same collection as a
// more urgent message and kept for a later receive: its old connection goes
// when that header is first seen, and the header, collected once more by
// the next receive, still names its new connection.
TEST_F(Framing, APeerWhoseHeaderWaitsBehindAnotherStillReplacesItsOldConnection) {
    int port = start_server();
    WireHeader again;
    again.srcService = "AGAIN";
    again.priority = 5;
    again.transNum = 7;
    RawSocket first = connect_raw(port);
    // This message gives the first connection the name AGAIN, so there is an old entry to replace
    // later.
    ASSERT_TRUE(first.send_bytes(again.wire()));
    uint32_t size;
    DUNAX_MESSAGE* m;
    const DUNAX_ADDRESS* from = receive(nullptr, nullptr, 20, &size, &m);
    ASSERT_NE(m, nullptr) << codes(blk);
    EXPECT_STREQ(from->service, "AGAIN");

    RawSocket urgent = connect_raw(port), second = connect_raw(port);
    WireHeader u;
    u.srcService = "URGENT";
    u.transNum = 8;
    ASSERT_TRUE(urgent.send_bytes(u.wire()));
    // A new number tells this message from the one already delivered as 7.
    again.transNum = 9;
    ASSERT_TRUE(second.send_bytes(again.wire()));
    int32_t count = 0;
    // first has nothing more to send, so a count of 2 means that urgent and second are both
    // readable and the next receive collects both headers.
    ASSERT_TRUE(wait_until([&] { return DUNAX_CONN_POLL(nullptr, 0, &count, &blk), count == 2; },
                           scaled(2000)));
    from = receive(nullptr, nullptr, 20, &size, &m);
    ASSERT_NE(m, nullptr) << codes(blk);
    EXPECT_EQ(m->header.transNum, 8u);
    // The old connection is gone already, although message 9 has not been handed out yet. What
    // remains is urgent and second.
    EXPECT_TRUE(first.sees_close(scaled(2000)));
    EXPECT_EQ(open_connections(), 2);
    from = receive(nullptr, nullptr, 1, &size, &m);
    ASSERT_NE(m, nullptr) << codes(blk);
    EXPECT_EQ(m->header.transNum, 9u);
    EXPECT_STREQ(from->service, "AGAIN");
    // Still two: collecting the kept header again must not make the new connection look like an
    // old one and close it.
    EXPECT_EQ(open_connections(), 2);
}

TEST_F(Framing, OnlyTheListenerReadableIsNoMessage) {
    int port = start_server();
    // Connected but left unaccepted, so the listener is the only socket with anything to report.
    RawSocket waiting = RawSocket::connect_to(port);
    uint32_t size;
    DUNAX_MESSAGE* m;
    auto t0 = std::chrono::steady_clock::now();
    receive(nullptr, nullptr, 200, &size, &m);
    EXPECT_EQ(codes(blk), "(3,3090)");
    // A wide bound that catches a receive held up by the waiting connect.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    DUNAX_CONN_ACCEPT("TESTSVC", &blk);
    EXPECT_FALSE(failed(blk));
    EXPECT_EQ(open_connections(), 1);
}

TEST_F(Framing, ADribblingHeaderDoesNotHoldUpAnotherPeer) {
    // Under the sanitizers the slow header takes longer than the default
    // first-message time-out, which is not what this test is about.
    inst.write_registry("Windows Registry Editor Version 5.00\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n"
                        "\"DUNAXFirstMessageTimeout\"=dword:00000258\r\n");
    int port = start_server();
    RawSocket slow = connect_raw(port), quick = connect_raw(port);
    WireHeader hs;
    hs.srcService = "SLOW";
    // The quick peer uses the numbers 0 to 19, so 1000 in the recorded order can only be the slow
    // message.
    hs.transNum = 1000;
    const Bytes slow_bytes = hs.wire();
    std::atomic<bool> slow_done{false};
    std::thread dribbler([&] {
        for (uint8_t c : slow_bytes) {
            slow.send_bytes(&c, 1);
            // One byte every 5 ms makes the 292-byte header take about a second and a half, longer
            // at a higher time-out scale.
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * timeout_scale()));
        }
        slow_done = true;
    });
    // The quick peer runs 20 exchanges; each waits for the answer.
    constexpr int kExchanges = 20;
    std::atomic<int> answered{0};
    // Sends the next request only after the last answer, so each exchange needs its own pass
    // through the receive loop below. On failure it returns early, and the missing answers show in
    // the count.
    std::thread quick_peer([&] {
        for (int i = 0; i < kExchanges; ++i) {
            WireHeader h;
            h.srcService = "QUICK";
            h.transNum = static_cast<uint32_t>(i);
            if (!quick.send_bytes(h.wire())) return;
            if (quick.recv_message(scaled(5000)).empty()) return;
            ++answered;
        }
    });
    std::vector<uint32_t> order;
    // Expects 21 messages, 20 quick and one slow. The limit on the rounds ends the loop when some
    // never arrive.
    for (int round = 0; round < 200 && order.size() < kExchanges + 1; ++round) {
        uint32_t size;
        DUNAX_MESSAGE* m = nullptr;
        const DUNAX_ADDRESS* from = receive(nullptr, nullptr, 20, &size, &m);
        // A round without a message is normal while the slow header is incomplete, but only with
        // code 3090.
        if (!m) {
            ASSERT_EQ(blk.code[0], 3090) << codes(blk);
            continue;
        }
        order.push_back(m->header.transNum);
        // The quick peer is blocked until this answer arrives; the slow one expects none.
        if (std::string(from->service) == "QUICK") {
            Bytes r = long_message(0, m->header.transNum);
            DUNAX_SEND_MSG(from->node, from->service, 20, as_msg(r), &blk);
            ASSERT_FALSE(failed(blk)) << codes(blk);
        }
    }
    quick_peer.join();
    bool slow_finished_before_quick = slow_done.load();
    dribbler.join();
    EXPECT_EQ(answered.load(), kExchanges);
    ASSERT_EQ(order.size(), kExchanges + 1u);
    // All quick exchanges went through while the slow header was still coming.
    EXPECT_EQ(order.back(), 1000u);
    EXPECT_FALSE(slow_finished_before_quick);
}

TEST_F(Framing, APeerThatClosedIsFoundAtTheNextSend) {
    start_client();
    RawListener l;
    RawSocket peer = open_to_raw(l);
    peer.reset();
    DUNAX_ADDRESS a = address("127.0.0.1", "RAWSVC");
    int32_t count = 0;
    // A closed connection counts as readable, so a count of 1 shows that the close has arrived. A
    // send made before that could still succeed.
    ASSERT_TRUE(wait_until([&] { return DUNAX_CONN_POLL(&a, 0, &count, &blk), count == 1; }, scaled(2000)));
    Bytes out = long_message(1);
    // The send reports 3066 with the cause 2106 behind it and frees the entry.
    DUNAX_SEND_MSG("127.0.0.1", "RAWSVC", 20, as_msg(out), &blk);
    EXPECT_EQ(blk.code[0], 3066) << codes(blk);
    EXPECT_EQ(blk.code[1], 2106) << codes(blk);
    EXPECT_EQ(open_connections(), 0);
}

TEST_F(Framing, ArgumentsAndStateOfSendAndReceive) {
    Bytes out = long_message(1);
    uint32_t size;
    DUNAX_MESSAGE* m;
    // Before a start both calls report the state, each with its own code.
    DUNAX_SEND_MSG("N", "S", 20, as_msg(out), &blk);
    EXPECT_EQ(codes(blk), "(3,3063)");
    receive(nullptr, nullptr, 1, &size, &m);
    EXPECT_EQ(codes(blk), "(3,3084)");

    start_client();
    Bytes bad = out;
    // Spoils the signature. A bad signature and a null message share code 3062.
    bad[0] = 0;
    struct Case {
        const char* node;
        const char* service;
        const Bytes* msg;
        int32_t code;
    };
    // The last case has nothing wrong with its arguments and fails only because no connection has
    // these names.
    const Case cases[] = {{nullptr, "S", &out, 3061}, {"", "S", &out, 3061},
                          {"N", nullptr, &out, 3060}, {"N", "S", nullptr, 3062},
                          {"N", "S", &bad, 3062},     {"N", "S", &out, 3064}};
    for (const Case& c : cases) {
        DUNAX_SEND_MSG(c.node, c.service, 20, c.msg ? as_msg(*c.msg) : nullptr, &blk);
        EXPECT_EQ(codes(blk), "(3," + std::to_string(c.code) + ")");
    }
    DUNAX_RECEIVE_MSG(nullptr, nullptr, 1, 1, nullptr, &m, &blk);
    EXPECT_EQ(codes(blk), "(3,3080)");
    receive("NO", "ONE", 1, &size, &m);
    EXPECT_EQ(codes(blk), "(3,3081)");
}

TEST_F(Framing, ALongBodyCrossesTheSocketCallLimit) {
    start_client();
    RawListener l;
    RawSocket peer = open_to_raw(l);
    // Larger than one socket call may move: written and read in pieces.
    Bytes out = ascii_message(200000, 5);
    // The peer reads in a thread of its own: a message of this size may not fit the socket
    // buffers, and the send would then wait for someone to read.
    std::thread echo([&] {
        Bytes w = peer.recv_message(scaled(5000));
        if (w.empty()) return;
        put32(w, 16, 2);  // now it comes from a program of this system
        put32(w, 20, 2);  // body as sent: network order
        put_name(w, 156, "RAWNODE");
        peer.send_bytes(w);
    });
    DUNAX_SEND_MSG("127.0.0.1", "RAWSVC", 50, as_msg(out), &blk);
    ASSERT_FALSE(failed(blk)) << codes(blk);
    uint32_t size;
    DUNAX_MESSAGE* m = nullptr;
    receive("127.0.0.1", "RAWSVC", 50, &size, &m);
    echo.join();
    ASSERT_NE(m, nullptr) << codes(blk);
    ASSERT_EQ(size, out.size());
    // Compares template and text but not the header, which the echo has altered. The body was
    // converted to network order on the way out and back again on receipt, so equality covers both
    // directions.
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(m) + 292, out.data() + 292, out.size() - 292), 0);
}

}  // namespace
}  // namespace dunax::test
