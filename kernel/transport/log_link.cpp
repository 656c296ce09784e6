/*
 * Hands the transport's log lines to the foundation's message log as C strings.
 */
#include "kernel/transport/log_link.h"

#include "kernel/foundation/message_log.h"

namespace dunax::transport {

void write_message_log(const char* name, const std::string& text) noexcept {
    log::message(name, text.c_str());
}

}  // namespace dunax::transport
