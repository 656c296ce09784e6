/*
 * dunax — management family: requests to the management service and the
 * configuration files it owns.
 */
#ifndef DUNAX_MGMT_H
#define DUNAX_MGMT_H

#include "dunax/dunax_types.h"

DUNAX_BEGIN_DECLS

/* ---- PUT-operations file ---------------------------------------------------- */

/* The PUT-operations file of a service (at most 32 characters of service are
 * used): "<service>__putsOperationscfg.def" in the folder "io" under the data
 * root (DUNAXDATA, then DUNAXDATAROOT, else the installation's default); the
 * folders are created when missing. Value lines in order: PUTs enabled, PUTs to all tags, PUTs to some
 * tags (read only when the second is 0), each 0 or 1; '#' lines are comments.
 * A service name holding '/' or '\\', or starting with '.', is refused with
 * (15, 15051).
 *
 * Write replaces the file as a whole (never leaving it half written) with the
 * three values; a missing folder gives (1, 2) (15, 15050), another failure
 * (1, errno). */
DUNAX_API void DUNAX_MGMT_WritePutsOperationsConf(const char *service, uint32_t enabled,
                                                  uint32_t allTags, uint32_t someTags,
                                                  DUNAX_ERRBLK *blk);
/* Read: a missing file gives the defaults 1, 1, 0 with (1, 2) (15, 15050); a
 * missing value line (1, errno) (15, 15003); an invalid first, second or
 * third value (15, 47), (15, 48), (15, 49) with the values read before it
 * (the later ones 0); a file that cannot be opened (1, errno) (15, 15052),
 * outputs untouched. */
DUNAX_API void DUNAX_MGMT_ReadPutsOperationsConf(const char *service, uint32_t *enabled,
                                                 int32_t *allTags, int32_t *someTags,
                                                 DUNAX_ERRBLK *blk);

DUNAX_END_DECLS

#endif /* DUNAX_MGMT_H */
