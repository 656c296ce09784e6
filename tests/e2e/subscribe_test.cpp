// Subscriptions, periodic reads and history from end to end: this program
// subscribes to tags of the simulated device server, reads what it sends
// with READ, acknowledges, cancels and stops; and asks it for history.
#include <future>
#include <thread>

#include "tests/e2e/tag_ops.h"

namespace {

using namespace dunax::test;
using namespace dunax::test::ops;

// One READ and everything it hands out.
struct Got {
    DUNAX_ERRBLK blk;
    // The count and type fields start at 0 and the pointers at null, so a field that a READ leaves
    // alone can be told from one it filled. The pointers lead into storage of the client library:
    // a copied Got shares it, and nothing here frees it.
    int32_t tt = 0, unit = 0, list = 0, ntags = 0, freq = 0;
    char *device = nullptr, *names = nullptr;
    int32_t *intids = nullptr, *optypes = nullptr;
    DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    void *values = nullptr, *deadbands = nullptr;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
};

// Hands READ the address of each field of a fresh Got, so no result of an earlier read can show
// through in this one.
Got read_one(int32_t timeout) {
    Got g;
    DUNAX_CLIENT_READ(timeout, &g.tt, &g.device, &g.unit, &g.list, &g.ntags, &g.freq, &g.names, &g.intids, &g.tpl,
                      &g.values, &g.st, &g.ts, &g.optypes, &g.deadbands, &g.blk);
    return g;
}

// The next unsolicited data message of list, skipping other messages; a
// READ that fails ends the search.
Got next_uns(int32_t list, int max_reads = 50) {
    // A failed READ is returned without a test failure being recorded, so callers have to check
    // blk.code[0] themselves: -1 is success, a positive code an error. If max_reads messages pass
    // without a match, a non-fatal failure is recorded and the last message read is returned,
    // which may carry code -1 and belong to another list.
    Got g;
    for (int i = 0; i < max_reads; ++i) {
        g = read_one(scaled(50));
        if (g.blk.code[0] > 0) return g;
        if (g.tt == DUNAX_TT_UNS && g.list == list) return g;
    }
    ADD_FAILURE() << "no unsolicited data of list " << list;
    return g;
}

// Reads until a READ waits its time out; the code of that last READ.
int32_t drain(int32_t timeout, int max_reads = 100) {
    for (int i = 0; i < max_reads; ++i) {
        Got g = read_one(timeout);
        if (g.blk.code[0] > 0) return g.blk.code[0];
    }
    return 0;
}

// The ACK of a message from the device's device server: ACK and REJECT go
// to the message's source, so a header naming it stands for the message.
DUNAX_MESSAGE from_device(const char* device) {
    DUNAX_DEVICE_ENTRY e;
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_GET_DEVCON(device, &e, &b);
    // All other parts of the message stay zero; the source address is the one field filled in
    // here. It comes from the device's entry for the DLGP service.
    DUNAX_MESSAGE m{};
    m.header.msgSrc = e.process[DUNAX_SVC_DLGP];
    return m;
}

// Subscribes synchronously to tags under the given list number. bands needs one entry per tag,
// because the call gets a bare pointer and takes its length from tags.size(). The per-tag statuses
// come back through st, while the returned block tells whether the call as a whole worked.
DUNAX_ERRBLK declare(const char* device, const std::vector<Tag>& tags, const std::vector<DUNAX_DEADBAND>& bands,
                     int32_t list, int32_t frequency, DUNAX_TAG_STATUS** st) {
    const std::string names = name_block(tags);
    const auto tpl = template_of(tags);
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_DECLARE(DUNAX_ACCESS_SYNC, 5, 50, nullptr, nullptr, device, 0, frequency, list,
                         static_cast<uint32_t>(tags.size()), names.data(), nullptr, tpl.data(), bands.data(), st, &b);
    return b;
}

// The counterpart of declare: the list number and the tag names pick what to end. No template goes
// along. A tag that has no subscription does not fail the call but shows up in its own status, so
// callers look at both.
DUNAX_ERRBLK cancel(const char* device, const std::vector<Tag>& tags, int32_t list, DUNAX_TAG_STATUS** st) {
    const std::string names = name_block(tags);
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_CANCEL(DUNAX_ACCESS_SYNC, 5, 50, nullptr, device, 0, list, static_cast<uint32_t>(tags.size()),
                        names.data(), nullptr, st, &b);
    return b;
}

// Writes one LONG to PLANT; the value block is simply the address of v. It returns void because
// the fatal assertion at its end needs that.
void put_long(const char* tag, int32_t v) {
    const std::vector<Tag> tags{{tag, DUNAX_TYPE_LONG, 4}};
    const std::string names = name_block(tags);
    const auto tpl = template_of(tags);
    const int32_t optype = DUNAX_OPTYPE_GOOD;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_PUT(DUNAX_ACCESS_SYNC, 5, 50, nullptr, "PLANT", 0, 1, 1, names.data(), nullptr, tpl.data(), &v,
                     &optype, &st, &ts, &b);
    // A failure here leaves put_long but not the test that called it, which runs on and is marked
    // as failed.
    ASSERT_EQ(b.code[0], -1);
}

class Subscribe : public TagOps {
protected:
    void SetUp() override {
        start({"--verbose", "--history-period", "0.05"});
        // A fatal failure inside start returns from start alone, so it has to be asked for here
        // before a device server that may not be running is contacted.
        if (HasFatalFailure()) return;
        DUNAX_ERRBLK b;
        // READ takes messages from registered devices. Without this step it would fail with 4431
        // instead of waiting, as the test that disconnects PLANT shows.
        DUNAX_CLIENT_CONNECT("PLANT", &b);
        ASSERT_EQ(b.code[0], -1);
    }
};

// Follows a subscription through its whole life: the DECLARE accepts both tags, three messages
// arrive and are acknowledged, the CANCEL ends the stream, and the reads after it run into their
// time-out.
TEST_F(Subscribe, UnsolicitedDataStreamsUntilCancelThenReadTimesOut) {
    DUNAX_TAG_STATUS* st = nullptr;
    const std::vector<Tag> tags{{"RAMP.D", DUNAX_TYPE_DOUBLE, 8}, {"SET.L", DUNAX_TYPE_LONG, 4}};
    DUNAX_ERRBLK b = declare("PLANT", tags, {{DUNAX_DEADBAND_ABS, 0}, {DUNAX_DEADBAND_ABS, 0}}, 21, 0, &st);
    ASSERT_EQ(b.code[0], -1) << b.facility[0] << "," << b.code[0];
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st[0].status, 0);
    EXPECT_EQ(st[1].status, 0);

