/*
 * dunax — diagnostics family: configuration, log files and message dumps.
 */
#ifndef DUNAX_DIAG_H
#define DUNAX_DIAG_H

#include "dunax/dunax_types.h"

DUNAX_BEGIN_DECLS

/* ---- Time texts ---------------------------------------------------------- */

/* Writes the local time of ts as "DD-MON-YYYY hh:mm:ss.mmm" into out and
 * returns 1; returns 0 with out empty when size is below 64, ts is absent,
 * its milliseconds are negative or its seconds 0 or less. Runs under the
 * time-text mutex. */
DUNAX_API int32_t DUNAX_DIAG_ASCTIME_WRAPPER(const DUNAX_TIMESTAMP *ts, char *out, int32_t size);

DUNAX_END_DECLS

#endif /* DUNAX_DIAG_H */
