// The simulated device server as a running process: GET requests of every
// access type, periodic replies and their end, more than one client, and
// the ways it stops. This test program talks to it as a server of kind 3
// would (a store-and-forward process forwarding requests).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/message/get_body.h"
#include "kernel/message/put_body.h"
#include "tools/dunax_dlgpsim/tag_model.h"
#include "kernel/transport/transact.h"
#include "tests/server/server_fixture.h"

namespace dunax::test {
namespace {

const std::string kSimulator = std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_dlgpsim";

const char kConfig[] =
    "# tags of the tests\n"
    "COUNT  LONG   1      counter\n"
    "PUMP   LONG   7      constant\n"
    "LEVEL  REAL   2.5    constant\n"
    "NAME   ASCII  \"Reactor 3\" constant\n"
    "DEAD   REAL   0      error facility=1 code=5\n";

struct Reply {
    DUNAX_ERRBLK status;
    int32_t access = -1, list = -1;
    std::vector<uint8_t> values;
    std::vector<DUNAX_TAG_STATUS> tags;
    std::vector<DUNAX_TIMESTAMP> stamps;
    bool has_template = false;
    std::string first_name;
};

bool parse(const void* m, Reply* out) {
    msg::GetReplyView v;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_INITBLK(&blk);
    if (!msg::parse_get_reply(m, &v, &blk)) return false;
    out->status = *v.replyStatus;
    out->access = v.accessType;
    out->list = v.listId;
    out->values.assign(v.values, v.values + v.valuesSize);
    out->tags.resize(static_cast<size_t>(v.numTags));
    out->stamps.resize(static_cast<size_t>(v.numTags));
    std::memcpy(out->tags.data(), v.tagStatus, out->tags.size() * sizeof(DUNAX_TAG_STATUS));
    std::memcpy(out->stamps.data(), v.timestamps, out->stamps.size() * sizeof(DUNAX_TIMESTAMP));
    out->has_template = v.tagTemplate != nullptr;
    if (v.tagNames) out->first_name = v.tagNames;
    return true;
}

template <class T>
T value_at(const Reply& r, size_t i) {
    T v;
    std::memcpy(&v, r.values.data() + i * sizeof(T), sizeof(T));
    return v;
}

bool same(const DUNAX_TAG_STATUS& a, const DUNAX_TAG_STATUS& b) {
    return a.status == b.status && a.facility == b.facility && a.driver == b.driver;
}

class Dlgpsim : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        add_service("SIMCLI");
        add_service("DLGPSIM");
        config_ = inst_.path("sim.cfg");
        inst_.write_file("sim.cfg", kConfig);
    }
    void TearDown() override {
        sim_.reset();
        ServerFixture::TearDown();
    }

    ChildProcess& start_simulator(int tags = 5) {
        sim_ = std::make_unique<ChildProcess>(kSimulator, std::vector<std::string>{"DLGPSIM", config_},
                                              inst_.root());
        const std::string serving = "serving " + std::to_string(tags) + " tags as DLGPSIM";
        EXPECT_TRUE(wait_until([&] { return printed(*sim_, serving); },
                               10000 * timeout_scale()))
            << sim_->stdout_text() << sim_->stderr_text();
        return *sim_;
    }

    // This program as the simulator's client: a server of kind 3 with its
    // connection to the simulator open.
    void connect() {
        ASSERT_TRUE(block_is_clear(start(3, "SIMCLI")));
        sim_addr_ = address(node_.c_str(), "DLGPSIM");
        DUNAX_ERRBLK blk;
        DUNAX_CONN_OPEN(&me_, node_.c_str(), "DLGPSIM", &blk);
        ASSERT_TRUE(block_is_clear(blk)) << pairs(blk);
    }

    std::vector<uint8_t> request(int32_t list, const std::vector<std::string>& names, int32_t access,
                                 int32_t frequency, int32_t type = DUNAX_TYPE_LONG, int32_t length = 4) {
        return get_request(list, names, access, frequency, me_, sim_addr_, me_, type, length);
    }

    Reply sync_get(int32_t list, const std::vector<std::string>& names, int32_t type = DUNAX_TYPE_LONG,
                   int32_t length = 4) {
        const auto req = request(list, names, msg::kAccessSync, 0, type, length);
        const std::vector<uint8_t> reply = exchange(req);
        Reply out;
        if (!reply.empty()) {
            EXPECT_TRUE(parse(reply.data(), &out));
        }
        return out;
    }

