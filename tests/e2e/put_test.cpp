// PUT from end to end: this program writes tags of the simulated device
// server and reads them back with GET; the no-write question goes to a
// stand-in management service in its own process.
#include <limits>
#include <string>

#include "tests/e2e/tag_ops.h"

namespace {

using namespace dunax::test;
using namespace dunax::test::ops;

// What one put() call brought back. The pointers start as null so that a call which leaves its
// outputs alone can be told from one that filled them; the ASYNC test checks for this. In blk,
// code[0] is -1 after success, otherwise entry 0 holds the error.
struct Written {
    DUNAX_ERRBLK blk;
    DUNAX_TAG_STATUS* statuses = nullptr;
    DUNAX_TIMESTAMP* stamps = nullptr;
};

// The number of tags comes from tags alone, so values must hold one value for each of them, in the
// same order and of the same length as its tag entry. The list number is fixed at 11, which the
// ASYNC test expects to see again in the reply.
Written put(const char* device, const std::vector<Tag>& tags, const Values& values,
            int32_t access = DUNAX_ACCESS_SYNC, const std::vector<int32_t>& optypes = {}) {
    Written w;
    const std::string names = name_block(tags);
    const auto tpl = template_of(tags);
    std::vector<int32_t> ops = optypes;
    // Tags without an output type of their own are filled up with GOOD: four tags and no optypes
    // give four times GOOD. A list longer than tags would be cut to their number.
    ops.resize(tags.size(), DUNAX_OPTYPE_GOOD);
    DUNAX_CLIENT_PUT(access, 5, 50, nullptr, device, 0, 11, static_cast<uint32_t>(tags.size()), names.data(),
                     nullptr, tpl.data(), values.data(), ops.data(), &w.statuses, &w.stamps, &w.blk);
    return w;
}

// What one get() call brought back. values is a single block with the values of all tags one after
// another, so a caller finds each by the byte offset that follows from the types and lengths it
// asked for.
struct Read {
    DUNAX_ERRBLK blk;
    void* values = nullptr;
    DUNAX_TAG_STATUS* statuses = nullptr;
    DUNAX_TIMESTAMP* stamps = nullptr;
};

// The access is SYNC, so the values are there on return if blk.code[0] is -1; check that before
// reading through the pointers.
Read get(const char* device, const std::vector<Tag>& tags) {
    Read r;
    const std::string names = name_block(tags);
    const auto tpl = template_of(tags);
    DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, 5, 50, nullptr, device, 0, 0, 1, static_cast<uint32_t>(tags.size()),
                     names.data(), nullptr, tpl.data(), &r.values, &r.statuses, &r.stamps, &r.blk);
    return r;
}

// A failed GET marks the test as failed but does not end it, and INT32_MIN is returned instead of
// reading values that may not be there. This holds inside a polling loop too: one failed GET fails
// the test even if a later one succeeds.
int32_t get_long(const char* tag) {
    Read r = get("PLANT", {{tag, DUNAX_TYPE_LONG, 4}});
    EXPECT_EQ(r.blk.code[0], -1);
    return r.blk.code[0] == -1 ? long_at(r.values, 0) : INT32_MIN;
}

// All three fields must match, so {1, 0, 4} and {1, 0, 5} count as different refusals.
bool same_status(const DUNAX_TAG_STATUS& a, const DUNAX_TAG_STATUS& b) {
    return a.status == b.status && a.facility == b.facility && a.driver == b.driver;
}

class Put : public TagOps {
protected:
    // Runs before each test, so a value written by one test does not reach the next. Tests that
    // expect an untouched SET.L to read 1 depend on this.
    void SetUp() override { start({"--verbose"}); }
};

