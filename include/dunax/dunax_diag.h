/*
 * dunax — diagnostics family: configuration, log files and message dumps.
 */
#ifndef DUNAX_DIAG_H
#define DUNAX_DIAG_H

#include <stdio.h>

#include "dunax/dunax_types.h"

DUNAX_BEGIN_DECLS

/* ---- Time texts ---------------------------------------------------------- */

/* Writes the local time of ts as "DD-MON-YYYY hh:mm:ss.mmm" into out and
 * returns 1; returns 0 with out empty when size is below 64, ts is absent,
 * its milliseconds are negative or its seconds 0 or less. Runs under the
 * time-text mutex. */
DUNAX_API int32_t DUNAX_DIAG_ASCTIME_WRAPPER(const DUNAX_TIMESTAMP *ts, char *out, int32_t size) DUNAX_NOEXCEPT;

/* ---- Configuration and filters -------------------------------------------
 *
 * Diagnostics are configured by "dunax_diag.cfg" in the definitions
 * directory ($DUNAXDEF), reread while the program runs when its reload
 * interval has passed and the file changed. Without the file nothing is
 * recorded. Every operation clears its status block; diagnostics never fail
 * the caller's own work, their failures go to the message log. */

/* Log states returned by DUNAX_DIAG_LOGSTATE. */
enum { DUNAX_DIAG_ON = 0, DUNAX_DIAG_OFF = 1, DUNAX_DIAG_DISABLE = 2 };

/* Most files one record goes to: the size of the id array that
 * DUNAX_DIAG_GETLOGFILES fills. */
enum { DUNAX_DIAG_MAX_RECORD_FILES = 8 };

/* Reads the configuration and applies what the setters kept; called by the
 * library's initialisation. */
DUNAX_API void DUNAX_DIAG_INIT(DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Empties the filters and closes the log files; called by the library's
 * exit. */
DUNAX_API void DUNAX_DIAG_EXIT(DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* The program's DEVICE, APPLICATION and TASK attributes (upper-cased,
 * leading blanks removed, at most 256 characters). Before initialisation
 * the value is kept and applied by DUNAX_DIAG_INIT. An empty device changes
 * nothing. SETDEVICE_SERV takes the logical device whose device server is
 * the service, from the logical devices file ((122, 122003) when none). */
DUNAX_API void DUNAX_DIAG_SETDEVICE(const char *device, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_DIAG_SETDEVICE_SERV(const char *service, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_DIAG_SETAPP(const char *application, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_DIAG_SETTASK(const char *task, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* The log state, after rereading the configuration when due. */
DUNAX_API int32_t DUNAX_DIAG_LOGSTATE(void) DUNAX_NOEXCEPT;
/* The list id of a whole message (header, template, data), or 0. Reads no
 * byte beyond the message's msgSize. */
DUNAX_API int32_t DUNAX_OBTAIN_LISTID(const DUNAX_MESSAGE *msg) DUNAX_NOEXCEPT;

/* ---- Log files and records ----------------------------------------------- */

/* Writes text as a record of category and number when the filters select
 * it. "SOCKET" records must have numbers 1000 to 1999 ((122, 122004) and the
 * message log otherwise). */
DUNAX_API void DUNAX_DIAG_LOG(const char *category, int32_t number, const char *text, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* The ids of the files a record of category and number goes to, in ids (at
 * least DUNAX_DIAG_MAX_RECORD_FILES entries, or NULL) and their count. When
 * ids is given and a file is returned, the calling thread keeps the
 * diagnostics lock until DUNAX_DIAG_FREELOGFILES. */
DUNAX_API void DUNAX_DIAG_GETLOGFILES(const char *category, int32_t number, int32_t *ids, int32_t *count,
                                      DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Opens file id for the calling thread's own record and writes the record
 * header; NULL when it cannot be opened. The file stays locked against other
 * writers until DUNAX_DIAG_CLOSE of the same id in the same thread. */
DUNAX_API FILE *DUNAX_DIAG_OPEN(const char *category, int32_t number, int32_t id, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_DIAG_CLOSE(int32_t id, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_DIAG_FREELOGFILES(const int32_t *ids, int32_t count, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;

/* Kernel traces: printf-style texts recorded as "KERNEL_DEBUG" records of
 * number 122030 (at most 511 characters), or of the caller's category and
 * number (at most 2063 characters). */
DUNAX_API void KernelDebugLog(const char *format, ...) DUNAX_NOEXCEPT __attribute__((format(printf, 1, 2)));
DUNAX_API void KernelDebugLogEx(const char *category, int32_t code, const char *format, ...) DUNAX_NOEXCEPT
    __attribute__((format(printf, 3, 4)));

/* ---- Dumps ----------------------------------------------------------------- */

/* Hexadecimal dump of count bytes: "\n<title>:\n" then lines of 32 bytes
 * with offset and characters. At most size - 1 characters and a NUL are
 * written into out; DUNAX_DAL_HEXDUMP_SIZE(count) characters always
 * suffice for a title of up to 64 characters. */
DUNAX_API void DUNAX_DAL_HEXDUMP(const char *title, const void *bytes, int32_t count, char *out, int32_t size) DUNAX_NOEXCEPT;
/* Character dump: "<title>:" then lines of 32 characters. */
DUNAX_API void DUNAX_DAL_ASCDUMP(const char *title, const void *bytes, int32_t count, char *out, int32_t size) DUNAX_NOEXCEPT;
#define DUNAX_DAL_HEXDUMP_SIZE(count) (80 + 140 * (((count) + 31) / 32))
/* Prints count bytes as hexadecimal to standard output, 16 to a line. */
DUNAX_API void DUNAX_DAL_DUMP(const void *bytes, int32_t count) DUNAX_NOEXCEPT;

/* Prints the full dump of every message this process sends or receives to
 * standard error (on != 0), whatever the configuration says; for tools that
 * show their own exchanges. */
DUNAX_API void DUNAX_DIAG_ECHO_MESSAGES(int32_t on) DUNAX_NOEXCEPT;

DUNAX_END_DECLS

#endif /* DUNAX_DIAG_H */
