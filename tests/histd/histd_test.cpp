// The history server end to end: the simulated device server with changing
// values, dunax_histd recording them into SQLite or PostgreSQL, and the
// command-line client (or this program) asking for their history.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dunax/dunax.h"
#include "tests/histd/pg_cluster.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

using dunax::test::ChildProcess;
using dunax::test::Installation;
using dunax::test::PgCluster;

namespace {

int scaled(int ms) { return ms * dunax::test::timeout_scale(); }
const std::string kTools = DUNAX_TOOLS_BIN_DIR;

// One value as `dunax_cli history -f csv` prints it.
struct Row {
    std::string name, value;
    int status = -1, facility = -1, driver = -1;
    std::string time;  // ISO 8601 with milliseconds and offset: sorts as it reads
};

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// name,type,value,status,facility,driver,status_text,time; the text may
// hold commas, the time does not.
std::vector<Row> parse_csv(const std::string& out) {
    std::vector<Row> rows;
    const auto lines = split_lines(out);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        std::vector<std::string> f;
        size_t at = 0;
        for (int k = 0; k < 6; ++k) {
            const size_t comma = l.find(',', at);
            if (comma == std::string::npos) break;
            f.push_back(l.substr(at, comma - at));
            at = comma + 1;
        }
        if (f.size() != 6) continue;
        Row r;
        r.name = f[0];
        r.value = f[2];
        r.status = std::atoi(f[3].c_str());
        r.facility = std::atoi(f[4].c_str());
        r.driver = std::atoi(f[5].c_str());
        r.time = l.substr(l.rfind(',') + 1);
        rows.push_back(r);
    }
    return rows;
}

std::vector<Row> of_tag(const std::vector<Row>& rows, const std::string& name) {
    std::vector<Row> out;
    for (const Row& r : rows)
        if (r.name == name) out.push_back(r);
    return out;
}

bool in_time_order(const std::vector<Row>& rows) {
    for (size_t i = 1; i < rows.size(); ++i)
        if (rows[i].time < rows[i - 1].time) return false;
    return true;
}

// The last "(N in all)" the history server printed; 0 before its first commit.
long long committed_in_all(const std::string& out) {
    const size_t at = out.rfind(" in all)");
    if (at == std::string::npos) return 0;
    const size_t open = out.rfind('(', at);
    return std::atoll(out.substr(open + 1, at - open - 1).c_str());
}

const char kSimConfig[] =
    "LEVEL  REAL    0      ramp      rate=20\n"
    "PRESS  DOUBLE  5      sine      amplitude=2 period=10\n"
    "NAME   ASCII   hello  constant\n";

enum class StoreKind { Sqlite, Postgresql };

