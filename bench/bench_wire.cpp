// Byte order and template sizing, measured.
//
// The data block of a 1000-value GET reply (24136 bytes: status block,
// fixed fields, 1000 LONG values, 1000 tag statuses, 1000 timestamps) is
// converted to wire order and back, in place, next to a plain memcpy of the
// same bytes; the portable baseline kernels and the member-by-member walk
// are measured beside the run-time choice. Also: the 292-byte header, and
// sizing a template of 1000 tags. The ratios to memcpy are printed at the
// end.
//   build/bench/bench_wire [--benchmark_repetitions=5 ...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dunax/dunax_server.h"
#include "kernel/foundation/status.h"
#include "kernel/message/byte_swap.h"
#include "kernel/message/get_body.h"
#include "kernel/message/wire.h"
#include "kernel/message/wire_detail.h"

using namespace dunax;

namespace {

// A 1000-value SYNC GET reply built by the library.
struct Reply1000 {
    // Holds the whole message: header, template items, then data. The pointers below point into
    // this buffer, so it must not be resized, and a copy of the struct would still point into the
    // original.
    std::vector<uint8_t> msg;
    uint8_t* data = nullptr;
    size_t data_size = 0;
    const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    uint32_t tpl_items = 0;

    // Builds a GET request for 1000 tags, lets the library make the reply to it, and keeps a copy
    // of the reply's bytes. A failure in either step aborts, as there would be nothing to measure.
    Reply1000() {
        constexpr uint32_t n = 1000;
        DUNAX_ADDRESS me{}, dlgp{};
        std::strcpy(me.node, "NODE1");
        std::strcpy(me.service, "CLIENT");
        std::strcpy(dlgp.node, "NODE2");
        std::strcpy(dlgp.service, "DLGP");
        const DUNAX_TEMPLATE_ITEM tag_tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, n}};
        std::string names;
        for (uint32_t i = 0; i < n; ++i) {
            char b[8];
            std::snprintf(b, sizeof b, "T%04u", i);
            // Names are packed without gaps, six bytes each: "T0042" is five characters, and the
            // sixth byte appended is its terminating zero.
            names.append(b, 6);
        }
        msg::GetRequestSpec s{};
        s.priority = 1;
        s.reqSrc = s.replyDest = s.msgSrc = &me;
        s.msgDest = &dlgp;
        s.device = "PLANT";
        s.numTags = n;
        s.tagNames = names.data();
        s.tagTemplate = tag_tpl;
        DUNAX_MESSAGE* rq = nullptr;
        DUNAX_ERRBLK blk = cleared_block();
        if (msg::build_get_request(s, &rq, &blk) != msg::BuildResult::ok) std::abort();
        std::vector<int32_t> values(n, 12345);
        std::vector<DUNAX_TAG_STATUS> st(n, DUNAX_TAG_STATUS{0, 8, 0});
        std::vector<DUNAX_TIMESTAMP> ts(n, DUNAX_TIMESTAMP{500, 1700000000});
        DUNAX_ERRBLK rs = cleared_block();
        DUNAX_MESSAGE* rep = nullptr;
        DUNAX_SERVER_BLD_GETREPLY(rq, &rs, values.data(), st.data(), ts.data(), &rep, &blk);
        std::free(rq);
        if (failed(blk)) std::abort();
        const auto* p = reinterpret_cast<const uint8_t*>(rep);
        msg.assign(p, p + rep->header.msgSize);
        // The item count comes from the reply's own header, not from the request's template, since
        // the reply also describes its status block and fixed fields.
        tpl_items = static_cast<uint32_t>(rep->header.tplsize);
        tpl = reinterpret_cast<const DUNAX_TEMPLATE_ITEM*>(msg.data() + DUNAX_HEADER_SIZE);
        // The data follow the template, at 12 bytes per item. Header and template are left out of
        // data_size, so the memcpy comparison covers the data block alone.
        data = msg.data() + DUNAX_HEADER_SIZE + 12 * tpl_items;
        data_size = msg.size() - (DUNAX_HEADER_SIZE + 12 * tpl_items);
    }
};

