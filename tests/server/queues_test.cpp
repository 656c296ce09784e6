// The receive queues, the receive-from filter and the destination table,
// taken on their own (no sockets involved).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/server/queues.h"
#include "kernel/server/server_state.h"
#include "tests/server/server_test_util.h"
#include "tests/support/installation.h"

namespace dunax::server {
namespace {

using test::address;
using test::plain_message;

const DUNAX_ADDRESS kPeer = address("NODEA", "PEER1");
const DUNAX_ADDRESS kMe = address("NODEA", "QTEST");

// The queues, limit, filter, destination table and server mutex are process-wide, so every test
// starts and ends with them cleared. Messages are built as bytes, given to the sorting or the push
// directly, and then looked for by queue count, by taking them out or in the log.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::testing_reset();
        // The kind matters to the destination table: replies sorted during a send count down only
        // for kinds 1 and 4.
        identity::set_server_kind(1);
        identity::set_application_address(kMe);
        set_server_name("QTest");
        // Without the mutex every push is refused, so it has to exist before a test sorts
        // anything.
        server_mutex_create();
        queue_clear_all_for_tests();
        destination_clear_for_tests();
        filter_disable();
        // Zero means no limit, so only tests that set one can lose a request to it.
        set_queue_limit(0);
    }
    void TearDown() override {
        queue_clear_all_for_tests();
        destination_clear_for_tests();
        filter_disable();
        // Some tests have already destroyed the mutex themselves, so this call may find none.
        server_mutex_destroy();
        reset_state_for_tests();
        identity::reset();
        log::testing_reset();
    }
    std::string message_log() const { return test::slurp(inst_.log_dir() + "DUNAX_MSG.LOG"); }

    // Takes the head of q; its transaction number, or 0 when empty.
    static uint32_t take_number(Queue q) {
        // A taken message belongs to the caller and is released with free, so the number is read
        // before that. Zero stands for an empty queue, which is why test messages are numbered
        // from 1.
        void* m = nullptr;
        uint32_t size = 0;
        if (!queue_take(q, &m, &size) || !m) return 0;
        uint32_t n = static_cast<DUNAX_MSG_HEADER*>(m)->transNum;
        std::free(m);
        return n;
    }

    // No buffer is handed over here: the vector keeps its memory and the queue makes a copy, so
    // callers can pass a temporary.
    static void sort(SortBy by, const std::vector<uint8_t>& m) {
        sort_message(by, m.data(), static_cast<uint32_t>(m.size()));
    }

    // Constructed before SetUp and destroyed after TearDown, so the log directory exists for the
    // whole test.
    test::Installation inst_;
};

TEST_F(QueueTest, SortingPutsEachKindInItsQueueAndDropsControlMessages) {
    sort(SortBy::Receive, plain_message(DUNAX_TT_GET, DUNAX_MT_REQUEST, 1, kPeer, kMe));
    sort(SortBy::Receive, plain_message(DUNAX_TT_GET, DUNAX_MT_REPLY, 2, kPeer, kMe));
    sort(SortBy::Receive, plain_message(DUNAX_TT_CONNECT, DUNAX_MT_REQUEST, 3, kPeer, kMe, 20));
    sort(SortBy::Receive, plain_message(DUNAX_TT_PING, DUNAX_MT_REQUEST, 4, kPeer, kMe));
    sort(SortBy::Receive, plain_message(DUNAX_TT_SHUT, DUNAX_MT_NOTIFICATION, 5, kPeer, kMe));
    sort(SortBy::Receive, plain_message(DUNAX_TT_PUT, DUNAX_MT_REQUEST, 6, kPeer, kMe));

    EXPECT_EQ(queue_count(Queue::Request), 3);  // GET, SHUT and the PUT (no file forbids PUTs)
    EXPECT_EQ(queue_count(Queue::Reply), 1);
    EXPECT_EQ(queue_count(Queue::ReceiveFrom), 0);
    // Requests come out in the order they were sorted. The missing numbers 3 and 4 are the CONNECT
    // and the PING, and 2 went to the reply queue.
    EXPECT_EQ(take_number(Queue::Request), 1u);
    EXPECT_EQ(take_number(Queue::Request), 5u);
    EXPECT_EQ(take_number(Queue::Request), 6u);
    EXPECT_EQ(take_number(Queue::Request), 0u);
    EXPECT_EQ(take_number(Queue::Reply), 2u);
}

