/*
 * Sends the text command NoWriteOption to a node and returns the number in the reply. The answer
 * is read as two words separated by a NUL, of which the second is the value. A failed exchange is
 * logged and gives -1, as does a reply that cannot be read.
 */
#include "kernel/client/no_write.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/status.h"
#include "kernel/transport/manager_conversation.h"

namespace dunax::client {

namespace {

constexpr uint32_t kCommandSize = 64;  // a text command is always 64 bytes
constexpr char kCommand[] = "NoWriteOption";
// Longer than any decimal int32 with its sign: such a word is no number.
constexpr size_t kMaxNumberChars = 15;

}  // namespace

// For the 6 bytes AB, NUL, 12, NUL, first is 2, the word starts at offset 3 with length 2, and the
// result is 12. The content of the first word is not checked. A reply that itself says -1 looks
// the same as an unreadable one.
int32_t parse_no_write_reply(const char* data, uint32_t n) noexcept {
    if (!data) return -1;
    const size_t first = strnlen(data, n);
    if (first >= n) return -1;
    const char* word = data + first + 1;
    const size_t len = strnlen(word, n - first - 1);
    if (len == 0 || len > kMaxNumberChars) return -1;
    // The word may run to the last byte of the reply with no NUL after it, and strtol needs one,
    // hence the copy.
    char text[kMaxNumberChars + 1];
    std::memcpy(text, word, len);
    text[len] = '\0';
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // Trailing characters such as the x in 12x are refused. The range test matters where long has
    // 64 bits, since strtol then accepts 3000000000 without an error.
    if (errno != 0 || !end || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return -1;
    return static_cast<int32_t>(v);
}

int32_t no_write_option(const DUNAX_ADDRESS& own, const char* node, int32_t timeout,
                        DUNAX_ERRBLK* blk) noexcept {
    // The whole array is sent, so it is zeroed first and the bytes after the command's NUL go out
    // as zeros.
    char command[kCommandSize] = {};
    std::memcpy(command, kCommand, sizeof kCommand);
    const uint8_t* reply = nullptr;
    uint32_t size = 0;
    if (!transport::manager::send_message(own, node ? node : "", timeout, command, kCommandSize, true, &reply,
                                          &size, blk)) {
        // The line goes under this program's own name, whoever the
        // question was sent for.
        const DUNAX_ADDRESS me = identity::application_address();
        char caller[DUNAX_NAME_LEN] = {};
        std::memcpy(caller, me.service, strnlen(me.service, DUNAX_NAME_LEN - 1));
        // One byte longer than the name field, so a node name that fills all its characters still
        // ends in a NUL for the log line.
        char n[DUNAX_NAME_LEN + 1] = {};
        if (node) std::memcpy(n, node, strnlen(node, DUNAX_NAME_LEN));
        log::messagef(caller, "Error reading No-Write Option from node [%s], assuming writes allowed\n", n);
        log::block(caller, blk);
        return -1;
    }
    return parse_no_write_reply(reinterpret_cast<const char*>(reply), size);
}

}  // namespace dunax::client
