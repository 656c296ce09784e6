// Several processes write one message log at once, with a small size limit
// so that it is rotated several times while they write.
//
// Every record has the same length R, so every rotated file holds exactly
// M = limit / R + 1 records (a file is rotated by the first write that
// finds it past the limit). Afterwards the backup and the log together must
// hold, for each writer, an unbroken run of its last records in order, each
// record whole and alone on its lines, and the records missing must be
// exactly the M records of each backup that a later rotation replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "kernel/platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace {

using dunax::test::ChildProcess;
using dunax::test::Installation;

constexpr int kWriters = 4;
constexpr int kRecordsPerWriter = 2000;
constexpr int kPad = 900;  // about 1 KB a record: 8 MB in all
// Writer w pauses w * kPauseStepUs after each record: writer 0 writes back
// to back, the others leave the lock room to change hands.
constexpr int kPauseStepUs = 150;
constexpr int64_t kLimit = 1048576;  // "DUNAXMaxLogSizeMB" = 1, the smallest limit

struct Record {
    int writer;
    int seq;
};

// Splits a log into records; every record must be a header line followed by
// exactly one whole payload line of the expected length.
bool parse(const std::string& content, std::vector<Record>* out, std::size_t* record_len,
           std::string* error) {
    static const std::regex header(
        R"(\d\d-[A-Z]{3}-\d{4} \d\d:\d\d:\d\d\.\d{3}, Logged by  on node TESTNODE:)");
    static const std::regex payload(R"(LOGTEST P=(\d) N=(\d{6}) ([a-z]+) END)");
    if (content.empty()) return true;
    if (content[0] != '\n') {
        *error = "log does not start with a record";
        return false;
    }
    std::size_t pos = 1;
    while (pos <= content.size()) {
        std::size_t hend = content.find('\n', pos);
        if (hend == std::string::npos) {
            *error = "record without text at " + std::to_string(pos);
            return false;
        }
        std::size_t pend = content.find('\n', hend + 1);
        if (pend == std::string::npos) pend = content.size();
        const std::string h = content.substr(pos, hend - pos);
        const std::string p = content.substr(hend + 1, pend - hend - 1);
        std::smatch m;
        if (!std::regex_match(h, header) || !std::regex_match(p, m, payload)) {
            *error = "torn or mixed record at " + std::to_string(pos) + ": [" + h + "][" +
                     p.substr(0, 80) + "]";
            return false;
        }
        const int writer = std::stoi(m[1]);
        const std::string pad = m[3];
        if (pad != std::string(kPad, static_cast<char>('a' + writer))) {
            *error = "record text damaged at " + std::to_string(pos);
            return false;
        }
        const std::size_t len = pend - pos + 1;  // with its leading newline
        if (*record_len == 0) *record_len = len;
        if (len != *record_len) {
            *error = "record of another length at " + std::to_string(pos);
            return false;
        }
        out->push_back({writer, std::stoi(m[2])});
        pos = pend + 1;
    }
    return true;
}

TEST(MessageLogProcesses, ConcurrentWritersAcrossRotations) {
    Installation inst;
    inst.write_file("def/dunax_nodename.txt", "testnode\n");
    ASSERT_EQ(dunax::pal::reg::set_dword("SOFTWARE\\Corvane\\DUNAX", "DUNAXMaxLogSizeMB", 1), 0);
    const std::string go = inst.path("go");

    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(std::make_unique<ChildProcess>(
            "log_writer",
            std::vector<std::string>{std::to_string(w), std::to_string(kRecordsPerWriter),
                                     std::to_string(kPad), std::to_string(w * kPauseStepUs), go},
            inst.root()));
    inst.write_file("go", "");
    for (auto& w : writers)
        ASSERT_EQ(w->wait(240000 * dunax::test::timeout_scale()), 0) << w->stderr_text();

    std::vector<Record> records;
    std::size_t record_len = 0;
    std::string error;
    const std::string backup = inst.read_file("log/DUNAX_MSG_BACKUP.LOG");
    const std::string log = inst.read_file("log/DUNAX_MSG.LOG");
    ASSERT_TRUE(parse(backup, &records, &record_len, &error)) << "backup: " << error;
    const std::size_t in_backup = records.size();
    ASSERT_TRUE(parse(log, &records, &record_len, &error)) << "log: " << error;
    const std::size_t in_log = records.size() - in_backup;
    ASSERT_GT(record_len, 0u);

    // Each writer's records: no repeats, in order, and an unbroken run up
    // to its last record (a writer that finished early may have had all
    // its records moved out).
    std::map<int, std::vector<int>> seqs;
    for (const auto& r : records) seqs[r.writer].push_back(r.seq);
    for (const auto& [w, s] : seqs) {
        for (std::size_t i = 1; i < s.size(); ++i)
            ASSERT_EQ(s[i], s[i - 1] + 1) << "writer " << w << " at " << s[i - 1];
        EXPECT_EQ(s.back(), kRecordsPerWriter - 1) << "writer " << w;
    }

    const int64_t total = int64_t{kWriters} * kRecordsPerWriter;
    const int64_t found = static_cast<int64_t>(records.size());
    const int64_t lost = total - found;
    const int64_t per_file = kLimit / static_cast<int64_t>(record_len) + 1;
    ASSERT_EQ(static_cast<int64_t>(in_backup), per_file) << "a rotated file holds M records";
    ASSERT_EQ(lost % per_file, 0) << "only whole backups may be missing";
    const int64_t rotations = lost / per_file + 1;
    EXPECT_GE(static_cast<int64_t>(in_log), 1);
    EXPECT_LE(static_cast<int64_t>(in_log), per_file);
    EXPECT_GE(rotations, 3) << "the limit should have been passed several times";
    // How often the writer changes from one record to the next: a measure of
    // how much the processes interleaved (not asserted; it depends on timing).
    int changes = 0;
    for (std::size_t i = 1; i < records.size(); ++i)
        changes += records[i].writer != records[i - 1].writer;
    std::printf("[ figures  ] %d processes x %d records (%zu bytes each): %lld rotations, "
                "%lld records found (%zu in the backup, %zu in the log, from %zu writers, "
                "%d writer changes), %lld moved out with replaced backups\n",
                kWriters, kRecordsPerWriter, record_len, static_cast<long long>(rotations),
                static_cast<long long>(found), in_backup, in_log, seqs.size(), changes,
                static_cast<long long>(lost));
}

}  // namespace