// A message handed over (a receive buffer the transport gave up) is kept
// itself, no copy; one that goes to no queue (a control message, a push the
// queue limit refuses) is freed, which the sanitizer build sees.
TEST_F(QueueTest, AMessageHandedOverIsKeptItselfOrFreed) {
    // The buffer must come from malloc, because whoever ends up with the message releases it with
    // free.
    auto owned = [](const std::vector<uint8_t>& m) {
        void* p = std::malloc(m.size());
        std::memcpy(p, m.data(), m.size());
        return p;
    };
    const auto get = plain_message(DUNAX_TT_GET, DUNAX_MT_REQUEST, 11, kPeer, kMe, 60);
    void* kept = owned(get);
    // The pointer is passed twice, as the message to read and as the buffer to take over. From
    // here on the test only compares the pointer until the queue gives it back.
    sort_message(SortBy::Receive, kept, static_cast<uint32_t>(get.size()), nullptr, kept);
    const auto ping = plain_message(DUNAX_TT_PING, DUNAX_MT_REQUEST, 12, kPeer, kMe);
    void* dropped = owned(ping);
    sort_message(SortBy::Receive, dropped, static_cast<uint32_t>(ping.size()), nullptr, dropped);
    // The queue limit holds back a second request of the list.
    set_queue_limit(1);
    // The same bytes carry the same list id, so with one request of that list queued the limit of
    // 1 is already reached.
    void* refused = owned(get);
    sort_message(SortBy::Receive, refused, static_cast<uint32_t>(get.size()), nullptr, refused);
    set_queue_limit(0);

    EXPECT_EQ(queue_count(Queue::Request), 1);
    void* out = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(queue_take(Queue::Request, &out, &size));
    // The same address shows that the buffer itself was queued; the test owns it again and must
    // free it.
    EXPECT_EQ(out, kept);
    EXPECT_EQ(size, get.size());
    std::free(out);
}

