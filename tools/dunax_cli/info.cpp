// dunax_cli info DEVICE: where a device lives and whether its device server
// answers.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "context.h"
#include "output.h"

namespace cli {

extern const char kInfoUsage[] =
    "usage: dunax_cli info [options] DEVICE\n"
    "\n"
    "Tells where the logical device DEVICE lives (node, service of its device\n"
    "server, port of that service, history service), connects to its device\n"
    "server and tells whether it answers and with which version. Exit status 0\n"
    "when it answers, 1 when it does not (a health check).\n";

// The device's record and port are looked up locally first, so an unknown device is reported
// without a session. The exit status depends on the connection alone: a missing port or version
// leaves its field empty but does not turn an answer into a failure.
int run_info(const Options& opt, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fputs(kInfoUsage, stderr);
        return kExitUsage;
    }
    const std::string& device = args[0];
    const DeviceInfo d = find_device(device);
    if (!d.found) {
        std::fprintf(stderr, "dunax_cli: %s\n", device_context(device).c_str());
        return kExitFailed;
    }
    bool readable = false;
    const int port = service_port(d.service, &readable);

    bool answers = false;
    std::string version;
    {
        // The inner block ends the session before anything is written to stdout.
        Session session(opt);
        if (!session.ok()) return kExitFailed;
        DUNAX_ERRBLK blk;
        DUNAX_CLIENT_CONNECT(device.c_str(), &blk);
        answers = blk.code[0] <= 0;
        if (!answers) {
            print_failure("connecting to " + device, blk);
            std::fprintf(stderr, "dunax_cli: %s\n", device_context(device).c_str());
        } else {
            DUNAX_DEVICE_ENTRY e;
            DUNAX_ERRBLK b2;
            DUNAX_VERSION v{};
            int64_t when = 0;
            // The peer version is looked up by the node and service of the connection entry, so
            // the second call may run only after the first has filled e. If either fails, version
            // stays empty.
            if (DUNAX_CLIENT_GET_DEVCON(device.c_str(), &e, &b2) &&
                DUNAX_CONN_GET_PEER_VERSION(e.process[0].node, e.process[0].service, -1, &v, &when,
                                            &b2) >= 0)
                version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                          std::to_string(v.revision) + "." + std::to_string(v.build);
            // Reached only after a successful connect, and it writes to b2, so blk keeps the
            // result of the connect.
            DUNAX_CLIENT_DISCONNECT(device.c_str(), &b2);
        }
    }
    Record r = {{"device", device},
                {"node", d.node},
                {"service", d.service},
                {"port", port ? std::to_string(port) : "", false},
                {"history", d.history},
                {"answers", answers ? "yes" : "no"},
                {"version", version}};
    if (opt.format == Format::Json) {
        // JSON takes null for an unknown port and true or false for the answer, where the other
        // formats have an empty field and yes or no. The indexes 3 and 5 rely on the order of the
        // fields in r, so a field inserted above them must move them too.
        r[3] = {"port", port ? std::to_string(port) : "null", true};
        r[5] = {"answers", answers ? "true" : "false", true};
    }
    if (opt.format == Format::Text) {
        for (const Field& f : r) std::printf("%-8s %s\n", (f.key + ":").c_str(), f.value.c_str());
    } else {
        print_records(opt.format, {r});
    }
    return answers ? kExitOk : kExitFailed;
}

}  // namespace cli