    // A request to the simulator and the bytes of its reply (empty when
    // none came).
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& req) {
        DUNAX_MESSAGE* reply = nullptr;
        uint32_t size = 0;
        DUNAX_ERRBLK blk;
        DUNAX_SERVER_INITBLK(&blk);
        const int32_t r = transport::dunax_transact(50 * timeout_scale(), static_cast<int32_t>(header_of(req).transNum),
                                                    &sim_addr_, nullptr, req.data(), 1, &sim_addr_, nullptr,
                                                    &reply, &size, &blk);
        EXPECT_EQ(r, 0) << pairs(blk);
        if (r != 0 || !reply) return {};
        const auto* b = reinterpret_cast<const uint8_t*>(reply);
        return std::vector<uint8_t>(b, b + size);
    }

    void send(const std::vector<uint8_t>& m) {
        DUNAX_ERRBLK blk;
        DUNAX_SEND_MSG(node_.c_str(), "DLGPSIM", 50, reinterpret_cast<const DUNAX_MESSAGE*>(m.data()), &blk);
        ASSERT_TRUE(block_is_clear(blk)) << pairs(blk);
    }

    std::vector<uint8_t> stopget(int32_t list) {
        std::vector<uint8_t> m = plain_message(DUNAX_TT_STOPGET, DUNAX_MT_NOTIFICATION, 5, me_, sim_addr_);
        const DUNAX_TEMPLATE_ITEM tpl[4] = {{DUNAX_TYPE_STRUCT, 0, 3, 1}, {DUNAX_TYPE_LONG, 0, 4, 1},
                                            {DUNAX_TYPE_ASCII, 0, 32, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}};
        m.resize(380, 0);
        auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(m.data());
        h->msgSize = 380;
        h->tplsize = 4;
        std::memcpy(m.data() + 292, tpl, sizeof tpl);
        const int32_t unit = 1;
        std::memcpy(m.data() + 340, &list, 4);
        std::memcpy(m.data() + 344, "SIMDEV", 6);
        std::memcpy(m.data() + 376, &unit, 4);
        return m;
    }

    // Replies of list that arrive within ms milliseconds.
    std::vector<Reply> collect(int32_t list, int ms, size_t enough = SIZE_MAX) {
        std::vector<Reply> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < enough && std::chrono::steady_clock::now() < end) {
            DUNAX_MESSAGE* m = nullptr;
            DUNAX_ERRBLK blk;
            if (DUNAX_SERVER_RECEIVE(1, &m, &blk) <= 0 || !m) continue;
            Reply r;
            if (m->header.msgType == DUNAX_MT_REPLY && parse(m, &r) && r.list == list) got.push_back(r);
        }
        return got;
    }

    std::string config_;
    std::unique_ptr<ChildProcess> sim_;
    DUNAX_ADDRESS sim_addr_{};
};

TEST_F(Dlgpsim, SyncGetAnswersValuesStatusesAndTimes) {
    start_simulator();
    connect();
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    Reply r = sync_get(1, {"COUNT", "PUMP", "NOSUCH"});
    EXPECT_TRUE(block_is_clear(r.status)) << pairs(r.status);
    EXPECT_EQ(r.access, msg::kAccessSync);
    EXPECT_FALSE(r.has_template);
    ASSERT_EQ(r.values.size(), 12u);
    EXPECT_EQ(value_at<int32_t>(r, 0), 1);
    EXPECT_EQ(value_at<int32_t>(r, 1), 7);
    EXPECT_EQ(value_at<int32_t>(r, 2), 0);
    ASSERT_EQ(r.tags.size(), 3u);
    EXPECT_TRUE(same(r.tags[0], {0, 0, 0}));
    EXPECT_TRUE(same(r.tags[1], {0, 0, 0}));
    EXPECT_TRUE(same(r.tags[2], {1, 0, 1}));  // no such tag
    for (const auto& ts : r.stamps) {
        EXPECT_LE(ts.milliseconds, 999u);
        EXPECT_LE(ts.seconds + 0u, now + 60);
        EXPECT_GE(ts.seconds + 60u, now);
    }
    // The counter moves on with every read; names match without regard to case.
    r = sync_get(2, {"count"});
    EXPECT_EQ(value_at<int32_t>(r, 0), 2);
}