TEST_F(QueueTest, TakeHandsOutAnOwnCopyOfTheWholeMessage) {
    auto m = plain_message(DUNAX_TT_MSG, DUNAX_MT_NOTIFICATION, 77, kPeer, kMe, 40);
    ASSERT_TRUE(queue_push(Queue::Request, m.data(), static_cast<uint32_t>(m.size())));
    m.assign(m.size(), 0);  // the queue holds a copy
    void* out = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(queue_take(Queue::Request, &out, &size));
    ASSERT_NE(out, nullptr);
    // Header, the 24 bytes between header and data, and the data: 292 + 24 + 40 = 356. The data
    // therefore starts at 292 + 24 = 316, the index checked below.
    EXPECT_EQ(size, 292u + 24u + 40u);
    EXPECT_EQ(static_cast<DUNAX_MSG_HEADER*>(out)->transNum, 77u);
    EXPECT_EQ(static_cast<char*>(out)[316], 'a');
    std::free(out);
    // A failed take also resets both outputs. Here out still held the freed pointer, so a caller
    // that frees whatever it finds there would otherwise free it twice.
    EXPECT_FALSE(queue_take(Queue::Request, &out, &size));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(QueueTest, QueueLimitHoldsBackOneListOnly) {
    set_queue_limit(2);
    auto get = [](int32_t list) {
        return test::get_request(list, {"T1"}, 0, 0, kPeer, kMe, kPeer);
    };
    // An empty request would make the counts below prove nothing.
    ASSERT_FALSE(get(7).empty());
    sort(SortBy::Receive, get(7));
    sort(SortBy::Receive, get(7));
    sort(SortBy::Receive, get(7));  // the third of list 7: lost
    sort(SortBy::Receive, get(8));
    sort(SortBy::Receive, plain_message(DUNAX_TT_SHUT, DUNAX_MT_NOTIFICATION, 9, kPeer, kMe));
    // Two requests of list 7, one of list 8 and the SHUT. The limit is compared with the count for
    // one list, not with the length of the queue, so the last two still get in with two requests
    // already waiting.
    EXPECT_EQ(queue_count(Queue::Request), 4);

    const std::string log = message_log();
    EXPECT_NE(log.find("Queue limit of 2 has been reached; queue count = 2\n"
                       "Disregarding the latest get request for list id 7\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DUNAX_SERVER_RECEIVE, queue full, will lose request\n"), std::string::npos);
    // A list below its limit must not be reported.
    EXPECT_EQ(log.find("list id 8"), std::string::npos);
}

TEST_F(QueueTest, RefusedPushesWriteTheTextOfTheSortingOperation) {
    // Taking the mutex away reaches the refusal branch without having to fill a queue.
    server_mutex_destroy();  // every push is refused now
    const auto reply = plain_message(DUNAX_TT_GET, DUNAX_MT_REPLY, 1, kPeer, kMe);
    const auto request = plain_message(DUNAX_TT_GET, DUNAX_MT_REQUEST, 2, kPeer, kMe);
    sort(SortBy::Receive2, reply);
    sort(SortBy::Send, request);
    sort_message(SortBy::PatternReceive, reply.data(), static_cast<uint32_t>(reply.size()));
    // In order: message type, transaction type, source and data size. The request below carries no
    // data, so it matches and is meant for the receive-from queue, while the reply sorted without
    // a pattern is meant for the reply queue.
    Pattern p{DUNAX_MT_REQUEST, DUNAX_TT_GET, kPeer, 0};
    sort_message(SortBy::PatternReceive, request.data(), static_cast<uint32_t>(request.size()), &p);

    EXPECT_EQ(queue_count(Queue::Request), 0);
    void* m = nullptr;
    uint32_t size = 0;
    EXPECT_FALSE(queue_take(Queue::Request, &m, &size));
    const std::string log = message_log();
    // One text for each of the four sorts above, in the same order; the operation and the target
    // queue together select it.
    for (const char* text : {"DUNAX_SERVER_RECEIVE2, queue full, will lose reply\n",
                             "DUNAX_SERVER_SEND, request queue full, will lose request\n",
                             "DUNAX_SERVER_RECEIVE_MT_TT_FROM_SIZE, replyQueue queue full, will lose reply\n",
                             "DUNAX_SERVER_RECEIVE_MT_TT_FROM_SIZE, receiveFrom queue full, will lose request\n"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
}

// Each row changes one thing against the filter; only the exact match goes
// to the receive-from queue.
struct FilterCase {
    const char* what;
    // The message type comes first here, but plain_message takes the transaction type first, so
    // the two are swapped when the message is built.
    int32_t msg_type, trans_type;
    DUNAX_ADDRESS src;
    uint32_t data;
    bool matches;
};

TEST_F(QueueTest, FilterMatchesTypeTransactionSourceAndDataSizeExactly) {
    const int32_t mt = DUNAX_MT_REPLY, tt = DUNAX_TT_MSG, size = 10;
    DUNAX_ADDRESS src = kPeer;
    // All four values are given, so the filter is switched on and the call returns 1.
    ASSERT_EQ(DUNAX_SERVER_ENABLE_RECEIVE_FROM_QUEUE_ENTRY(&src, &mt, &tt, &size), 1);
    const FilterCase cases[] = {
        {"exact", mt, tt, kPeer, 10, true},
        {"other message type", DUNAX_MT_NOTIFICATION, tt, kPeer, 10, false},
        {"other transaction", mt, DUNAX_TT_GET, kPeer, 10, false},
        {"other node", mt, tt, address("NODEB", "PEER1"), 10, false},
        {"service in other case", mt, tt, address("NODEA", "peer1"), 10, false},
        {"other data size", mt, tt, kPeer, 11, false},
    };
    for (const auto& c : cases) {
        // Emptied for each row, so the counts describe that row's message alone.
        queue_clear_all_for_tests();
        sort(SortBy::Receive, plain_message(c.trans_type, c.msg_type, 1, c.src, kMe, c.data));
        EXPECT_EQ(queue_count(Queue::ReceiveFrom), c.matches ? 1 : 0) << c.what;
        // A message that misses the filter is not lost but goes to its usual queue. That is the
        // request queue for the notification and the reply queue for the other rows, hence the
        // sum.
        EXPECT_EQ(queue_count(Queue::Reply) + queue_count(Queue::Request), c.matches ? 0 : 1) << c.what;
    }
    // Disabled: the exact match is an ordinary reply again.
    EXPECT_EQ(DUNAX_SERVER_ENABLE_RECEIVE_FROM_QUEUE_ENTRY(&src, &mt, nullptr, &size), 0);
    // The null transaction type in the call above switched the filter off, which it reports by
    // returning 0.
    queue_clear_all_for_tests();
    sort(SortBy::Receive, plain_message(tt, mt, 1, kPeer, kMe, 10));
    EXPECT_EQ(queue_count(Queue::ReceiveFrom), 0);
    EXPECT_EQ(queue_count(Queue::Reply), 1);
}

TEST_F(QueueTest, AddedEntriesQueueAndARefusalIsLogged) {
    const auto m = plain_message(DUNAX_TT_MSG, DUNAX_MT_NOTIFICATION, 5, kPeer, kMe, 4);
    const auto* msg = reinterpret_cast<const DUNAX_MESSAGE*>(m.data());
    // The entry goes straight to the receive-from queue although no filter is enabled.
    EXPECT_EQ(DUNAX_SERVER_ADD_RECEIVE_FROM_QUEUE_ENTRY(msg, static_cast<int32_t>(m.size())), 1);
    EXPECT_EQ(queue_count(Queue::ReceiveFrom), 1);
    // With the mutex gone the same call fails, returns 0 and leaves a line in the log.
    server_mutex_destroy();
    EXPECT_EQ(DUNAX_SERVER_ADD_RECEIVE_FROM_QUEUE_ENTRY(msg, static_cast<int32_t>(m.size())), 0);
    EXPECT_NE(message_log().find("DUNAX_SERVER_ADD_RECEIVE_FROM_QUEUE_ENTRY, receiveFrom Queue full, "
                                 "message will be lost\n"),
              std::string::npos);
}

TEST_F(QueueTest, DestinationTableScalesTheDrainWaitByTheLargestMessage) {
    const DUNAX_ADDRESS d = address("NODEB", "DLGP1");
    EXPECT_EQ(destination_before_send(d, 1000), 0u);     // nothing sent there before
    // The wait is twice the largest size recorded before this call: 2 * 1000 = 2000. The smaller
    // 400 does not lower the record.
    EXPECT_EQ(destination_before_send(d, 400), 2000u);   // twice the largest so far
    EXPECT_EQ(destination_before_send(d, 9000), 2000u);  // the wait is taken before raising
    // Twice 9000 would be 18000, but the wait is held to kMaxDrainWaitUs.
    EXPECT_EQ(destination_before_send(d, 10), kMaxDrainWaitUs);
    auto info = destination_info(d);
    ASSERT_TRUE(info.found);
    // Each of the four calls counted one message as outstanding, although nothing was really sent.
    EXPECT_EQ(info.outstanding, 4);
    EXPECT_EQ(info.largest, 9000);

    // Replies count down, in the receives always, in the send's drain only
    // for servers of kinds 1 and 4.
    const auto reply = plain_message(DUNAX_TT_GET, DUNAX_MT_REPLY, 1, d, kMe);
    // The reply's source is the destination, and that is how its entry is found: 4 becomes 3.
    sort(SortBy::Receive, reply);
    EXPECT_EQ(destination_info(d).outstanding, 3);
    identity::set_server_kind(2);
    // Kind 2 in a send's drain: the count stays at 3.
    sort(SortBy::Send, reply);
    EXPECT_EQ(destination_info(d).outstanding, 3);
    // A receive counts down for kind 2 as well: 3 becomes 2.
    sort(SortBy::PatternReceive, reply);
    EXPECT_EQ(destination_info(d).outstanding, 2);
    identity::set_server_kind(4);
    // Kind 4 counts down in the drain too: 2 becomes 1.
    sort(SortBy::Send, reply);
    EXPECT_EQ(destination_info(d).outstanding, 1);
}

TEST_F(QueueTest, FullDestinationTableMeansNoDrainWait) {
    for (int i = 0; i < kDestinations; ++i) {
        const DUNAX_ADDRESS d = address("NODEB", ("SVC" + std::to_string(i)).c_str());
        // The first call takes up an entry for the service and the second shows it was recorded: 2
        // * 100 = 200. After the loop all kDestinations entries are in use.
        destination_before_send(d, 100);
        EXPECT_EQ(destination_before_send(d, 100), 200u);
    }
    const DUNAX_ADDRESS extra = address("NODEB", "ONEMORE");
    EXPECT_EQ(destination_before_send(extra, 100), 0u);
    // Without a free entry the first size was not remembered, so the second call cannot derive a
    // wait from it either.
    EXPECT_EQ(destination_before_send(extra, 100), 0u);
    EXPECT_FALSE(destination_info(extra).found);
}

TEST_F(QueueTest, ListIdIsReadOnlyFromWholeGetRequests) {
    auto get = test::get_request(42, {"TAG"}, 0, 0, kPeer, kMe, kPeer);
    int32_t id = 0;
    ASSERT_TRUE(get_request_list_id(get.data(), static_cast<uint32_t>(get.size()), &id));
    EXPECT_EQ(id, 42);
    // Cut before the list id, or a template count that points past the end.
    const uint32_t body = 292 + 12 * static_cast<uint32_t>(test::header_of(get).tplsize);
    // Only the size passed is shortened, the buffer is still whole, so the refusal must come from
    // checking that size. The body starts after the 292 byte header and 12 bytes for each
    // template.
    EXPECT_FALSE(get_request_list_id(get.data(), body + 11, &id));
    // 100000 templates would need 1200000 bytes, far more than the message has.
    reinterpret_cast<DUNAX_MSG_HEADER*>(get.data())->tplsize = 100000;
    EXPECT_FALSE(get_request_list_id(get.data(), static_cast<uint32_t>(get.size()), &id));
    // A negative count would put the body at 292 - 12 = 280, inside the header, so a check against
    // the end of the message alone would not catch it.
    reinterpret_cast<DUNAX_MSG_HEADER*>(get.data())->tplsize = -1;
    EXPECT_FALSE(get_request_list_id(get.data(), static_cast<uint32_t>(get.size()), &id));
    // With 100 data bytes the reply is long enough, so it is refused for its message type and not
    // for its size.
    auto reply = plain_message(DUNAX_TT_GET, DUNAX_MT_REPLY, 1, kPeer, kMe, 100);
    EXPECT_FALSE(get_request_list_id(reply.data(), static_cast<uint32_t>(reply.size()), &id));
}

}  // namespace
}  // namespace dunax::server