Reply1000& reply() {
    // Built on first use and then shared by the benchmarks, which keeps the construction out of
    // the timed loops as long as reply() is called before them.
    static Reply1000 r;
    return r;
}

void convert(Reply1000& r, bool by_members) {
    DUNAX_ERRBLK blk = cleared_block();
    // Read and write positions start at the same byte and share one end, which makes the
    // conversion in place. by_members picks the member-by-member walk, otherwise to_wire chooses
    // its own way. A negative result aborts.
    const uint8_t* rd = r.data;
    uint8_t* wr = r.data;
    uint8_t* end = r.data + r.data_size;
    const int32_t n = by_members
                          ? msg::detail::convert_by_members(r.tpl, r.tpl_items, &rd, end, &wr, end, &blk)
                          : msg::to_wire(r.tpl, r.tpl_items, &rd, end, &wr, end, &blk);
    if (n < 0) std::abort();
}

void BM_Memcpy(benchmark::State& state) {
    Reply1000& r = reply();
    std::vector<uint8_t> dst(r.data_size);
    for (auto _ : state) {
        std::memcpy(dst.data(), r.data, r.data_size);
        benchmark::DoNotOptimize(dst.data());
        // Makes the compiler treat the copied bytes as read, so that it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.data_size));
}

void BM_DataToWire(benchmark::State& state) {
    Reply1000& r = reply();
    // Argument 1 forces the baseline kernels, 0 leaves the run-time choice. The switch outlives
    // this function, so it is reset after the loop; otherwise the benchmarks that follow would run
    // on the baseline too.
    msg::detail::force_baseline_swaps(state.range(0) == 1);
    for (auto _ : state) {
        convert(r, false);
        benchmark::ClobberMemory();
    }
    msg::detail::force_baseline_swaps(false);
    state.SetLabel(state.range(0) == 1 ? "baseline" : msg::detail::swap_isa());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.data_size));
}

void BM_DataToWireAndBack(benchmark::State& state) {
    Reply1000& r = reply();
    msg::detail::force_baseline_swaps(state.range(0) == 1);
    for (auto _ : state) {
        convert(r, false);
        DUNAX_ERRBLK blk;
        const uint8_t* rd = r.data;
        uint8_t* wr = r.data;
        uint8_t* end = r.data + r.data_size;
        if (msg::from_wire(r.tpl, r.tpl_items, &rd, end, &wr, end, &blk) < 0) std::abort();
        benchmark::ClobberMemory();
    }
    msg::detail::force_baseline_swaps(false);
    state.SetLabel(state.range(0) == 1 ? "baseline" : msg::detail::swap_isa());
    // Each iteration passes over the data twice, to wire and back, hence the factor 2.
    state.SetBytesProcessed(static_cast<int64_t>(2 * state.iterations() * r.data_size));
}

void BM_DataToWireMemberByMember(benchmark::State& state) {
    Reply1000& r = reply();
    for (auto _ : state) {
        convert(r, true);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.data_size));
}

void BM_HeaderToWire(benchmark::State& state) {
    Reply1000& r = reply();
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(r.msg.data());
    for (auto _ : state) {
        msg::header_to_wire(h);
        benchmark::DoNotOptimize(h);
        benchmark::ClobberMemory();
    }
}

// Sending and receiving the whole reply to a peer of unknown format:
// header, data and template, as the transport does it.
void BM_WholeMessageFirstContact(benchmark::State& state) {
    Reply1000& r = reply();
    // A private copy, so that converting header and template in place leaves the shared reply
    // alone, whose template the other benchmarks read.
    std::vector<uint8_t> m = r.msg;
    for (auto _ : state) {
        DUNAX_ERRBLK blk = cleared_block();
        // The -1 stands for a peer whose format is not known yet.
        if (msg::convert_for_send(m.data(), static_cast<uint32_t>(m.size()), -1, &blk) != msg::SendConversion::ok)
            std::abort();
        // The header is turned back first, then convert_received handles the rest of the message,
        // as on the receiving side.
        msg::header_from_wire(reinterpret_cast<DUNAX_MSG_HEADER*>(m.data()));
        if (!msg::convert_received(m.data(), static_cast<uint32_t>(m.size()), &blk)) std::abort();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(2 * state.iterations() * m.size()));
}

