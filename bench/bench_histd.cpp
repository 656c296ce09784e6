// bench_histd: the history server's figures, on each store.
//
//   store writes    values per second written straight into the store in
//                   batches of 5,000 (what the store can take)
//   recording       values per second dunax_histd commits while the
//                   simulated device server sends 1,000 tags that change
//                   all the time to it (it sends a moving value at most ten
//                   times a second), once for one logical device and once
//                   for twenty, with the CPU the history server used (100%
//                   = one core)
//   GETHIST         the time to answer a history request for 10,000 values
//                   of one tag, next to the same query run in the database
//
//   bench_histd [--seconds S] [--sqlite-only]
//
// PostgreSQL runs in a cluster of the benchmark's own (initdb in a
// temporary directory; as the user nobody when run as root).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dunax/dunax.h"
#include "store.h"
#include "tests/histd/pg_cluster.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

using dunax::test::ChildProcess;
using dunax::test::Installation;
using dunax::test::PgCluster;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTags = 1000;
constexpr int kDevices = 20;
constexpr int kHistValues = 10000;
const std::string kTools = DUNAX_TOOLS_BIN_DIR;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long long committed_in_all(const std::string& out) {
    const size_t at = out.rfind(" in all)");
    if (at == std::string::npos) return 0;
    const size_t open = out.rfind('(', at);
    return std::atoll(out.substr(open + 1, at - open - 1).c_str());
}