    // Below any value expected of the ramp, so that a first sample of exactly 0 still counts as a
    // rise.
    double previous = -1;
    const DUNAX_MESSAGE source = from_device("PLANT");
    for (int i = 0; i < 3; ++i) {
        Got g = next_uns(21);
        ASSERT_EQ(g.blk.code[0], -1) << g.blk.facility[0] << "," << g.blk.code[0];
        EXPECT_STREQ(g.device, "PLANT");
        ASSERT_EQ(g.ntags, 2);
        EXPECT_STREQ(g.names, "RAMP.D");
        EXPECT_EQ(g.intids, nullptr);  // none were declared
        ASSERT_NE(g.tpl, nullptr);
        // The template entry of the first tag is at index 1, not 0: tag i is described by tpl[i +
        // 1].
        EXPECT_EQ(g.tpl[1].type, DUNAX_TYPE_DOUBLE);
        const double ramp = double_at(g.values, 0);
        EXPECT_GT(ramp, previous);  // a ramp of 10 per second only rises
        previous = ramp;
        // Values are packed in the order of the tags. RAMP.D is a double and fills bytes 0 to 7,
        // so the LONG of SET.L starts at byte 8.
        EXPECT_EQ(long_at(g.values, 8), 1);
        EXPECT_EQ(g.st[0].status, 0);
        EXPECT_GT(g.ts[0].seconds, 0u);
        DUNAX_CLIENT_ACKMSG(&source, &b);
        EXPECT_EQ(b.code[0], -1);
    }
    EXPECT_TRUE(wait_for_text(*sim, "ACK from OPSTEST", 5000)) << sim->stdout_text();

    // Cleared so that the null check after the CANCEL proves that this call set the pointer;
    // otherwise the one left by the DECLARE would pass it.
    st = nullptr;
    b = cancel("PLANT", tags, 21, &st);
    ASSERT_EQ(b.code[0], -1) << b.facility[0] << "," << b.code[0];
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st[0].status, 0);
    EXPECT_EQ(st[1].status, 0);
    // What was on its way before the CANCEL arrived is read; then nothing.
    EXPECT_EQ(drain(5), 4418);
    Got g = read_one(10);
    // The time-out is checked in full once: facility 4 with code 4418, 3090 as the second code,
    // and -1 as the transaction type in place of a message's.
    EXPECT_EQ(g.blk.facility[0], 4);
    EXPECT_EQ(g.blk.code[0], 4418);
    EXPECT_EQ(g.blk.code[1], 3090);
    EXPECT_EQ(g.tt, -1);
}

