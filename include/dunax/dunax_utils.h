/*
 * dunax — threads, mutexes, strings, clocks, directories and process
 * queries.
 */
#ifndef DUNAX_UTILS_H
#define DUNAX_UTILS_H

#include "dunax/dunax_types.h"

DUNAX_BEGIN_DECLS

/* ---- Strings and the tokenizer --------------------------------------------- */

/* "Blank" is any character below 33 (space and control characters). All
 * texts are NUL-terminated; absent texts are left alone. */

/* Overwrites the blanks at the end of the first length characters with NUL. */
DUNAX_API void dunax_trimblanks(char *text, int32_t length) DUNAX_NOEXCEPT;
/* The same; returns text. */
DUNAX_API char *dunax_trimBlanksEx(char *text, int32_t length) DUNAX_NOEXCEPT;
/* Removes leading and trailing blanks in place; returns text. */
DUNAX_API char *dunax_lefttrim(char *text) DUNAX_NOEXCEPT;
/* Copies text without leading and trailing white space (isspace) into dest,
 * at most n characters plus a NUL; returns dest. */
DUNAX_API char *dunax_lefttrim_r(const char *text, int32_t n, char *dest) DUNAX_NOEXCEPT;
/* Removes every blank in place, unless the text would become empty; returns
 * text. */
DUNAX_API char *dunax_leftpack(char *text) DUNAX_NOEXCEPT;
/* Case conversion in place; return text. */
DUNAX_API char *dunax_upper(char *text) DUNAX_NOEXCEPT;
DUNAX_API char *dunax_lower(char *text) DUNAX_NOEXCEPT;
/* Case conversion into dest (room for strlen(text) + 1); return dest. */
DUNAX_API char *dunax_upper_r(const char *text, char *dest) DUNAX_NOEXCEPT;
DUNAX_API char *dunax_lower_r(const char *text, char *dest) DUNAX_NOEXCEPT;
/* Parses an integer (decimal, 0x hexadecimal, leading-0 octal) between
 * blanks. *error: 0 and *value set; -1 empty text; -2 characters after the
 * number (value untouched); or the C runtime's range error (ERANGE). */
DUNAX_API void dunax_atoi(const char *text, int32_t *value, int32_t *error) DUNAX_NOEXCEPT;
/* When the text's first CR LF is its last two characters, turns them into
 * one LF (FILTER_CRLF) or removes them (FILTER_ALL_CRLF); returns text. For
 * an absent text both return a new text "No English error message text
 * found\n" that the caller releases with free() (null when out of memory). */
DUNAX_API char *DUNAX_FILTER_CRLF(char *text) DUNAX_NOEXCEPT;
DUNAX_API char *DUNAX_FILTER_ALL_CRLF(char *text) DUNAX_NOEXCEPT;

/* Most characters a token keeps. */
enum { DUNAX_TOKEN_MAX = 999 };

/* Splits text at any of ndelims delimiters (given one after the other, each
 * NUL-terminated, tried in that order at each position); with quoting on,
 * delimiters inside double quotes do not count and a token enclosed in
 * quotes loses them. Empty tokens count. *tokens receives the array, held by
 * the library until the next call of either function by any thread (null
 * when there are none); *error is 0. */
DUNAX_API void dunax_parsebuf(const char *text, char ***tokens, int32_t *count, int32_t ndelims,
                              const char *delims, int32_t quoting, int32_t *error) DUNAX_NOEXCEPT;
/* The same under the tokenizer mutex; *error is -1 when it cannot be taken. */
DUNAX_API void dunax_parsebuf_wrapper(const char *text, char ***tokens, int32_t *count,
                                      int32_t ndelims, const char *delims, int32_t quoting,
                                      int32_t *error) DUNAX_NOEXCEPT;

/* ---- Clocks and time texts ------------------------------------------------- */

/* a - b for a later 32-bit clock reading a, allowing for one wrap
 * (0xFFFFFFFF - b + a when a < b). */
DUNAX_API uint32_t DUNAX_DIFFTIME(uint32_t a, uint32_t b) DUNAX_NOEXCEPT;

/* ---- Installation directories ---------------------------------------------- */

/* ---- Threads and mutexes --------------------------------------------------- */

/* Results of DUNAX_THR_GET_MUTEX. */
enum {
    DUNAX_WAIT_ACQUIRED = 0,     /* the mutex is held */
    DUNAX_WAIT_ABANDONED = 0x80, /* held; its previous holder ended without releasing it */
    DUNAX_WAIT_TIMEOUT = 0x102,  /* not held: the wait ran out */
    DUNAX_WAIT_FAILED = -1       /* not held: (14, 14014) pushed */
};