// User and system CPU seconds of a process.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(text.substr(close + 2));
    std::string w;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; in >> w; ++field) {
        if (field == 14) utime = std::stoull(w);
        if (field == 15) {
            stime = std::stoull(w);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool wait_for(ChildProcess& p, const char* text, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end && p.running()) {
        if (p.stdout_text().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return p.stdout_text().find(text) != std::string::npos;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string tag_name(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "T%04d", i);
    return b;
}

struct Bench {
    Installation& inst;
    double seconds;
    std::string store_lines;   // the configuration's store settings
    histd::StoreSettings settings;

    double store_writes() {
        auto store = histd::make_store(settings);
        std::string err;
        if (!store->open(&err)) {
            std::fprintf(stderr, "bench_histd: %s\n", err.c_str());
            return 0;
        }
        std::vector<int64_t> ids;
        for (int i = 0; i < kTags; ++i) ids.push_back(store->series("WRITES", tag_name(i), &err));
        std::vector<histd::Sample> batch(5000);
        const int batches = 100;
        int64_t t = 1'000'000'000'000;
        const auto start = Clock::now();
        for (int b = 0; b < batches; ++b) {
            for (size_t k = 0; k < batch.size(); ++k) {
                batch[k].series = ids[k % ids.size()];
                batch[k].t = t + static_cast<int64_t>(k / ids.size()) * 100;
                batch[k].num = static_cast<double>(k);
            }
            t += 1000;
            if (!store->write(batch, &err)) {
                std::fprintf(stderr, "bench_histd: %s\n", err.c_str());
                return 0;
            }
        }
        return static_cast<double>(batches) * static_cast<double>(batch.size()) / seconds_since(start);
    }

    // Committed values per second and the history server's CPU share while
    // `devices` logical devices of 1,000 tags each send.
    void recording(int devices, double* rate, double* cpu) {
        *rate = *cpu = 0;
        std::string cfg = store_lines + "commit-seconds 0.2\ncommit-values 20000\n";
        for (int d = 0; d < devices; ++d)
            for (int i = 0; i < kTags; ++i) cfg += "record DEV" + std::to_string(d) + " " + tag_name(i) + " REAL deadband 0\n";
        inst.write_file("rec.cfg", cfg);
        ChildProcess sim(kTools + "/dunax_dlgpsim", {"BSIM", inst.path("sim.cfg")}, inst.root());
        if (!wait_for(sim, "serving", 10000)) return;
        ChildProcess h(kTools + "/dunax_histd", {"BHIST", inst.path("rec.cfg"), "--verbose"}, inst.root());
        if (!wait_for(h, "dunax_histd: recording", 30000)) {
            std::fprintf(stderr, "bench_histd: %s\n", h.stderr_text().c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));  // every subscription made and sending
        const long long c0 = committed_in_all(h.stdout_text());
        const double cpu0 = cpu_seconds(h.pid());
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const long long c1 = committed_in_all(h.stdout_text());
        const double cpu1 = cpu_seconds(h.pid());
        const double elapsed = seconds_since(t0);
        *rate = static_cast<double>(c1 - c0) / elapsed;
        *cpu = 100.0 * (cpu1 - cpu0) / elapsed;
        h.stop(30000);
        sim.stop(5000);
    }

    // Median milliseconds of a GETHIST of 10,000 values and of the same
    // query in the database.
    void gethist(double* request_ms, double* direct_ms) {
        *request_ms = *direct_ms = 0;
        auto store = histd::make_store(settings);
        std::string err;
        if (!store->open(&err)) return;
        const int64_t id = store->series("BENCH", "T10K", &err);
        std::vector<histd::Sample> batch(kHistValues);
        const int64_t t0 = 1'500'000'000'000;
        for (int k = 0; k < kHistValues; ++k) {
            batch[static_cast<size_t>(k)].series = id;
            batch[static_cast<size_t>(k)].t = t0 + k * 100;
            batch[static_cast<size_t>(k)].num = k;
        }
        if (!store->write(batch, &err)) return;
        inst.write_file("reader.cfg", store_lines + "reply-limit 10000\n");
        ChildProcess h(kTools + "/dunax_histd", {"BHIST", inst.path("reader.cfg")}, inst.root());
        if (!wait_for(h, "dunax_histd: recording", 30000)) return;
        const DUNAX_TEMPLATE_ITEM tpl[] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_REAL, 0, 4, 1}};
        std::vector<double> asked, direct;
        for (int round = 0; round < 21; ++round) {
            int32_t counts[1] = {kHistValues};
            DUNAX_TIMESTAMP start[1] = {{0, static_cast<uint32_t>(t0 / 1000)}};
            DUNAX_TIMESTAMP end[1] = {{999, static_cast<uint32_t>(t0 / 1000 + kHistValues)}};
            void* values = nullptr;
            DUNAX_TAG_STATUS* statuses = nullptr;
            DUNAX_TIMESTAMP* stamps = nullptr;
            DUNAX_ERRBLK blk;
            auto a = Clock::now();
            DUNAX_CLIENT_GETHIST(DUNAX_ACCESS_SYNC, 5, 300, nullptr, "BENCH", 0, 1, "T10K", nullptr, tpl, counts, start,
                                 end, &values, &statuses, &stamps, &blk);
            const double ms = seconds_since(a) * 1000;
            if (blk.code[0] > 0 || counts[0] != kHistValues) {
                std::fprintf(stderr, "bench_histd: GETHIST gave %d values (code %d)\n", counts[0], blk.code[0]);
                return;
            }
            if (round > 0) asked.push_back(ms);
            std::vector<histd::Sample> rows;
            a = Clock::now();
            store->read("BENCH", "T10K", t0 - 1, t0 + int64_t{kHistValues} * 1000, kHistValues + 1, &rows, &err);
            if (round > 0) direct.push_back(seconds_since(a) * 1000);
        }
        *request_ms = median(asked);
        *direct_ms = median(direct);
        h.stop(10000);
        DUNAX_ERRBLK blk;
        DUNAX_CLIENT_DISCONNECT("BENCH", &blk);  // the next store's reader is another process
    }
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    bool sqlite_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::max(1.0, std::atof(argv[++i]));
        else if (a == "--sqlite-only")
            sqlite_only = true;
        else {
            std::fprintf(stderr, "usage: bench_histd [--seconds S] [--sqlite-only]\n");
            return 2;
        }
    }
    Installation inst;
    inst.write_file("def/dunax_nodename.txt", "localhost\n");
    std::string devices;
    for (int d = 0; d < kDevices; ++d) devices += "DEV" + std::to_string(d) + " localhost BSIM BHIST\n";
    devices += "BENCH localhost BSIM BHIST\n";
    inst.write_file("def/dunax_logical_devices.def", devices);
    inst.add_service("BSIM");
    inst.add_service("BHIST");
    std::string sim;
    for (int i = 0; i < kTags; ++i) sim += tag_name(i) + " REAL 0 ramp rate=" + std::to_string(1 + i % 7) + "\n";
    inst.write_file("sim.cfg", sim);

    DUNAX_ERRBLK blk;
    DUNAX_CLIENT_INIT("BENCHHIST", &blk);
    DUNAX_CLIENT_DISCONNECT_TIME(0);

    PgCluster pg;
    std::printf("%-11s %14s %24s %24s %16s %16s\n", "store", "writes/s", "1 device: values/s (cpu)",
                "20 devices: values/s (cpu)", "GETHIST 10k ms", "direct query ms");
    for (int kind = 0; kind < (sqlite_only ? 1 : 2); ++kind) {
        Bench b{inst, seconds, "", {}};
        if (kind == 0) {
            b.settings.kind = histd::StoreSettings::Kind::Sqlite;
            b.settings.database = inst.path("bench.sqlite");
            b.store_lines = "database " + b.settings.database + "\n";
        } else {
            std::string why;
            if (!pg.start(&why)) {
                std::printf("postgresql  (not run: %s)\n", why.c_str());
                break;
            }
            b.settings.kind = histd::StoreSettings::Kind::Postgresql;
            b.settings.connection = pg.connection();
            b.store_lines = "store postgresql\nconnection " + pg.connection() + "\n";
        }
        const double writes = b.store_writes();
        double r1, c1, r10, c10, asked, direct;
        b.recording(1, &r1, &c1);
        b.recording(kDevices, &r10, &c10);
        b.gethist(&asked, &direct);
        char rec1[64], rec10[64];
        std::snprintf(rec1, sizeof rec1, "%.0f (%.0f%%)", r1, c1);
        std::snprintf(rec10, sizeof rec10, "%.0f (%.0f%%)", r10, c10);
        std::printf("%-11s %14.0f %24s %24s %16.2f %16.2f\n", kind == 0 ? "sqlite" : "postgresql", writes, rec1, rec10,
                    asked, direct);
        std::fflush(stdout);
    }
    DUNAX_CLIENT_EXIT(&blk);
    return 0;
}
