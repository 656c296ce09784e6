/*
 * dunax — the interface of the authentication plug-in.
 *
 * When socket security is switched on for a node (registry value
 * "DUNAXSECURITY" under SOFTWARE\Corvane\DUNAX), the library loads the
 * plug-in "libdunaxauth.so" once per process from the common folder
 * (registry value "CORVANECOMMON64" under SOFTWARE\Corvane\Setup, else the
 * folder that holds libdunax.so) and looks up the thirteen entry points
 * below, in this order. A plug-in that lacks one is not used, and security
 * stays inactive. The library never unloads it.
 *
 * The library knows each peer by an instance index (0 to 127) and selects
 * the peer before the calls that concern it. A plug-in keeps the selected
 * instance and the temporary instance per calling thread, so that threads
 * serving different peers do not disturb each other, and guards its own
 * table of instances: an instance may be removed by one thread while
 * another thread's call on it runs.
 *
 * Every entry point answers non-zero for success. The socket entry points
 * get a socket in blocking mode and must return within a bounded time
 * whatever the peer does.
 *
 * The plug-in built with the library (plugins/dunax_auth) runs a mutual
 * challenge and response over the socket on a per-account secret; its
 * README tells its files.
 */
#ifndef DUNAX_AUTH_PLUGIN_H
#define DUNAX_AUTH_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of each text buffer of DUNAXAUTH_GetAuthenticatedIdentity. */
#define DUNAXAUTH_IDENTITY_LEN 256

/* A new peer instance exists under index. */
typedef int32_t DUNAXAUTH_AddInstance_fn(int32_t index);
/* The instance is gone (its peer's connection closed). */
typedef int32_t DUNAXAUTH_RemInstance_fn(int32_t index);
/* A temporary instance of the calling thread, for an outgoing
 * authentication; and its end. */
typedef int32_t DUNAXAUTH_CreateTmpInstance_fn(void);
typedef int32_t DUNAXAUTH_DeleteTmpInstance_fn(void);
/* Later calls of the calling thread concern the peer of index. */
typedef int32_t DUNAXAUTH_SetInstance_fn(int32_t index);
/* Non-zero when a credential for the outgoing authentication is available.
 * The library passes three null pointers: the process's own account. */
typedef int32_t DUNAXAUTH_SetAuthenticationCredential_fn(const char *domain, const char *user,
                                                         const char *credential);
/* Non-zero when the process already has an authenticated identity; user and
 * domain (DUNAXAUTH_IDENTITY_LEN bytes each) receive it NUL-terminated. */
typedef int32_t DUNAXAUTH_GetAuthenticatedIdentity_fn(char *user, char *domain);
/* The two halves of the socket authentication: the connecting side (client)
 * and the accepting side (server, for the selected instance). */
typedef int32_t DUNAXAUTH_SocketAuthenticationClient_fn(int32_t socket);
typedef int32_t DUNAXAUTH_SocketAuthenticationServer_fn(int32_t socket);
/* Non-zero when the selected instance's peer is authenticated. */
typedef int32_t DUNAXAUTH_Authenticate_fn(void);
/* The calling thread drops any identity it took on. */
typedef int32_t DUNAXAUTH_RevertContext_fn(void);
/* The calling thread takes on the identity of the selected instance. */
typedef int32_t DUNAXAUTH_ImpersonateContext_fn(void);
/* Non-zero when the account (the texts a peer sent in its CONNECT request)
 * is accepted; the selected instance is then authenticated as it. */
typedef int32_t DUNAXAUTH_AuthenticateUser_fn(const char *domain, const char *user,
                                              const char *credential);

DUNAXAUTH_AddInstance_fn DUNAXAUTH_AddInstance;
DUNAXAUTH_RemInstance_fn DUNAXAUTH_RemInstance;
DUNAXAUTH_CreateTmpInstance_fn DUNAXAUTH_CreateTmpInstance;
DUNAXAUTH_DeleteTmpInstance_fn DUNAXAUTH_DeleteTmpInstance;
DUNAXAUTH_SetInstance_fn DUNAXAUTH_SetInstance;
DUNAXAUTH_SetAuthenticationCredential_fn DUNAXAUTH_SetAuthenticationCredential;
DUNAXAUTH_GetAuthenticatedIdentity_fn DUNAXAUTH_GetAuthenticatedIdentity;
DUNAXAUTH_SocketAuthenticationClient_fn DUNAXAUTH_SocketAuthenticationClient;
DUNAXAUTH_SocketAuthenticationServer_fn DUNAXAUTH_SocketAuthenticationServer;
DUNAXAUTH_Authenticate_fn DUNAXAUTH_Authenticate;
DUNAXAUTH_RevertContext_fn DUNAXAUTH_RevertContext;
DUNAXAUTH_ImpersonateContext_fn DUNAXAUTH_ImpersonateContext;
DUNAXAUTH_AuthenticateUser_fn DUNAXAUTH_AuthenticateUser;

#ifdef __cplusplus
}
#endif

#endif
