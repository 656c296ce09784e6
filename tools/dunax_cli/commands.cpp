// The command table of dunax_cli. A new command is one entry here and its
// function in a file of its own.
#include "cli.h"

namespace cli {

// The command functions are declared here and not in cli.h, since the table below reaches them by
// pointer. Their signature has to stay that of Command::run, or the table does not compile.
int run_get(const Options& opt, const std::vector<std::string>& args);
// A const at namespace scope has internal linkage in C++, so the file that defines a usage text
// must declare it extern as well; otherwise the program does not link.
extern const char kGetUsage[];
int run_put(const Options& opt, const std::vector<std::string>& args);
extern const char kPutUsage[];
int run_monitor(const Options& opt, const std::vector<std::string>& args);
extern const char kMonitorUsage[];
int run_history(const Options& opt, const std::vector<std::string>& args);
extern const char kHistoryUsage[];
int run_start(const Options& opt, const std::vector<std::string>& args);
int run_stop(const Options& opt, const std::vector<std::string>& args);
int run_status(const Options& opt, const std::vector<std::string>& args);
int run_servers(const Options& opt, const std::vector<std::string>& args);
int run_ping(const Options& opt, const std::vector<std::string>& args);
extern const char kStartUsage[], kStopUsage[], kStatusUsage[], kServersUsage[], kPingUsage[];
int run_init(const Options& opt, const std::vector<std::string>& args);
extern const char kInitUsage[];
int run_doctor(const Options& opt, const std::vector<std::string>& args);
extern const char kDoctorUsage[];
int run_devices(const Options& opt, const std::vector<std::string>& args);
extern const char kDevicesUsage[];
int run_info(const Options& opt, const std::vector<std::string>& args);
extern const char kInfoUsage[];

const Command kCommands[] = {
    {"get", "read the current values of tags of a device", kGetUsage, run_get},
    {"put", "write values to tags of a device", kPutUsage, run_put},
    {"monitor", "print the updates of tags as the device sends them", kMonitorUsage, run_monitor},
    {"history", "print the stored values of tags over a time range", kHistoryUsage, run_history},
    {"devices", "list the logical devices", kDevicesUsage, run_devices},
    {"info", "where a device lives and whether its device server answers", kInfoUsage, run_info},
    {"init", "write a private environment into a directory", kInitUsage, run_init},
    {"doctor", "check every setting and what it names", kDoctorUsage, run_doctor},
    {"start", "start a device server through the management service", kStartUsage, run_start},
    {"stop", "stop a device server through the management service", kStopUsage, run_stop},
    {"status", "state, pid and uptime of the configured device servers", kStatusUsage, run_status},
    {"servers", "the device servers the management service knows", kServersUsage, run_servers},
    {"ping", "check that the device server of a device can be reached", kPingUsage, run_ping},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace cli