TEST_F(Put, SyncPutOfEveryTypeIsReadBackByGet) {
    const std::vector<Tag> tags{{"SET.L", DUNAX_TYPE_LONG, 4},
                                {"SET.R", DUNAX_TYPE_REAL, 4},
                                {"SET.D", DUNAX_TYPE_DOUBLE, 8},
                                {"SET.S", DUNAX_TYPE_ASCII, 16}};
    Values v;
    // One call for each tag, in the order of tags. The lengths 4, 4, 8 and 16 put the values at
    // offsets 0, 4, 8 and 16, where the checks after the GET look for them.
    v.l(-77).r(3.25f).d(-1.5e6).text("running", 16);
    Written w = put("PLANT", tags, v);
    ASSERT_EQ(w.blk.code[0], -1) << w.blk.facility[0] << "," << w.blk.code[0];
    ASSERT_NE(w.statuses, nullptr);
    ASSERT_NE(w.stamps, nullptr);
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_TRUE(same_status(w.statuses[i], {0, 0, 0})) << tags[i].name;
        EXPECT_GT(w.stamps[i].seconds, 0u) << tags[i].name;
    }

    Read r = get("PLANT", tags);
    ASSERT_EQ(r.blk.code[0], -1);
    EXPECT_EQ(long_at(r.values, 0), -77);
    float f;
    // Copied out because values is an untyped block; offset 4 is just behind the LONG.
    std::memcpy(&f, static_cast<uint8_t*>(r.values) + 4, 4);
    EXPECT_EQ(f, 3.25f);
    EXPECT_EQ(double_at(r.values, 8), -1.5e6);
    EXPECT_STREQ(static_cast<const char*>(r.values) + 16, "running");
}

TEST_F(Put, EachTagIsRefusedOnItsOwnWhileTheOthersAreWritten) {
    const std::vector<Tag> tags{{"FIXED.L", DUNAX_TYPE_LONG, 4},
                                {"SET.L", DUNAX_TYPE_LONG, 4},
                                {"NO.SUCH", DUNAX_TYPE_LONG, 4},
                                {"SET.D", DUNAX_TYPE_ASCII, 8}};
    Values v;
    v.l(9).l(5).l(1).text("abc", 8);  // a text that is not a number, for a DOUBLE tag
    Written w = put("PLANT", tags, v);
    // The block speaks for the request as a whole: it reports success although three of the four
    // tags are refused. Only the statuses tell which.
    ASSERT_EQ(w.blk.code[0], -1);
    EXPECT_TRUE(same_status(w.statuses[0], {1, 0, 4}));  // not writable
    EXPECT_TRUE(same_status(w.statuses[1], {0, 0, 0}));
    EXPECT_TRUE(same_status(w.statuses[2], {1, 0, 1}));  // unknown
    EXPECT_TRUE(same_status(w.statuses[3], {1, 0, 5}));  // cannot hold the value
    // The written tag stands between two refused ones, so reading 5 here also shows that each
    // value went to its own tag.
    EXPECT_EQ(get_long("SET.L"), 5);
    EXPECT_EQ(get_long("FIXED.L"), 42);
}

// The device server reads a request it has seen before from what it kept
// of it: a write in between still shows in the next read of the same
// request, in each type the request asks for.
TEST_F(Put, AWriteShowsInTheNextReadOfARequestReadBefore) {
    // SET.L is asked for twice, as LONG at offset 4 and as DOUBLE at offset 8, so that both forms
    // of the same tag must follow a write.
    const std::vector<Tag> tags{{"FIXED.L", DUNAX_TYPE_LONG, 4},
                                {"SET.L", DUNAX_TYPE_LONG, 4},
                                {"SET.L", DUNAX_TYPE_DOUBLE, 8}};
    for (int32_t value : {1, -300, 2024}) {
        SCOPED_TRACE(value);
        // This read must come before the write: it makes sure that the server has seen exactly
        // this request when it is repeated below.
        Read r = get("PLANT", tags);
        ASSERT_EQ(r.blk.code[0], -1);
        EXPECT_EQ(long_at(r.values, 0), 42);
        const int32_t before = long_at(r.values, 4);
        EXPECT_EQ(double_at(r.values, 8), before);
        Values v;
        v.l(value);
        Written w = put("PLANT", {{"SET.L", DUNAX_TYPE_LONG, 4}}, v);
        ASSERT_EQ(w.blk.code[0], -1);
        ASSERT_TRUE(same_status(w.statuses[0], {0, 0, 0}));
        r = get("PLANT", tags);
        ASSERT_EQ(r.blk.code[0], -1);
        EXPECT_EQ(long_at(r.values, 0), 42);
        EXPECT_EQ(long_at(r.values, 4), value);
        EXPECT_EQ(double_at(r.values, 8), value);
    }
}