TEST_F(Subscribe, ValuesMovingLessThanTheDeadbandAreNotSent) {
    DUNAX_TAG_STATUS* st = nullptr;
    ASSERT_EQ(declare("PLANT", {{"SET.L", DUNAX_TYPE_LONG, 4}}, {{DUNAX_DEADBAND_ABS, 10}}, 22, 0, &st).code[0], -1);
    // Taking the first message also fixes the reference for the band: the last value sent is now
    // 1, and later moves are measured from it.
    Got g = next_uns(22);  // the values at once
    ASSERT_EQ(g.blk.code[0], -1);
    EXPECT_EQ(long_at(g.values, 0), 1);
    put_long("SET.L", 5);   // moves 4: inside the band
    put_long("SET.L", 20);  // moves 19 from the value sent
    g = next_uns(22);
    ASSERT_EQ(g.blk.code[0], -1);
    // Had the 5 been sent, next_uns would have met that message first and the value here would be
    // 5.
    EXPECT_EQ(long_at(g.values, 0), 20);
}

// The tag is constant and its deadband is 0, so no change of value can trigger a message. Three
// messages in a row, each with 42, must therefore come from the frequency of 1 passed to declare.
TEST_F(Subscribe, AFrequencySendsEvenUnchangedValues) {
    DUNAX_TAG_STATUS* st = nullptr;
    ASSERT_EQ(declare("PLANT", {{"FIXED.L", DUNAX_TYPE_LONG, 4}}, {{DUNAX_DEADBAND_ABS, 0}}, 23, 1, &st).code[0], -1);
    for (int i = 0; i < 3; ++i) {
        Got g = next_uns(23);
        ASSERT_EQ(g.blk.code[0], -1);
        EXPECT_EQ(long_at(g.values, 0), 42);
        EXPECT_EQ(g.freq, 1);
    }
}

TEST_F(Subscribe, CancelOfTagsNotSubscribedReportsThemPerTag) {
    DUNAX_TAG_STATUS* st = nullptr;
    ASSERT_EQ(declare("PLANT", {{"RAMP.D", DUNAX_TYPE_DOUBLE, 8}, {"SET.L", DUNAX_TYPE_LONG, 4}},
                      {{DUNAX_DEADBAND_ABS, 0}, {DUNAX_DEADBAND_ABS, 0}}, 24, 0, &st)
                  .code[0],
              -1);
    // Only SET.L goes: RAMP.D still streams.
    DUNAX_ERRBLK b = cancel("PLANT", {{"NO.TAG", DUNAX_TYPE_LONG, 4}, {"SET.L", DUNAX_TYPE_LONG, 4}}, 24, &st);
    ASSERT_EQ(b.code[0], -1) << b.facility[0] << "," << b.code[0] << " " << b.facility[1] << "," << b.code[1]
                             << " " << b.facility[2] << "," << b.code[2] << sim->stdout_text() << sim->stderr_text();
    // The unknown tag is reported as 1 in its own slot while the call succeeds and the tag beside
    // it is cancelled: one bad name does not spoil the rest.
    EXPECT_EQ(st[0].status, 1);
    EXPECT_EQ(st[1].status, 0);
    // Discards messages from before the CANCEL, which still carry two tags. RAMP.D goes on
    // streaming, so the reads may not time out at all; the limit of 20 ends the loop and the
    // result is of no interest.
    drain(1, 20);
    Got g = next_uns(24);
    ASSERT_EQ(g.blk.code[0], -1);
    EXPECT_EQ(g.ntags, 1);
    EXPECT_STREQ(g.names, "RAMP.D");
}

