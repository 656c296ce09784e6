#include "kernel/transport/remote_port.h"

namespace dunax::transport {

int32_t ask_remote_port(const char*, const char*, DUNAX_ERRBLK*) noexcept { return -1; }

}  // namespace dunax::transport
