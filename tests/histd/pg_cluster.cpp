/*
 * Builds a throwaway PostgreSQL server for tests: start() finds the programs, makes a temporary
 * directory and runs initdb and then pg_ctl on it, and the destructor stops the server and deletes
 * the directory. Both launch programs through run(), which reads as_nobody_, so start() settles
 * that flag before its first launch. A start() that fails after making the directory leaves dir_
 * set and running_ false, so the destructor deletes the files but stops nothing.
 */
#include "pg_cluster.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/child_process.h"

namespace dunax::test {

namespace fs = std::filesystem;

namespace {
constexpr int kProgramLimitMs = 120000;

// The newest installed server's programs: /usr/lib/postgresql/<version>/bin.
std::string find_bin() {
    // With an error code a missing folder does not throw: the loop runs zero times and the empty
    // result makes start() fail with a reason.
    std::error_code ec;
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
        if (fs::exists(e.path() / "bin" / "initdb", ec) && fs::exists(e.path() / "bin" / "pg_ctl", ec))
            found.push_back((e.path() / "bin").string());
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return found.empty() ? "" : found.back();
}
}  // namespace

int PgCluster::run(const std::string& program, const std::vector<std::string>& args, std::string* out) const {
    if (!as_nobody_) return run_program(program, args, out, kProgramLimitMs);
    // The "--" ends runuser's own options, so in "runuser -u nobody -- initdb -D x" the -D reaches
    // initdb.
    std::vector<std::string> wrapped{"-u", "nobody", "--", program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return run_program("/usr/sbin/runuser", wrapped, out, kProgramLimitMs);
}

bool PgCluster::start(std::string* why) {
    bin_ = find_bin();
    if (bin_.empty()) {
        *why = "no PostgreSQL server under /usr/lib/postgresql (scripts/setup.sh installs it)";
        return false;
    }
    if (geteuid() == 0) {
        if (!getpwnam("nobody") || !fs::exists("/usr/sbin/runuser")) {
            *why = "running as root, and there is no user nobody or no runuser to run PostgreSQL as";
            return false;
        }
        as_nobody_ = true;
    }
    std::string templ = (fs::temp_directory_path() / "dunax-pg-XXXXXX").string();
    // mkdtemp overwrites the X's in place; dir_ is set only after it succeeds, so the destructor
    // never removes a path that was not made here.
    if (!mkdtemp(templ.data())) {
        *why = "no temporary directory";
        return false;
    }
    dir_ = templ;
    // mkdtemp gives access to the owner alone, so without the chown the programs run as nobody
    // could not enter.
    if (as_nobody_) {
        const passwd* pw = getpwnam("nobody");
        if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            *why = "cannot give the temporary directory to nobody";
            return false;
        }
    }
    std::string out;
    if (run(bin_ + "/initdb", {"-D", dir_ + "/data", "-U", "histd", "-A", "trust", "-E", "UTF8", "--no-sync"}, &out) !=
        0) {
        *why = "initdb failed: " + out;
        return false;
    }
    // -w holds the call until the server is ready, for at most 60 seconds, which is inside
    // kProgramLimitMs. The port only names the socket file here, so clusters in different
    // directories can share 5432.
    if (run(bin_ + "/pg_ctl", {"-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60", "-o",
                               "-k " + dir_ + " -c listen_addresses= -p 5432 -c fsync=off", "start"},
            &out) != 0) {
        std::ifstream log(dir_ + "/server.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        *why = "the PostgreSQL server did not start: " + out + text;
        return false;
    }
    running_ = true;
    return true;
}

std::string PgCluster::connection() const { return "host=" + dir_ + " port=5432 user=histd dbname=postgres"; }

PgCluster::~PgCluster() {
    if (running_) {
        std::string out;
        run(bin_ + "/pg_ctl", {"-D", dir_ + "/data", "-m", "immediate", "-w", "-t", "30", "stop"}, &out);
        // Still there: end the server by the pid it wrote.
        std::ifstream pidfile(dir_ + "/data/postmaster.pid");
        long pid = 0;
        std::string comm;
        // A clean stop removes the pid file, so the read fails and comm stays empty. The name
        // check spares an unrelated process that now has the pid.
        if (pidfile >> pid && pid > 1) std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
        if (comm.rfind("postgres", 0) == 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace dunax::test