TEST_F(Subscribe, ReadBuffersBelongToTheThreadThatRead) {
    DUNAX_TAG_STATUS* st = nullptr;
    ASSERT_EQ(declare("PLANT", {{"RAMP.D", DUNAX_TYPE_DOUBLE, 8}}, {{DUNAX_DEADBAND_ABS, 0}}, 25, 0, &st).code[0],
              -1);
    // Two signals put the threads in step: read_done lets the main thread read after the other has
    // its message, and main_done lets the other look at its buffer again after the main thread's
    // READ.
    std::promise<void> read_done, main_done;
    std::future<void> main_read = main_done.get_future();
    double seen = 0;
    void* seen_at = nullptr;
    bool kept = false;
    std::thread other([&] {
        Got g = next_uns(25);
        // On a failed read seen_at stays null, which makes kept false below and fails the test
        // without a null pointer being followed.
        if (g.blk.code[0] == -1) {
            seen_at = g.values;
            seen = double_at(g.values, 0);
        }
        // Set whether or not the read worked, since the main thread waits for it without a time
        // limit.
        read_done.set_value();
        // The comparison means something only after the main thread has read. The limit of 30
        // seconds keeps this thread from hanging if that signal does not come.
        main_read.wait_for(std::chrono::seconds(30));
        kept = seen_at && double_at(seen_at, 0) == seen;  // the other thread's READ left it alone
    });
    read_done.get_future().wait();
    // Reads after the other thread has finished its own read, so this is a later message of the
    // same ramp; that is why its value must be greater than seen.
    Got mine = next_uns(25);
    main_done.set_value();
    // Joined before the first fatal assertion, because returning with a joinable std::thread would
    // terminate the program. The join also makes seen, seen_at and kept readable here without a
    // lock.
    other.join();
    ASSERT_EQ(mine.blk.code[0], -1);
    ASSERT_NE(seen_at, nullptr);
    EXPECT_NE(mine.values, seen_at);
    EXPECT_GT(double_at(mine.values, 0), seen);
    EXPECT_TRUE(kept);
}

TEST_F(Subscribe, StopgetEndsPeriodicAsyncReplies) {
    const std::vector<Tag> tags{{"FIXED.L", DUNAX_TYPE_LONG, 4}};
    const std::string names = name_block(tags);
    const auto tpl = template_of(tags);
    void* v = nullptr;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
    DUNAX_ERRBLK b;
    // An ASYNC GET with frequency 1 under list 31: the call itself delivers no value to check, and
    // the replies arrive repeatedly as messages for READ, marked with transaction type GET and
    // that list number.
    DUNAX_CLIENT_GET(DUNAX_ACCESS_ASYNC, 5, 50, nullptr, "PLANT", 0, 1, 31, 1, names.data(), nullptr, tpl.data(), &v,
                     &st, &ts, &b);
    ASSERT_EQ(b.code[0], -1);
    int replies = 0;
    // Stops at the second reply, as one alone would not show that the request repeats. Other
    // messages are passed over, but they count towards the 20 reads and must be free of errors
    // too.
    for (int i = 0; i < 20 && replies < 2; ++i) {
        Got g = read_one(scaled(30));
        ASSERT_EQ(g.blk.code[0], -1) << g.blk.facility[0] << "," << g.blk.code[0];
        if (g.tt == DUNAX_TT_GET && g.list == 31) {
            EXPECT_EQ(long_at(g.values, 0), 42);
            ++replies;
        }
    }
    EXPECT_EQ(replies, 2);
    DUNAX_CLIENT_STOPGET(5, 50, "PLANT", 0, 31, &b);
    ASSERT_EQ(b.code[0], -1);
    EXPECT_TRUE(wait_for_text(*sim, "STOPGET list 31: 1 stopped", 5000)) << sim->stdout_text();
    // Takes replies that were already on their way when the STOPGET arrived, so that the longer
    // read below tests for new ones.
    EXPECT_EQ(drain(5), 4418);
    // Longer than the period: nothing comes.
    EXPECT_EQ(read_one(20).blk.code[0], 4418);
}

TEST_F(Subscribe, StopputAndTheTaskFormsReachTheDevice) {
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_STOPPUT(5, 50, "PLANT", 0, 41, &b);
    EXPECT_EQ(b.code[0], -1);
    DUNAX_CLIENT_STOPPUT_AS_TSK(5, 50, "OTHERTASK", "PLANT", 0, 42, &b);
    EXPECT_EQ(b.code[0], -1);
    // Waits for the later of the two requests. Once its line is out, the line for list 41 should
    // be there as well, so the next check looks for it without waiting.
    EXPECT_TRUE(wait_for_text(*sim, "STOPPUT list 42", 5000)) << sim->stdout_text();
    EXPECT_NE(sim->stdout_text().find("STOPPUT list 41"), std::string::npos);

    // Each row is run through STOPGET and STOPPUT. The two report the same mistake with codes 50
    // apart, for instance 4331 and 4381 for priority 0.
    struct Case {
        const char* what;
        int32_t priority;
        const char* device;
        int32_t get_code, put_code;
    } cases[] = {{"priority 0", 0, "PLANT", 4331, 4381},
                 {"no device", 5, nullptr, 4330, 4380},
                 {"unknown device", 5, "NOWHERE", 4334, 4384}};
    for (const Case& c : cases) {
        DUNAX_CLIENT_STOPGET(c.priority, 50, c.device, 0, 1, &b);
        EXPECT_EQ(b.code[0], c.get_code) << c.what;
        DUNAX_CLIENT_STOPPUT(c.priority, 50, c.device, 0, 1, &b);
        EXPECT_EQ(b.code[0], c.put_code) << c.what;
    }
}

