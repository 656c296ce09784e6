// The command table of dunax_cli. A new command is one entry here and its
// function in a file of its own.
#include "cli.h"

namespace cli {

int run_get(const Options& opt, const std::vector<std::string>& args);
extern const char kGetUsage[];

const Command kCommands[] = {
    {"get", "read the current values of tags of a device", kGetUsage, run_get},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace cli
