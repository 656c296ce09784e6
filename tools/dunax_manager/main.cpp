// dunax_manager: the management service ("DUNAXManager") of a node.
//
// It keeps the configuration of the node's device servers in one file,
// starts, stops and watches them, and answers the management requests and
// text queries of clients and tools. It runs in the foreground, logs to
// standard error and ends on SIGTERM or SIGINT; the device servers it
// started keep running unless --stop-servers-on-exit is given. It uses the
// library's public interface only.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config_file.h"
#include "dunax/dunax.h"
#include "manager.h"
#include "service_notify.h"

namespace {

volatile bool g_stop = false;

void on_signal(int) { g_stop = true; }

const char kUsage[] =
    "usage: dunax_manager [options]\n"
    "\n"
    "The management service of this node: serves as DUNAXManager (its port\n"
    "comes from the services file), keeps the configuration of the node's\n"
    "device servers, starts, stops and watches them, and answers the requests\n"
    "of clients (dunax_cli start, stop, status, servers).\n"
    "\n"
    "options:\n"
    "  --config FILE          the configuration file (default\n"
    "                         dunax_manager.conf under the data root:\n"
    "                         $DUNAXDATA, $DUNAXDATAROOT or the default)\n"
    "  --state FILE           the record of the device server processes this\n"
    "                         manager started, for a later manager to take them\n"
    "                         over (default dunax_manager.state beside the\n"
    "                         configuration file)\n"
    "  --allow-dir DIR        a directory device server programs may be started\n"
    "                         from (repeatable; adds to the file's allow_dir\n"
    "                         lines; with neither, the directory of this program)\n"
    "  --stop-servers-on-exit stop the device servers when the manager ends\n"
    "  --verbose              log every request that is not understood\n"
    "  --help                 this text\n";

std::string program_dir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    std::string p(buf);
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

std::string default_config() {
    DUNAX_DIRECTORIES dirs;
    DUNAX_SERVER_ENVIRONMENT(&dirs);
    const std::string root = dirs.dataRoot[0] ? dirs.dataRoot : "/var/lib/dunax/";
    return root + "dunax_manager.conf";
}

}  // namespace

int main(int argc, char** argv) {
    dunax_tools::take_notify_socket();  // the device servers it starts must not inherit it
    manager::Options opts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--config" && i + 1 < argc) {
            opts.config_path = argv[++i];
        } else if (a == "--state" && i + 1 < argc) {
            opts.state_path = argv[++i];
        } else if (a == "--allow-dir" && i + 1 < argc) {
            opts.allow_dirs.push_back(argv[++i]);
        } else if (a == "--stop-servers-on-exit") {
            opts.stop_servers_on_exit = true;
        } else if (a == "--verbose") {
            opts.verbose = true;
        } else {
            std::fprintf(stderr, "dunax_manager: unknown option '%s' (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (opts.config_path.empty()) opts.config_path = default_config();
    if (opts.state_path.empty()) {
        const size_t slash = opts.config_path.rfind('/');
        opts.state_path =
            (slash == std::string::npos ? std::string() : opts.config_path.substr(0, slash + 1)) + "dunax_manager.state";
    }
    opts.program_dir = program_dir();
    // Everything this program writes (its configuration holds passwords)
    // is for its owner only.
    ::umask(077);

    manager::NodeConfig cfg;
    std::string error;
    if (!manager::load(opts.config_path, &cfg, &error)) {
        std::fprintf(stderr, "dunax_manager: %s\n", error.c_str());
        return 2;
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    manager::Manager m(std::move(opts), std::move(cfg));
    return m.run(&g_stop);
}