// The device server keeps what it found for a PUT's tags by the request's
// template and names: each write of the same tags takes that write's own
// values, a value a tag cannot hold is refused in that write only, and a
// number into a text tag still goes the long way.
TEST_F(Put, RepeatedWritesOfTheSameTagsTakeEachWritesValues) {
    // The unknown tag comes first, so the tags that can be written do not start at index 0 or at
    // offset 0.
    const std::vector<Tag> tags{{"NO.SUCH", DUNAX_TYPE_LONG, 4},
                                {"SET.L", DUNAX_TYPE_LONG, 4},
                                {"SET.R", DUNAX_TYPE_REAL, 4},
                                {"SET.S", DUNAX_TYPE_LONG, 4}};
    // One write and its expected result; real_refused is set where SET.R cannot hold r.
    struct Round {
        int32_t l;
        float r;
        int32_t s;
        bool real_refused;
    };
    // The refused round stands between two good ones: the third shows that the refusal of NaN does
    // not stick to the tag.
    const Round rounds[] = {{5, 1.5f, 11, false},
                            {-7, std::numeric_limits<float>::quiet_NaN(), 12, true},
                            {2024, -2.25f, 13, false}};
    // What SET.R should hold after each round. A refused write leaves the earlier value, so the
    // reads expect 1.5, 1.5 again and then -2.25.
    float last_real = 0;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.l);
        Values v;
        // The unknown tag needs a value too; without the leading 0 the others would each move up
        // to the wrong tag.
        v.l(0).l(round.l).r(round.r).l(round.s);
        Written w = put("PLANT", tags, v);
        ASSERT_EQ(w.blk.code[0], -1);
        EXPECT_TRUE(same_status(w.statuses[0], {1, 0, 1}));
        EXPECT_TRUE(same_status(w.statuses[1], {0, 0, 0}));
        EXPECT_TRUE(same_status(w.statuses[2], round.real_refused ? DUNAX_TAG_STATUS{1, 0, 5} : DUNAX_TAG_STATUS{0, 0, 0}));
        EXPECT_TRUE(same_status(w.statuses[3], {0, 0, 0}));
        if (!round.real_refused) last_real = round.r;
        // SET.S was written as a LONG but is read as text: the number 11 must come back as "11",
        // at offset 8 behind the LONG and the REAL.
        Read r = get("PLANT", {{"SET.L", DUNAX_TYPE_LONG, 4}, {"SET.R", DUNAX_TYPE_REAL, 4}, {"SET.S", DUNAX_TYPE_ASCII, 16}});
        ASSERT_EQ(r.blk.code[0], -1);
        EXPECT_EQ(long_at(r.values, 0), round.l);
        float f;
        std::memcpy(&f, static_cast<uint8_t*>(r.values) + 4, 4);
        EXPECT_EQ(f, last_real);
        EXPECT_STREQ(static_cast<const char*>(r.values) + 8, std::to_string(round.s).c_str());
    }
}