// A private installation with the logical device PLANT, whose device server
// is the simulator HSIM and whose history device server is HIST.
class HistoryServer : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        inst.write_file("def/dunax_nodename.txt", "localhost\n");
        inst.write_file("def/dunax_logical_devices.def", "PLANT localhost HSIM HIST\n");
        inst.write_file("sim.cfg", kSimConfig);
        inst.add_service("HSIM");
        inst.add_service("HIST");
        ::setenv("DUNAXDATA", inst.data_dir().c_str(), 1);
        if (GetParam() == StoreKind::Postgresql) {
            pg = std::make_unique<PgCluster>();
            std::string why;
            if (!pg->start(&why)) GTEST_SKIP() << "PostgreSQL case skipped: " << why;
        }
    }
    void TearDown() override { ::unsetenv("DUNAXDATA"); }

    void start_sim() {
        sim = std::make_unique<ChildProcess>(kTools + "/dunax_dlgpsim",
                                             std::vector<std::string>{"HSIM", inst.path("sim.cfg")}, inst.root());
        ASSERT_TRUE(dunax::test::wait_until(
            [&] { return sim->stdout_text().find("serving") != std::string::npos || !sim->running(); },
            scaled(10000)) && sim->running())
            << sim->stderr_text();
    }

    // The store lines of the configuration, then the given lines.
    std::string config(const std::string& rest) const {
        std::string c = "database " + inst.path("hist.sqlite") + "\n";
        if (pg) c = "store postgresql\nconnection " + pg->connection() + "\n";
        return c + rest;
    }

    std::unique_ptr<ChildProcess> start_histd(const std::string& rest, const char* file = "histd.cfg") {
        inst.write_file(file, config(rest));
        auto h = std::make_unique<ChildProcess>(kTools + "/dunax_histd",
                                                std::vector<std::string>{"HIST", inst.path(file), "--verbose"},
                                                inst.root());
        EXPECT_TRUE(dunax::test::wait_until(
            [&] { return h->stdout_text().find("dunax_histd: recording") != std::string::npos || !h->running(); },
            scaled(20000)) && h->running())
            << h->stdout_text() << h->stderr_text();
        return h;
    }

    bool wait_for(ChildProcess& p, const std::string& text, int ms) {
        return dunax::test::wait_until(
            [&] { return p.stdout_text().find(text) != std::string::npos || !p.running(); }, scaled(ms)) &&
               p.stdout_text().find(text) != std::string::npos;
    }
    bool wait_committed(ChildProcess& p, long long at_least, int ms) {
        return dunax::test::wait_until([&] { return committed_in_all(p.stdout_text()) >= at_least || !p.running(); },
                                       scaled(ms)) &&
               committed_in_all(p.stdout_text()) >= at_least;
    }

    using Run = dunax::test::ProgramRun;
    Run program(const std::string& name, const std::vector<std::string>& args) {
        return dunax::test::run_captured(kTools + "/" + name, args, inst.root(), scaled(60000));
    }
    std::vector<Row> history(const std::vector<std::string>& tags, const std::string& from = "0",
                             const std::string& count = "100000") {
        std::vector<std::string> args{"history", "-f", "csv", "--count", count, "--from", from, "PLANT"};
        args.insert(args.end(), tags.begin(), tags.end());
        Run r = program("dunax_cli", args);
        EXPECT_TRUE(r.status == 0 || r.status == 3) << r.out << r.err;
        return parse_csv(r.out);
    }
    long long stored_values(const std::string& file = "histd.cfg") {
        Run r = program("dunax_histd", {"HIST", inst.path(file), "--check"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string key = "database ok: ";
        const size_t at = r.out.find(key);
        return at == std::string::npos ? -1 : std::atoll(r.out.c_str() + at + key.size());
    }

    Installation inst;
    std::unique_ptr<PgCluster> pg;
    std::unique_ptr<ChildProcess> sim;
};

const char kRecordAll[] =
    "record PLANT LEVEL REAL deadband 0\n"
    "record PLANT PRESS DOUBLE sample 1\n"
    "record PLANT NAME ASCII:16 deadband 0\n"
    "commit-seconds 0.1\n";

TEST_P(HistoryServer, RecordsValuesAndAnswersWithThemInOrder) {
    start_sim();
    auto h = start_histd(kRecordAll);
    ASSERT_TRUE(wait_for(*h, "recording PLANT", 20000)) << h->stdout_text() << h->stderr_text();
    std::vector<Row> rows;
    ASSERT_TRUE(dunax::test::wait_until(
        [&] {
            rows = history({"LEVEL:REAL", "PRESS:DOUBLE", "NAME:ASCII:16"});
            return of_tag(rows, "LEVEL").size() >= 5 && of_tag(rows, "PRESS").size() >= 3;
        },
        scaled(30000)))
        << rows.size();
    const auto level = of_tag(rows, "LEVEL"), press = of_tag(rows, "PRESS"), name = of_tag(rows, "NAME");
    EXPECT_TRUE(in_time_order(level));
    EXPECT_TRUE(in_time_order(press));
    // A ramp moves up with time: the values come back in the order they were made.
    for (size_t i = 1; i < level.size(); ++i)
        EXPECT_LE(std::stod(level[i - 1].value), std::stod(level[i].value)) << i;
    for (const auto* tag : {&level, &press, &name})
        for (const Row& r : *tag) EXPECT_EQ(r.status, 0) << r.name << " " << r.time;
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.front().value, "hello");
    // A range that ends before the first value holds none of it.
    std::vector<std::string> args{"history", "-f", "csv", "--from", "0", "--to", "1", "PLANT", "LEVEL:REAL"};
    Run r = program("dunax_cli", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(parse_csv(r.out).empty()) << r.out;
    // A clean stop commits what is pending and marks the stop in every tag.
    ASSERT_EQ(h->stop(scaled(10000)), 0) << h->stderr_text();
    EXPECT_NE(h->stdout_text().find("dunax_histd: stopped"), std::string::npos);
    const long long in_all = committed_in_all(h->stdout_text());
    EXPECT_EQ(stored_values(), in_all);
    auto reader = start_histd("", "reader.cfg");  // records nothing, answers
    rows = history({"LEVEL:REAL"});
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().driver, 902) << rows.back().time;
}

