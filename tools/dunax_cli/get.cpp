// dunax_cli get DEVICE TAG[:TYPE]...
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "context.h"
#include "output.h"

namespace cli {

extern const char kGetUsage[] =
    "usage: dunax_cli get [options] DEVICE TAG[:TYPE]...\n"
    "\n"
    "Reads the current value of each TAG of the logical device DEVICE and prints\n"
    "one line per tag: name, value, status and the time of the value. A tag may\n"
    "name its own data type after a colon (FIC101.PV:REAL, UNIT.NAME:ASCII:16);\n"
    "the others take --type. With --format json or csv, one record per tag:\n"
    "name, type, value, status, facility, driver, status_text and time (ISO\n"
    "8601 with its offset). Exit status 3 when a tag's status is not good.\n"
    "\n"
    "example:\n"
    "  dunax_cli get --type REAL REACTOR3 FIC101.PV LIC310.PV BATCH.COUNT:LONG\n";

namespace {

constexpr size_t kMaxTags = 10000;

struct Tag {
    std::string name;
    DataType type;
};

}  // namespace

// All arguments are checked before the session opens, so a usage error never contacts a device
// server. Three orders must be kept apart after that: tags is in command line order, order lists
// tag indexes in request order, and position and offset lead from a tag back to its place in the
// reply.
int run_get(const Options& opt, const std::vector<std::string>& args) {
    if (args.size() < 2) {
        std::fputs(kGetUsage, stderr);
        return kExitUsage;
    }
    const std::string& device = args[0];
    DataType default_type;
    parse_type(opt.type, &default_type);
    std::vector<Tag> tags;
    for (size_t i = 1; i < args.size(); ++i) {
        Tag t{args[i], default_type};
        // The split is at the first colon, so UNIT.NAME:ASCII:16 gives the name UNIT.NAME and the
        // type text ASCII:16.
        if (auto colon = t.name.find(':'); colon != std::string::npos) {
            if (!parse_type(t.name.substr(colon + 1), &t.type)) {
                std::fprintf(stderr, "dunax_cli: %s: unknown data type\n", args[i].c_str());
                return kExitUsage;
            }
            t.name.resize(colon);
        }
        // Catches both an empty argument and one such as ":REAL", whose name is gone after the
        // split.
        if (t.name.empty()) {
            std::fprintf(stderr, "dunax_cli: empty tag name\n");
            return kExitUsage;
        }
        tags.push_back(t);
    }
    if (tags.size() > kMaxTags) {
        std::fprintf(stderr, "dunax_cli: at most %zu tags at once\n", kMaxTags);
        return kExitUsage;
    }

    // The names go as one block of equal widths, each padded with NULs, and
    // a device server takes the width from the first name: so the request
    // names the longest tag first and the others in the order given. The
    // output keeps the order of the command line.
    size_t longest = 0, first = 0;
    // The strict comparison keeps the first of several equally long names. For A, BCD and EF,
    // longest is 3 and first is 1, which makes order 1, 0, 2.
    for (size_t i = 0; i < tags.size(); ++i)
        if (tags[i].name.size() > longest) longest = tags[(first = i)].name.size();
    std::vector<size_t> order{first};
    for (size_t i = 0; i < tags.size(); ++i)
        if (i != first) order.push_back(i);
    std::string names;
    for (size_t i : order) {
        names += tags[i].name;
        // The extra 1 gives even the longest name a closing NUL. With A, BCD and EF each name
        // fills 4 bytes: BCD and one NUL, A and three, EF and two.
        names.append(longest - tags[i].name.size() + 1, '\0');
    }
    // One template item per tag under the structure that holds them all.
    std::vector<DUNAX_TEMPLATE_ITEM> tpl;
    // The leading item carries the number of tags. The items after it must follow order just as
    // the names do, or values would be read with another tag's type.
    tpl.push_back({DUNAX_TYPE_STRUCT, 0, static_cast<int32_t>(tags.size()), 1});
    for (size_t i : order) tpl.push_back({tags[i].type.type, 0, tags[i].type.length, 1});

    Session session(opt);
    if (!session.ok()) return kExitFailed;
    void* values = nullptr;
    DUNAX_TAG_STATUS* statuses = nullptr;
    DUNAX_TIMESTAMP* stamps = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, opt.priority, request_timeout(opt), nullptr, device.c_str(), opt.unit,
                     0, opt.list_id, static_cast<uint32_t>(tags.size()), names.data(), nullptr,
                     tpl.data(), &values, &statuses, &stamps, &blk);
    if (blk.code[0] > 0) {
        print_failure("get from " + device, blk);
        std::fprintf(stderr, "dunax_cli: %s\n", device_context(device).c_str());
        return kExitFailed;
    }
    // Where each tag's value, status and time lie in the reply.
    std::vector<size_t> position(tags.size()), offset(tags.size());
    // Values lie back to back in request order, without padding. If A, BCD and EF have lengths 4,
    // 2 and 8, BCD starts at 0, A at 2 and EF at 6; statuses and stamps are indexed by position
    // instead.
    size_t at = 0;
    for (size_t p = 0; p < order.size(); ++p) {
        position[order[p]] = p;
        offset[order[p]] = at;
        at += static_cast<size_t>(tags[order[p]].type.length);
    }
    // One status other than 0 changes the exit status, but every tag is still printed.
    const bool all_good = std::all_of(statuses, statuses + tags.size(),
                                      [](const DUNAX_TAG_STATUS& st) { return st.status == 0; });
    const int status = all_good ? kExitOk : kExitBadTag;
    const auto* v = static_cast<const uint8_t*>(values);
    if (opt.format != Format::Text) {
        std::vector<Record> records;
        for (size_t i = 0; i < tags.size(); ++i)
            records.push_back(
                tag_record(tags[i].name, tags[i].type, v + offset[i], statuses[position[i]], stamps[position[i]]));
        print_records(opt.format, records);
        return status;
    }
    // All values are turned into text first, because the column width has to be known before the
    // first line is printed.
    std::vector<std::string> shown;
    size_t widest = 0;
    for (size_t i = 0; i < tags.size(); ++i) {
        shown.push_back(value_text(tags[i].type, v + offset[i]));
        widest = std::max(widest, shown.back().size());
    }
    for (size_t i = 0; i < tags.size(); ++i)
        std::printf("%-*s  %*s  %-4s  %s\n", static_cast<int>(longest), tags[i].name.c_str(),
                    static_cast<int>(widest), shown[i].c_str(), status_text(statuses[position[i]]).c_str(),
                    time_text(stamps[position[i]]).c_str());
    return status;
}

}  // namespace cli
