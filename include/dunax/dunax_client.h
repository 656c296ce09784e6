/*
 * dunax — client family: status blocks, logical devices, device
 * connections and the client transactions.
 */
#ifndef DUNAX_CLIENT_H
#define DUNAX_CLIENT_H

#include "dunax/dunax_types.h"

DUNAX_BEGIN_DECLS

/* ---- Status blocks ------------------------------------------------------ */

/* Same as DUNAX_SERVER_INITBLK. */
DUNAX_API void DUNAX_CLIENT_INITBLK(DUNAX_ERRBLK *blk);
/* Same as DUNAX_SERVER_LDBLK. */
DUNAX_API int32_t DUNAX_CLIENT_LDBLK(int32_t facility, int32_t code, DUNAX_ERRBLK *blk);

/* ---- Per-thread context ---------------------------------------------------- */

/* ---- Error text and message log -------------------------------------------- */

/* ---- Logical devices file ------------------------------------------------- */

/* ---- Client library lifecycle, device connections and transactions -------- */

DUNAX_END_DECLS

#endif /* DUNAX_CLIENT_H */