TEST_P(HistoryServer, ALostDeviceServerLeavesAMarkedGapAndRecordingResumes) {
    start_sim();
    auto h = start_histd(kRecordAll);
    ASSERT_TRUE(wait_committed(*h, 10, 20000)) << h->stdout_text() << h->stderr_text();
    ASSERT_EQ(::kill(sim->pid(), SIGKILL), 0);
    sim->wait(scaled(5000));
    ASSERT_TRUE(wait_for(*h, "lost PLANT", 10000)) << h->stdout_text();
    start_sim();
    ASSERT_TRUE(dunax::test::wait_until(
        [&] {
            const std::string out = h->stdout_text();
            const size_t lost = out.find("lost PLANT");
            return out.find("recording PLANT", lost) != std::string::npos;
        },
        scaled(20000)))
        << h->stdout_text();
    std::vector<Row> level, press;
    ASSERT_TRUE(dunax::test::wait_until(
        [&] {
            const auto rows = history({"LEVEL:REAL", "PRESS:DOUBLE"});
            level = of_tag(rows, "LEVEL");
            press = of_tag(rows, "PRESS");
            // Good values after the gap in both, subscribed and sampled.
            for (const auto* tag : {&level, &press}) {
                auto gap = std::find_if(tag->begin(), tag->end(), [](const Row& r) { return r.driver == 901; });
                if (gap == tag->end() || std::none_of(gap, tag->end(), [](const Row& r) { return r.status == 0; }))
                    return false;
            }
            return true;
        },
        scaled(30000)))
        << level.size() << " " << press.size();
    for (const auto* tag : {&level, &press}) {
        EXPECT_TRUE(in_time_order(*tag));
        // Good values before the gap, then exactly one marked value, then good ones again.
        const auto bad = std::count_if(tag->begin(), tag->end(), [](const Row& r) { return r.status != 0; });
        EXPECT_EQ(bad, 1);
        auto gap = std::find_if(tag->begin(), tag->end(), [](const Row& r) { return r.status != 0; });
        ASSERT_NE(gap, tag->end());
        EXPECT_EQ(gap->status, 1);
        EXPECT_EQ(gap->driver, 901);
        EXPECT_NE(gap, tag->begin());
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, HistoryServer, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgresql),
                         [](const auto& param) { return param.param == StoreKind::Sqlite ? "Sqlite" : "Postgresql"; });

// The rest on the default store.
class HistoryServerSqlite : public HistoryServer {};

TEST_P(HistoryServerSqlite, KilledMidBatchLosesAtMostTheUncommittedValues) {
    start_sim();
    auto h = start_histd("record PLANT LEVEL REAL deadband 0\nrecord PLANT NAME ASCII deadband 0\n"
                         "commit-seconds 1\n");
    ASSERT_TRUE(wait_committed(*h, 20, 20000)) << h->stdout_text() << h->stderr_text();
    // Just after a commit: a batch is gathering.
    const long long before = committed_in_all(h->stdout_text());
    ASSERT_TRUE(wait_committed(*h, before + 1, 10000));
    ASSERT_EQ(::kill(h->pid(), SIGKILL), 0);
    EXPECT_EQ(h->wait(scaled(5000)), 128 + SIGKILL);
    const long long committed = committed_in_all(h->stdout_text());
    // Every committed value is there and the database checks clean.
    EXPECT_GE(stored_values(), committed);
    auto reader = start_histd("", "reader.cfg");  // records nothing, answers
    const auto old = history({"LEVEL:REAL"});
    EXPECT_TRUE(in_time_order(old));
    EXPECT_GT(old.size(), 5u);
    ASSERT_EQ(reader->stop(scaled(10000)), 0);
    // Started again on the same database, it records on.
    auto again = start_histd("record PLANT LEVEL REAL deadband 0\nrecord PLANT NAME ASCII deadband 0\n"
                             "commit-seconds 0.1\n");
    ASSERT_TRUE(wait_committed(*again, 5, 20000)) << again->stdout_text() << again->stderr_text();
    std::vector<Row> now;
    ASSERT_TRUE(dunax::test::wait_until(
        [&] {
            now = history({"LEVEL:REAL"});
            return now.size() > old.size() + 3;
        },
        scaled(20000)));
    EXPECT_TRUE(in_time_order(now));
    // What was there before is there still, unchanged.
    for (size_t i = 0; i < old.size(); ++i) {
        EXPECT_EQ(now[i].time, old[i].time) << i;
        EXPECT_EQ(now[i].value, old[i].value) << i;
    }
}

