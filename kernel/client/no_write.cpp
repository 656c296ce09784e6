#include "kernel/client/no_write.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/foundation/message_log.h"
#include "kernel/foundation/status.h"
#include "kernel/transport/manager_hooks.h"

namespace dunax::client {

namespace {

constexpr uint32_t kCommandSize = 64;  // a text command is always 64 bytes
constexpr char kCommand[] = "NoWriteOption";

}  // namespace

int32_t parse_no_write_reply(const char* data, uint32_t n) noexcept {
    if (!data) return -1;
    const size_t first = strnlen(data, n);
    if (first >= n) return -1;
    const char* word = data + first + 1;
    const size_t len = strnlen(word, n - first - 1);
    if (len == 0) return -1;
    const std::string text(word, len);
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return -1;
    return static_cast<int32_t>(v);
}

int32_t no_write_option(const DUNAX_ADDRESS& own, const char* node, int32_t timeout,
                        DUNAX_ERRBLK* blk) noexcept {
    char command[kCommandSize] = {};
    std::memcpy(command, kCommand, sizeof kCommand);
    void* reply = nullptr;
    uint32_t size = 0;
    char caller[DUNAX_NAME_LEN] = {};
    std::memcpy(caller, own.service, strnlen(own.service, DUNAX_NAME_LEN - 1));
    if (!transport::manager::converse(node, command, kCommandSize, timeout, &reply, &size, blk)) {
        char n[DUNAX_NAME_LEN] = {};
        if (node) std::memcpy(n, node, strnlen(node, DUNAX_NAME_LEN - 1));
        log::messagef(caller, "Error reading No-Write Option from node [%s], assuming writes allowed\n", n);
        log::block(caller, blk);
        return -1;
    }
    const int32_t option = parse_no_write_reply(static_cast<const char*>(reply), size);
    std::free(reply);
    return option;
}

}  // namespace dunax::client