TEST_F(Subscribe, ReadWithoutRegisteredDevicesHasNothingToReadFrom) {
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_DISCONNECT("PLANT", &b);
    ASSERT_EQ(b.code[0], -1);
    Got g = read_one(10);
    // Having no device to read from gets a code of its own, distinct from the 4418 of a read that
    // waited in vain.
    EXPECT_EQ(g.blk.code[0], 4431);
    EXPECT_EQ(g.tt, -1);
}

TEST_F(Subscribe, ArgumentsOfDeclareAndCancelAreChecked) {
    const std::string names = name_block({{"SET.L", DUNAX_TYPE_LONG, 4}});
    const auto tpl = template_of({{"SET.L", DUNAX_TYPE_LONG, 4}});
    const DUNAX_DEADBAND band{DUNAX_DEADBAND_ABS, 0};
    DUNAX_TAG_STATUS* st = nullptr;
    // Zeroed first and then given just a node name, so its service stays empty, which is what the
    // last row of the table needs.
    DUNAX_ADDRESS no_service{};
    std::strcpy(no_service.node, "LOCALHOST");
    struct Case {
        const char* what;
        int32_t access;
        const DUNAX_ADDRESS* receiver;
        // The flags choose between a valid pointer and null for that argument. Each row spoils one
        // thing, so the expected code can be put down to it.
        bool names, tpl, bands;
        int32_t code;
    } cases[] = {{"access 3", 3, nullptr, true, true, true, 4203},
                 {"no names", 0, nullptr, false, true, true, 4206},
                 {"no template", 0, nullptr, true, false, true, 4208},
                 {"no deadbands", 0, nullptr, true, true, false, 4209},
                 {"receiver without service", 0, &no_service, true, true, true, 4223}};
    for (const Case& c : cases) {
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_DECLARE(c.access, 5, 50, nullptr, c.receiver, "PLANT", 0, 0, 1, 1, c.names ? names.data() : nullptr,
                             nullptr, c.tpl ? tpl.data() : nullptr, c.bands ? &band : nullptr, &st, &b);
        EXPECT_EQ(b.code[0], c.code) << c.what;
    }
    DUNAX_ERRBLK b;
    // The same for CANCEL: an access of 5 gives 4303, and in the next call a tag count of 0 gives
    // 4301.
    DUNAX_CLIENT_CANCEL(5, 5, 50, nullptr, "PLANT", 0, 1, 1, names.data(), nullptr, &st, &b);
    EXPECT_EQ(b.code[0], 4303);
    DUNAX_CLIENT_CANCEL(0, 5, 50, nullptr, "PLANT", 0, 1, 0, names.data(), nullptr, &st, &b);
    EXPECT_EQ(b.code[0], 4301);
    // Bad arguments must be turned down in the client: the device server's output may not show a
    // DECLARE from any of the calls above.
    EXPECT_EQ(sim->stdout_text().find("DECLARE list"), std::string::npos);
}

// ---- history -----------------------------------------------------------------

struct History {
    DUNAX_ERRBLK blk;
    // counts, start and end hold one entry per tag and work both ways: they go in as the request,
    // and a SYNC call overwrites them with what was delivered. values, st and ts point to library
    // storage with one entry per value, so their length is the sum of the counts.
    std::vector<int32_t> counts;
    std::vector<DUNAX_TIMESTAMP> start, end;
    void* values = nullptr;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
};

// counts needs one entry per tag, like the arrays built here. It is taken by value and moved into
// the result, where the call can overwrite it without touching the caller's copy.
History history(const char* device, const std::vector<Tag>& tags, std::vector<int32_t> counts,
                int32_t access = DUNAX_ACCESS_SYNC) {
    History h;
    h.counts = std::move(counts);
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    // The range runs from an hour before now to an hour after it, wide enough for each sample
    // taken during the test, including those that appear while the request is under way.
    h.start.assign(tags.size(), DUNAX_TIMESTAMP{0, now - 3600});
    h.end.assign(tags.size(), DUNAX_TIMESTAMP{0, now + 3600});
    const std::string names = name_block(tags);
    const auto tpl = template_of(tags);
    DUNAX_CLIENT_GETHIST(access, 5, 50, nullptr, device, 0, static_cast<uint32_t>(tags.size()), names.data(), nullptr,
                         tpl.data(), h.counts.data(), h.start.data(), h.end.data(), &h.values, &h.st, &h.ts, &h.blk);
    return h;
}