TEST_P(HistoryServerSqlite, RetentionRemovesOnlyOldValues) {
    start_sim();
    // Small batches: a round takes several of them.
    auto h = start_histd("record PLANT LEVEL REAL deadband 0\ncommit-seconds 0.1\n"
                         "retention 3s\nretention-seconds 0.5\nretention-batch 4\n");
    ASSERT_TRUE(wait_committed(*h, 10, 20000)) << h->stdout_text();
    const auto early = history({"LEVEL:REAL"});
    ASSERT_FALSE(early.empty());
    ASSERT_TRUE(wait_for(*h, "retention deleted", 30000)) << h->stdout_text();
    std::vector<Row> later;
    ASSERT_TRUE(dunax::test::wait_until(
        [&] {
            later = history({"LEVEL:REAL"});
            return !later.empty() && later.front().time > early.front().time;
        },
        scaled(20000)));
    // This program's clock, in the form the client prints, three seconds
    // back: nothing younger than that may be gone.
    DUNAX_TIMESTAMP cutoff;
    DUNAX_CLIENT_GETTIME(&cutoff);
    cutoff.seconds -= 3;
    char stamp[64];
    const std::time_t secs = cutoff.seconds;
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03u", cutoff.milliseconds);
    const std::string young = std::string(stamp) + ms;
    for (const Row& r : early) {
        if (r.time.substr(0, young.size()) < young) continue;
        EXPECT_TRUE(std::any_of(later.begin(), later.end(), [&](const Row& l) { return l.time == r.time; }))
            << "a young value was deleted: " << r.time;
    }
    // And old values are gone (the values that were deleted are the oldest).
    EXPECT_GT(later.front().time, early.front().time);
    EXPECT_TRUE(in_time_order(later));
}

