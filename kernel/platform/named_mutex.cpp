// Named mutexes over lock files.
//
// One lock file per name in the lock directory. Across processes the file is
// held with flock(), which the kernel drops when the holder dies; inside the
// process one shared state per lock file (an owner thread and a recursion
// depth under a condition variable) keeps the other threads out, because
// flock() would let every thread of the process through the same descriptor.
//
// Abandonment: while a process holds the mutex the lock file contains a
// holder record with its pid, and a clean release empties the file before
// dropping the flock. A waiter that gets the flock and still finds a record
// knows the holder ended without releasing: it is told Abandoned.
#include "kernel/platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace dunax::pal {

namespace {

// The default lock directory is this stem and the effective user id.
constexpr const char* kDefaultLockDirStem = "/tmp/dunax-locks-";
std::mutex g_stem_mu;
std::string g_test_stem;  // set by tests only
// Longest lock file name before the name is shortened with a hash.
constexpr std::size_t kMaxFileName = 200;
// Interval at which a waiter retries the lock file.
constexpr auto kPollStep = std::chrono::milliseconds(2);

using Clock = std::chrono::steady_clock;

struct Shared {
    std::string path;
    int fd = -1;
    int handles = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id owner;  // default-constructed: nobody
    uint32_t depth = 0;     // 0 while the owner still waits for the file
    ~Shared() {
        if (fd >= 0) ::close(fd);
    }
};

std::mutex g_table_mu;
std::map<std::string, std::shared_ptr<Shared>>& table() {
    static auto* t = new std::map<std::string, std::shared_ptr<Shared>>();  // lives to process end
    return *t;
}

// The lock directory in effect. The default is the account's own,
// /tmp/dunax-locks-<uid>: every process of one account, in a unit or not,
// finds the same one, and no other account can use or change it.
struct LockDir {
    std::string path;  // without a trailing '/'
    bool is_default;
};

LockDir lock_dir() {
    const char* env = std::getenv("DUNAX_LOCK_DIR");
    LockDir d;
    d.is_default = !env || !*env;
    std::string stem = kDefaultLockDirStem;
    {
        std::lock_guard lk(g_stem_mu);
        if (!g_test_stem.empty()) stem = g_test_stem;
    }
    d.path = d.is_default ? stem + std::to_string(::geteuid()) : std::string(env);
    while (d.path.size() > 1 && d.path.back() == '/') d.path.pop_back();
    return d;
}

// Why the lock directory cannot be used, or empty when it can (created
// when missing, mode 0700). The default one must be a directory of this
// account itself (not a link to one) that no other may write; a directory
// that the setting names may be another account's, shared by a group, but
// is refused when every user may write it: anybody could then plant or
// take the lock files.
std::string check_dir(const LockDir& d, int* err) {
    const std::string& dir = d.path;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) {
        // Create the missing parents one by one.
        for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
            if (pos != dir.size() && dir[pos] != '/') continue;
            std::string part = dir.substr(0, pos);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                *err = errno;
                return std::string("it cannot be created (") + std::strerror(errno) + ")";
            }
        }
        if (::lstat(dir.c_str(), &st) != 0) {
            *err = errno;
            return std::string("it cannot be created (") + std::strerror(errno) + ")";
        }
    }
    if (!d.is_default && S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) != 0) {
        *err = errno;
        return std::string("it is a link to nothing usable (") + std::strerror(errno) + ")";
    }
    if (!S_ISDIR(st.st_mode)) {
        *err = ENOTDIR;
        return S_ISLNK(st.st_mode) ? "it is a symbolic link, not a directory of this account"
                                   : "it is not a directory";
    }
    if (d.is_default && st.st_uid != ::geteuid()) {
        *err = EPERM;
        return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if (d.is_default && (st.st_mode & (S_IWGRP | S_IWOTH))) {
        *err = EPERM;
        return "others may write it";
    }
    if (!d.is_default && (st.st_mode & S_IWOTH)) {
        *err = EPERM;
        return "every user may write it";
    }
    return std::string();
}

// A file name for any mutex name: safe characters are kept, the others
// written as %XX, over-long names shortened with a hash of the whole name.
std::string file_name(const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || (c == '.' && !out.empty());
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.size() > kMaxFileName) {
        uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        out = out.substr(0, kMaxFileName - 17) + tail;
    }
    return out + ".lock";
}

bool record_present(int fd) {
    char c;
    return ::pread(fd, &c, 1, 0) == 1;
}

void write_record(int fd) {
    char rec[32];
    int n = std::snprintf(rec, sizeof rec, "holder %ld\n", static_cast<long>(::getpid()));
    if (::ftruncate(fd, 0) == 0 && n > 0) {
        ssize_t w = ::pwrite(fd, rec, static_cast<std::size_t>(n), 0);
        (void)w;
    }
}

void clear_record(int fd) {
    int r = ::ftruncate(fd, 0);
    (void)r;
}

// A lock directory that cannot be used leaves every node-wide lock
// unavailable: said once per directory on standard error, with the cause,
// and kept for the message log (named_mutex_dir_problem).
std::mutex g_problem_mu;
std::string g_problem_dir, g_problem;

