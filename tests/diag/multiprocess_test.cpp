// Four processes record into one shared diagnostics log while it is moved
// aside several times. Afterwards the log and its backup together must hold
// every record whole and at most once, and for each writer an unbroken run
// of its last records: what is missing can only be the oldest records, in
// backups that a later copy-aside replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <vector>

#include "diag_fixture.h"
#include "tests/support/child_process.h"

namespace dunax::test {
namespace {

constexpr int kWriters = 4;
constexpr int kPad = 900;  // about 1 KB a record

bool collect(const std::string& content, std::map<int, std::vector<int>>* seen, std::string* error) {
    static const std::regex record(
        R"(\n<\*\* \d\d-[A-Z]{3}-\d{4} \d\d:\d\d:\d\d\.\d{3}, FREE Diagnostic +(\d+) by DIAGW(\d) on node [A-Z0-9_.-]+: \*\*>\nDIAGTEST P=(\d) N=(\d{6}) ([a-z]+) END\n)");
    size_t pos = 0;
    while (pos < content.size()) {
        std::smatch m;
        const std::string rest = content.substr(pos, 2048);
        if (!std::regex_search(rest, m, record, std::regex_constants::match_continuous)) {
            *error = "torn or mixed record at " + std::to_string(pos) + ": " + rest.substr(0, 160);
            return false;
        }
        const int writer = std::stoi(m[3]);
        const int n = std::stoi(m[4]);
        if (std::stoi(m[2]) != writer || std::stoi(m[1]) != n + 1 ||
            m[5].str() != std::string(kPad, static_cast<char>('a' + writer))) {
            *error = "record damaged at " + std::to_string(pos);
            return false;
        }
        (*seen)[writer].push_back(n);
        pos += static_cast<size_t>(m.length(0));
    }
    return true;
}

// records per writer; with all_kept, the log is moved aside exactly once
// and every record must be found.
struct Run {
    const char* name;
    int records;
    bool all_kept;
};

class DiagMultiProcess : public ::testing::TestWithParam<Run> {};

TEST_P(DiagMultiProcess, EveryRecordWholeAndOnceAcrossCopiesAside) {
    const int kRecords = GetParam().records;
    Installation inst;
    inst.write_file("def/dunax_diag.cfg",
                    "DIAGNOSTIC_LOGGING = ON\nMAXIMUM_LOG_SIZE = 1\nCATEGORY, FREE, ON\n");
    const std::string go = inst.path("go");
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(std::make_unique<ChildProcess>(
            "diag_writer",
            std::vector<std::string>{std::to_string(w), std::to_string(kRecords), std::to_string(kPad), go},
            inst.root()));
    inst.write_file("go", "");
    for (auto& w : writers) EXPECT_EQ(w->wait(120000 * timeout_scale()), 0);

    const std::string backup = slurp(inst.log_dir() + "dunax_diag.log_bak");
    const std::string log = slurp(inst.log_dir() + "dunax_diag.log");
    ASSERT_GE(backup.size(), 1000000u) << "the log was never moved aside";
    std::map<int, std::vector<int>> seen;
    std::string error;
    ASSERT_TRUE(collect(backup, &seen, &error)) << "backup: " << error;
    ASSERT_TRUE(collect(log, &seen, &error)) << "log: " << error;
    size_t total = 0;
    for (int w = 0; w < kWriters; ++w) {
        const auto& ns = seen[w];
        if (ns.empty() && !GetParam().all_kept) continue;  // all in replaced backups
        ASSERT_FALSE(ns.empty()) << w;
        total += ns.size();
        // In order, once each, ending with the last record: nothing lost
        // after the oldest record still present.
        const int first = ns.front();
        for (size_t i = 0; i < ns.size(); ++i) ASSERT_EQ(ns[i], first + static_cast<int>(i)) << "writer " << w;
        EXPECT_EQ(ns.back(), kRecords - 1) << w;
    }
    if (GetParam().all_kept) {
        EXPECT_EQ(total, static_cast<size_t>(kWriters * kRecords));
    } else {
        // More was written than two files hold: moved aside more than once.
        EXPECT_LT(total, static_cast<size_t>(kWriters * kRecords));
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, DiagMultiProcess,
                         ::testing::Values(Run{"OneCopyAside", 400, true}, Run{"SeveralCopiesAside", 1500, false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace dunax::test
