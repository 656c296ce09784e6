/*
 * dunax — management family: requests to the management service and the
 * configuration files it owns.
 */
#ifndef DUNAX_MGMT_H
#define DUNAX_MGMT_H

#include "dunax/dunax_types.h"

DUNAX_BEGIN_DECLS

DUNAX_END_DECLS

#endif /* DUNAX_MGMT_H */
