// Which port a connection uses: the remote management service's answer or
// the local services file.
#include <gtest/gtest.h>

#include <mutex>

#include "kernel/foundation/clock.h"
#include "kernel/transport/manager_hooks.h"
#include "tests/transport/transport_fixture.h"

namespace dunax::test {
namespace {

// Held by fake_request(), record_event() and asked() while they touch the lists below.
std::mutex g_mu;
std::vector<std::string> g_asked;
// What the fake manager replies. Zero makes it report a failed request.
int32_t g_answer = 0;

// Notes each question as "node/service" and replies with g_answer. With an answer of 0 it also
// puts (4,4085) in the block, so a test can tell whether that error leaks through to the caller of
// resolve_port().
int32_t fake_request(void*, const char* node, const char* service, DUNAX_ERRBLK* blk) noexcept {
    std::lock_guard lk(g_mu);
    g_asked.push_back(std::string(node) + "/" + service);
    if (g_answer == 0) push_raw(blk, 4, 4085);
    return g_answer;
}

const transport::manager::Table kFakeManager{nullptr, fake_request};

std::vector<std::pair<int32_t, std::string>> g_events;
void record_event(const transport::events::SocketEvent& e) {
    std::lock_guard lk(g_mu);
    // A null text is kept as an empty string, because a std::string must not be built from a null
    // pointer.
    g_events.emplace_back(e.number, e.text ? e.text : "");
}

class ServiceResolution : public TransportTest {
protected:
    void SetUp() override {
        TransportTest::SetUp();
        // The lists and the answer are globals that outlive the fixture, so each test has to start
        // by clearing them. The fake manager and the event sink are then installed before the
        // client starts.
        g_asked.clear();
        g_events.clear();
        g_answer = 0;
        transport::manager::install(&kFakeManager);
        transport::events::Sinks s;
        s.socket = record_event;
        transport::events::install(s);
        start_client();
    }
    void TearDown() override {
        // The fake is taken out before the base class tears down, so it is not left installed for
        // tests that follow.
        transport::manager::install(nullptr);
        TransportTest::TearDown();
    }
    uint16_t resolve(const char* node, const char* service) {
        std::string text;
        // Starts from a cleared block, so that the codes a test checks come from this call alone.
        blk = cleared_block();
        return transport::resolve_port(node, service, &blk, &text);
    }
    size_t asked() {
        std::lock_guard lk(g_mu);
        return g_asked.size();
    }
};

TEST_F(ServiceResolution, TheOwnNodeAndTheManagerServiceUseTheLocalFile) {
    inst.add_service("SVC", 5123);
    inst.add_service("DUNAXManager", 5124);
    // Differs from both listed ports, so a look-up that wrongly went to the manager would show up
    // as 7000.
    g_answer = 7000;
    EXPECT_EQ(resolve("testnode", "SVC"), 5123);            // this node, in any case
    EXPECT_EQ(resolve("OTHER", "dunaxmanager"), 5124);      // the manager itself
    EXPECT_EQ(resolve(nullptr, "SVC"), 5123);               // a listener
    EXPECT_EQ(asked(), 0u);
}

TEST_F(ServiceResolution, AnUnknownManagerIsAskedAndItsAnswerUsed) {
    // The sum is 72537, which does not fit a port; cut to 16 bits it is 7001.
    g_answer = 0x10000 + 7001;  // only the low 16 bits are the port
    EXPECT_EQ(resolve("OTHER", "SVC"), 7001);
    EXPECT_FALSE(failed(blk));
    ASSERT_EQ(asked(), 1u);
    EXPECT_EQ(g_asked[0], "OTHER/SVC");
    EXPECT_EQ(g_events.back(),
              (std::pair<int32_t, std::string>{1019, "Obtained port 7001 for service SVC remotely from node OTHER"}));
}

TEST_F(ServiceResolution, AFailedRequestFallsBackOnTheLocalFile) {
    g_answer = 0;
    inst.add_service("SVC", 5125);
    EXPECT_EQ(resolve("OTHER", "SVC"), 5125);
    EXPECT_FALSE(failed(blk)) << codes(blk);  // the request's failure is not the caller's
    EXPECT_EQ(g_events.back(),
              (std::pair<int32_t, std::string>{
                  1020, "Failed to obtain service SVC port number from node OTHER.  Will attempt to obtain it locally."}));
    // Neither the manager nor the file knows this name. The port is 0 and the block holds just the
    // local look-up's error, not the (4,4085) of the request before it.
    EXPECT_EQ(resolve("OTHER", "UNLISTED"), 0);
    EXPECT_EQ(codes(blk), "(2,2005)");
}

TEST_F(ServiceResolution, AManagerOfVersion12Point3LearntRecentlyIsNotAsked) {
    RawListener l;
    inst.add_service("DUNAXManager", l.port());
    // The manager's connection has to be known first, since the loop below sets the version for
    // this same node and service.
    ASSERT_GE(DUNAX_CONN_LOOKUP("localhost", "DUNAXManager", -1, 1, nullptr, &blk), 1) << codes(blk);
    inst.add_service("SVC", 5126);
    const int64_t now = clk::now().seconds;
    struct Case {
        DUNAX_VERSION v;
        int64_t learnt;
        bool asks;
    };
    // Whether the manager is asked depends on both version and age: 12.3 learnt just now is not
    // asked, 12.4 is, and so is 12.3 once the knowledge is 1801 seconds old.
    const Case cases[] = {
        {{12, 3, 0, 0}, now, false},
        {{11, 9, 9, 9}, now - 10, false},
        {{12, 4, 0, 0}, now, true},        // newer managers know every port
        {{13, 0, 0, 0}, now, true},
        {{12, 3, 0, 0}, now - 1801, true},  // what is known is too old
    };
    for (const Case& c : cases) {
        DUNAX_CONN_SET_PEER_VERSION("localhost", "DUNAXManager", -1, &c.v, c.learnt, &blk);
        size_t before = asked();
        // The port is the same in every case, because g_answer is 0 and a question asked falls
        // back on the file. Only the number of questions tells the cases apart.
        EXPECT_EQ(resolve("localhost", "SVC"), 5126);
        // Compares with the count before the call, as g_asked keeps growing through the loop.
        EXPECT_EQ(asked() - before, c.asks ? 1u : 0u) << c.v.major << "." << c.v.minor << " " << now - c.learnt;
    }
}

}  // namespace
}  // namespace dunax::test
