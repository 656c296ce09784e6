// The exported management operations run their bodies through guarded():
// no exception leaves the library; an allocation failure becomes the
// operation's own out-of-memory pair.
#pragma once

#include "kernel/client/boundary.h"

namespace dunax::mgmt {

using client::guarded;
using client::guarded_value;

}  // namespace dunax::mgmt
