// DUNAX_CLIENT_GET_SETTING: the value in effect of one of the library's
// settings and whether a variable or the default gave it.
#include <cstring>
#include <string>

#include "dunax/dunax_client.h"
#include "kernel/client/boundary.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/directories.h"
#include "kernel/platform/named_mutex.h"
#include "kernel/platform/process.h"
#include "kernel/platform/registry.h"
#include "kernel/transport/services.h"

namespace dunax::client {

namespace {

// One resolved setting. The text is owned by the string, so it stays valid after the resolver's
// own result is gone.
struct Setting {
    std::string value;
    bool from_variable;
};

// A variable that exists but is empty counts as not set, so the origin is then reported as the
// default.
bool is_set(const char* variable) {
    auto v = pal::env(variable);
    return v && !v->empty();
}

// Compares names without regard to ASCII case and independently of the locale: "dunaxlog" matches
// "DUNAXLOG".
bool same(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    // The loop stops at the end of the shorter name, so both must end here. "DUNAX" against
    // "DUNAXDEF" compares the terminator with 'D' and fails.
    return *a == *b;
}

// False for a name that is not a setting.
bool setting(const char* name, Setting* out) {
    // The resolver names the variable it used; a null there means that the default applied.
    auto dir = [&](const dirs::Resolved& r) {
        *out = {r.path, r.variable != nullptr};
        return true;
    };
    if (same(name, "DUNAXDEF")) return dir(dirs::resolve_def());
    if (same(name, "DUNAXLOG")) return dir(dirs::resolve_log());
    if (same(name, "DUNAXDATA")) return dir(dirs::resolve_data());
    if (same(name, "DUNAX_REGISTRY_FILE")) {
        *out = {pal::reg::file_path(), is_set("DUNAX_REGISTRY_FILE")};
        return true;
    }
    if (same(name, "DUNAX_LOCK_DIR")) {
        *out = {pal::named_mutex_dir(), is_set("DUNAX_LOCK_DIR")};
        return true;
    }
    if (same(name, "DUNAX_SERVICES_FILE")) {
        *out = {transport::services::file_path(), is_set("DUNAX_SERVICES_FILE")};
        return true;
    }
    if (same(name, "DUNAX_LISTEN_ADDRESS")) {
        // The same flag picks the value and reports its origin, so the two agree.
        const bool set = is_set("DUNAX_LISTEN_ADDRESS");
        *out = {set ? *pal::env("DUNAX_LISTEN_ADDRESS") : std::string("0.0.0.0"), set};
        return true;
    }
    return false;
}

}  // namespace

}  // namespace dunax::client

extern "C" {

DUNAX_API int32_t DUNAX_CLIENT_GET_SETTING(const char* name, char* value, int32_t size,
                                          int32_t* fromVariable, DUNAX_ERRBLK* blk) noexcept {
    // Stays -1 on every path that fails, including an exception caught by guarded().
    int32_t result = -1;
    if (blk) dunax::clear(blk);
    dunax::client::guarded(blk, dunax::err::SETTING_NO_MEMORY, [&] {
        dunax::client::Setting s;
        if (!name || !dunax::client::setting(name, &s)) {
            dunax::push(blk, dunax::err::SETTING_UNKNOWN);
            return;
        }
        // Checked after the name, so an unknown name is reported as such even without a buffer.
        if (!value || size <= 0) {
            dunax::push(blk, dunax::err::SETTING_NO_BUFFER);
            return;
        }
        // The terminator needs a byte too: a value of 10 characters needs a size of at least 11. A
        // longer value is not truncated; the caller gets an empty string and an error.
        if (s.value.size() >= static_cast<size_t>(size)) {
            value[0] = '\0';
            dunax::push(blk, dunax::err::SETTING_TOO_LONG);
            return;
        }
        std::memcpy(value, s.value.c_str(), s.value.size() + 1);
        if (fromVariable) *fromVariable = s.from_variable ? 1 : 0;
        // The length leaves out the terminator, so an empty value gives 0, which is distinct from
        // the failure value -1.
        result = static_cast<int32_t>(s.value.size());
    });
    return result;
}

}  // extern "C"
