// An authentication plug-in that lacks its last entry point
// (DUNAXAUTH_AuthenticateUser): the library must not use it.
#include <cstdint>

#define ENTRY(name, ...) \
    extern "C" __attribute__((visibility("default"))) int32_t name(__VA_ARGS__) { return 1; }

ENTRY(DUNAXAUTH_AddInstance, int32_t)
ENTRY(DUNAXAUTH_RemInstance, int32_t)
ENTRY(DUNAXAUTH_CreateTmpInstance, void)
ENTRY(DUNAXAUTH_DeleteTmpInstance, void)
ENTRY(DUNAXAUTH_SetInstance, int32_t)
ENTRY(DUNAXAUTH_SetAuthenticationCredential, const char*, const char*, const char*)
ENTRY(DUNAXAUTH_GetAuthenticatedIdentity, char*, char*)
ENTRY(DUNAXAUTH_SocketAuthenticationClient, int32_t)
ENTRY(DUNAXAUTH_SocketAuthenticationServer, int32_t)
ENTRY(DUNAXAUTH_Authenticate, void)
ENTRY(DUNAXAUTH_RevertContext, void)
ENTRY(DUNAXAUTH_ImpersonateContext, void)
