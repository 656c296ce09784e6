// The security state and the authentication plug-in.
//
// Security is switched on by the registry string "DUNAXSECURITY" under
// SOFTWARE\Corvane\DUNAX (exactly "ON", "on", "On", "oN" or "1"), read
// afresh at every check; a registry file that is ignored because others
// may change it switches security on as well. The first check that finds
// it on loads the plug-in "libdunaxauth.so" from the common folder: the registry value
// "CORVANECOMMON64" under SOFTWARE\Corvane\Setup, or, when that names none,
// the folder of libdunax.so itself, where the plug-in is installed. The
// load is tried once per process and never undone.
//
// The framework library that precedes the plug-in on other systems has no
// counterpart here: the plug-in's own dependencies are loaded by the
// dynamic loader when it is opened.
#pragma once

#include <cstdint>
#include <string>

#include "dunax/dunax_auth_plugin.h"

namespace dunax::security {

// The plug-in's entry points, in the order they are looked up.
struct Plugin {
    DUNAXAUTH_AddInstance_fn* add_instance;
    DUNAXAUTH_RemInstance_fn* rem_instance;
    DUNAXAUTH_CreateTmpInstance_fn* create_tmp_instance;
    DUNAXAUTH_DeleteTmpInstance_fn* delete_tmp_instance;
    DUNAXAUTH_SetInstance_fn* set_instance;
    DUNAXAUTH_SetAuthenticationCredential_fn* set_authentication_credential;
    DUNAXAUTH_GetAuthenticatedIdentity_fn* get_authenticated_identity;
    DUNAXAUTH_SocketAuthenticationClient_fn* socket_authentication_client;
    DUNAXAUTH_SocketAuthenticationServer_fn* socket_authentication_server;
    DUNAXAUTH_Authenticate_fn* authenticate;
    DUNAXAUTH_RevertContext_fn* revert_context;
    DUNAXAUTH_ImpersonateContext_fn* impersonate_context;
    DUNAXAUTH_AuthenticateUser_fn* authenticate_user;
};

inline constexpr const char* kPluginFile = "libdunaxauth.so";

// "DUNAXSECURITY" switches security on.
bool switched_on() noexcept;
// Whether the text switches it on.
bool switches_on(const std::string& value) noexcept;

// 1: security active (switched on, plug-in loaded); 2: not active but a
// load was tried (switched on, plug-in missing, or switched off since);
// 0: otherwise. Loads the plug-in on the first call that finds security on.
int32_t state() noexcept;

// The loaded plug-in while security is active, else null.
const Plugin* active_plugin() noexcept;
// The plug-in once loaded (whatever the switch says now), else null.
const Plugin* loaded_plugin() noexcept;
// A load was tried and failed.
bool load_failed() noexcept;

// The path the plug-in is loaded from.
std::string plugin_path();

// Tests: forget the load (the library itself stays mapped).
void testing_reset_plugin() noexcept;

}  // namespace dunax::security