void say_unusable(const std::string& dir, const std::string& why) {
    std::lock_guard lk(g_problem_mu);
    if (g_problem_dir == dir) return;
    g_problem_dir = dir;
    g_problem = "the lock directory " + dir + " cannot be used: " + why + "; node-wide locks are not available";
    std::fprintf(stderr, "dunax: %s\n", g_problem.c_str());
}

}  // namespace

class NamedMutex {
public:
    std::shared_ptr<Shared> s;
};

NamedMutex* named_mutex_open(const std::string& name, int* err) noexcept {
    int dummy = 0;
    if (!err) err = &dummy;
    *err = 0;
    try {
        if (name.empty()) {
            *err = EINVAL;
            return nullptr;
        }
        const LockDir d = lock_dir();
        const std::string why = check_dir(d, err);
        if (!why.empty()) {
            say_unusable(d.path, why);
            return nullptr;
        }
        std::string path = d.path + "/" + file_name(name);

        std::lock_guard lk(g_table_mu);
        auto& t = table();
        auto it = t.find(path);
        if (it == t.end()) {
            // The account's own directory holds files of this account only;
            // a directory the setting names may be shared by a group, whose
            // members must all open its files (umask must not keep them
            // out). Links are never followed.
            const mode_t mode = d.is_default ? 0600 : 0660;
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
            if (fd < 0) {
                *err = errno;
                say_unusable(d.path, "its lock file " + path + " cannot be opened (" + std::strerror(errno) + ")");
                return nullptr;
            }
            struct stat st{};
            std::string bad;
            if (::fstat(fd, &st) != 0)
                bad = std::strerror(errno);
            else if (!S_ISREG(st.st_mode))
                bad = "not a regular file";
            else if (d.is_default && st.st_uid != ::geteuid())
                bad = "it belongs to another user";
            if (!bad.empty()) {
                ::close(fd);
                *err = EPERM;
                say_unusable(d.path, "its lock file " + path + " cannot be used (" + bad + ")");
                return nullptr;
            }
            if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != mode) ::fchmod(fd, mode);
            auto s = std::make_shared<Shared>();
            s->path = path;
            s->fd = fd;
            it = t.emplace(path, std::move(s)).first;
        }
        auto* m = new NamedMutex{it->second};
        ++it->second->handles;
        return m;
    } catch (...) {
        *err = ENOMEM;
        return nullptr;
    }
}

WaitResult named_mutex_lock(NamedMutex* m, uint32_t timeout_ms) noexcept {
    if (!m || !m->s) return WaitResult::Failed;
    Shared& s = *m->s;
    const bool infinite = timeout_ms == kInfinite;
    const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout_ms);
    const auto self = std::this_thread::get_id();

    std::unique_lock lk(s.mu);
    // The holder takes it again.
    if (s.owner == self && s.depth > 0) {
        if (s.depth == UINT32_MAX) return WaitResult::Failed;
        ++s.depth;
        return WaitResult::Acquired;
    }
    // First the other threads of this process.
    while (s.owner != std::thread::id()) {
        if (infinite) {
            s.cv.wait(lk);
        } else if (s.cv.wait_until(lk, deadline) == std::cv_status::timeout &&
                   s.owner != std::thread::id()) {
            return WaitResult::Timeout;
        }
    }
    s.owner = self;
    s.depth = 0;
    lk.unlock();

    auto give_up = [&](WaitResult r) {
        std::lock_guard g(s.mu);
        s.owner = std::thread::id();
        s.depth = 0;
        s.cv.notify_one();
        return r;
    };

    // Then the other processes, by polling the lock file.
    for (;;) {
        if (::flock(s.fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return give_up(WaitResult::Failed);
        auto now = Clock::now();
        if (!infinite && now >= deadline) return give_up(WaitResult::Timeout);
        auto step = infinite ? kPollStep
                             : std::min<Clock::duration>(kPollStep, deadline - now);
        std::this_thread::sleep_for(step);
    }

    bool abandoned = record_present(s.fd);
    write_record(s.fd);
    lk.lock();
    s.depth = 1;
    return abandoned ? WaitResult::Abandoned : WaitResult::Acquired;
}

bool named_mutex_unlock(NamedMutex* m) noexcept {
    if (!m || !m->s) return false;
    Shared& s = *m->s;
    std::lock_guard lk(s.mu);
    if (s.owner != std::this_thread::get_id() || s.depth == 0) return false;
    if (--s.depth > 0) return true;
    // Empty the record before dropping the lock: a holder that dies between
    // the two is simply not reported as abandoned.
    clear_record(s.fd);
    ::flock(s.fd, LOCK_UN);
    s.owner = std::thread::id();
    s.cv.notify_one();
    return true;
}

void named_mutex_close(NamedMutex* m) noexcept {
    if (!m) return;
    {
        std::lock_guard lk(g_table_mu);
        if (m->s && --m->s->handles == 0) table().erase(m->s->path);
    }
    delete m;  // the last reference closes the file and with it the flock
}

std::string named_mutex_dir() { return lock_dir().path; }

void testing_set_default_lock_stem(const std::string& stem) {
    std::lock_guard lk(g_stem_mu);
    g_test_stem = stem;
}

std::string named_mutex_dir_problem() {
    std::lock_guard lk(g_problem_mu);
    return g_problem_dir == lock_dir().path ? g_problem : std::string();
}

}  // namespace dunax::pal
