// The command table of dunax_cli. A new command is one entry here and its
// function in a file of its own.
#include "cli.h"

namespace cli {

int run_get(const Options& opt, const std::vector<std::string>& args);
extern const char kGetUsage[];
int run_start(const Options& opt, const std::vector<std::string>& args);
int run_stop(const Options& opt, const std::vector<std::string>& args);
int run_status(const Options& opt, const std::vector<std::string>& args);
int run_servers(const Options& opt, const std::vector<std::string>& args);
int run_ping(const Options& opt, const std::vector<std::string>& args);
extern const char kStartUsage[], kStopUsage[], kStatusUsage[], kServersUsage[], kPingUsage[];

const Command kCommands[] = {
    {"get", "read the current values of tags of a device", kGetUsage, run_get},
    {"start", "start a device server through the management service", kStartUsage, run_start},
    {"stop", "stop a device server through the management service", kStopUsage, run_stop},
    {"status", "state, pid and uptime of the configured device servers", kStatusUsage, run_status},
    {"servers", "the device servers the management service knows", kServersUsage, run_servers},
    {"ping", "check that the device server of a device can be reached", kPingUsage, run_ping},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace cli