TEST_F(Dlgpsim, ValuesComeInTheTypeTheRequestAsksFor) {
    start_simulator();
    connect();
    Reply r = sync_get(3, {"PUMP", "LEVEL"}, DUNAX_TYPE_REAL);
    ASSERT_EQ(r.values.size(), 8u);
    EXPECT_FLOAT_EQ(value_at<float>(r, 0), 7.0f);
    EXPECT_FLOAT_EQ(value_at<float>(r, 1), 2.5f);
    r = sync_get(4, {"LEVEL"}, DUNAX_TYPE_DOUBLE, 8);
    EXPECT_DOUBLE_EQ(value_at<double>(r, 0), 2.5);
    r = sync_get(5, {"NAME", "PUMP"}, DUNAX_TYPE_ASCII, 12);
    ASSERT_EQ(r.values.size(), 24u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.values.data())), "Reactor 3");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.values.data() + 12)), "7");
    r = sync_get(6, {"PUMP"}, DUNAX_TYPE_SHORT, 2);
    EXPECT_EQ(value_at<int16_t>(r, 0), 7);
}

TEST_F(Dlgpsim, TagsWithoutAValueAreReportedInTheirOwnStatusAndTheOthersStillCome) {
    start_simulator();
    connect();
    struct Case {
        const char* what;
        std::vector<std::string> names;
        int32_t type, length;
        DUNAX_TAG_STATUS bad;  // of the second tag
    };
    const Case cases[] = {
        {"a tag of behaviour error", {"PUMP", "DEAD", "LEVEL"}, DUNAX_TYPE_LONG, 4, {1, 1, 5}},
        {"a text asked for as REAL", {"PUMP", "NAME", "LEVEL"}, DUNAX_TYPE_REAL, 4, {1, 0, 3}},
        {"a text asked for as TIME", {"PUMP", "NAME", "LEVEL"}, DUNAX_TYPE_TIME, 8, {1, 0, 3}},
    };
    int32_t list = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = sync_get(list++, c.names, c.type, c.length);
        EXPECT_TRUE(block_is_clear(r.status)) << pairs(r.status);
        ASSERT_EQ(r.tags.size(), 3u);
        EXPECT_TRUE(same(r.tags[0], {0, 0, 0}));
        EXPECT_TRUE(same(r.tags[1], c.bad))
            << r.tags[1].status << "," << r.tags[1].facility << "," << r.tags[1].driver;
        EXPECT_TRUE(same(r.tags[2], {0, 0, 0}));
        ASSERT_EQ(r.values.size(), 3u * static_cast<size_t>(c.length));
        if (c.type == DUNAX_TYPE_LONG) {
            EXPECT_EQ(value_at<int32_t>(r, 0), 7);
            EXPECT_EQ(value_at<int32_t>(r, 1), 0);
        } else if (c.type == DUNAX_TYPE_REAL) {
            EXPECT_FLOAT_EQ(value_at<float>(r, 0), 7.0f);
            EXPECT_FLOAT_EQ(value_at<float>(r, 1), 0.0f);
            EXPECT_FLOAT_EQ(value_at<float>(r, 2), 2.5f);
        }
    }
}

TEST_F(Dlgpsim, AsyncGetWithAFrequencyRepeatsUntilStopped) {
    start_simulator();
    connect();
    send(request(21, {"COUNT"}, msg::kAccessAsync, 1));
    const auto replies = collect(21, 10000 * timeout_scale(), 3);
    ASSERT_EQ(replies.size(), 3u);
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].access, msg::kAccessAsync);
        EXPECT_TRUE(replies[i].has_template);  // an ASYNC reply can be read on its own
        EXPECT_EQ(replies[i].first_name, "COUNT");
        EXPECT_EQ(value_at<int32_t>(replies[i], 0), static_cast<int32_t>(i + 1));
    }
    send(stopget(21));
    collect(21, 1500);  // one may have been on its way
    EXPECT_TRUE(collect(21, 2500).empty());
}

