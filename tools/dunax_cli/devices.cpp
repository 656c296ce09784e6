// dunax_cli devices: the logical devices file as a table.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "context.h"
#include "output.h"

namespace cli {

// extern gives the constant external linkage; a const at namespace scope would otherwise be local
// to this file.
extern const char kDevicesUsage[] =
    "usage: dunax_cli devices [--format text|json|csv]\n"
    "\n"
    "Lists the logical devices of the logical devices file\n"
    "(dunax_logical_devices.def in the definitions directory): name, node,\n"
    "device server's service and history service.\n";

int run_devices(const Options& opt, const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fputs(kDevicesUsage, stderr);
        return kExitUsage;
    }
    std::vector<Record> records;
    // The cursor goes in and out of each call: -1 starts the enumeration, and any value but 1
    // afterwards ends it, without a record being taken from that call.
    int32_t cursor = -1;
    // Bounded: the enumeration ends after its last record; no file holds more.
    for (int n = 0; n < 1000000; ++n) {
        char device[DUNAX_NAME_LEN + 1] = {}, node[DUNAX_NAME_LEN + 1] = {},
             service[DUNAX_NAME_LEN + 1] = {}, history[DUNAX_NAME_LEN + 1] = {};
        DUNAX_ERRBLK blk;
        DUNAX_CLIENT_VIEW_ALL_DEVICES(&cursor, device, node, service, history, &blk);
        // Records are printed after the loop, so a failure halfway leaves no partial table on
        // stdout.
        if (blk.code[0] > 0) {
            print_failure("reading the logical devices file " + logical_devices_file(), blk);
            return kExitFailed;
        }
        if (cursor != 1) break;
        records.push_back({{"device", device}, {"node", node}, {"service", service},
                           {"history", history}});
    }
    // Only text output replaces an empty table by a sentence; JSON and CSV still go through
    // print_records, so a program reading them gets no stray prose.
    if (records.empty() && opt.format == Format::Text)
        std::printf("no logical devices in %s\n", logical_devices_file().c_str());
    else
        print_records(opt.format, records);
    return kExitOk;
}

}  // namespace cli
