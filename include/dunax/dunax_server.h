/*
 * dunax — server family: status blocks, message building and parsing,
 * the transport, and the device-server runtime.
 */
#ifndef DUNAX_SERVER_H
#define DUNAX_SERVER_H

#include "dunax/dunax_types.h"

DUNAX_BEGIN_DECLS

/* ---- Status blocks ------------------------------------------------------ */

/* Clears the block: all 20 integers -1. */
DUNAX_API void DUNAX_SERVER_INITBLK(DUNAX_ERRBLK *blk);
/* Pushes (facility, code) as the newest entry. Returns 0, or 5001 when the
 * block is already full (the block is then unchanged). */
DUNAX_API int32_t DUNAX_SERVER_LDBLK(int32_t facility, int32_t code, DUNAX_ERRBLK *blk);

/* ---- Per-thread context ---------------------------------------------------- */

/* ---- Message header and generic messages ------------------------------------ */

/* ---- Templates, data types, byte order and GET bodies ------------------------ */

/* ---- Error text and message log -------------------------------------------- */

/* ---- Sockets, connections and framed messages -------------------------------- */

/* ---- Server runtime ------------------------------------------------------ */

DUNAX_END_DECLS

#endif /* DUNAX_SERVER_H */