TEST_F(Dlgpsim, AsyncGetWithoutAFrequencyIsAnsweredOnce) {
    start_simulator();
    connect();
    send(request(22, {"PUMP"}, msg::kAccessAsync, 0));
    const auto first = collect(22, 5000 * timeout_scale(), 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(value_at<int32_t>(first[0], 0), 7);
    EXPECT_TRUE(collect(22, 1500).empty());
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

TEST_F(Dlgpsim, AsyncRepliesGoToTheReplyDestinationEvenWhenItIsAnotherProgram) {
    add_service("REPLYTO");
    start_simulator();
    connect();
    auto& receiver = peer({"server", "REPLYTO", "serve:30000"});
    ASSERT_TRUE(wait_until([&] { return printed(receiver, "ready"); }, 5000 * timeout_scale()));
    const DUNAX_ADDRESS other = address(node_.c_str(), "REPLYTO");
    send(get_request(31, {"PUMP"}, msg::kAccessAsync, 1, me_, sim_addr_, other));
    const std::string reply_line = "recv tt=1 mt=2 num=1031 size=";
    ASSERT_TRUE(wait_until([&] { return occurrences(receiver.stdout_text(), reply_line) >= 2; },
                           10000 * timeout_scale()))
        << receiver.stdout_text();
    EXPECT_TRUE(collect(31, 500).empty());  // nothing comes to the requester

    // The list belongs to its requester, which stops it.
    send(stopget(31));
    collect(31, 1500);
    const size_t stopped_at = occurrences(receiver.stdout_text(), reply_line);
    collect(31, 2500);
    EXPECT_EQ(occurrences(receiver.stdout_text(), reply_line), stopped_at);
}

TEST_F(Dlgpsim, MoreClientsAreServedSideBySide) {
    start_simulator();
    connect();
    auto& p = peer({"client", "OTHERCLI", "DLGPSIM", "get:3", "recv:1:100"});
    EXPECT_EQ(sync_get(8, {"PUMP"}).values.size(), 4u);
    ASSERT_EQ(p.wait(15000 * timeout_scale()), 0) << p.stdout_text();
    EXPECT_NE(p.stdout_text().find("recv tt=1 mt=2 num=1003"), std::string::npos) << p.stdout_text();
    EXPECT_EQ(value_at<int32_t>(sync_get(9, {"PUMP"}), 0), 7);
}

// Each list asked for gets the values of its own names, also when more
// lists take turns than the simulator keeps lookups for, and when lists of
// the same size differ only in their names or in the order of them.
TEST_F(Dlgpsim, ListsAskedForInTurnEachGetTheirOwnTags) {
    start_simulator();
    connect();
    const std::vector<std::vector<std::string>> lists = {
        {"PUMP", "NAME"}, {"NAME", "PUMP"}, {"PUMP", "PUMP"}, {"PUMP", "XXXX"}, {"XXXX", "PUMP"},
        {"LEVEL", "PUMP"}, {"PUMP", "LEVELX"} /* cut to "LEVEL" */, {"pump", "name"}, {"PUMP"}, {"LEVEL"},
        {"DEAD", "PUMP"}, {"PUMP", "DEAD"}};
    // What a name cut to the request's width (that of the first name and its
    // NUL) reads as REAL: unknown names read 0 with the tag status (1, 0, 1);
    // NAME's text is no number: 0 with (1, 0, 3); DEAD fails with its pair
    // in its own tag status. The reply as a whole always succeeds.
    auto expect = [](std::string name, size_t width) -> std::pair<float, DUNAX_TAG_STATUS> {
        name.resize(std::min(name.size(), width));
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name == "PUMP") return {7.0f, {0, 0, 0}};
        if (name == "LEVEL") return {2.5f, {0, 0, 0}};
        if (name == "NAME") return {0.0f, {1, 0, 3}};
        if (name == "DEAD") return {0.0f, {1, 1, 5}};
        return {0.0f, {1, 0, 1}};
    };
    std::vector<size_t> order;
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < lists.size(); ++i) order.push_back(pass ? lists.size() - 1 - i : i);
    for (size_t i : order) {
        const auto& names = lists[i];
        const Reply r = sync_get(static_cast<int32_t>(100 + i), names, DUNAX_TYPE_REAL);
        ASSERT_EQ(r.tags.size(), names.size()) << i;
        ASSERT_EQ(r.values.size(), 4 * names.size()) << i;
        for (size_t k = 0; k < names.size(); ++k) {
            const auto [value, status] = expect(names[k], names[0].size() + 1);
            EXPECT_FLOAT_EQ(value_at<float>(r, k), value) << "list " << i << " tag " << k;
            EXPECT_TRUE(same(r.tags[k], status)) << "list " << i << " tag " << k;
        }
        EXPECT_TRUE(block_is_clear(r.status)) << i << ": " << pairs(r.status);
    }
}