TEST_F(Put, AsyncPutReplyArrivesThroughReadAndTheValueIsWritten) {
    DUNAX_ERRBLK b;
    DUNAX_CLIENT_CONNECT("PLANT", &b);
    ASSERT_EQ(b.code[0], -1);
    const std::vector<Tag> tags{{"SET.L", DUNAX_TYPE_LONG, 4}};
    Values v;
    v.l(1234);
    // SUSPECT differs from the GOOD that put() fills in, so finding it in the reply shows that the
    // given output type was carried through.
    Written w = put("PLANT", tags, v, DUNAX_ACCESS_ASYNC, {DUNAX_OPTYPE_SUSPECT});
    ASSERT_EQ(w.blk.code[0], -1);
    EXPECT_EQ(w.statuses, nullptr);  // an ASYNC PUT leaves the outputs alone

    int32_t tt = 0, unit = -1, list = 0, ntags = 0, freq = 0;
    char *device = nullptr, *names = nullptr;
    int32_t *intids = nullptr, *optypes = nullptr;
    DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    void *values = nullptr, *deadbands = nullptr;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
    // The ASYNC call returned without the result; the reply is fetched here, with the statuses,
    // values and output types that a SYNC call would have dealt with itself.
    DUNAX_CLIENT_READ(scaled(50), &tt, &device, &unit, &list, &ntags, &freq, &names, &intids, &tpl, &values,
                      &st, &ts, &optypes, &deadbands, &b);
    ASSERT_EQ(b.code[0], -1) << b.facility[0] << "," << b.code[0];
    EXPECT_EQ(tt, DUNAX_TT_PUT);
    EXPECT_STREQ(device, "PLANT");
    EXPECT_EQ(list, 11);
    ASSERT_EQ(ntags, 1);
    EXPECT_STREQ(names, "SET.L");
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(same_status(st[0], {0, 0, 0}));
    ASSERT_NE(optypes, nullptr);
    EXPECT_EQ(optypes[0], DUNAX_OPTYPE_SUSPECT);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(long_at(values, 0), 1234);
    // The value in the reply does not prove that the tag was written, so the server is asked for
    // it.
    EXPECT_EQ(get_long("SET.L"), 1234);
}

TEST_F(Put, NorepPutIsWrittenWithoutAReply) {
    Values v;
    v.l(-5);
    Written w = put("PLANT", {{"SET.L", DUNAX_TYPE_LONG, 4}}, v, DUNAX_ACCESS_NOREP);
    ASSERT_EQ(w.blk.code[0], -1);
    // Without a reply nothing tells when the write is done, so the tag is polled until it holds -5
    // or the time runs out.
    EXPECT_TRUE(wait_until([] { return get_long("SET.L") == -5; }, scaled(5000)));
}

TEST_F(Put, OutputTypeNoOutLeavesTheTagAlone) {
    Values v;
    v.l(8).l(9);
    // NO_OUT is given for both tags, since put() would fill a missing one with GOOD and the 9
    // would then be meant for writing.
    Written w = put("PLANT", {{"COUNT.A", DUNAX_TYPE_LONG, 4}, {"SET.L", DUNAX_TYPE_LONG, 4}}, v,
                    DUNAX_ACCESS_SYNC, {DUNAX_OPTYPE_NO_OUT, DUNAX_OPTYPE_NO_OUT});
    ASSERT_EQ(w.blk.code[0], -1);
    EXPECT_EQ(get_long("SET.L"), 1);
}

TEST_F(Put, ArgumentsAreCheckedBeforeAnythingIsSent) {
    const std::string names = name_block({{"SET.L", DUNAX_TYPE_LONG, 4}});
    const auto tpl = template_of({{"SET.L", DUNAX_TYPE_LONG, 4}});
    const int32_t value = 3, optype = 0;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
    // Each case spoils one argument of an otherwise good call. A false flag passes null for that
    // pointer; code is the error expected in entry 0, with facility 4.
    struct Case {
        const char* what;
        int32_t access, priority;
        const char* device;
        uint32_t ntags;
        bool names, tpl, values, optypes, statuses, stamps;
        int32_t code;
    } cases[] = {
        {"no device", 0, 5, nullptr, 1, true, true, true, true, true, true, 4100},
        {"no tags", 0, 5, "PLANT", 0, true, true, true, true, true, true, 4101},
        {"priority 0", 0, 0, "PLANT", 1, true, true, true, true, true, true, 4102},
        {"priority 10", 0, 10, "PLANT", 1, true, true, true, true, true, true, 4102},
        {"access 3", 3, 5, "PLANT", 1, true, true, true, true, true, true, 4103},
        {"no names", 0, 5, "PLANT", 1, false, true, true, true, true, true, 4106},
        {"no template", 0, 5, "PLANT", 1, true, false, true, true, true, true, 4108},
        {"no values", 0, 5, "PLANT", 1, true, true, false, true, true, true, 4109},
        {"no status output", 0, 5, "PLANT", 1, true, true, true, true, false, true, 4110},
        {"no timestamps output", 0, 5, "PLANT", 1, true, true, true, true, true, false, 4124},
        {"no output types", 0, 5, "PLANT", 1, true, true, true, false, true, true, 4111},
        {"unknown device", 0, 5, "NOWHERE", 1, true, true, true, true, true, true, 4114},
    };
    for (const Case& c : cases) {
        DUNAX_ERRBLK b;
        // Called directly, because put() has no way to leave out names, template, values or
        // outputs.
        DUNAX_CLIENT_PUT(c.access, c.priority, 50, nullptr, c.device, 0, 1, c.ntags, c.names ? names.data() : nullptr,
                         nullptr, c.tpl ? tpl.data() : nullptr, c.values ? &value : nullptr,
                         c.optypes ? &optype : nullptr, c.statuses ? &st : nullptr, c.stamps ? &ts : nullptr, &b);
        EXPECT_EQ(b.facility[0], 4) << c.what;
        EXPECT_EQ(b.code[0], c.code) << c.what;
    }
    // Neither the tag nor the server's output may show a trace of the refused calls.
    EXPECT_EQ(get_long("SET.L"), 1);
    EXPECT_EQ(sim->stdout_text().find("PUT list"), std::string::npos) << sim->stdout_text();
}

