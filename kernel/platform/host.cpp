#include "kernel/platform/host.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace dunax::pal {

int host_name(std::string* out, int* err) noexcept {
    int dummy = 0;
    if (!err) err = &dummy;
    *err = 0;
    try {
        if (out) out->clear();
        // HOST_NAME_MAX is 64 on Linux; the extra byte keeps a name that
        // fills the buffer terminated.
        char buf[HOST_NAME_MAX + 2] = {};
        if (::gethostname(buf, sizeof buf - 1) != 0) {
            *err = errno;
            return -1;
        }
        if (out) out->assign(buf);
        return 0;
    } catch (...) {
        *err = ENOMEM;
        return -1;
    }
}

const char* errno_description(int err) noexcept {
    // strerrordesc_np answers null for numbers the library does not know,
    // where strerror would make up "Unknown error N".
    return ::strerrordesc_np(err);
}

}  // namespace dunax::pal