// The same names asked for in one type after another, and back: the
// layout of each reply follows the request's own template, not that of
// an earlier request of the same names.
TEST_F(Dlgpsim, TheSameNamesInAnotherTypeComeInThatType) {
    start_simulator();
    connect();
    const std::vector<std::string> names = {"PUMP", "LEVEL", "NAME"};
    struct Case {
        int32_t type, length;
    };
    const Case cases[] = {{DUNAX_TYPE_LONG, 4}, {DUNAX_TYPE_REAL, 4}, {DUNAX_TYPE_DOUBLE, 8},
                          {DUNAX_TYPE_ASCII, 12}, {DUNAX_TYPE_SHORT, 2}};
    std::vector<size_t> order;
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < std::size(cases); ++i) order.push_back(pass ? std::size(cases) - 1 - i : i);
    for (size_t i : order) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.type);
        const Reply r = sync_get(static_cast<int32_t>(200 + i), names, c.type, c.length);
        ASSERT_EQ(r.values.size(), names.size() * static_cast<size_t>(c.length));
        ASSERT_EQ(r.tags.size(), names.size());
        EXPECT_TRUE(same(r.tags[0], {0, 0, 0}));
        EXPECT_TRUE(same(r.tags[1], {0, 0, 0}));
        const auto* v = reinterpret_cast<const char*>(r.values.data());
        switch (c.type) {
        case DUNAX_TYPE_LONG:
            EXPECT_EQ(value_at<int32_t>(r, 0), 7);
            EXPECT_EQ(value_at<int32_t>(r, 1), 3);  // 2.5 rounds away from zero
            break;
        case DUNAX_TYPE_REAL: EXPECT_FLOAT_EQ(value_at<float>(r, 1), 2.5f); break;
        case DUNAX_TYPE_DOUBLE: EXPECT_DOUBLE_EQ(value_at<double>(r, 1), 2.5); break;
        case DUNAX_TYPE_SHORT: EXPECT_EQ(value_at<int16_t>(r, 1), 3); break;
        case DUNAX_TYPE_ASCII:
            EXPECT_EQ(std::string(v), "7");
            EXPECT_EQ(std::string(v + 12), "2.5");
            EXPECT_EQ(std::string(v + 24), "Reactor 3");
            break;
        }
        // NAME's text is a number in no type but ASCII.
        EXPECT_TRUE(same(r.tags[2], c.type == DUNAX_TYPE_ASCII ? DUNAX_TAG_STATUS{0, 0, 0} : DUNAX_TAG_STATUS{1, 0, 3}));
    }
}

// A tag of a request shape: its name and the template item its value has
// (a structure item stands for a tag whose value is a structure).
struct ShapeTag {
    std::string name;
    std::vector<DUNAX_TEMPLATE_ITEM> items;
};

DUNAX_TEMPLATE_ITEM item(int32_t type, int32_t length, int32_t count = 1) {
    return DUNAX_TEMPLATE_ITEM{static_cast<int16_t>(type), 0, length, count};
}

// A SYNC GET of tags, one template item per tag, or one item of count n
// when `counted` (all tags of the first tag's item).
std::vector<uint8_t> shaped_request(uint32_t trans, const std::vector<ShapeTag>& tags, bool counted,
                                    bool with_ids, const DUNAX_ADDRESS& me, const DUNAX_ADDRESS& sim) {
    // Every name at the width of the first one (the longest here) and its NUL.
    const size_t w = tags[0].name.size() + 1;
    std::string names;
    for (const auto& t : tags) {
        std::string padded = t.name;
        padded.resize(w, '\0');
        names += padded;
    }
    std::vector<DUNAX_TEMPLATE_ITEM> tpl = {item(DUNAX_TYPE_STRUCT, counted ? 1 : static_cast<int32_t>(tags.size()))};
    if (counted) {
        DUNAX_TEMPLATE_ITEM one = tags[0].items[0];
        one.count = static_cast<int32_t>(tags.size());
        tpl.push_back(one);
    } else {
        for (const auto& t : tags) tpl.insert(tpl.end(), t.items.begin(), t.items.end());
    }
    std::vector<int32_t> ids;
    for (size_t i = 0; i < tags.size(); ++i) ids.insert(ids.end(), {static_cast<int32_t>(i), 7});
    msg::GetRequestSpec spec{};
    spec.transNum = trans;
    spec.priority = 1;
    spec.accessType = msg::kAccessSync;
    spec.reqSrc = &me;
    spec.replyDest = &me;
    spec.msgSrc = &me;
    spec.msgDest = &sim;
    spec.device = "SIMDEV";
    spec.unit = 1;
    spec.listId = static_cast<int32_t>(trans);
    spec.numTags = static_cast<uint32_t>(tags.size());
    spec.tagNames = names.data();
    spec.intids = with_ids ? ids.data() : nullptr;
    spec.tagTemplate = tpl.data();
    DUNAX_MESSAGE* out = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_INITBLK(&blk);
    if (msg::build_get_request(spec, &out, &blk) != msg::BuildResult::ok) return {};
    std::vector<uint8_t> m(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + out->header.msgSize);
    std::free(out);
    return m;
}

