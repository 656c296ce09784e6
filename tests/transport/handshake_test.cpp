// The CONNECT exchange and packed versions, against raw peers.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <thread>

#include "kernel/foundation/clock.h"
#include "kernel/security/hooks.h"
#include "kernel/transport/handshake.h"
#include "kernel/transport/security.h"
#include "tests/transport/transport_fixture.h"

namespace dunax::test {
namespace {

using transport::pack_version;
using transport::unpack_version;

TEST(PackedVersion, PackAndUnpackTable) {
    struct Case {
        DUNAX_VERSION v;
        uint32_t bits;
    };
    const Case packs[] = {
        {{17, 0, 0, 266}, 0x9100010Au},
        {{12, 3, 0, 1}, 0x8C030001u},
        {{127, 255, 63, 1023}, 0xFFFFFFFFu},
        {{128, 0, 0, 0}, 0},   // out of range: 0.0
        {{1, 256, 0, 0}, 0},
        {{1, 0, 64, 0}, 0},
        {{1, 0, 0, 1024}, 0},
        {{-1, 0, 0, 0}, 0},
    };
    for (const Case& c : packs) {
        // Compares bits and not floats: the pattern with all bits set is a NaN, which never equals
        // itself.
        EXPECT_EQ(std::bit_cast<uint32_t>(pack_version(c.v)), c.bits) << c.v.major;
        // A rejected version packs to 0.0, so there is nothing to get back from it.
        if (c.bits) {
            DUNAX_VERSION u = unpack_version(pack_version(c.v));
            EXPECT_EQ(u.major, c.v.major);
            EXPECT_EQ(u.minor, c.v.minor);
            EXPECT_EQ(u.revision, c.v.revision);
            EXPECT_EQ(u.build, c.v.build);
        }
    }
    struct Plain {
        float f;
        int32_t major, minor;
    };
    // Plain numbers lack the marker bit and read as major.minor. 5.1f is stored slightly below
    // 5.1, so simply cutting off the fraction times ten would give minor 0 and not 1. Values that
    // are no usable number read as 0.0.
    const Plain plains[] = {{5.1f, 5, 1}, {4.0f, 4, 0}, {12.3f, 12, 3}, {0.0f, 0, 0},
                            {-0.0f, 0, 0}, {NAN, 0, 0}, {INFINITY, 0, 0}, {1e30f, 0, 0}};
    for (const Plain& p : plains) {
        DUNAX_VERSION u = unpack_version(p.f);
        EXPECT_EQ(u.major, p.major) << p.f;
        EXPECT_EQ(u.minor, p.minor) << p.f;
        EXPECT_EQ(u.revision, 0);
        EXPECT_EQ(u.build, 0);
    }
}

// The reply a peer of the given packed version sends to a CONNECT request.
Bytes connect_reply(const Bytes& request, uint32_t packed_version, int32_t capability) {
    Bytes r = request;
    // Swaps the 64 bytes of source node and service with those of the destination, so the reply
    // goes back to the requester.
    for (int i = 0; i < 64; ++i) std::swap(r[156 + i], r[220 + i]);
    put32(r, 284, DUNAX_MT_REPLY);
    put32(r, 16, 2);
    put32(r, 20, 2);  // body in network order, as in the request
    // The data follows the template: with seven items it starts at 292 + 84 = 376. Only the three
    // numbers there are replaced. The texts stay, so the size in the header remains right.
    const size_t data = 292 + 12 * get32(r, 288);
    put32(r, data, packed_version);
    put32(r, data + 4, static_cast<uint32_t>(capability));
    put32(r, data + 8, 0);
    return r;
}

class Handshake : public TransportTest {
protected:
    DUNAX_ADDRESS own = address("TESTNODE", "TESTSVC");
};

TEST_F(Handshake, TheRequestCarriesThePackedVersionAndTheReplyTheirs) {
    // The account comes from the security subsystem's table.
    transport::security::install(security::table());
    // Removes the table again on every way out of the test, including a failed ASSERT, so it does
    // not stay installed for later tests.
    struct Uninstall {
        ~Uninstall() { transport::security::install(nullptr); }
    } uninstall;
    start_client();
    RawListener l;
    inst.add_service("RAWSVC", l.port());
    Bytes request;
    // The peer needs its own thread because DUNAX_CONN_OPEN waits for the reply. Its last step
    // keeps the socket open until the test disconnects. request is read only after the join.
    std::thread peer([&] {
        RawSocket s = l.accept_one(scaled(5000));
        request = s.recv_message(scaled(5000));
        if (!request.empty()) s.send_bytes(connect_reply(request, 0x8C030001u, 1));
        s.sees_close(scaled(5000));
    });
    const int64_t before = clk::now().seconds;
    // 0 stands for a newly opened connection, against 1 for one that was already there.
    EXPECT_EQ(DUNAX_CONN_OPEN(&own, "127.0.0.1", "RAWSVC", &blk), 0);
    EXPECT_FALSE(failed(blk)) << codes(blk);
    DUNAX_VERSION v{};
    int64_t when = 0;
    EXPECT_GE(DUNAX_CONN_GET_PEER_VERSION("127.0.0.1", "RAWSVC", -1, &v, &when, &blk), 1);
    EXPECT_EQ(v.major, 12);
    EXPECT_EQ(v.minor, 3);
    EXPECT_EQ(v.build, 1);
    EXPECT_GE(when, before);

    // An open connection is reused: 1, and no second CONNECT.
    EXPECT_EQ(DUNAX_CONN_OPEN(&own, "127.0.0.1", "RAWSVC", &blk), 1);
    // Has to come before the join, as the peer is waiting to see its connection closed.
    DUNAX_CONN_DISCONNECT(nullptr, nullptr, &blk);
    peer.join();

    // Guards the fixed offsets below: 292 for the header, 84 for seven template items and 12 for
    // the three numbers.
    ASSERT_GE(request.size(), 292u + 7 * 12 + 12);
    EXPECT_EQ(get32(request, 152), 12u);  // transType CONNECT
    EXPECT_EQ(get32(request, 284), 1u);   // a request
    EXPECT_EQ(get32(request, 12), 1u);    // priority 1
    EXPECT_EQ(get32(request, 20), 2u);    // first message: body in network order
    EXPECT_EQ(get32(request, 288), 7u);
    EXPECT_EQ(get_name(request, 24), "TESTNODE");  // reqSrc
    EXPECT_EQ(get_name(request, 156), "TESTNODE");
    EXPECT_EQ(get_name(request, 188), "TESTSVC");
    EXPECT_EQ(get_name(request, 88), "");          // replyDest empty
    EXPECT_EQ(get_name(request, 220), "127.0.0.1");
    EXPECT_EQ(get_name(request, 252), "RAWSVC");
    const size_t data = 292 + 7 * 12;
    EXPECT_EQ(get32(request, data), 0x9100010Au);
    EXPECT_EQ(get32(request, data + 4), 1u);  // capability
    EXPECT_EQ(get32(request, data + 8), 0u);  // security not active
    // Item 0 is a structure of six members; items 4 to 6 the three texts.
    EXPECT_EQ(get16(request, 292), DUNAX_TYPE_STRUCT);
    EXPECT_EQ(get32(request, 296), 6u);
    uint32_t texts = 0;
    for (int i = 4; i < 7; ++i) {
        EXPECT_EQ(get16(request, 292 + 12 * i), DUNAX_TYPE_ASCII);
        texts += get32(request, 292 + 12 * i + 4);
    }
    // The whole size is 388 plus the three text lengths from the template, so those lengths must
    // include the terminators.
    EXPECT_EQ(request.size(), data + 12 + texts);
    // Four characters and the terminator make up the last five bytes.
    const std::string credential(reinterpret_cast<const char*>(&request[request.size() - 5]));
    EXPECT_EQ(credential, "Ti9B");  // the default credential, "N/A" in Base64
}

// A peer that stays silent is no error: the open succeeds, the connection is kept and the peer's
// version is recorded as 0.0.0.0.
TEST_F(Handshake, APeerThatNeverAnswersGetsTheRequestTwiceAndReadsAsVersionZero) {
    start_client();
    RawListener l;
    inst.add_service("MUTE", l.port());
    Bytes first, second;
    std::thread peer([&] {
        RawSocket s = l.accept_one(scaled(5000));
        first = s.recv_message(scaled(10000));
        second = s.recv_message(scaled(10000));
        s.sees_close(scaled(10000));
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(DUNAX_CONN_OPEN(&own, "127.0.0.1", "MUTE", &blk), 0);
    EXPECT_FALSE(failed(blk)) << codes(blk);
    // Shows that the open really waited for an answer before it gave up.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
    EXPECT_EQ(open_connections(), 1);
    // Set to ones, so the zeros below must have been written by the call.
    DUNAX_VERSION v{1, 1, 1, 1};
    int64_t when;
    EXPECT_GE(DUNAX_CONN_GET_PEER_VERSION("127.0.0.1", "MUTE", -1, &v, &when, &blk), 1);
    EXPECT_EQ(v.major, 0);
    EXPECT_EQ(v.minor, 0);
    EXPECT_EQ(v.revision, 0);
    EXPECT_EQ(v.build, 0);
    DUNAX_CONN_DISCONNECT(nullptr, nullptr, &blk);
    peer.join();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(get32(second, 152), 12u);
    // The transaction number is the same in both, so the second message is a repeat and not a new
    // request.
    EXPECT_EQ(get32(second, 8), get32(first, 8));  // the same request again
}

TEST_F(Handshake, AFailedOpenLeavesNoEntry) {
    start_client();
    RawListener l;
    inst.add_service("SHUT", l.port());
    std::thread peer([&] {
        // The socket belongs to the thread's function, so the connection closes when the function
        // returns.
        RawSocket s = l.accept_one(scaled(5000));
        s.recv_message(scaled(5000));  // then closes without answering
    });
    // The result is 0 here too, as for a successful new connection. Only blk tells the two apart.
    EXPECT_EQ(DUNAX_CONN_OPEN(&own, "127.0.0.1", "SHUT", &blk), 0);
    peer.join();
    EXPECT_TRUE(failed(blk));
    EXPECT_EQ(open_connections(), 0);

    DUNAX_CONN_OPEN(&own, "", "S", &blk);
    EXPECT_EQ(codes(blk), "(3,3002)");
    DUNAX_CONN_OPEN(&own, "N", nullptr, &blk);
    EXPECT_EQ(codes(blk), "(3,3001)");
}

TEST_F(Handshake, TheServerAnswersACONNECTAndLearnsTheRequesterVersion) {
    int port = start_server();
    RawSocket peer = connect_raw(port);
    // A CONNECT request as an older program (version 12.3.0.1) sends it.
    WireHeader h;
    h.transType = DUNAX_TT_CONNECT;
    h.tplsize = 7;
    h.bodyEncoding = 2;
    h.transNum = 777;
    const std::string user = "op", domain = "  ", cred = "Ti9B";
    // 292 + 84 + 12 + 8 characters + 3 terminators = 399. The bytes are built up step by step
    // below and checked against this size before they are sent.
    h.msgSize = static_cast<uint32_t>(292 + 7 * 12 + 12 + user.size() + domain.size() + cred.size() + 3);
    Bytes req = h.wire();
    // Appends one 12-byte template item in network order: type at 0, length at 4 and count at 8.
    // The resize leaves the two bytes between type and length at zero.
    auto item = [&](int16_t type, int32_t length) {
        size_t o = req.size();
        req.resize(o + 12);
        put16(req, o, static_cast<uint16_t>(type));
        put32(req, o + 4, static_cast<uint32_t>(length));
        put32(req, o + 8, 1);
    };
    // The structure comes first and announces the six items that follow it: the version, two
    // numbers and three texts.
    item(DUNAX_TYPE_STRUCT, 6);
    item(DUNAX_TYPE_REAL, 4);
    item(DUNAX_TYPE_LONG, 4);
    item(DUNAX_TYPE_LONG, 4);
    for (const std::string* s : {&user, &domain, &cred}) item(DUNAX_TYPE_ASCII, static_cast<int32_t>(s->size() + 1));
    size_t d = req.size();
    // Room for the three numbers. The third is not set below and stays zero.
    req.resize(d + 12);
    put32(req, d, 0x8C030001u);
    put32(req, d + 4, 1);
    for (const std::string* s : {&user, &domain, &cred}) {
        req.insert(req.end(), s->begin(), s->end());
        req.push_back(0);
    }
    ASSERT_EQ(req.size(), h.msgSize);
    ASSERT_TRUE(peer.send_bytes(req));

    uint32_t size;
    DUNAX_MESSAGE* m = nullptr;
    // The test itself sends no answer, so the reply read below comes from the transport.
    const DUNAX_ADDRESS* from = DUNAX_RECEIVE_MSG(nullptr, nullptr, 30, 30, &size, &m, &blk);
    ASSERT_NE(m, nullptr) << codes(blk);
    EXPECT_EQ(m->header.transType, DUNAX_TT_CONNECT);  // handed out like any message
    EXPECT_STREQ(from->service, "RAWPEER");

    Bytes reply = peer.recv_message(scaled(5000));
    ASSERT_EQ(reply.size(), req.size());
    EXPECT_EQ(get32(reply, 284), 2u);
    EXPECT_EQ(get32(reply, 8), 777u);
    EXPECT_EQ(get_name(reply, 156), "TESTNODE");  // addresses swapped
    EXPECT_EQ(get_name(reply, 188), "TESTSVC");
    EXPECT_EQ(get_name(reply, 220), "RAWNODE");
    EXPECT_EQ(get_name(reply, 252), "RAWPEER");
    EXPECT_EQ(get32(reply, 20), 0u);  // the peer announced platform code 2
    // Body in this machine's order now: own version, capability 1, mode 0.
    uint32_t packed;
    // Copied without conversion, because the reply's body is in this machine's order; get32 would
    // turn the bytes round.
    std::memcpy(&packed, &reply[d], 4);
    EXPECT_EQ(packed, 0x9100010Au);
    // The texts come back, but the credential only as blanks of its length.
    const std::string echoed(reinterpret_cast<const char*>(&reply[reply.size() - cred.size() - 1]));
    EXPECT_EQ(echoed, std::string(cred.size(), ' '));
    // The first text follows the three numbers and ends at its own terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[d + 12])), user);
    DUNAX_VERSION v{};
    int64_t when;
    // The entry is found under the names the request gave as its source, and it holds the version
    // from the request's body.
    EXPECT_GE(DUNAX_CONN_GET_PEER_VERSION("RAWNODE", "RAWPEER", -1, &v, &when, &blk), 1);
    EXPECT_EQ(v.major, 12);
    EXPECT_EQ(v.minor, 3);
}

}  // namespace
}  // namespace dunax::test
