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

constexpr const char* kDefaultLockDir = "/tmp/dunax-locks";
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

// Creates the lock directory; the default one is shared by every user of
// the node and therefore sticky and world-writable like /tmp.
int ensure_dir(const std::string& dir, bool is_default) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    // Create the missing parents one by one.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    }
    if (is_default) ::chmod(dir.c_str(), 01777);
    return 0;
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
// unavailable: said once per directory on standard error, with the cause.
void say_unusable(const std::string& dir, int e) {
    static std::mutex mu;
    static std::string said;
    std::lock_guard lk(mu);
    if (said == dir) return;
    said = dir;
    std::fprintf(stderr, "dunax: the lock directory %s cannot be used (%s): node-wide locks are not available\n",
                 dir.c_str(), std::strerror(e));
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
        const char* env = std::getenv("DUNAX_LOCK_DIR");
        bool is_default = !env || !*env;
        std::string dir = is_default ? kDefaultLockDir : env;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (int e = ensure_dir(dir, is_default)) {
            *err = e;
            say_unusable(dir, e);
            return nullptr;
        }
        std::string path = dir + "/" + file_name(name);

        std::lock_guard lk(g_table_mu);
        auto& t = table();
        auto it = t.find(path);
        if (it == t.end()) {
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) {
                *err = errno;
                say_unusable(dir, *err);
                return nullptr;
            }
            // Every user of the node opens the same file; umask must not
            // lock the others out.
            struct stat st{};
            if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(fd, 0666);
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

std::string named_mutex_dir() {
    const char* env = std::getenv("DUNAX_LOCK_DIR");
    return (env && *env) ? std::string(env) : std::string(kDefaultLockDir);
}

}  // namespace dunax::pal