// Puts both parts of a timestamp into one number, so 5 s and 250 ms become 5.25. Equal timestamps
// give exactly equal results, so the tests can compare them with EXPECT_EQ.
double seconds(const DUNAX_TIMESTAMP& t) { return t.seconds + t.milliseconds / 1000.0; }

TEST_F(Subscribe, HistoryReturnsAsManyValuesPerTagAsAskedWithinTheRange) {
    const std::vector<Tag> tags{{"FIXED.L", DUNAX_TYPE_LONG, 4},
                                {"RAMP.D", DUNAX_TYPE_DOUBLE, 8},
                                {"SET.L", DUNAX_TYPE_LONG, 4}};
    History h;
    // The simulator samples every 50 ms: wait until five samples exist.
    ASSERT_TRUE(wait_until(
        [&] {
            // The counts are given anew on each try, because the call before may have overwritten
            // them with fewer. FIXED.L asks for 0 values, which checks that a tag can be left
            // empty without shifting the others.
            h = history("PLANT", tags, {0, 5, 2});
            return h.blk.code[0] == -1 && h.counts[1] == 5;
        },
        scaled(10000)))
        << h.blk.facility[0] << "," << h.blk.code[0];
    EXPECT_EQ(h.counts, (std::vector<int32_t>{0, 5, 2}));
    // 7 values: RAMP.D's five, then SET.L's two, with a status and a time each.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(h.st[i].status, 0) << i;
    for (int i = 1; i < 5; ++i) {
        EXPECT_GT(double_at(h.values, 8 * i), double_at(h.values, 8 * (i - 1))) << i;
        // Times may be equal where the ramp's values may not, since they are compared at a
        // resolution of milliseconds.
        EXPECT_GE(seconds(h.ts[i]), seconds(h.ts[i - 1])) << i;
    }
    // FIXED.L takes no room, so RAMP.D's five doubles fill bytes 0 to 39 and the two LONGs of
    // SET.L follow at 40 and 44.
    EXPECT_EQ(long_at(h.values, 40), 1);
    EXPECT_EQ(long_at(h.values, 44), 1);
    // The per-tag times are those of the first and last values delivered.
    EXPECT_EQ(seconds(h.start[1]), seconds(h.ts[0]));
    // start and end are indexed by tag, ts by value: tag 1 owns values 0 to 4, and tag 2 begins at
    // value 5.
    EXPECT_EQ(seconds(h.end[1]), seconds(h.ts[4]));
    EXPECT_EQ(seconds(h.start[2]), seconds(h.ts[5]));
}

TEST_F(Subscribe, HistoryNeedsAHistoryServerAndLeavesAsyncArraysAlone) {
    History h = history("NOHIST", {{"SET.L", DUNAX_TYPE_LONG, 4}}, {3});
    EXPECT_EQ(h.blk.code[0], 4353);
    h = history("PLANT", {{"SET.L", DUNAX_TYPE_LONG, 4}}, {3}, 2);
    EXPECT_EQ(h.blk.code[0], 4343);
    // An ASYNC request returns before there is data, so the count is still the 3 that was asked
    // for and no values are handed out.
    h = history("PLANT", {{"SET.L", DUNAX_TYPE_LONG, 4}}, {3}, DUNAX_ACCESS_ASYNC);
    ASSERT_EQ(h.blk.code[0], -1);
    EXPECT_EQ(h.counts[0], 3);
    EXPECT_EQ(h.values, nullptr);
}

// ---- RECEIVE and CANCEL on behalf of a task -------------------------------------

// One RECEIVE and everything it hands out.
struct Received : Got {
    char* returned = nullptr;
    int32_t* counts = nullptr;
    DUNAX_TIMESTAMP *hist_start = nullptr, *hist_end = nullptr;
};

Received receive_one(int32_t timeout) {
    Received r;
    r.returned = DUNAX_CLIENT_RECEIVE(timeout, &r.tt, &r.device, &r.unit, &r.list, &r.ntags, &r.freq, &r.names,
                                      &r.intids, &r.tpl, &r.values, &r.st, &r.ts, &r.optypes, &r.deadbands,
                                      &r.counts, &r.hist_start, &r.hist_end, &r.blk);
    return r;
}

