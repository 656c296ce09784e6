// dunax_cli: a command-line client of dunax device servers.
//
//   dunax_cli [options] COMMAND ARGS...
//
// Options may stand anywhere before "--"; see --help.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dunax/dunax_diag.h"
#include "cli.h"
#include "output.h"

namespace {

// Turns the command line into a cli::Options and a list of operands, then hands both to the
// command whose name is the first operand. parse_options runs first and takes the options out
// wherever they stand, so main can treat what remains as the command followed by its arguments.
// Version and help requests are answered before a command runs or a connection is opened.
// Otherwise main looks the name up in cli::kCommands, runs the entry's function between
// start_watchdog and stop_watchdog, and returns its result as the exit status.
const char kUsage[] =
    "usage: dunax_cli [options] COMMAND ARGS...\n"
    "\n"
    "A command-line client of dunax device servers. Devices are logical device\n"
    "names of the logical devices file in $DUNAXDEF; their device servers are\n"
    "found through it and the services file.\n"
    "\n"
    "commands:\n";

// Kept apart from kUsage because it is printed in two places: after the command table in
// print_usage, and after a single command's own text when help is asked for that command.
const char kOptions[] =
    "\n"
    "options:\n"
    "  -w, --wait SECONDS    bound on the whole command, connection set-up\n"
    "                        included (decimal, e.g. 2.5; 0 no bound)\n"
    "  -t, --timeout TENTHS  time-out of each request in tenths of a second\n"
    "                        (default 50, or what --wait allows; 0 no limit)\n"
    "  -f, --format FORMAT   text (default), json or csv\n"
    "  -T, --type TYPE       data type of tags without one of their own: REAL,\n"
    "                        DOUBLE (default), LONG, SHORT, TIME, ASCII or ASCII:N\n"
    "  -p, --priority N      request priority 1 to 9 (default 5)\n"
    "  -u, --unit N          unit number within the device, 0 or more (default 0)\n"
    "      --list-id N       list identifier carried in the request, 0 or more\n"
    "                        (default 1)\n"
    "      --version         the versions of this program and of the library it\n"
    "                        runs on (file version and interface version)\n"
    "      --log-stderr      copy the message log's records to standard error\n"
    "  -n, --count N         monitor: updates to print; history: values per tag\n"
    "      --seconds S       monitor: how long to watch (default: until Ctrl-C)\n"
    "      --deadband D      monitor: report a value once it moved more than D\n"
    "      --from T, --to T  history: the time range (see the command's help)\n"
    "      --name NAME       application name of this client (default CLI_<pid>)\n"
    "  -d, --dump            print every message this client sends and receives, in\n"
    "                        full, to standard error\n"
    "      --node NODE       node of the management service to ask (start, stop,\n"
    "                        status, servers; default this node)\n"
    "  -h, --help            this text, or with a command that command's help\n"
    "\n"
    "Exit status: 0 done, 1 the request failed (its status block is printed on\n"
    "standard error), 2 wrong usage, 3 done but some tag's status is bad.\n";

// Builds the command list from cli::kCommands, so an entry added to that table shows up here by
// itself. The loop ends at the entry whose name is null; without that entry it would run off the
// table.
void print_usage(std::FILE* to) {
    std::fputs(kUsage, to);
    for (const cli::Command* c = cli::kCommands; c->name; ++c)
        std::fprintf(to, "  %-10s %s\n", c->name, c->summary);
    std::fputs(kOptions, to);
}

// A decimal number of seconds, 0 to about 24 days (what a time-out in
// tenths can hold).
bool parse_seconds(const char* text, double* out) {
    // A missing or empty text is refused here because strtod would report 0 for it and leave end
    // at its terminator, which the test below would accept.
    if (!text || !*text) return false;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // *end rejects trailing text such as "2s". The comparison is written as !(v >= 0) so that it
    // also rejects NaN, for which v < 0 would be false; infinity fails the upper bound.
    if (*end || !(v >= 0) || v > 2147483.0) return false;
    *out = v;
    return true;
}

// Accepts a whole decimal number in the int32_t range and leaves *out alone otherwise. Narrower
// limits, such as 1 to 9 for the priority, are left to the caller.
bool parse_int(const char* text, int32_t* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // "12x" fails because end stops at the x. Where long has 64 bits, a number too large even for
    // long comes back from strtol as LONG_MAX and fails the range test, so errno need not be read.
    if (*end || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Takes the options out of args; false (with a message) on a bad one.
bool parse_options(std::vector<std::string>& args, cli::Options* opt) {
    // Operands collect here in their original order. args itself is replaced only after the loop
    // has succeeded, which keeps the reference a valid while take moves i forward, and leaves args
    // untouched when an option is bad.
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // What follows "--" is copied unexamined, which is the way to pass an operand that begins
        // with a dash.
        if (a == "--") {
            rest.insert(rest.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        // A lone "-" counts as an operand. A negative number such as -5 does not: it is looked up
        // as an option and refused unless it stands after "--".
        if (a.size() < 2 || a[0] != '-') {
            rest.push_back(a);
            continue;
        }
        if (a == "-h" || a == "--help") {
            opt->help = true;
            continue;
        }
        if (a == "--version") {
            opt->version = true;
            continue;
        }
        // This setting travels through the process environment instead of opt. It is made during
        // parsing, so it is in place before main starts a command.
        if (a == "--log-stderr") {
            ::setenv("DUNAX_LOG_STDERR", "1", 1);
            continue;
        }
        if (a == "-d" || a == "--dump") {
            opt->dump = true;
            continue;
        }
        std::string name = a, value;
        bool inline_value = false;
        // Only long options can carry their value after "=". "--timeout=20" becomes name
        // "--timeout" and value "20", while "-t=20" stays whole and ends as an unknown option.
        if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        // Yields the option's value, either the inline one or the next argument. In the second
        // case it advances i, so that the loop does not read the value again as an operand. The
        // next argument is taken even when it starts with a dash.
        auto take = [&](std::string* v) {
            if (inline_value) return *v = value, true;
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        std::string v;
        bool good = true;
        // Each branch is one && chain: take the value, convert it, check its range. Assignments
        // inside parentheses come last, so they happen only when everything before them held;
        // timeout_given, for instance, stays unset after a bad number. A converted number may
        // already be in opt when its range check fails, so opt is not to be used after a false
        // return. When an option is repeated, the last one counts.
        if (name == "-t" || name == "--timeout")
            good = take(&v) && parse_int(v.c_str(), &opt->timeout) && opt->timeout >= 0 &&
                   (opt->timeout_given = true);
        else if (name == "-w" || name == "--wait")
            good = take(&v) && parse_seconds(v.c_str(), &opt->wait);
        else if (name == "-f" || name == "--format")
            good = take(&v) && cli::parse_format(v, &opt->format);
        else if (name == "-T" || name == "--type")
            good = take(&v) && cli::parse_type(v, nullptr) && (opt->type = v, true);
        else if (name == "-p" || name == "--priority")
            good = take(&v) && parse_int(v.c_str(), &opt->priority) && opt->priority >= 1 &&
                   opt->priority <= 9;
        else if (name == "-u" || name == "--unit")
            good = take(&v) && parse_int(v.c_str(), &opt->unit) && opt->unit >= 0;
        else if (name == "--list-id")
            good = take(&v) && parse_int(v.c_str(), &opt->list_id) && opt->list_id >= 0;
        else if (name == "-n" || name == "--count")
            good = take(&v) && parse_int(v.c_str(), &opt->count) && opt->count >= 1;
        else if (name == "--seconds")
            good = take(&v) && parse_seconds(v.c_str(), &opt->seconds);
        else if (name == "--deadband")
            good = take(&v) && parse_seconds(v.c_str(), &opt->deadband);
        else if (name == "--from")
            good = take(&v) && (opt->from = v, true);
        else if (name == "--to")
            good = take(&v) && (opt->to = v, true);
        else if (name == "--node")
            good = take(&v) && !v.empty() && v.size() < 32 && (opt->node = v, true);
        else if (name == "--name")
            good = take(&v) && !v.empty() && v.size() < 32 && (opt->app_name = v, true);
        else {
            std::fprintf(stderr, "dunax_cli: unknown option %s (see --help)\n", a.c_str());
            return false;
        }
        if (!good) {
            std::fprintf(stderr, "dunax_cli: option %s needs a valid value (see --help)\n", name.c_str());
            return false;
        }
    }
    args.swap(rest);
    return true;
}

// The program's version, then the library this process runs on: its file's
// version (read from the file, which may be another build than the one this
// program was built with), the file, and the interface version text that
// DUNAX_CLIENT_VERSION gives.
void print_versions() {
    std::printf("dunax_cli %s\n", DUNAX_TOOLS_VERSION);
    // dladdr finds the loaded object that contains a given address. Asking about a library
    // function therefore gives the file in use by this process, whatever path it was loaded from.
    Dl_info info{};
    const bool found = dladdr(reinterpret_cast<void*>(&DUNAX_CLIENT_VERSION), &info) != 0 && info.dli_fname &&
                       info.dli_fname[0];
    int32_t v[4] = {0, 0, 0, 0};
    // The lookup failing is turned into DUNAX_E_FAIL, so the test below has one failure path for
    // both a missing file name and an unreadable version.
    const uint32_t packed = found ? DUNAX_GetProductVersionFromFileName(info.dli_fname, &v[0], &v[1], &v[2], &v[3])
                                  : DUNAX_E_FAIL;
    if (packed != DUNAX_E_FAIL && packed != DUNAX_E_OUTOFMEMORY)
        std::printf("library %d.%d.%d.%d (%s), interface %s\n", v[0], v[1], v[2], v[3], info.dli_fname,
                    DUNAX_CLIENT_VERSION());
    else
        std::printf("library file version unknown (%s), interface %s\n", found ? info.dli_fname : "file not found",
                    DUNAX_CLIENT_VERSION());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    cli::Options opt;
    if (!parse_options(args, &opt)) return cli::kExitUsage;
    // Checked before the operands, so --version works without a command and wins over one that is
    // given, and over --help.
    if (opt.version) {
        print_versions();
        return cli::kExitOk;
    }
    // Asking for help is a success and goes to standard output; leaving the command out is an
    // error, so the same text goes to standard error with kExitUsage.
    if (args.empty()) {
        print_usage(opt.help ? stdout : stderr);
        return opt.help ? cli::kExitOk : cli::kExitUsage;
    }
    // Must come before the command runs, or the first messages of its connection would not be
    // echoed.
    if (opt.dump) DUNAX_DIAG_ECHO_MESSAGES(1);
    const std::string command = args.front();
    args.erase(args.begin());
    for (const cli::Command* c = cli::kCommands; c->name; ++c) {
        if (command != c->name) continue;
        // Help is answered before the command sees its arguments, so "--help read" works with no
        // device or tag given.
        if (opt.help) {
            std::fputs(c->usage, stdout);
            std::fputs(kOptions, stdout);
            return cli::kExitOk;
        }
        // The commands open their connection inside run, so starting the watchdog here makes
        // --wait cover the set-up too. It is stopped as soon as run returns, before the status is
        // passed on.
        cli::start_watchdog(opt.wait);
        const int status = c->run(opt, args);
        cli::stop_watchdog();
        return status;
    }
    std::fprintf(stderr, "dunax_cli: unknown command %s (see --help)\n", command.c_str());
    return cli::kExitUsage;
}