TEST_P(HistoryServerSqlite, RepliesAreCutAtTheLimitAndAskingOnGivesTheRest) {
    start_sim();
    auto h = start_histd("record PLANT LEVEL REAL deadband 0\nrecord PLANT NAME ASCII deadband 0\n"
                         "commit-seconds 0.1\n");
    ASSERT_TRUE(wait_committed(*h, 40, 30000)) << h->stdout_text();
    ASSERT_EQ(h->stop(scaled(10000)), 0);
    const long long stored = stored_values();
    ASSERT_GT(stored, 40);
    // A second server on the same database records nothing and answers with
    // at most 10 values a reply.
    auto reader = start_histd("reply-limit 10\n", "reader.cfg");

    DUNAX_ERRBLK blk;
    DUNAX_CLIENT_INIT("HISTTEST", &blk);
    ASSERT_LE(blk.code[0], 0);
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    const std::string names("LEVEL\0NAME\0\0", 12);
    const DUNAX_TEMPLATE_ITEM tpl[] = {{DUNAX_TYPE_STRUCT, 0, 2, 1}, {DUNAX_TYPE_REAL, 0, 4, 1},
                                       {DUNAX_TYPE_ASCII, 0, 32, 1}};
    DUNAX_TIMESTAMP now;
    DUNAX_CLIENT_GETTIME(&now);
    struct Page {
        int32_t counts[2];
        DUNAX_TIMESTAMP start[2], end[2];
        std::vector<std::pair<uint64_t, std::string>> values[2];  // time in ms, value as text
    };
    // counts[t] values of tag t from `from` to now.
    auto ask = [&](int32_t level, int32_t name, DUNAX_TIMESTAMP from, Page* p) {
        p->counts[0] = level;
        p->counts[1] = name;
        p->start[0] = p->start[1] = from;
        p->end[0] = p->end[1] = now;
        void* values = nullptr;
        DUNAX_TAG_STATUS* statuses = nullptr;
        DUNAX_TIMESTAMP* stamps = nullptr;
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_GETHIST(DUNAX_ACCESS_SYNC, 5, 100, nullptr, "PLANT", 0, 2, names.data(), nullptr, tpl,
                             p->counts, p->start, p->end, &values, &statuses, &stamps, &b);
        if (b.code[0] > 0) return false;
        const auto* v = static_cast<const uint8_t*>(values);
        for (int32_t k = 0; k < p->counts[0] + p->counts[1]; ++k) {
            const bool is_level = k < p->counts[0];
            std::string text;
            if (is_level) {
                float f;
                std::memcpy(&f, v, 4);
                text = std::to_string(f);
                v += 4;
            } else {
                text.assign(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), 32));
                v += 32;
            }
            p->values[is_level ? 0 : 1].emplace_back(uint64_t{stamps[k].seconds} * 1000 + stamps[k].milliseconds,
                                                     text + "/" + std::to_string(statuses[k].driver));
        }
        return true;
    };
    auto ms_of = [](const DUNAX_TIMESTAMP& t) { return uint64_t{t.seconds} * 1000 + t.milliseconds; };
    // The first tag takes the whole limit; the second gets none, and says so
    // by its end time left at its start.
    Page first;
    ASSERT_TRUE(ask(100000, 100000, DUNAX_TIMESTAMP{0, 0}, &first));
    EXPECT_EQ(first.counts[0], 10);
    EXPECT_EQ(first.counts[1], 0);
    EXPECT_EQ(ms_of(first.end[1]), 0u);
    ASSERT_EQ(first.values[0].size(), 10u);
    EXPECT_EQ(ms_of(first.end[0]), first.values[0].back().first);
    // Asking on from just after each end time, with pages of 3 and of the
    // limit, gives the same values, none twice, none left out; the last
    // page, which holds the rest, ends at the end asked for.
    auto page_through = [&](int tag, int32_t count, std::vector<std::pair<uint64_t, std::string>>* all) {
        DUNAX_TIMESTAMP from{0, 0};
        for (int round = 0; round < 10000; ++round) {
            Page p;
            if (!ask(tag == 0 ? count : 0, tag == 1 ? count : 0, from, &p)) return false;
            all->insert(all->end(), p.values[tag].begin(), p.values[tag].end());
            if (ms_of(p.end[tag]) == ms_of(now)) return true;  // the rest of the range fitted
            const uint64_t next = ms_of(p.end[tag]) + 1;
            from = DUNAX_TIMESTAMP{static_cast<uint32_t>(next % 1000), static_cast<uint32_t>(next / 1000)};
        }
        return false;
    };
    size_t total = 0;
    for (int tag = 0; tag < 2; ++tag) {
        std::vector<std::pair<uint64_t, std::string>> by3, by10;
        ASSERT_TRUE(page_through(tag, 3, &by3));
        ASSERT_TRUE(page_through(tag, 10, &by10));
        EXPECT_EQ(by3, by10) << tag;
        EXPECT_TRUE(std::is_sorted(by3.begin(), by3.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; }));
        EXPECT_EQ(std::adjacent_find(by3.begin(), by3.end()), by3.end()) << tag;
        total += by3.size();
    }
    // The two tags' pages hold every stored value.
    EXPECT_EQ(static_cast<long long>(total), stored);
    // A template whose values would need more memory than any reply may
    // hold gets none, cut short as by the limit; the server answers on.
    {
        const DUNAX_TEMPLATE_ITEM huge[] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_ASCII, 0, 1000000000, 1}};
        int32_t counts[1] = {3};
        DUNAX_TIMESTAMP start[1] = {{0, 0}}, end[1] = {now};
        void* values = nullptr;
        DUNAX_TAG_STATUS* statuses = nullptr;
        DUNAX_TIMESTAMP* stamps = nullptr;
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_GETHIST(DUNAX_ACCESS_SYNC, 5, 100, nullptr, "PLANT", 0, 1, "NAME", nullptr, huge, counts, start,
                             end, &values, &statuses, &stamps, &b);
        EXPECT_LE(b.code[0], 0);
        EXPECT_EQ(counts[0], 0);
        EXPECT_EQ(ms_of(end[0]), 0u);
        Page after;
        EXPECT_TRUE(ask(3, 0, DUNAX_TIMESTAMP{0, 0}, &after));
        EXPECT_EQ(after.counts[0], 3);
    }
    DUNAX_CLIENT_EXIT(&blk);
}