// The next message of transaction type tt (and list, for unsolicited
// data) that RECEIVE hands out, skipping others; a failing RECEIVE ends
// the search.
Received next_received(int32_t tt, int32_t list = -1, int max_reads = 50) {
    // A negative list, the default, matches every list. As with next_uns, a failed RECEIVE is
    // returned without a recorded failure, so callers check the code.
    Received r;
    for (int i = 0; i < max_reads; ++i) {
        r = receive_one(scaled(50));
        if (r.blk.code[0] > 0) return r;
        if (r.tt == tt && (list < 0 || r.list == list)) return r;
    }
    ADD_FAILURE() << "nothing of transaction type " << tt << " came";
    return r;
}

// Receives until a RECEIVE finds nothing; the code of that last one.
int32_t drain_received(int32_t timeout, int max_reads = 100) {
    for (int i = 0; i < max_reads; ++i) {
        Received r = receive_one(timeout);
        if (r.blk.code[0] > 0) return r.blk.code[0];
    }
    return 0;
}

TEST_F(Subscribe, ReceiveTakesUnsolicitedDataApartUntilCancelThenFindsNothing) {
    DUNAX_TAG_STATUS* st = nullptr;
    const std::vector<Tag> tags{{"RAMP.D", DUNAX_TYPE_DOUBLE, 8}, {"SET.L", DUNAX_TYPE_LONG, 4}};
    ASSERT_EQ(declare("PLANT", tags, {{DUNAX_DEADBAND_ABS, 0}, {DUNAX_DEADBAND_ABS, 0}}, 27, 0, &st).code[0], -1);
    const DUNAX_MESSAGE source = from_device("PLANT");
    double previous = -1;
    for (int i = 0; i < 3; ++i) {
        Received r = next_received(DUNAX_TT_UNS, 27);
        ASSERT_EQ(r.blk.code[0], -1) << r.blk.facility[0] << "," << r.blk.code[0];
        // Both sides are char pointers, so this compares addresses and not text: the very same
        // buffer must be returned.
        EXPECT_EQ(r.returned, r.device);  // RECEIVE returns the device name it hands out
        EXPECT_STREQ(r.device, "PLANT");
        ASSERT_EQ(r.ntags, 2);
        EXPECT_STREQ(r.names, "RAMP.D");
        // Names lie one after another, each closed by a null byte: "RAMP.D" takes 6 characters and
        // its terminator, so the second name starts at offset 7.
        EXPECT_STREQ(r.names + 7, "SET.L");
        EXPECT_EQ(r.intids, nullptr);
        ASSERT_NE(r.tpl, nullptr);
        EXPECT_EQ(r.tpl[1].type, DUNAX_TYPE_DOUBLE);
        EXPECT_EQ(r.tpl[2].type, DUNAX_TYPE_LONG);
        const double ramp = double_at(r.values, 0);
        EXPECT_GT(ramp, previous);
        previous = ramp;
        EXPECT_EQ(long_at(r.values, 8), 1);
        EXPECT_EQ(r.st[0].status, 0);
        EXPECT_EQ(r.st[1].status, 0);
        EXPECT_GT(r.ts[1].seconds, 0u);
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_ACKMSG(&source, &b);
        EXPECT_EQ(b.code[0], -1);
    }
    ASSERT_EQ(cancel("PLANT", tags, 27, &st).code[0], -1);
    EXPECT_EQ(drain_received(5), 4467);
    Received r = receive_one(10);
    EXPECT_EQ(r.blk.facility[0], 4);
    EXPECT_EQ(r.blk.code[0], 4467);
    EXPECT_EQ(r.tt, -1);
}