// The first PUT to a device asks the management service of its node.
struct ManagerCase {
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* answer;  // "": no management service; "refused": nobody listens
    bool written;
};

class NoWrite : public TagOps, public ::testing::WithParamInterface<ManagerCase> {
protected:
    // An empty answer leaves the service unregistered. "refused" registers it but starts no
    // process, so nothing listens there. Other answers start the double, which must be ready
    // before the first PUT asks it.
    void SetUp() override {
        const std::string answer = GetParam().answer;
        if (!answer.empty()) inst.add_service("DUNAXManager");
        if (!answer.empty() && answer != "refused") {
            others.push_back(std::make_unique<ChildProcess>("manager_double", std::vector<std::string>{answer},
                                                            inst.root()));
            ASSERT_TRUE(wait_for_text(*others.back(), "ready", 10000)) << others.back()->stderr_text();
        }
        start({"--verbose"});
    }
};

TEST_P(NoWrite, TheNodesAnswerDecidesWhetherWritesReachTheDevice) {
    const ManagerCase& c = GetParam();
    Values v;
    v.l(99);
    // Both attempts must end alike, whether written or refused with 4125.
    for (int attempt = 0; attempt < 2; ++attempt) {  // the answer holds for later PUTs too
        Written w = put("PLANT", {{"SET.L", DUNAX_TYPE_LONG, 4}}, v);
        if (c.written) {
            EXPECT_EQ(w.blk.code[0], -1) << w.blk.facility[0] << "," << w.blk.code[0];
        } else {
            EXPECT_EQ(w.blk.facility[0], 4);
            EXPECT_EQ(w.blk.code[0], 4125);
        }
    }
    EXPECT_EQ(get_long("SET.L"), c.written ? 99 : 1);
    if (!c.written) {
        EXPECT_EQ(sim->stdout_text().find("PUT list"), std::string::npos) << sim->stdout_text();
    }
    // SetUp starts a double only for the answers "0" and "1"; in the other two cases there is
    // nobody whose questions could be counted.
    if (!others.empty()) {
        // Asked once for the device, however many PUTs follow.
        const std::string said = others.back()->stdout_text();
        size_t asked = 0;
        // The search goes on one character behind each hit, so each question is counted once. The
        // double prints and flushes its line before it answers.
        for (size_t at = said.find("asked NoWriteOption"); at != std::string::npos;
             at = said.find("asked NoWriteOption", at + 1))
            ++asked;
        EXPECT_EQ(asked, 1u) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, NoWrite,
                         ::testing::Values(ManagerCase{"Refuses", "1", false}, ManagerCase{"Allows", "0", true},
                                           ManagerCase{"NoManager", "", true},
                                           ManagerCase{"ConnectionRefused", "refused", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
