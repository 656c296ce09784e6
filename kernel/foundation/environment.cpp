// Installation directories from the environment, and their defaults.
#include <cstring>
#include <filesystem>
#include <mutex>

#include "kernel/foundation/directories.h"
#include "kernel/platform/install_location.h"
#include "kernel/platform/process.h"

namespace dunax::dirs {

namespace {

namespace fs = std::filesystem;

std::string with_slash(std::string p) {
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

struct Defaults {
    std::string prefix;      // empty: not an installed layout
    bool system_wide = false;
    std::string def, log, data;
    bool log_per_user = false;  // created when first used
};

std::string per_user_state() {
    // A relative XDG_STATE_HOME is passed over, as it would make the result depend on the current
    // directory.
    if (auto x = pal::env("XDG_STATE_HOME"); x && !x->empty() && x->front() == '/')
        return with_slash(*x) + "dunax/";
    std::string home = pal::home_dir();
    if (!home.empty()) return with_slash(home) + ".local/state/dunax/";
    // The user id keeps the directories of different users apart in the shared /tmp.
    return "/tmp/dunax-" + std::to_string(pal::effective_uid()) + "/";
}

Defaults compute_defaults() {
    Defaults d;
    const fs::path lib = pal::library_file();
    const fs::path dir = lib.parent_path();
    const std::string leaf = dir.filename().string();
    // For /usr/lib/libdunax.so the leaf is "lib" and the prefix /usr; for
    // /usr/lib/x86_64-linux-gnu/libdunax.so the leaf is the triplet, its parent is "lib", and the
    // prefix is again /usr. Any other layout leaves the prefix empty.
    if (leaf == "lib" || leaf == "lib64")
        d.prefix = dir.parent_path().string();
    else if (dir.parent_path().filename() == "lib")  // lib/<multiarch triplet>
        d.prefix = dir.parent_path().parent_path().string();
    d.system_wide = d.prefix == "/usr" || d.prefix == "/usr/local";
    if (!d.prefix.empty())
        d.def = with_slash(d.prefix) + "share/dunax/def/";
    else if (!dir.empty())
        d.def = with_slash(dir.string()) + "def/";
    else
        d.def = "/usr/share/dunax/def/";  // nothing better is known

    const std::string state = per_user_state();
    // Being installed system-wide is not enough here: a process that may not write to the shared
    // directory logs under its user's state directory. The data default below has no such test.
    if (d.system_wide && pal::is_writable_dir("/var/log/dunax")) {
        d.log = "/var/log/dunax/";
    } else {
        d.log = state + "log/";
        d.log_per_user = true;
    }
    d.data = d.system_wide ? "/var/lib/dunax/" : state + "data/";
    return d;
}

// Computed once, on first use, and never freed, so the reference stays good even while static
// objects are destroyed. If the computation throws, call_once leaves the flag unset and the next
// call tries again.
const Defaults& defaults() {
    static std::once_flag once;
    static Defaults* d = nullptr;  // lives to process end
    std::call_once(once, [] { d = new Defaults(compute_defaults()); });
    return *d;
}

Resolved from(const char* variable, const std::string& fallback) {
    std::string v = env_dir(variable);
    if (!v.empty()) return {v, variable};
    return {fallback, nullptr};
}

}  // namespace

std::string env_dir(const char* variable) {
    auto v = pal::env(variable);
    if (!v || v->empty()) return {};
    if (v->back() != '/') *v += '/';
    return *v;
}

Resolved resolve_def() { return from("DUNAXDEF", defaults().def); }
Resolved resolve_log() {
    Resolved r = from("DUNAXLOG", defaults().log);
    // Only the per-user default is created; a directory named by DUNAXLOG is taken as it is.
    if (!r.variable && defaults().log_per_user) {
        static std::once_flag created;
        std::call_once(created, [&] {
            std::error_code ec;
            const fs::path dir(r.path);
            // The path ends in '/', so the first parent_path only drops the empty last name and
            // the second one drops "log".
            const fs::path state = dir.parent_path().parent_path();  // <state>/log/ -> <state>
            // Must be asked before create_directories, which makes the state directory too. Only a
            // new one is set to mode 0700; an existing one keeps its permissions.
            const bool fresh = !fs::exists(state, ec);
            fs::create_directories(dir, ec);
            if (fresh) fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace, ec);
        });
    }
    return r;
}
Resolved resolve_data() {
    std::string v = env_dir("DUNAXDATA");
    if (!v.empty()) return {v, "DUNAXDATA"};
    return from("DUNAXDATAROOT", defaults().data);
}

std::string def_dir() { return resolve_def().path; }
std::string log_dir() { return resolve_log().path; }
std::string data_dir() { return resolve_data().path; }
std::string root_dir() { return env_dir("DUNAXROOT"); }
std::string io_dir() { return env_dir("DUNAXIO"); }

std::string install_prefix() { return defaults().prefix; }
bool installed_system_wide() { return defaults().system_wide; }

// Looking up the log field goes through resolve_log, so filling the structure can create the
// per-user log directory.
void fill(DUNAX_DIRECTORIES* d) noexcept {
    if (!d) return;
    struct Field {
        char* dest;
        const char* variable;
        std::string (*resolved)();
    };
    const Field fields[] = {
        {d->rootQ, "DUNAXROOTQ", nullptr},
        {d->root, "DUNAXROOT", nullptr},
        {d->def, nullptr, def_dir},
        {d->log, nullptr, log_dir},
        {d->io, "DUNAXIO", nullptr},
        {d->dataRoot, nullptr, data_dir},
        {d->dataRootQ, "DUNAXDATAROOTQ", nullptr},
        {d->codeData, "DUNAXCODEDATA", nullptr},
        {d->ioData, "DUNAXIODATA", nullptr},
    };
    for (const auto& f : fields) {
        // Emptied first, so a value that is too long or a lookup that throws leaves just this
        // field empty and the loop goes on.
        f.dest[0] = '\0';
        try {
            std::string v = f.resolved ? f.resolved() : env_dir(f.variable);
            // A path cut short would name another directory: leave it empty.
            if (v.size() < DUNAX_DIR_LEN) std::memcpy(f.dest, v.c_str(), v.size() + 1);
        } catch (...) {
        }
    }
}

}  // namespace dunax::dirs
