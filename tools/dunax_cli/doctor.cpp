// dunax_cli doctor: every setting of the library, where it came from and
// whether what it names is there and usable.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli.h"
#include "context.h"
#include "output.h"

namespace fs = std::filesystem;

namespace cli {

extern const char kDoctorUsage[] =
    "usage: dunax_cli doctor [--format text|json|csv]\n"
    "\n"
    "Prints every setting of the library (the variables DUNAXDEF, DUNAXLOG,\n"
    "DUNAXDATA, DUNAX_REGISTRY_FILE, DUNAX_LOCK_DIR, DUNAX_SERVICES_FILE,\n"
    "DUNAX_LISTEN_ADDRESS, and the files found through them), where each came\n"
    "from (its variable or the default) and whether what it names exists and\n"
    "is usable. Exit status 1 when something needed is missing or unusable.\n";

namespace {

struct Check {
    std::string setting, value, source;
    std::string state;   // "ok", or what is wrong
    bool needed;         // a failure makes the exit status 1
};

bool is_dir(const std::string& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool exists(const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string dir_state(const std::string& p, bool need_write) {
    if (!is_dir(p)) return exists(p) ? "not a directory" : "missing";
    if (::access(p.c_str(), R_OK | X_OK) != 0) return "not readable";
    if (need_write && ::access(p.c_str(), W_OK) != 0) return "not writable";
    return "ok";
}

std::string file_state(const std::string& p) {
    if (!exists(p)) return "missing";
    if (is_dir(p)) return "a directory, not a file";
    if (::access(p.c_str(), R_OK) != 0) return "not readable";
    return "ok";
}

std::string parent_of(const std::string& p) {
    std::string d = fs::path(p).parent_path().string();
    return d.empty() ? "/" : d;
}

// The nearest existing directory at or above p.
std::string existing_ancestor(std::string p) {
    for (int i = 0; i < 64 && !p.empty() && !exists(p); ++i) p = parent_of(p);
    return p;
}

// Why what, at path, is not trusted as the registry file or its folder
// (empty: it is, or it is not there): it must belong to this user or root
// and be writable by neither group nor others.
std::string distrust(const std::string& what, const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::string();
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return what + " belongs to uid " + std::to_string(st.st_uid) + ", neither this user nor root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "group or others may write " + what + " (mode " + mode + ")";
    }
    return std::string();
}

// Why the library ignores the registry file p (empty: it reads it): the
// file, and the folder that holds it as named and after links are
// followed.
std::string registry_distrust(const std::string& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return "it is not a regular file";
    std::string why = distrust("it", p);
    if (why.empty()) why = distrust("its folder " + parent_of(p), parent_of(p));
    const std::string real = fs::canonical(p, ec).parent_path().string();
    if (why.empty() && !ec && real != parent_of(p)) why = distrust("its folder " + real, real);
    return why;
}

}  // namespace

int run_doctor(const Options& opt, const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fputs(kDoctorUsage, stderr);
        return kExitUsage;
    }
    std::vector<Check> checks;
    auto add = [&](const char* name, bool needed, auto judge) {
        bool from_var = false;
        const std::string v = setting(name, &from_var);
        checks.push_back({name, v, from_var ? "variable" : "default", judge(v), needed});
        return v;
    };
    const std::string def = add("DUNAXDEF", true, [](const std::string& v) { return dir_state(v, false); });
    add("DUNAXLOG", true, [](const std::string& v) {
        std::string s = dir_state(v, true);
        return s == "ok" ? s : s + " (the message log cannot be written)";
    });
    add("DUNAXDATA", false, [](const std::string& v) { return dir_state(v, false); });
    add("DUNAX_REGISTRY_FILE", false, [](const std::string& v) {
        // The library reads none of an untrusted file and writes nothing into it.
        if (exists(v)) {
            const std::string why = registry_distrust(v);
            if (!why.empty()) return "ignored: " + why + " (every setting takes its default, socket security is on; writes are refused)";
            return file_state(v);
        }
        if (is_dir(parent_of(v))) {
            const std::string why = distrust("its folder " + parent_of(v), parent_of(v));
            if (!why.empty()) return "missing, and writes are refused: " + why;
        }
        return std::string("missing (reads as empty; writes create it") +
               (::access(existing_ancestor(parent_of(v)).c_str(), W_OK) == 0 ? ")" : ", but cannot here)");
    });
    // Settings the node relies on (socket security among them) are not in
    // effect, or cannot be made so.
    if (const std::string& s = checks.back().state;
        s.rfind("ignored", 0) == 0 || s.rfind("missing, and writes are refused", 0) == 0)
        checks.back().needed = true;
    add("DUNAX_LOCK_DIR", true, [](const std::string& v) {
        // The library refuses a lock directory every user may write.
        struct stat st{};
        if (::stat(v.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH))
            return std::string("refused: every user may write it (node-wide locks are not available)");
        if (exists(v)) return dir_state(v, true);
        return ::access(existing_ancestor(v).c_str(), W_OK) == 0
                   ? std::string("ok (created when first used)")
                   : std::string("missing, and cannot be created here");
    });
    add("DUNAX_SERVICES_FILE", true, [](const std::string& v) { return file_state(v); });
    add("DUNAX_LISTEN_ADDRESS", false, [](const std::string& v) {
        in_addr a{};
        return inet_pton(AF_INET, v.c_str(), &a) == 1 ? std::string("ok")
                                                      : std::string("not an IPv4 address (every address is used)");
    });

    // The files of the definitions directory.
    auto file = [&](const char* what, const std::string& name, bool needed, const char* if_missing) {
        const std::string p = def + name;
        std::string s = file_state(p);
        if (s == "missing" && if_missing) s += std::string(" (") + if_missing + ")";
        checks.push_back({what, p, "DUNAXDEF", s, needed});
    };
    file("error definitions", "dunax_k_errors.def", false, "the library's own texts serve");
    file("logical devices", "dunax_logical_devices.def", true, "no device can be named");
    char node[256] = {};
    DUNAX_CLIENT_GETHOSTNAME(node, sizeof node);
    checks.push_back({"node name", node,
                      exists(def + "dunax_nodename.txt") ? "dunax_nodename.txt" : "host name",
                      node[0] ? "ok" : "unknown", true});

    bool bad = false;
    std::vector<Record> records;
    for (const Check& c : checks) {
        const bool ok = c.state.rfind("ok", 0) == 0;
        if (!ok && c.needed) bad = true;
        records.push_back({{"setting", c.setting},
                           {"value", c.value},
                           {"from", c.source},
                           {"state", ok || !c.needed ? c.state : c.state + " [needed]"}});
    }
    print_records(opt.format, records);
    if (opt.format == Format::Text)
        std::printf("\n%s\n", bad ? "something needed is missing or unusable"
                                  : "everything needed is in place");
    return bad ? kExitFailed : kExitOk;
}

}  // namespace cli