// A tag template of 1000 tags, one member each, in changing types.
void BM_Sizing1000Tags(benchmark::State& state) {
    std::vector<DUNAX_TEMPLATE_ITEM> t;
    // Leading struct item for the 1000 items that follow, 1001 in all.
    t.push_back({DUNAX_TYPE_STRUCT, 0, 1000, 1});
    const int16_t types[] = {DUNAX_TYPE_LONG, DUNAX_TYPE_REAL, DUNAX_TYPE_DOUBLE, DUNAX_TYPE_SHORT, DUNAX_TYPE_TIME};
    for (int i = 0; i < 1000; ++i) {
        // Every tenth tag is a 16-byte string. Since i % 10 == 9 also means i % 5 == 4, it takes
        // the place of every second time value: tag 4 is a time, tag 9 a string. Ten tags hold 60
        // bytes of values, not counting any padding.
        if (i % 10 == 9) {
            t.push_back({DUNAX_TYPE_ASCII, 0, 16, 1});
        } else {
            const int16_t ty = types[i % 5];
            const int32_t len = ty == DUNAX_TYPE_SHORT ? 2 : (ty == DUNAX_TYPE_DOUBLE || ty == DUNAX_TYPE_TIME) ? 8 : 4;
            t.push_back({ty, 0, len, 1});
        }
    }
    for (auto _ : state) {
        DUNAX_ERRBLK blk;
        uint32_t data = 0;
        // The result is handed to DoNotOptimize so that the sizing call cannot be removed as
        // unused.
        benchmark::DoNotOptimize(DUNAX_DCONV_SIZE(t.data(), &data, &blk));
        benchmark::DoNotOptimize(data);
    }
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_DataToWire)->Arg(0)->Arg(1);
BENCHMARK(BM_DataToWireAndBack)->Arg(0)->Arg(1);
BENCHMARK(BM_DataToWireMemberByMember);
BENCHMARK(BM_HeaderToWire);
BENCHMARK(BM_WholeMessageFirstContact);
BENCHMARK(BM_Sizing1000Tags);

// Console output as usual, then the conversions' ratios to memcpy.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Remembers one time per benchmark name while the console output goes on as usual. With
    // repetitions, each one overwrites the time under the same name, so the last stays, and the
    // median is kept under its own name with a suffix.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") {
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double base = find("BM_Memcpy");
        // Without a BM_Memcpy time, for example when a filter left it out, there is nothing to
        // divide by and no ratios are printed.
        if (base <= 0) return;
        std::printf("\nratio to memcpy of the same %zu bytes (lower is better):\n", reply().data_size);
        for (const auto& [name, t] : times_) {
            // Header and sizing runs are left out, as they do not process the data block.
            if (name.rfind("BM_Data", 0) == 0 || name.rfind("BM_Whole", 0) == 0) {
                // Times are per iteration, so a there-and-back benchmark shows the cost of both
                // passes: 2.00 there means each pass took as long as one memcpy.
                std::printf("  %-44s %6.2f\n", name.c_str(), t / base);
            }
        }
    }

private:
    double find(const std::string& prefix) const {
        // The map is sorted, so "BM_Memcpy" is found before "BM_Memcpy_median"; the median serves
        // as the base only if no plain run was reported.
        for (const auto& [name, t] : times_)
            if (name.rfind(prefix, 0) == 0) return t;
        return 0;
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // The library calls Finalize on the reporter after the last benchmark, which is when the
    // ratios are printed.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
