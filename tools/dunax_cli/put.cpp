// dunax_cli put DEVICE TAG[:TYPE]=VALUE...
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "context.h"
#include "output.h"
#include "tag_list.h"

namespace cli {

// extern is needed because a const at namespace scope is otherwise private to its source file.
extern const char kPutUsage[] =
    "usage: dunax_cli put [options] DEVICE TAG[:TYPE]=VALUE...\n"
    "\n"
    "Writes each VALUE to its TAG of the logical device DEVICE and prints one line\n"
    "per tag: name, the value written, its status and the device's time of the\n"
    "write. A tag may name its own data type (SET.L:LONG=5, NAME:ASCII:16=text);\n"
    "the others take --type. A TIME value may be \"now\" or seconds since 1970.\n"
    "With --format json or csv, one record per tag as for get. Exit status 3 when\n"
    "the device refused some tag (its status says why).\n"
    "\n"
    "example:\n"
    "  dunax_cli put REACTOR3 SETPOINT.SP:REAL=42.5 MODE.SEL:LONG=2\n";

// Arguments are parsed and every value is encoded before the session is opened, so a bad type or
// value ends with the usage status and no tag has been written. Two orders are in play: tags keeps
// the command line's order, while the request and its reply use the order chosen by make_tag_list.
// For tag i, use offset[i] to find its value and position[i] to find its status and time.
int run_put(const Options& opt, const std::vector<std::string>& args) {
    std::vector<TagArg> tags;
    if (args.size() < 2) {
        std::fputs(kPutUsage, stderr);
        return kExitUsage;
    }
    if (!parse_tag_args(args, 1, opt, true, &tags)) return kExitUsage;
    const std::string& device = args[0];
    const TagList list = make_tag_list(tags);
    // At least one byte, because data() of an empty vector may be null.
    std::vector<uint8_t> values(std::max<size_t>(list.data_size, 1), 0);
    for (size_t i = 0; i < tags.size(); ++i) {
        if (!encode_value(tags[i].type, tags[i].value, values.data() + list.offset[i])) {
            std::fprintf(stderr, "dunax_cli: %s: '%s' is not a %s value\n", tags[i].name.c_str(),
                         tags[i].value.c_str(), type_name(tags[i].type).c_str());
            return kExitUsage;
        }
    }
    const std::vector<int32_t> optypes(tags.size(), DUNAX_OPTYPE_GOOD);

    Session session(opt);
    if (!session.ok()) return kExitFailed;
    DUNAX_TAG_STATUS* statuses = nullptr;
    DUNAX_TIMESTAMP* stamps = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_CLIENT_PUT(DUNAX_ACCESS_SYNC, opt.priority, request_timeout(opt), nullptr, device.c_str(), opt.unit,
                     opt.list_id, static_cast<uint32_t>(tags.size()), list.names.data(), nullptr, list.tpl.data(),
                     values.data(), optypes.data(), &statuses, &stamps, &blk);
    // A positive code means that the request as a whole failed, so statuses and stamps are not
    // read. A single refused tag shows up in its own status below.
    if (blk.code[0] > 0) {
        print_failure("put to " + device, blk);
        std::fprintf(stderr, "dunax_cli: %s\n", device_context(device).c_str());
        return kExitFailed;
    }
    bool all_good = true;
    for (size_t i = 0; i < tags.size(); ++i) all_good = all_good && statuses[list.position[i]].status == 0;
    const int status = all_good ? kExitOk : kExitBadTag;
    if (opt.format != Format::Text) {
        std::vector<Record> records;
        // The value shown is decoded from the bytes that were sent, not read back from the device,
        // so a REAL appears with the precision it was written with.
        for (size_t i = 0; i < tags.size(); ++i)
            records.push_back(tag_record(tags[i].name, tags[i].type, values.data() + list.offset[i],
                                         statuses[list.position[i]], stamps[list.position[i]]));
        print_records(opt.format, records);
        return status;
    }
    // A first pass finds the widest name and value, so that the second can align names left and
    // values right.
    size_t longest = 0, widest = 0;
    std::vector<std::string> shown;
    for (size_t i = 0; i < tags.size(); ++i) {
        longest = std::max(longest, tags[i].name.size());
        shown.push_back(value_text(tags[i].type, values.data() + list.offset[i]));
        widest = std::max(widest, shown.back().size());
    }
    for (size_t i = 0; i < tags.size(); ++i)
        std::printf("%-*s  %*s  %-4s  %s\n", static_cast<int>(longest), tags[i].name.c_str(),
                    static_cast<int>(widest), shown[i].c_str(), status_text(statuses[list.position[i]]).c_str(),
                    time_text(stamps[list.position[i]]).c_str());
    return status;
}

}  // namespace cli
