// The operating-system side of the readiness report: a Unix datagram socket
// that lives for one send.
#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dunax_tools {
namespace {

bool g_taken = false;
std::string g_socket;  // the value of NOTIFY_SOCKET when it was taken

// Fills addr from a socket name: an absolute path, or '@' and an abstract
// name (sent without a terminating NUL). False for anything else, and for a
// name that does not fit.
bool socket_address(const std::string& name, sockaddr_un* addr, socklen_t* len) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    const size_t room = sizeof addr->sun_path;
    if (name.size() >= 2 && name[0] == '@') {
        if (name.size() > room) return false;  // '@' stands for the leading NUL
        std::memcpy(addr->sun_path + 1, name.data() + 1, name.size() - 1);
        *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        return true;
    }
    if (name.size() >= 2 && name[0] == '/') {
        if (name.size() >= room || name.find('\0') != std::string::npos) return false;
        std::memcpy(addr->sun_path, name.data(), name.size());
        *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
        return true;
    }
    return false;
}

}  // namespace

void take_notify_socket() {
    const char* v = std::getenv("NOTIFY_SOCKET");
    g_socket = v ? v : "";
    g_taken = true;
    ::unsetenv("NOTIFY_SOCKET");
}

bool notify_ready(const std::string& status) {
    std::string name = g_socket;
    if (!g_taken) {
        const char* v = std::getenv("NOTIFY_SOCKET");
        name = v ? v : "";
    }
    if (name.empty()) return false;
    // A service manager that named a socket waits for the report; when it
    // cannot be sent, the tool keeps serving and says why.
    auto cannot = [&](const char* why) {
        std::fprintf(stderr, "%s: cannot report readiness to NOTIFY_SOCKET %s: %s\n", program_invocation_short_name,
                     name.c_str(), why);
        return false;
    };
    sockaddr_un addr;
    socklen_t len = 0;
    if (!socket_address(name, &addr, &len)) return cannot("not an absolute path or an @name that fits");

    std::string text = "READY=1\n";
    if (!status.empty()) {
        // One line: a newline would start another assignment.
        std::string line = status;
        for (char& c : line)
            if (c == '\n' || c == '\r') c = ' ';
        text += "STATUS=" + line + "\n";
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return cannot(std::strerror(errno));
    ssize_t n = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        n = ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
        if (n >= 0 || errno != EINTR) break;
    }
    const int err = errno;
    ::close(fd);
    if (n < 0) return cannot(std::strerror(err));
    if (n != static_cast<ssize_t>(text.size())) return cannot("the report was cut short");
    return true;
}

}  // namespace dunax_tools
