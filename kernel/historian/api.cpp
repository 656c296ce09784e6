/*
 * Loads the historian's three libraries from one folder, fills one process-wide table of entry
 * points from them and keeps one database session open on top. load makes a single attempt per
 * process and g_state records how it ended; api hands out the table only once that state is 1.
 * session_open runs load first and then starts the session under its own mutex, so a caller needs
 * no separate load. A static initializer registers the start, stop and missing hooks with the
 * runtime before any of this is used.
 */
#include "kernel/historian/api.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "kernel/foundation/codes.h"
#include "kernel/foundation/diag_hooks.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/platform/install_location.h"
#include "kernel/platform/registry.h"
#include "kernel/platform/shared_library.h"
#include "kernel/runtime/runtime.h"

namespace dunax::historian {

namespace {

constexpr const char* kSetupKey = "SOFTWARE\\Corvane\\Setup";
constexpr size_t kFolderMax = 260;

// 0 not tried, 1 loaded, 2 tried and failed.
std::atomic<int> g_state{0};
std::mutex g_mu;
Api g_api;
// Written under g_mu before g_state becomes 2, so load can read it without the lock once it sees
// that state.
Code g_failure{0, 0};
std::atomic<bool> g_session{false};
std::mutex g_session_mu;

// The length is bounded by the field, so a service name that fills it without a NUL is still read
// correctly.
std::string application() {
    const DUNAX_ADDRESS a = identity::application_address();
    return std::string(a.service, strnlen(a.service, sizeof a.service));
}

template <class Fn>
bool find(pal::SharedLibrary* lib, const char* name, Fn* out) {
    std::string error;
    *out = reinterpret_cast<Fn>(pal::library_entry(lib, name, &error));
    return *out != nullptr;
}

// Runs with g_mu held. Only the last line sets g_state to 1; each early return leaves it at 0 with
// g_failure filled in, and load then turns the 0 into 2.
void load_locked() {
    const std::string folder = library_folder();
    static constexpr const char* kCantLoad[3] = {"Info: can't load quarnel.dll\n", "Info: can't load Torvik.dll\n",
                                                 "Info: can't load Halvernapi.dll\n"};
    static const Code kNoLib[3] = {err::HISTAPI_NO_QUARNEL_LIB, err::HISTAPI_NO_TORVIK_LIB,
                                   err::HISTAPI_NO_HALVERN_API_LIB};
    pal::SharedLibrary* libs[3] = {};
    const bool logging = diag_hooks::logging_on();
    for (int i = 0; i < 3; ++i) {
        std::string error;
        // An empty folder fails at the first library, so it is reported as HISTAPI_NO_QUARNEL_LIB.
        libs[i] = folder.empty() ? nullptr : pal::library_open(folder + kLibraryFiles[i], &error);
        if (!libs[i]) {
            if (logging) log::message(application().c_str(), kCantLoad[i]);
            g_failure = kNoLib[i];
            return;
        }
        if (i == 1 && logging)
            log::message(application().c_str(),
                         ("Info: Path for Torvik.dll is [" + pal::library_path(libs[1]) + "]. " + application())
                             .c_str());
    }
    // Filled locally and copied to g_api only when each look-up has succeeded, so a failed load
    // never leaves a half-filled table.
    Api a;
// The role gives the exported name: SessionStart is looked up as HVAPI_SessionStart in libs[1].
// RecordLoader alone comes from libs[2].
#define DX_FIND(role, member, code)                                                       \
    if (!find(libs[std::string_view(#role) == "RecordLoader" ? 2 : 1], "HVAPI_" #role, &a.member)) { \
        g_failure = err::code;                                                            \
        return;                                                                           \
    }
    DX_HVAPI_ENTRIES(DX_FIND)
#undef DX_FIND
    g_api = a;
    g_state.store(1);
}

void on_start() noexcept { load(nullptr); }
void on_stop() noexcept { end_session(); }
bool on_missing() noexcept { return load_failed(); }

// The library's start-up tries the load, its exit ends the session.
// Registered when the library is loaded; it only stores three pointers.
const bool g_supplied = [] {
    runtime::supply_historian({on_start, on_stop, on_missing});
    return true;
}();

}  // namespace

// The registry value wins, cut to 259 characters; without one, the folder of this library's own
// file is used, as "/opt/x/lib.so" gives "/opt/x/". The result is empty when neither yields a
// folder.
std::string library_folder() {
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

bool load(DUNAX_ERRBLK* blk) noexcept {
    try {
        if (g_state.load() == 0) {
            std::lock_guard lk(g_mu);
            // Tested again under the lock, since another thread may have finished the attempt
            // while this one waited.
            if (g_state.load() == 0) {
                load_locked();
                if (g_state.load() != 1) g_state.store(2);
            }
        }
        if (g_state.load() == 1) return true;
        if (g_failure.facility > 0) push(blk, g_failure);
        return false;
    } catch (...) {
        g_state.store(2);
        push(blk, err::HISTORIAN_NO_MEMORY);
        return false;
    }
}

const Api* api() noexcept { return g_state.load() == 1 ? &g_api : nullptr; }

bool load_failed() noexcept { return g_state.load() == 2; }

bool session_open() noexcept {
    if (g_session.load()) return true;
    if (!load(nullptr)) return false;
    try {
        std::lock_guard lk(g_session_mu);
        if (g_session.load()) return true;
        // A refused start leaves g_session false, so the next call tries again, unlike a failed
        // load.
        if (g_api.session_start(application().c_str()) != 0) return false;
        g_session.store(true);
        return true;
    } catch (...) {
        return false;
    }
}

void end_session() noexcept {
    std::lock_guard lk(g_session_mu);
    if (!g_session.load()) return;
    g_api.session_end();
    g_session.store(false);
}

bool error_text(int32_t code, char* text, int32_t size) noexcept {
    const Api* a = api();
    if (!a || !text || size <= 0) return false;
    return a->error_text(code, text, size) == 0;
}

void testing_reset() noexcept {
    // Comes first because ending the session calls through g_api, which is cleared below.
    end_session();
    std::lock_guard lk(g_mu);
    g_api = Api{};
    g_failure = Code{0, 0};
    g_state.store(0);
}

}  // namespace dunax::historian
