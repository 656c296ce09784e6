// Readiness reports of the device server and the management service to a
// service manager: the test binds the datagram socket a service manager
// would, names it in NOTIFY_SOCKET, starts the tool and reads what arrives,
// with the sender's process id taken from the socket's credentials.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/installation.h"

using dunax::test::ChildProcess;
using dunax::test::Installation;

namespace {

int scaled(int ms) { return ms * dunax::test::timeout_scale(); }

std::string tool(const char* name) { return std::string(DUNAX_TOOLS_BIN_DIR) + "/" + name; }

struct Datagram {
    std::string text;
    pid_t sender = -1;
};

// The service manager's end: a datagram socket bound to a path in the
// installation or to an abstract name, passing senders' credentials.
class NotifySocket {
public:
    NotifySocket(const Installation& inst, bool abstract) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        socklen_t len = 0;
        if (abstract) {
            name_ = "@dunax-notify-test-" + std::to_string(::getpid());
            std::memcpy(a.sun_path + 1, name_.data() + 1, name_.size() - 1);
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        } else {
            name_ = inst.path("notify.sock");
            path_ = name_;
            ::unlink(path_.c_str());
            std::memcpy(a.sun_path, name_.data(), name_.size());
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + 1);
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }

    // The next datagram, waiting up to timeout_ms (0: only one already there).
    bool receive(Datagram* d, int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return false;
        char buf[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT);
        if (n < 0) return false;
        d->text.assign(buf, static_cast<size_t>(n));
        d->sender = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                d->sender = cred.pid;
            }
        }
        return true;
    }

private:
    int fd_ = -1;
    std::string name_, path_;
};

// NOTIFY_SOCKET for the children started while it lives.
class NotifyEnv {
public:
    explicit NotifyEnv(const std::string& value) { ::setenv("NOTIFY_SOCKET", value.c_str(), 1); }
    ~NotifyEnv() { ::unsetenv("NOTIFY_SOCKET"); }
};

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class ReadyNotify : public ::testing::Test {
protected:
    void SetUp() override {
        inst.write_file("def/dunax_nodename.txt", "localhost\n");
        inst.write_file("def/dunax_logical_devices.def", "PLANT localhost READYSIM\n");
        inst.write_file("sim.cfg", "PV LONG 3 constant\nLEVEL REAL 12.5 constant\n");
        inst.add_service("READYSIM");
        inst.add_service("DUNAXManager");
    }
    Installation inst;
};

TEST_F(ReadyNotify, DeviceServerReportsReadyOnceItServes) {
    struct Case {
        const char* what;
        bool abstract;
        const char* service;
        bool serves;
        // NOTIFY_SOCKET when it is not the test's socket ("ROOT/" stands for
        // the installation's root), and what the server says about it.
        const char* named;
        const char* says;
    };
    const Case cases[] = {
        {"socket at a path", false, "READYSIM", true, nullptr, nullptr},
        {"abstract socket", true, "READYSIM", true, nullptr, nullptr},
        {"a service the services file lacks", false, "NOSUCHSIM", false, nullptr, nullptr},
        {"nobody listens at the path", false, "READYSIM", true, "ROOT/nobody.sock", "No such file or directory"},
        {"a relative path", false, "READYSIM", true, "notify.sock", "not an absolute path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NotifySocket sock(inst, c.abstract);
        ASSERT_TRUE(sock.ok()) << std::strerror(errno);
        std::unique_ptr<ChildProcess> sim;
        {
            std::string named = c.named ? c.named : sock.name();
            if (named.starts_with("ROOT/")) named = inst.path(named.substr(5));
            NotifyEnv env(named);
            sim = std::make_unique<ChildProcess>(tool("dunax_dlgpsim"),
                                                 std::vector<std::string>{c.service, inst.path("sim.cfg")},
                                                 inst.root());
        }
        Datagram d;
        if (c.serves && c.named) {
            // It serves all the same, and says why it could not report.
            std::string out;
            EXPECT_TRUE(dunax::test::wait_until(
                [&] {
                    return dunax::test::run_program(tool("dunax_cli"), {"get", "PLANT", "PV:LONG"}, &out,
                                                    scaled(10000)) == 0;
                },
                scaled(15000)))
                << sim->stderr_text();
            EXPECT_NE(sim->stderr_text().find("cannot report readiness to NOTIFY_SOCKET"), std::string::npos)
                << sim->stderr_text();
            EXPECT_NE(sim->stderr_text().find(c.says), std::string::npos) << sim->stderr_text();
            EXPECT_EQ(sim->stop(scaled(5000)), 0);
        } else if (c.serves) {
            ASSERT_TRUE(sock.receive(&d, scaled(10000))) << sim->stdout_text() << sim->stderr_text();
            EXPECT_TRUE(has_line(d.text, "READY=1")) << d.text;
            EXPECT_TRUE(has_line(d.text, "STATUS=serving 2 tags as READYSIM")) << d.text;
            EXPECT_EQ(d.sender, sim->pid());
            // It reported only once it serves: a client reads from it.
            std::string out;
            EXPECT_EQ(dunax::test::run_program(tool("dunax_cli"), {"get", "PLANT", "PV:LONG"}, &out, scaled(30000)), 0);
            EXPECT_EQ(sim->stop(scaled(5000)), 0);
        } else {
            EXPECT_NE(sim->wait(scaled(10000)), 0);
            EXPECT_FALSE(sock.receive(&d, 0)) << "a server that did not start reported: " << d.text;
        }
        EXPECT_FALSE(sock.receive(&d, 0)) << "a second report: " << d.text;
    }
}

// The management service reports for itself; the device server it starts
// at start-up does not report to the manager's socket, which would make a
// service manager take the child's report for the service's.
TEST_F(ReadyNotify, ManagerReportsReadyAndItsDeviceServersDoNot) {
    inst.write_file("data/dunax_manager.conf",
                    "[server]\nname = \"READY_SIM\"\ndlgp_service = \"READYSIM\"\nstartup = 1\n"
                    "[component]\nname = \"DLGP\"\nservice = \"READYSIM\"\nexecutable = \"" +
                        tool("dunax_dlgpsim") + "\"\narguments = \"READYSIM " + inst.path("sim.cfg") + "\"\n");
    NotifySocket sock(inst, false);
    ASSERT_TRUE(sock.ok()) << std::strerror(errno);
    std::unique_ptr<ChildProcess> mgr;
    {
        NotifyEnv env(sock.name());
        mgr = std::make_unique<ChildProcess>(tool("dunax_manager"), std::vector<std::string>{"--stop-servers-on-exit"},
                                             inst.root());
    }
    Datagram d;
    ASSERT_TRUE(sock.receive(&d, scaled(10000))) << mgr->stderr_text();
    EXPECT_TRUE(has_line(d.text, "READY=1")) << d.text;
    EXPECT_NE(d.text.find("\nSTATUS=serving as "), std::string::npos) << d.text;
    EXPECT_EQ(d.sender, mgr->pid());

    // Once the device server it started answers a client, it has passed the
    // point where it reports, and nothing more arrived.
    std::string out;
    EXPECT_TRUE(dunax::test::wait_until(
        [&] { return dunax::test::run_program(tool("dunax_cli"), {"get", "PLANT", "PV:LONG"}, &out, scaled(10000)) == 0; },
        scaled(15000)))
        << mgr->stderr_text();
    EXPECT_FALSE(sock.receive(&d, 0)) << "a report from pid " << d.sender << ": " << d.text;
    EXPECT_EQ(mgr->stop(scaled(10000)), 0) << mgr->stderr_text();
}

}  // namespace
