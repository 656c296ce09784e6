/*
 * dunax — diagnostics family: configuration, log files and message dumps.
 */
#ifndef DUNAX_DIAG_H
#define DUNAX_DIAG_H

#include "dunax/dunax_types.h"

DUNAX_BEGIN_DECLS

DUNAX_END_DECLS

#endif /* DUNAX_DIAG_H */