// Replies to a request shape the simulator has answered before are written
// into the reply it holds from then and made again in place: each is, byte
// for byte, the reply the library builds anew for that request from the
// values the tags have. Shapes of every kind of tag (mixed types, texts in
// and out of ASCII, names the device lacks, a failing tag, a structure,
// identifiers, one item of count n), each asked for twice in a row, and
// again after a tag that all of them name was written.
TEST_F(Dlgpsim, RepliesToARepeatedShapeAreTheLibrarysRepliesByteForByte) {
    inst_.write_file("sim.cfg", std::string(kConfig) + "SETP   LONG   5      constant writable\n");
    start_simulator(6);
    connect();
    const int32_t L = DUNAX_TYPE_LONG, R = DUNAX_TYPE_REAL, D = DUNAX_TYPE_DOUBLE, H = DUNAX_TYPE_SHORT,
                  A = DUNAX_TYPE_ASCII, T = DUNAX_TYPE_TIME;
    struct Shape {
        std::vector<ShapeTag> tags;
        bool counted = false, ids = false;
    };
    const std::vector<Shape> shapes = {
        {{{"NOSUCH", {item(D, 8)}}, {"PUMP", {item(L, 4)}}, {"LEVEL", {item(R, 4)}}, {"NAME", {item(A, 12)}},
          {"DEAD", {item(L, 4)}}, {"SETP", {item(H, 2)}}, {"COUNT", {item(T, 8)}}}},
        {{{"NOSUCH", {item(L, 4)}}, {"SETP", {}}, {"PUMP", {}}, {"LEVEL", {}}, {"NAME", {}}}, true},
        {{{"LEVEL", {item(DUNAX_TYPE_STRUCT, 1, 2), item(D, 8)}}, {"PUMP", {item(R, 4)}}, {"SETP", {item(D, 8)}}}},
        {{{"NAME", {item(A, 5)}}, {"PUMP", {item(A, 5)}}, {"SETP", {item(A, 3)}}, {"XX", {item(A, 1)}}}},
        {{{"LEVEL", {item(L, 4)}}, {"SETP", {item(R, 4)}}, {"COUNT", {item(L, 4)}}}, false, true},
    };
    int32_t setp = 5, count = 0;
    // What a tag reads as the given item, and its status.
    auto expect = [&](const std::string& name, const DUNAX_TEMPLATE_ITEM& it, uint8_t* out) -> DUNAX_TAG_STATUS {
        const size_t bytes = it.type == DUNAX_TYPE_STRUCT ? 16 : it.type == A ? static_cast<size_t>(it.length)
                                                                             : msg::element_size(it.type);
        std::memset(out, 0, bytes);
        if (it.type == DUNAX_TYPE_STRUCT) return {1, 0, 2};
        double v = 0;
        if (name == "PUMP") v = 7;
        else if (name == "LEVEL") v = 2.5;
        else if (name == "SETP") v = setp;
        else if (name == "COUNT") v = ++count;
        else if (name == "DEAD") return {1, 1, 5};
        else if (name == "NAME") {
            if (it.type != A) return {1, 0, 3};
            std::memcpy(out, "Reactor 3", std::min<size_t>(9, bytes));
            return {0, 0, 0};
        } else return {1, 0, 1};
        EXPECT_TRUE(dlgpsim::encode_number(v, it.type, it.length, out));
        return {0, 0, 0};
    };
    uint32_t trans = 500;
    auto ask = [&](const Shape& shape) {
        const auto req = shaped_request(++trans, shape.tags, shape.counted, shape.ids, me_, sim_addr_);
        ASSERT_FALSE(req.empty());
        const std::vector<uint8_t> got = exchange(req);
        ASSERT_FALSE(got.empty());
        // The library's reply to the same request, with the values expected
        // and the time the simulator read them at.
        std::vector<uint8_t> values;
        std::vector<DUNAX_TAG_STATUS> statuses;
        for (const ShapeTag& t : shape.tags) {
            const DUNAX_TEMPLATE_ITEM& it = shape.counted ? shape.tags[0].items[0] : t.items[0];
            const size_t at = values.size();
            values.resize(at + 64);
            statuses.push_back(expect(t.name, it, values.data() + at));
            values.resize(at + (it.type == DUNAX_TYPE_STRUCT ? 16 : it.type == A ? static_cast<size_t>(it.length)
                                                                                  : msg::element_size(it.type)));
        }
        msg::GetReplyView v;
        DUNAX_ERRBLK blk;
        DUNAX_SERVER_INITBLK(&blk);
        ASSERT_TRUE(msg::parse_get_reply(got.data(), &v, &blk)) << pairs(blk);
        ASSERT_EQ(static_cast<size_t>(v.numTags), shape.tags.size());
        std::vector<DUNAX_TIMESTAMP> stamps(shape.tags.size());
        std::memcpy(stamps.data(), v.timestamps, stamps.size() * sizeof(DUNAX_TIMESTAMP));
        for (const auto& ts : stamps) EXPECT_EQ(std::memcmp(&ts, &stamps[0], sizeof ts), 0) << "one time per read";
        DUNAX_ERRBLK clear;
        DUNAX_SERVER_INITBLK(&clear);
        uint8_t* built = nullptr;
        ASSERT_EQ(msg::build_get_reply(req.data(), &clear, values.data(), statuses.data(), stamps.data(), &built, &blk),
                  msg::ReplyBuild::built);
        std::vector<uint8_t> want(built, built + msg::header(built)->msgSize);
        std::free(built);
        // What the transport sets on the way: the sender's format, the checksum.
        auto* wh = reinterpret_cast<DUNAX_MSG_HEADER*>(want.data());
        const auto* gh = reinterpret_cast<const DUNAX_MSG_HEADER*>(got.data());
        wh->platformCode = gh->platformCode;
        wh->bodyEncoding = gh->bodyEncoding;
        wh->checksum = gh->checksum;
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "byte " << i;
    };
    for (size_t i = 0; i < shapes.size(); ++i) {
        SCOPED_TRACE(i);
        ask(shapes[i]);
        ask(shapes[i]);
    }
    // SETP written, then every shape again, the one held first.
    std::vector<uint8_t> put;
    {
        const int32_t value = 42, optype = DUNAX_OPTYPE_GOOD;
        const DUNAX_TEMPLATE_ITEM tpl[2] = {item(DUNAX_TYPE_STRUCT, 1), item(L, 4)};
        msg::PutRequestSpec ps{};
        ps.head = msg::RequestHead{++trans, 1, &me_, &me_, &me_, &sim_addr_};
        ps.accessType = msg::kAccessSync;
        ps.listId = 1;
        ps.unit = 1;
        ps.device = "SIMDEV";
        ps.numTags = 1;
        ps.tagNames = "SETP";
        ps.tagTemplate = tpl;
        ps.values = &value;
        ps.optypes = &optype;
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_ERRBLK blk;
        DUNAX_SERVER_INITBLK(&blk);
        ASSERT_EQ(msg::build_put_request(ps, &m, &blk), msg::BuildResult::ok);
        put.assign(reinterpret_cast<uint8_t*>(m), reinterpret_cast<uint8_t*>(m) + m->header.msgSize);
        std::free(m);
    }
    ASSERT_FALSE(exchange(put).empty());
    setp = 42;
    for (size_t i = shapes.size(); i-- > 0;) {
        SCOPED_TRACE(i);
        ask(shapes[i]);
        ask(shapes[i]);
    }
}