// A client keeps its connection to the history server; a history server
// that was restarted meanwhile answers the client's next request.
TEST_P(HistoryServerSqlite, ARestartedHistoryServerAnswersTheNextRequest) {
    start_sim();
    const char cfg[] = "record PLANT LEVEL REAL deadband 0\ncommit-seconds 0.1\n";
    auto h = start_histd(cfg);
    ASSERT_TRUE(wait_committed(*h, 3, 30000)) << h->stdout_text();
    DUNAX_ERRBLK blk;
    DUNAX_CLIENT_INIT("HISTTEST", &blk);
    ASSERT_LE(blk.code[0], 0);
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    const DUNAX_TEMPLATE_ITEM tpl[] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_REAL, 0, 4, 1}};
    // Up to 3 values of LEVEL from the start of time; the block and the count.
    auto ask = [&](int32_t* count) {
        DUNAX_TIMESTAMP now;
        DUNAX_CLIENT_GETTIME(&now);
        int32_t counts[1] = {3};
        DUNAX_TIMESTAMP start[1] = {{0, 0}}, end[1] = {now};
        void* values = nullptr;
        DUNAX_TAG_STATUS* statuses = nullptr;
        DUNAX_TIMESTAMP* stamps = nullptr;
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_GETHIST(DUNAX_ACCESS_SYNC, 5, 100, nullptr, "PLANT", 0, 1, "LEVEL", nullptr, tpl, counts, start,
                             end, &values, &statuses, &stamps, &b);
        *count = counts[0];
        return b;
    };
    int32_t count = 0;
    ASSERT_LE(ask(&count).code[0], 0);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(h->stop(scaled(10000)), 0);
    h = start_histd(cfg);
    const DUNAX_ERRBLK b = ask(&count);
    EXPECT_LE(b.code[0], 0) << b.facility[0] << "/" << b.code[0] << " over " << b.facility[1] << "/" << b.code[1];
    EXPECT_EQ(count, 3) << "the values stored before the restart";
    DUNAX_CLIENT_EXIT(&blk);
}

// The data root may be open to every account (the node's registry file is
// read there); a folder the history server makes for its database is its
// account's alone, while a folder that is there already keeps its mode.
TEST_P(HistoryServerSqlite, AFolderMadeForTheDatabaseIsPrivate) {
    std::filesystem::create_directories(inst.path("data/shared"));
    ::chmod(inst.path("data/shared").c_str(), 0750);
    struct Case {
        const char* database_line;  // empty: the default under the data root
        const char* folder;
        mode_t mode;
    } cases[] = {
        {"", "data/history", 0700},
        {"database DATA/shared/h.sqlite\n", "data/shared", 0750},
        {"database DATA/made/deeper/h.sqlite\n", "data/made/deeper", 0700},
    };
    const mode_t old = ::umask(022);
    for (const Case& c : cases) {
        std::string line = c.database_line;
        if (const size_t at = line.find("DATA"); at != std::string::npos) line.replace(at, 4, inst.path("data"));
        inst.write_file("private.cfg", line + "record PLANT LEVEL REAL deadband 0\n");
        Run r = program("dunax_histd", {"HIST", inst.path("private.cfg"), "--check"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        struct stat st{};
        ASSERT_EQ(::stat(inst.path(c.folder).c_str(), &st), 0) << c.folder;
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.folder;
    }
    ::umask(old);
}

INSTANTIATE_TEST_SUITE_P(Default, HistoryServerSqlite, ::testing::Values(StoreKind::Sqlite),
                         [](const auto&) { return "Sqlite"; });

TEST(HistoryServerConfiguration, RefusesWhatItCannotRecord) {
    Installation inst;
    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"record PLANT LEVEL REAL\n", "line 1: record DEVICE TAG TYPE"},
        {"record PLANT LEVEL WORD deadband 0\n", "unknown data type 'WORD'"},
        {"record PLANT LEVEL REAL sample 0.5\n", "whole seconds"},
        {"record PLANT LEVEL REAL deadband -1\n", "deadband takes a number"},
        {"record PLANT LEVEL REAL deadband 0\nrecord plant LEVEL LONG sample 2\n", "line 2: PLANT LEVEL recorded twice"},
        {"record ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456 T REAL deadband 0\n", "at most 31 characters"},
        {"store postgresql\n", "needs a connection"},
        {"store mysql\n", "sqlite or postgresql"},
        {"reply-limit 0\n", "reply-limit from 1"},
        {"retention 3w\n", "retention is a time"},
        {"commit-seconds 1\ncommit-seconds 2\n", "line 2: 'commit-seconds' given twice"},
        {"colour blue\n", "unknown setting 'colour'"},
    };
    for (const Case& c : cases) {
        inst.write_file("bad.cfg", c.text);
        ChildProcess p(kTools + "/dunax_histd", {"HIST", inst.path("bad.cfg")}, inst.root());
        EXPECT_EQ(p.wait(scaled(10000)), 2) << c.text;
        EXPECT_NE(p.stderr_text().find(c.says), std::string::npos) << c.text << p.stderr_text();
    }
}

}  // namespace
