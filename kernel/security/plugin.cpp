/*
 * Decides whether security is on and loads the authentication plug-in the first time it is.
 * state() joins the two: it reads the switch, tries the load once under a mutex and reports the
 * combined result, on which active_plugin() relies. The switch may change during the process,
 * while the load result stays until the test reset. The entry points are published in g_plugin
 * before g_load becomes 1, so a reader that sees 1 may use them without the lock.
 */
#include "kernel/security/plugin.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "kernel/foundation/message_log.h"
#include "kernel/platform/account.h"
#include "kernel/platform/install_location.h"
#include "kernel/platform/registry.h"
#include "kernel/platform/shared_library.h"

namespace dunax::security {

namespace {

constexpr const char* kDunaxKey = "SOFTWARE\\Corvane\\DUNAX";
constexpr const char* kSetupKey = "SOFTWARE\\Corvane\\Setup";
constexpr size_t kSecurityValueMax = 16;
constexpr size_t kFolderMax = 260;

// 0 not tried, 1 loaded, 2 tried and failed.
std::atomic<int> g_load{0};
// Serialises the load attempt; readers of g_load do not take it.
std::mutex g_load_mu;
Plugin g_plugin{};

// The registry folder is cut to 259 characters. Without one, the library's own path is cut after
// its last slash, so "/opt/x/lib.so" gives "/opt/x/". The result ends in a slash or is empty.
std::string common_folder() {
    std::string folder;
    if (auto v = pal::reg::get_string(kSetupKey, "CORVANECOMMON64")) folder = v->substr(0, kFolderMax - 1);
    if (folder.empty()) {
        const std::string lib = pal::library_file();
        const size_t slash = lib.rfind('/');
        if (slash != std::string::npos) folder = lib.substr(0, slash + 1);
    }
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

template <class Fn>
bool find(pal::SharedLibrary* lib, const char* name, Fn** out) {
    std::string error;
    *out = pal::library_function<Fn>(lib, name, &error);
    return *out != nullptr;
}

void load_locked() {
    // Failure is recorded first, so each early return below, or an exception, leaves the load
    // marked as tried and failed.
    g_load.store(2);
    const std::string path = plugin_path();
    std::string error;
    pal::SharedLibrary* lib = pal::library_open(path, &error);
    if (!lib) {
        int err = 0;
        pal::FileStatus st;
        // The system's number for the failure: the file's own when it cannot
        // be reached, else "not a loadable file".
        if (path.empty() || path[0] != '/' || !pal::file_status(path, &st, &err)) {
            // An empty or relative path skips the file_status call, so err is still 0 and becomes
            // 2.
            if (!err) err = 2;
        } else {
            err = 8;
        }
        char text[1200];
        std::snprintf(text, sizeof text, "Error %d loading library %s ", err, path.c_str());
        log::message("dbg", text);
        log::message("dbg", error.c_str());
        return;
    }
    // Filled locally, so a library that lacks one of the entry points leaves g_plugin unchanged.
    Plugin p{};
    if (!find(lib, "DUNAXAUTH_AddInstance", &p.add_instance) ||
        !find(lib, "DUNAXAUTH_RemInstance", &p.rem_instance) ||
        !find(lib, "DUNAXAUTH_CreateTmpInstance", &p.create_tmp_instance) ||
        !find(lib, "DUNAXAUTH_DeleteTmpInstance", &p.delete_tmp_instance) ||
        !find(lib, "DUNAXAUTH_SetInstance", &p.set_instance) ||
        !find(lib, "DUNAXAUTH_SetAuthenticationCredential", &p.set_authentication_credential) ||
        !find(lib, "DUNAXAUTH_GetAuthenticatedIdentity", &p.get_authenticated_identity) ||
        !find(lib, "DUNAXAUTH_SocketAuthenticationClient", &p.socket_authentication_client) ||
        !find(lib, "DUNAXAUTH_SocketAuthenticationServer", &p.socket_authentication_server) ||
        !find(lib, "DUNAXAUTH_Authenticate", &p.authenticate) ||
        !find(lib, "DUNAXAUTH_RevertContext", &p.revert_context) ||
        !find(lib, "DUNAXAUTH_ImpersonateContext", &p.impersonate_context) ||
        !find(lib, "DUNAXAUTH_AuthenticateUser", &p.authenticate_user))
        return;
    // This order matters: loaded_plugin() hands out g_plugin without a lock as soon as g_load
    // reads 1.
    g_plugin = p;
    g_load.store(1);
}

}  // namespace

bool switches_on(const std::string& v) noexcept {
    return v == "ON" || v == "on" || v == "On" || v == "oN" || v == "1";
}

bool switched_on() noexcept {
    // Every check looks at the registry; the value itself is looked up again
    // only when the registry's content has changed since the last lookup
    // (the version and the answer in one word: version << 1 | on).
    static std::atomic<uint64_t> last{0};
    // Read before the value, so a change made during the lookup is stored under the older version
    // and the next check looks again.
    const uint64_t version = pal::reg::content_version();
    const uint64_t seen = last.load(std::memory_order_acquire);
    // Version 5 with security on is stored as 11: 11 >> 1 is 5 and the low bit is 1. Version 0 is
    // not cached, since it would match the initial word and read as off.
    if (version != 0 && (seen >> 1) == version) return (seen & 1) != 0;
    try {
        // Whoever could change an untrusted file could have switched it off:
        // unread, it cannot say security is off.
        bool on = pal::reg::ignored();
        if (!on) {
            auto v = pal::reg::get_string(kDunaxKey, "DUNAXSECURITY");
            // A missing value, or one of 16 characters or more, leaves security off.
            on = v && v->size() < kSecurityValueMax && switches_on(*v);
        }
        if (version != 0) last.store(version << 1 | (on ? 1u : 0u), std::memory_order_release);
        return on;
    } catch (...) {
        return false;
    }
}

// Empty when no folder can be found; load_locked then reports error 2 for it.
std::string plugin_path() {
    const std::string folder = common_folder();
    return folder.empty() ? std::string() : folder + kPluginFile;
}

// The switch is read once, so a change during the call cannot mix two answers. Switched on with a
// loaded plug-in gives 1, switched off after a load gives 2, and switched off before any load
// gives 0.
int32_t state() noexcept {
    const bool on = switched_on();
    if (on && g_load.load() == 0) {
        try {
            std::lock_guard lk(g_load_mu);
            // Tested again under the lock, because another thread may have finished the load while
            // this one waited.
            if (g_load.load() == 0) load_locked();
        } catch (...) {
            g_load.store(2);
        }
    }
    const int load = g_load.load();
    if (on && load == 1) return 1;
    return load != 0 ? 2 : 0;
}

// The pointer refers to the single g_plugin and stays usable if security is switched off later in
// the caller's work.
const Plugin* active_plugin() noexcept { return state() == 1 ? &g_plugin : nullptr; }

const Plugin* loaded_plugin() noexcept { return g_load.load() == 1 ? &g_plugin : nullptr; }

bool load_failed() noexcept { return g_load.load() == 2; }

// Pointers handed out earlier still refer to g_plugin, whose entries are null after this.
void testing_reset_plugin() noexcept {
    std::lock_guard lk(g_load_mu);
    g_load.store(0);
    g_plugin = Plugin{};
}

}  // namespace dunax::security