// A client that connects while others keep the simulator busy without a
// pause is still accepted and served: the listener is looked at even when
// every receive hands out a request.
TEST_F(Dlgpsim, AClientConnectingWhileRequestsPourInIsServed) {
    start_simulator();
    connect();
    // Requests of many tags take the simulator longer to answer than this
    // program to send.
    const auto flood = request(41, std::vector<std::string>(5000, "PUMP"), msg::kAccessAsync, 0);
    std::atomic<bool> stop{false}, flood_ran_out{false}, sender_done{false};
    const auto flood_end = std::chrono::steady_clock::now() + std::chrono::seconds(20 * timeout_scale());
    // One thread keeps requests coming faster than they are answered; the
    // other takes the replies away, so that the simulator's sends never wait.
    std::thread sender([&] {
        for (int i = 0; i < 2000000 && !stop; ++i) {
            if (std::chrono::steady_clock::now() >= flood_end) {
                flood_ran_out = true;
                break;
            }
            DUNAX_ERRBLK b;
            DUNAX_SEND_MSG(node_.c_str(), "DLGPSIM", 50, reinterpret_cast<const DUNAX_MESSAGE*>(flood.data()), &b);
        }
        sender_done = true;
    });
    std::thread receiver([&] {
        // Once no more requests go out, the replies still due are taken in
        // until a tenth of a second passes without one.
        const auto last = flood_end + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < last) {
            DUNAX_MESSAGE* m = nullptr;
            uint32_t size = 0;
            DUNAX_ERRBLK b;
            const bool done = sender_done;
            DUNAX_RECEIVE_MSG(node_.c_str(), "DLGPSIM", 1, 1, &size, &m, &b);
            if (done && !m) break;
        }
    });
    auto& p = peer({"client", "OTHERCLI", "DLGPSIM", "get:3", "recv:1:100"});
    const int status = p.wait(15000 * timeout_scale());
    const bool flood_was_on = !flood_ran_out;
    stop = true;
    sender.join();
    receiver.join();
    EXPECT_EQ(status, 0) << p.stdout_text();
    EXPECT_NE(p.stdout_text().find("recv tt=1 mt=2 num=1003"), std::string::npos) << p.stdout_text();
    EXPECT_TRUE(flood_was_on) << "the requests stopped before the new client was served";
}