/* Clears the whole record. */
DUNAX_API void DUNAX_THR_INIT_ATTR(DUNAX_THREAD_ATTR *attr, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
DUNAX_API void DUNAX_THR_SET_STACKSIZE(DUNAX_THREAD_ATTR *attr, uint32_t stackSize,
                                       DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Starts routine(arg) in a new thread with attr's stack size (attr may be
 * absent: default size). *thread receives the handle, null on failure with
 * (14, 14002). Threads are not joined; they end by returning or by
 * DUNAX_THR_EXIT_THREAD. */
DUNAX_API void DUNAX_THR_CREATE_THREAD(DUNAX_THREAD *thread, const DUNAX_THREAD_ATTR *attr,
                                       DUNAX_THREAD_ROUTINE routine, void *arg,
                                       DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Ends the calling thread; its per-thread blocks are freed. The one export
 * without DUNAX_NOEXCEPT: the thread ends by unwinding its stack (a forced
 * unwind), and that unwinding reaching a noexcept function would end the
 * process instead of the thread. */
DUNAX_API void DUNAX_THR_EXIT_THREAD(uint32_t exitCode);
/* A recursive mutex of this process, not owned; (14, 14010) on failure. */
DUNAX_API void DUNAX_THR_CREATE_MUTEX(DUNAX_MUTEX *mutex, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* A recursive mutex shared by every process of the node that opens the same
 * name (at most 260 characters; an absent name makes an unnamed mutex). When
 * its holder dies the next waiter takes it. (1, errno) and (14, 14010) on
 * failure. */
DUNAX_API void DUNAX_THR_CREATE_NAMED_MUTEX(DUNAX_MUTEX *mutex, const char *name,
                                            DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Closes the handle; (14, 14012) for an absent handle. */
DUNAX_API void DUNAX_THR_DESTROY_MUTEX(DUNAX_MUTEX mutex, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* Waits up to waitMs milliseconds (negative: no limit). A time-out leaves
 * the block clear and returns DUNAX_WAIT_TIMEOUT; only a failed wait pushes
 * (14, 14014). */
DUNAX_API int32_t DUNAX_THR_GET_MUTEX(DUNAX_MUTEX mutex, int32_t waitMs, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* (14, 14016) when the calling thread does not hold the mutex. */
DUNAX_API void DUNAX_THR_RELEASE_MUTEX(DUNAX_MUTEX mutex, DUNAX_ERRBLK *blk) DUNAX_NOEXCEPT;
/* The tokenizer mutex and the time-text mutex (both recursive): take
 * without limit or release; 1 on success, 0 otherwise. */
DUNAX_API int32_t DUNAX_USR_GET_PARSEBUF_MUTEX(void) DUNAX_NOEXCEPT;
DUNAX_API int32_t DUNAX_USR_RELEASE_PARSEBUF_MUTEX(void) DUNAX_NOEXCEPT;
DUNAX_API int32_t DUNAX_USR_GET_DIAGASCTIME_MUTEX(void) DUNAX_NOEXCEPT;
DUNAX_API int32_t DUNAX_USR_RELEASE_DIAGASCTIME_MUTEX(void) DUNAX_NOEXCEPT;

/* ---- Process queries ------------------------------------------------------- */

/* The calling thread's last system error (errno). */
DUNAX_API uint32_t dunax_GetLastError(void) DUNAX_NOEXCEPT;
/* Each out pointer may be absent: the C runtime error number, the last
 * system error (both errno here), and 1 when that is "file not found" (2). */
DUNAX_API void dunax_GetLastErrorEx(int32_t *crtErrno, uint32_t *lastError,
                                    int32_t *fileNotFound) DUNAX_NOEXCEPT;
/* 1 when the process runs as the node's administrator (effective uid 0). */
DUNAX_API int32_t DUNAX_UTILS_ISUSERADMINISTRATOR(void) DUNAX_NOEXCEPT;
/* No 32-bit emulation exists here: 0, and the redirection switches do
 * nothing and return 0 (*oldValue is set to null). */
DUNAX_API int32_t DUNAX_IsWow64(void) DUNAX_NOEXCEPT;
DUNAX_API int32_t DUNAX_MyWow64Disable(void **oldValue) DUNAX_NOEXCEPT;
DUNAX_API int32_t DUNAX_MyWow64Revert(void *oldValue) DUNAX_NOEXCEPT;
/* Registry view flags, decided once per process: 0 when the key
 * "SOFTWARE\Corvane\DUNAX" exists, else 0x200; the historian's is 0. */
DUNAX_API uint32_t GetDunaxRegSamViewFlag(void) DUNAX_NOEXCEPT;
DUNAX_API uint32_t GetHalvernRegSamViewFlag(void) DUNAX_NOEXCEPT;
/* 1 when the historian's version value is in the registry, else 0. */
DUNAX_API int32_t DUNAX_isHalvern_64Bit(void) DUNAX_NOEXCEPT;

DUNAX_END_DECLS

#endif /* DUNAX_UTILS_H */
