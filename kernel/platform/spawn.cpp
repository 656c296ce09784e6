/*
 * Starts programs with fork and exec and keeps track of how they end. spawn() learns over a pipe
 * whether the exec worked, so a missing program comes back as an errno and not as a child that
 * dies at once. A child started with keep_handle is followed with exit_code() and terminate()
 * until release() gives it up; without it the program is detached through a second fork. The
 * tables of ended and released children are shared under g_mu.
 */
#include "kernel/platform/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace dunax::pal::proc {

namespace {

// What the child tells the parent through the pipe.
struct Report {
    // A report is 8 bytes, far below PIPE_BUF, so each write reaches the pipe in one piece even
    // when the intermediate process and the grandchild both write.
    int32_t kind;  // kPid or kError
    int32_t value;
};
constexpr int32_t kPid = 1, kError = 2;

std::mutex g_mu;
// A child can be reaped only once, so its code is kept here for later calls of exit_code() until
// release() or until spawn() gets the same number again.
std::map<long, int> g_finished;   // children that ended: their code
std::vector<long> g_released;     // given up while still running

// An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137, as shells report it.
int code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

// Reaps released children that have ended; the caller holds g_mu.
void reap_released() {
    for (auto it = g_released.begin(); it != g_released.end();) {
        int st = 0;
        // Waits for each number by itself, not for any child, which would take the status of
        // children that exit_code() or other code still wants.
        const pid_t r = ::waitpid(static_cast<pid_t>(*it), &st, WNOHANG);
        if (r == 0) {
            ++it;
        } else {
            // Also reached when waitpid fails, for instance because the number is no longer a
            // child of this process.
            it = g_released.erase(it);
        }
    }
}

// Only async-signal-safe calls from here until exec or _exit.
void write_report(int fd, int32_t kind, int32_t value) {
    const Report r{kind, value};
    ssize_t n;
    do {
        n = ::write(fd, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
}

[[noreturn]] void run_child(const SpawnSpec& spec, char* const* argv, int report_fd) {
    if (spec.new_session) ::setsid();
    if (spec.gid) {
        const gid_t g = static_cast<gid_t>(*spec.gid);
        // The order matters: once the user has been changed, the process may lack the right to
        // change its groups. setgroups also drops the supplementary groups inherited from the
        // parent.
        if (::setgroups(1, &g) != 0 || ::setgid(g) != 0) {
            write_report(report_fd, kError, errno);
            ::_exit(127);
        }
    }
    if (spec.uid && ::setuid(static_cast<uid_t>(*spec.uid)) != 0) {
        write_report(report_fd, kError, errno);
        ::_exit(127);
    }
    // Done after the change of user, so the folder must be accessible to the new user.
    if (!spec.work_dir.empty() && ::chdir(spec.work_dir.c_str()) != 0) {
        write_report(report_fd, kError, errno);
        ::_exit(127);
    }
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        // If descriptor 0 was closed, open returns 0 itself; closing it would leave the program
        // without standard input.
        if (null_fd != 0) ::close(null_fd);
    }
    if (!spec.keep_handle) {
        // The intermediate process: it reports the grandchild and ends, and
        // the grandchild is reaped by init.
        const pid_t g = ::fork();
        if (g < 0) {
            write_report(report_fd, kError, errno);
            ::_exit(127);
        }
        if (g > 0) {
            write_report(report_fd, kPid, static_cast<int32_t>(g));
            ::_exit(0);
        }
    }
    // The signal mask and ignored signals survive exec, so the program would otherwise start with
    // those of the calling thread and process.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (spec.search_path)
        ::execvp(spec.path.c_str(), argv);
    else
        ::execv(spec.path.c_str(), argv);
    // Reached only when exec failed, as a successful one does not return.
    write_report(report_fd, kError, errno);
    ::_exit(127);
}

}  // namespace

int spawn(const SpawnSpec& spec, long* pid) noexcept {
    try {
        if (spec.path.empty() || spec.argv.empty()) return EINVAL;
        if (spec.uid.has_value() != spec.gid.has_value()) return EINVAL;
        // Built before the fork because the child must not allocate memory: another thread may
        // have held the allocator's lock. The pointers borrow the strings of spec.
        std::vector<char*> argv;
        argv.reserve(spec.argv.size() + 1);
        for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        std::lock_guard<std::mutex> g(g_mu);
        reap_released();
        int fds[2];
        // O_CLOEXEC is what signals success: exec closes the child's write end, and the read below
        // sees the end of the pipe.
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        const pid_t child = ::fork();
        if (child < 0) {
            const int e = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return e;
        }
        if (child == 0) {
            ::close(fds[0]);
            run_child(spec, argv.data(), fds[1]);
        }
        ::close(fds[1]);
        // Reports until the pipe closes: at exec (success), or at the end of
        // the intermediate process and the grandchild's exec.
        long started = spec.keep_handle ? static_cast<long>(child) : 0;
        int error = 0;
        // The parent's own write end had to be closed before this, or read would never return 0.
        // The pid and an error may arrive in either order.
        for (;;) {
            Report r{};
            const ssize_t n = ::read(fds[0], &r, sizeof r);
            if (n < 0 && errno == EINTR) continue;
            if (n != static_cast<ssize_t>(sizeof r)) break;
            if (r.kind == kPid)
                started = r.value;
            else if (r.kind == kError)
                error = r.value;
        }
        ::close(fds[0]);
        if (!spec.keep_handle) {
            // The intermediate process ends right after its report, so this wait is short; without
            // it a zombie would remain.
            int st = 0;
            while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
            }
        } else if (error != 0) {
            // The child never became the program; it is reaped here since the caller gets no pid
            // to ask about.
            int st = 0;
            while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
            }
        }
        // Checked before started, because a detached program whose exec failed has had its pid
        // reported as well.
        if (error != 0) return error;
        if (started <= 0) return ECHILD;
        g_finished.erase(started);  // a number an earlier child had
        *pid = started;
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

// Never blocks. A detached program is not a child of this process, so asking for it gives ECHILD.
int exit_code(long pid, bool* running, int* code) noexcept {
    try {
        std::lock_guard<std::mutex> g(g_mu);
        reap_released();
        if (auto it = g_finished.find(pid); it != g_finished.end()) {
            *running = false;
            *code = it->second;
            return 0;
        }
        // waitpid would take 0 or a negative number as a group of children or any child.
        if (pid <= 0) return ECHILD;
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(static_cast<pid_t>(pid), &st, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return errno;
        if (r == 0) {
            *running = true;
            return 0;
        }
        *running = false;
        *code = code_of(st);
        g_finished[pid] = *code;
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

int terminate(long pid, bool force) noexcept {
    // kill would send the signal to a whole process group, or to all processes it may reach, for 0
    // and negative numbers.
    if (pid <= 0) return ESRCH;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // A child that was reaped already must not be signalled: its number
        // may belong to another process by now.
        if (g_finished.count(pid)) return ESRCH;
    }
    // 0 means the signal was sent, not that the process has ended; SIGTERM can be caught or
    // ignored.
    return ::kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM) == 0 ? 0 : errno;
}

void release(long pid) noexcept {
    try {
        std::lock_guard<std::mutex> g(g_mu);
        // A child with a recorded code is already reaped and only forgotten. Otherwise it is left
        // running and reaped by a later call of spawn(), exit_code() or release().
        if (g_finished.erase(pid) == 0 && pid > 0) g_released.push_back(pid);
        reap_released();
    } catch (...) {
    }
}

int set_env(const char* name, const char* value) noexcept {
    if (!name || !value) return EINVAL;
    // Replaces an existing value. Programs spawned later inherit it, since the exec calls pass on
    // the current environment.
    return ::setenv(name, value, 1) == 0 ? 0 : errno;
}

}  // namespace dunax::pal::proc
