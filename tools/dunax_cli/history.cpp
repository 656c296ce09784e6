// dunax_cli history DEVICE TAG[:TYPE]... --from T --to T
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "context.h"
#include "output.h"
#include "tag_list.h"

namespace cli {

extern const char kHistoryUsage[] =
    "usage: dunax_cli history [options] DEVICE TAG[:TYPE]... --from T [--to T]\n"
    "\n"
    "Asks the history device server of the logical device DEVICE for the stored\n"
    "values of each TAG between --from and --to (default now), at most --count\n"
    "per tag (default 100), and prints one line per value: name, value, status\n"
    "and time. A time T is \"now\", \"now-N\" or \"-N\" (N seconds ago), seconds\n"
    "since 1970, or local time YYYY-MM-DD[Thh:mm[:ss]]. With --format json or\n"
    "csv, one record per value as for get. Exit status 3 when a value's status\n"
    "is bad.\n"
    "\n"
    "example:\n"
    "  dunax_cli history REACTOR3 FIC101.PV:REAL --from now-600 --count 20\n";

namespace {
constexpr int32_t kDefaultCount = 100;
}

// Tags are parsed in command line order, but the library is called with the lists of
// make_tag_list, which have their own order. list.order leads from a request position to a tag and
// list.position from a tag to its request position; the output goes back to command line order
// through them.
int run_history(const Options& opt, const std::vector<std::string>& args) {
    std::vector<TagArg> tags;
    if (args.size() < 2 || opt.from.empty()) {
        std::fputs(kHistoryUsage, stderr);
        return kExitUsage;
    }
    if (!parse_tag_args(args, 1, opt, false, &tags)) return kExitUsage;
    DUNAX_TIMESTAMP from, to;
    // An empty --to is read as now; an empty --from was already refused above.
    if (!parse_time(opt.from, &from) || !parse_time(opt.to.empty() ? "now" : opt.to, &to)) {
        std::fprintf(stderr, "dunax_cli: --from and --to take a time (see dunax_cli history --help)\n");
        return kExitUsage;
    }
    const std::string& device = args[0];
    const TagList list = make_tag_list(tags);
    // These vectors are indexed by request position. Before the call each holds one value
    // throughout, so the order does not matter yet; after it, counts is read back as the number of
    // values that came for each tag.
    std::vector<int32_t> counts(tags.size(), opt.count > 0 ? opt.count : kDefaultCount);
    std::vector<DUNAX_TIMESTAMP> start(tags.size(), from), end(tags.size(), to);

    Session session(opt);
    if (!session.ok()) return kExitFailed;
    void* values = nullptr;
    DUNAX_TAG_STATUS* statuses = nullptr;
    DUNAX_TIMESTAMP* stamps = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_CLIENT_GETHIST(DUNAX_ACCESS_SYNC, opt.priority, request_timeout(opt), nullptr, device.c_str(), opt.unit,
                         static_cast<uint32_t>(tags.size()), list.names.data(), nullptr, list.tpl.data(),
                         counts.data(), start.data(), end.data(), &values, &statuses, &stamps, &blk);
    if (blk.code[0] > 0) {
        print_failure("history of " + device, blk);
        std::fprintf(stderr, "dunax_cli: %s\n", device_context(device).c_str());
        return kExitFailed;
    }
    // The values come tag by tag in the order of the request, all values of
    // a tag together.
    std::vector<size_t> first_value(tags.size()), value_at(tags.size());
    size_t n = 0, bytes = 0;
    // Running sums find where each tag's block begins. With order 1, 0, counts 3 and 2, and
    // lengths of 2 bytes for tag 1 and 4 for tag 0, tag 1 starts at value 0, byte 0, and tag 0 at
    // value 3, byte 6. Negative counts are taken as 0 so that they cannot move the sums backwards.
    for (size_t p = 0; p < list.order.size(); ++p) {
        const size_t i = list.order[p];
        first_value[i] = n;
        value_at[i] = bytes;
        n += static_cast<size_t>(std::max(counts[p], 0));
        bytes += static_cast<size_t>(std::max(counts[p], 0)) * static_cast<size_t>(tags[i].type.length);
    }
    int status = kExitOk;
    std::vector<Record> records;
    size_t longest = 0;
    for (const TagArg& t : tags) longest = std::max(longest, t.name.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        // counts is in request order, hence the detour through position; a tag without values
        // prints nothing.
        const int32_t c = std::max(counts[list.position[i]], 0);
        for (int32_t k = 0; k < c; ++k) {
            // j indexes statuses and stamps, which have one entry per value, while v is a byte
            // address. In the example above, the second value of tag 0 has j = 4 and lies at byte
            // 6 + 4 = 10.
            const size_t j = first_value[i] + static_cast<size_t>(k);
            const auto* v = static_cast<const uint8_t*>(values) + value_at[i] +
                            static_cast<size_t>(k) * static_cast<size_t>(tags[i].type.length);
            // A single bad value marks the whole run, and the loop goes on so that the rest is
            // still shown.
            if (statuses[j].status != 0) status = kExitBadTag;
            if (opt.format != Format::Text)
                records.push_back(tag_record(tags[i].name, tags[i].type, v, statuses[j], stamps[j]));
            else
                std::printf("%-*s  %s  %-4s  %s\n", static_cast<int>(longest), tags[i].name.c_str(),
                            value_text(tags[i].type, v).c_str(), status_text(statuses[j]).c_str(),
                            time_text(stamps[j]).c_str());
        }
    }
    // Text lines were printed as the loop went; the other formats need all records together.
    if (opt.format != Format::Text) print_records(opt.format, records);
    return status;
}

}  // namespace cli
