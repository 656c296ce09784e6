/* dunax — the whole exported interface. */
#ifndef DUNAX_H
#define DUNAX_H
#include "dunax/dunax_types.h"
#include "dunax/dunax_utils.h"
#include "dunax/dunax_server.h"
#include "dunax/dunax_client.h"
#include "dunax/dunax_diag.h"
#include "dunax/dunax_mgmt.h"
#include "dunax/dunax_security.h"
#include "dunax/dunax_historian.h"
#endif
