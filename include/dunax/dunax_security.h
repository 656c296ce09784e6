/*
 * dunax — the account helpers of socket security.
 *
 * How a node switches socket security on is told in the README ("Socket
 * security"); the authentication plug-in's interface is
 * dunax/dunax_auth_plugin.h.
 */
#ifndef DUNAX_SECURITY_H
#define DUNAX_SECURITY_H

#include "dunax/dunax_types.h"

DUNAX_BEGIN_DECLS

/* The login name of the account the process runs under (its effective
 * user). With buffer and len present, the buffer is emptied and then
 * receives the name, cut to *len - 1 characters and NUL-terminated; *len is
 * set to the length written, without the NUL. */
DUNAX_API void DUNAX_SERVER_GET_USERNAME(char *buffer, uint32_t *len) DUNAX_NOEXCEPT;

/* The domain of the process's account. A local account's domain is this
 * machine's host name (up to its first '.'); two blanks "  " when it cannot
 * be told. With buffer present and len above 0, at most len - 1 characters
 * and the NUL are written (never more than 256 bytes). */
DUNAX_API void DUNAX_SERVER_GET_DOMAIN(char *buffer, int32_t len) DUNAX_NOEXCEPT;

DUNAX_END_DECLS

#endif
