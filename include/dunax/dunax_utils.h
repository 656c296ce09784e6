/*
 * dunax — threads, mutexes, strings, clocks, directories and process
 * queries.
 */
#ifndef DUNAX_UTILS_H
#define DUNAX_UTILS_H

#include "dunax/dunax_types.h"

DUNAX_BEGIN_DECLS

/* ---- Strings and the tokenizer --------------------------------------------- */

/* ---- Clocks and time texts ------------------------------------------------- */

/* ---- Installation directories ---------------------------------------------- */

/* ---- Threads and mutexes --------------------------------------------------- */

/* ---- Process queries ------------------------------------------------------- */

DUNAX_END_DECLS

#endif /* DUNAX_UTILS_H */