TEST_F(Subscribe, ReceiveHandsOutAsyncHistoryAndPutReplies) {
    const std::vector<Tag> tags{{"SET.L", DUNAX_TYPE_LONG, 4}};
    History h;
    // Three samples must exist before the ASYNC request can be answered in full.
    ASSERT_TRUE(wait_until(
        [&] {
            h = history("PLANT", tags, {3});
            return h.blk.code[0] == -1 && h.counts[0] == 3;
        },
        scaled(10000)));
    h = history("PLANT", tags, {3}, DUNAX_ACCESS_ASYNC);
    ASSERT_EQ(h.blk.code[0], -1);
    // No list is given, so the first message of type GETHIST is taken, whatever list number it
    // carries.
    Received r = next_received(DUNAX_TT_GETHIST);
    ASSERT_EQ(r.blk.code[0], -1) << r.blk.facility[0] << "," << r.blk.code[0];
    EXPECT_STREQ(r.device, "PLANT");
    ASSERT_EQ(r.ntags, 1);
    ASSERT_NE(r.counts, nullptr);
    EXPECT_EQ(r.counts[0], 3);
    ASSERT_NE(r.hist_start, nullptr);
    ASSERT_NE(r.hist_end, nullptr);
    EXPECT_LE(seconds(r.hist_start[0]), seconds(r.hist_end[0]));
    // One status and one time per value.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(long_at(r.values, 4 * i), 1) << i;
        EXPECT_EQ(r.st[i].status, 0) << i;
    }
    // With one tag, value 0 is the first delivered and value 2 the last, so their times must equal
    // the start and end reported for the tag.
    EXPECT_EQ(seconds(r.ts[0]), seconds(r.hist_start[0]));
    EXPECT_EQ(seconds(r.ts[2]), seconds(r.hist_end[0]));

    const std::string names = name_block(tags);
    const auto tpl = template_of(tags);
    const int32_t v = 77, optype = DUNAX_OPTYPE_GOOD;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
    DUNAX_ERRBLK b;
    // The reply to this ASYNC PUT comes as a message too, and the checks below expect it to bring
    // back the tag's name, its optype and the 77 just written.
    DUNAX_CLIENT_PUT(DUNAX_ACCESS_ASYNC, 5, 50, nullptr, "PLANT", 0, 1, 1, names.data(), nullptr, tpl.data(), &v,
                     &optype, &st, &ts, &b);
    ASSERT_EQ(b.code[0], -1);
    r = next_received(DUNAX_TT_PUT);
    ASSERT_EQ(r.blk.code[0], -1) << r.blk.facility[0] << "," << r.blk.code[0];
    ASSERT_EQ(r.ntags, 1);
    EXPECT_STREQ(r.names, "SET.L");
    EXPECT_EQ(r.st[0].status, 0);
    ASSERT_NE(r.optypes, nullptr);
    EXPECT_EQ(r.optypes[0], DUNAX_OPTYPE_GOOD);
    EXPECT_EQ(long_at(r.values, 0), 77);
}

// Does what cancel does, but on behalf of the named task and always on PLANT. Passing this
// program's own task name has to act like a plain CANCEL.
DUNAX_ERRBLK cancel_for(const char* task, const std::vector<Tag>& tags, int32_t list, DUNAX_TAG_STATUS** st) {
    const std::string names = name_block(tags);
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_CANCEL2(DUNAX_ACCESS_SYNC, 5, 50, 0, nullptr, task, "PLANT", 0, list,
                         static_cast<uint32_t>(tags.size()), names.data(), nullptr, st, &b);
    return b;
}

// The device server matches a CANCEL with the subscriptions of its request
// source: CANCEL2 names the task, on this program's node.
TEST_F(Subscribe, Cancel2EndsOnlyTheSubscriptionOfTheTaskItNames) {
    DUNAX_TAG_STATUS* st = nullptr;
    const std::vector<Tag> tags{{"RAMP.D", DUNAX_TYPE_DOUBLE, 8}};
    ASSERT_EQ(declare("PLANT", tags, {{DUNAX_DEADBAND_ABS, 0}}, 28, 0, &st).code[0], -1);

    DUNAX_ERRBLK b = cancel_for("OTHERTASK", tags, 28, &st);
    ASSERT_EQ(b.code[0], -1) << b.facility[0] << "," << b.code[0];
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st[0].status, 1);  // OTHERTASK has no such subscription
    EXPECT_TRUE(wait_for_text(*sim, "CANCEL list 28, 1 tags, 0 cancelled", 5000)) << sim->stdout_text();
    // Clears away up to 20 messages that may date from before the CANCEL, so that the next one is
    // better evidence that the stream survived it.
    drain(1, 20);
    EXPECT_EQ(next_uns(28).blk.code[0], -1) << "the subscription still streams";

    st = nullptr;
    // OPSTEST is the name this program is known by to the device server, as its output for
    // acknowledgements shows, so this request matches the subscription made above.
    b = cancel_for("OPSTEST", tags, 28, &st);
    ASSERT_EQ(b.code[0], -1) << b.facility[0] << "," << b.code[0];
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st[0].status, 0);
    EXPECT_TRUE(wait_for_text(*sim, "CANCEL list 28, 1 tags, 1 cancelled", 5000)) << sim->stdout_text();
    EXPECT_EQ(drain(5), 4418);
}

}  // namespace
