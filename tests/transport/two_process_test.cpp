// Two programs of this library talking to each other: this test as the
// client, the transport_echo helper as the server.
#include <gtest/gtest.h>

#include "kernel/transport/transact.h"
#include "tests/support/child_process.h"
#include "tests/transport/transport_fixture.h"

namespace dunax::test {
namespace {

using TwoProcesses = TransportTest;

TEST_F(TwoProcesses, HandshakeAndRequestsBetweenTwoLibraries) {
    ASSERT_GT(inst.add_service("ECHO"), 0);
    ChildProcess echo("transport_echo", {"ECHO"}, inst.root());
    ASSERT_TRUE(wait_until([&] { return echo.stdout_text().find("READY") != std::string::npos; },
                           scaled(10000)))
        << echo.stderr_text();
    start_client();
    DUNAX_ADDRESS own = address("TESTNODE", "TESTSVC");
    EXPECT_EQ(DUNAX_CONN_OPEN(&own, "127.0.0.1", "ECHO", &blk), 0);
    ASSERT_FALSE(failed(blk)) << codes(blk);
    // The peer's version came back in its CONNECT reply.
    DUNAX_VERSION v{};
    int64_t when = 0;
    ASSERT_GE(DUNAX_CONN_GET_PEER_VERSION("127.0.0.1", "ECHO", -1, &v, &when, &blk), 1);
    EXPECT_EQ(v.major, 17);
    EXPECT_EQ(v.minor, 0);
    EXPECT_EQ(v.revision, 0);
    EXPECT_EQ(v.build, 266);

    DUNAX_ADDRESS peer = address("127.0.0.1", "ECHO");
    for (uint32_t i = 1; i <= 20; ++i) {
        Bytes req = (i % 2) ? ascii_message(30000 + i, i) : long_message(static_cast<int32_t>(i * 1000), i);
        auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(req.data());
        h->msgDest = peer;
        DUNAX_MESSAGE* reply = nullptr;
        uint32_t size = 0;
        int32_t rc = transport::dunax_transact(50, static_cast<int32_t>(i), &peer, nullptr, req.data(), 1,
                                               &peer, nullptr, &reply, &size, &blk);
        ASSERT_EQ(rc, 0) << i << codes(blk);
        ASSERT_EQ(size, req.size());
        EXPECT_EQ(reply->header.msgType, DUNAX_MT_REPLY);
        EXPECT_STREQ(reply->header.msgDest.service, "TESTSVC");
        EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(reply) + 292, req.data() + 292, size - 292), 0) << i;
    }

    Bytes shut = long_message(0, 99);
    reinterpret_cast<DUNAX_MSG_HEADER*>(shut.data())->transType = DUNAX_TT_SHUT;
    reinterpret_cast<DUNAX_MSG_HEADER*>(shut.data())->msgType = DUNAX_MT_NOTIFICATION;
    // The peer ends as soon as it has read this: its closing right after
    // does not turn the delivered message into a failed send.
    DUNAX_SEND_MSG("127.0.0.1", "ECHO", 50, as_msg(shut), &blk);
    EXPECT_FALSE(failed(blk)) << codes(blk);
    EXPECT_EQ(echo.wait(scaled(10000)), 0) << echo.stderr_text();
}

}  // namespace
}  // namespace dunax::test