TEST_F(Dlgpsim, AShutdownNotificationStopsItCleanly) {
    auto& sim = start_simulator();
    ASSERT_TRUE(block_is_clear(start(3, "SIMCLI")));
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_SHUTDOWN(node_.c_str(), "DLGPSIM", &blk);
    ASSERT_TRUE(block_is_clear(blk)) << pairs(blk);
    EXPECT_EQ(sim.wait(10000 * timeout_scale()), 0);
    EXPECT_NE(sim.stdout_text().find("dunax_dlgpsim: stopped"), std::string::npos);
}

TEST_F(Dlgpsim, SigtermStopsItCleanly) {
    auto& sim = start_simulator();
    EXPECT_EQ(sim.stop(10000 * timeout_scale()), 0);
    EXPECT_NE(sim.stdout_text().find("dunax_dlgpsim: stopped"), std::string::npos);
}

TEST_F(Dlgpsim, TheSampleConfigurationServes) {
    ChildProcess sim(kSimulator, {"DLGPSIM", std::string(DUNAX_SOURCE_DIR) + "/tools/dunax_dlgpsim/sample.cfg"},
                     inst_.root());
    EXPECT_TRUE(wait_until([&] { return printed(sim, "serving 9 tags as DLGPSIM"); }, 10000 * timeout_scale()))
        << sim.stdout_text() << sim.stderr_text();
    EXPECT_EQ(sim.stop(10000 * timeout_scale()), 0);
}

// Without DUNAXDEF the node name file is not read and the server runs
// under the host name: it says so, on standard error and in the message
// log; with DUNAXDEF it says nothing of the kind.
TEST_F(Dlgpsim, WithoutDUNAXDEFItSaysThatItRunsUnderTheHostName) {
    const std::string def = std::getenv("DUNAXDEF") ? std::getenv("DUNAXDEF") : "";
    ::unsetenv("DUNAXDEF");
    auto sim = std::make_unique<ChildProcess>(kSimulator, std::vector<std::string>{"DLGPSIM", config_},
                                              inst_.root());
    ::setenv("DUNAXDEF", def.c_str(), 1);
    EXPECT_TRUE(wait_until([&] { return printed(*sim, "serving 5 tags"); }, 10000 * timeout_scale()))
        << sim->stderr_text();
    EXPECT_EQ(sim->stop(10000 * timeout_scale()), 0);
    EXPECT_NE(sim->stderr_text().find("DUNAXDEF is not set"), std::string::npos) << sim->stderr_text();
    EXPECT_NE(slurp(inst_.log_dir() + "DUNAX_MSG.LOG").find("runs under the host name"), std::string::npos);

    auto& configured = start_simulator();
    EXPECT_EQ(configured.stop(10000 * timeout_scale()), 0);
    EXPECT_EQ(configured.stderr_text().find("DUNAXDEF is not set"), std::string::npos);
}

TEST_F(Dlgpsim, CommandLine) {
    std::string out;
    EXPECT_EQ(run_program(kSimulator, {"--help"}, &out, 10000), 0);
    EXPECT_NE(out.find("usage: dunax_dlgpsim SERVICE CONFIG"), std::string::npos);
    EXPECT_EQ(run_program(kSimulator, {"DLGPSIM"}, &out, 10000), 2);
    EXPECT_EQ(run_program(kSimulator, {"DLGPSIM", config_, "--bogus"}, &out, 10000), 2);
    EXPECT_EQ(run_program(kSimulator, {"DLGPSIM", config_, "--max-lists", "many"}, &out, 10000), 2);
    EXPECT_EQ(run_program(kSimulator, {"DLGPSIM", inst_.path("missing.cfg")}, &out, 10000), 2);
    inst_.write_file("bad.cfg", "GOOD LONG 1 constant\nBAD LONG x constant\n");
    EXPECT_EQ(run_program(kSimulator, {"DLGPSIM", inst_.path("bad.cfg")}, &out, 10000), 2);
    // A service the services file does not know cannot listen.
    EXPECT_EQ(run_program(kSimulator, {"NOTDEFINED", config_}, &out, 10000), 1);
}

}  // namespace
}  // namespace dunax::test
