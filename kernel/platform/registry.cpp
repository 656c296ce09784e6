// The node's registry in one .reg text file: the cached copy of the file,
// re-read when the file changes, and writes that replace the file
// atomically under the node-wide lock. The text format itself is in
// registry_text.cpp.
#include "kernel/platform/registry.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernel/platform/named_mutex.h"
#include "kernel/platform/registry_text.h"

namespace dunax::pal::reg {

namespace {

constexpr const char* kDefaultFile = "/var/lib/dunax/registry.reg";
constexpr const char* kLockName = "DUNAX_REGISTRY_FILE_LOCK";
// A writer waits this long for another writer before giving up.
constexpr uint32_t kWriteLockTimeoutMs = 10000;

// ---- the cache -------------------------------------------------------------

struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    // A change of owner or mode changes only these (and the change time):
    // they decide whether the file is trusted, so they are part of the stamp.
    long long ctime_ns = 0;
    uid_t uid = 0;
    mode_t mode = 0;
    uid_t dir_uid = 0;
    mode_t dir_mode = 0;
    long long dir_ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// A file changed less than this before it was read may change again within
// the file system's time granularity without a visible stamp change: such a
// cached copy is not trusted and the file is read again.
constexpr long long kRacyWindowNs = 1000000000LL;

std::mutex g_mu;
std::string g_path;
FileStamp g_stamp;
long long g_loaded_ns = 0;  // real time at which the cached copy was read
Model* g_model = nullptr;  // lives to process end
std::string g_pending;     // a distrust line not yet reported; under g_mu
bool g_ignored = false;    // the cached copy is empty because the file is not trusted
// Counts the times the cached copy was replaced (0: never read).
uint64_t g_version = 0;
// Counts this process's writes, so that a read scope notices them.
std::atomic<uint64_t> g_writes{0};

std::atomic<DistrustReporter> g_reporter{nullptr};
std::atomic<bool> g_reported{false};

// The calling thread's read scopes: how deep, and whether (and after which
// write of this process) the file was looked at in the outermost one.
struct ScopeState {
    int depth = 0;
    bool checked = false;
    bool by_wait = false;  // checked by a wait that watched the watch (see quiet_during)
    uint64_t writes = 0;
    uint64_t version = 0;  // g_version when the file was looked at
};
thread_local ScopeState t_scope;

const char* registry_path_text() {
    const char* e = std::getenv("DUNAX_REGISTRY_FILE");
    return (e && *e) ? e : kDefaultFile;
}

std::string registry_path() { return registry_path_text(); }

long long ns_of(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// dir_of() into out without allocating; false when it does not fit.
bool dir_of(const char* path, char* out, std::size_t cap) {
    const char* slash = std::strrchr(path, '/');
    const char* text = !slash ? "." : slash == path ? "/" : path;
    const std::size_t n = !slash ? 1 : slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (n >= cap) return false;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return true;
}

FileStamp stamp_of(const char* path) {
    FileStamp s;
    struct stat st{};
    if (::stat(path, &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime_ns = ns_of(st.st_mtim);
    s.ctime_ns = ns_of(st.st_ctim);
    s.uid = st.st_uid;
    s.mode = st.st_mode;
    struct stat dst{};
    char dir[PATH_MAX];
    if (dir_of(path, dir, sizeof dir) && ::stat(dir, &dst) == 0) {
        s.dir_uid = dst.st_uid;
        s.dir_mode = dst.st_mode;
        s.dir_ctime_ns = ns_of(dst.st_ctim);
    }
    return s;
}

// ---- change notification ---------------------------------------------------
//
// Looking at the file takes two path walks, and servers and clients look
// once per message. Where the kernel reports every change the stamp would
// show, a watch says whether anything changed since the copy was read:
// inotify on the file, on its folder and on every folder above it (for the
// name that leads down), and the mount table's change signal. The checking
// thread reads them itself, without blocking: the system call that makes a
// change queues its event before it returns, so a change made before a
// message was sent is seen when that message is checked (a thread reading
// events in the background could still be behind).

struct Watch {
    int fd = -1;          // inotify
    int mounts = -1;      // /proc/self/mountinfo: readable for priority data after a mount change
    std::string path;     // the file watched for; empty when there is no watch
    std::string tried;    // the path a watch was last set up (or tried) for
    // Each watch descriptor with the entry name its events must carry to
    // count ("": every event counts).
    std::vector<std::pair<int, std::string>> names;
    bool broken = false;  // reading failed once: stamps from then on
    uint64_t generation = 0;  // counts the watches set up and given up
};
Watch g_watch;  // under g_mu

void close_watch() {
    ++g_watch.generation;
    if (g_watch.fd >= 0) ::close(g_watch.fd);
    if (g_watch.mounts >= 0) ::close(g_watch.mounts);
    g_watch.fd = g_watch.mounts = -1;
    g_watch.path.clear();
}

void unwatch() {
    close_watch();
    g_watch.names.clear();
}

// A child of fork must not read the parent's events (each would hide them
// from the other): it sets up a watch of its own.
void forget_watch_in_child() {
    close_watch();
    g_watch.tried.clear();
}

// File systems on which inotify sees every change. On network and user-space
// file systems (NFS, SMB, FUSE, 9p, ...) another machine or a server process
// may change the file without an event here.
bool notifies_every_change(const char* dir) {
    constexpr unsigned long kZfs = 0x2fc12fc1;
    struct statfs fs{};
    if (::statfs(dir, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case RAMFS_MAGIC:
        case kZfs:
            return true;
        default:
            return false;
    }
}

// Sets up a watch for path, dropping the one before. False (and no watch)
// where a watch would miss a change the stamp sees: a relative path, a
// link anywhere on it, a missing folder, a file that is neither a regular
// file nor missing, a file system not known to report every change.
bool watch(const std::string& path) {
    unwatch();
    g_watch.tried = path;
    if (g_watch.broken || path.empty() || path[0] != '/') return false;
    static const int at_fork = ::pthread_atfork(nullptr, nullptr, forget_watch_in_child);
    if (at_fork != 0) return false;
    g_watch.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    g_watch.mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (g_watch.fd < 0 || g_watch.mounts < 0) {
        unwatch();
        return false;
    }
    // The watches come first, the checks after: a change after a check is
    // then an event.
    constexpr uint32_t kEntry = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    for (std::size_t end = 0;;) {  // path[0, end) is the folder, "/" when end is 0
        const std::size_t next = path.find('/', end + 1);
        const std::string dir = end == 0 ? std::string("/") : path.substr(0, end);
        // In a folder above, the entry that leads on is a folder: no content
        // events (a busy /tmp would wake every check).
        const uint32_t mask = next == std::string::npos ? kEntry : kEntry & ~(IN_MODIFY | IN_CLOSE_WRITE);
        const int wd = ::inotify_add_watch(g_watch.fd, dir.c_str(), mask | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (wd < 0 || !notifies_every_change(dir.c_str())) {
            unwatch();
            return false;
        }
        g_watch.names.emplace_back(wd, path.substr(end + 1, next == std::string::npos ? next : next - end - 1));
        if (next == std::string::npos) break;
        end = next;
    }
    // The file itself too: a change through another hard link, or of a file
    // mounted over this name, reaches only the file's own watch.
    const int wd = ::inotify_add_watch(g_watch.fd, path.c_str(), kEntry | IN_DONT_FOLLOW);
    if (wd >= 0)
        g_watch.names.emplace_back(wd, std::string());
    else if (errno != ENOENT) {
        unwatch();
        return false;
    }
    const std::string dir = dir_of(path);
    char real[PATH_MAX];
    struct stat st{};
    const bool plain = ::realpath(dir.c_str(), real) && dir == real &&
                       (::lstat(path.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT);
    if (!plain) {
        unwatch();
        return false;
    }
    g_watch.path = path;
    return true;
}

// Whether the watch reports no change since it was set up; false when it
// does, or when it can no longer be read. Reads without blocking.
bool quiet() {
    struct pollfd p[2] = {{g_watch.fd, POLLIN, 0}, {g_watch.mounts, POLLPRI, 0}};
    const int n = ::poll(p, 2, 0);
    if (n == 0) return true;
    if (n < 0) {
        if (errno != EINTR) g_watch.broken = true;
        return false;
    }
    if (p[1].revents || !(p[0].revents & POLLIN)) {
        // A mount change is a change; anything but data from inotify is a fault.
        if (p[0].revents & (POLLERR | POLLNVAL)) g_watch.broken = true;
        return false;
    }
    // Events for other names in these folders do not count; a folder that
    // keeps them coming counts as changed after a few reads.
    alignas(struct inotify_event) char buf[4096];
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t len = ::read(g_watch.fd, buf, sizeof buf);
        if (len < 0) {
            if (errno == EAGAIN) return true;
            if (errno != EINTR) g_watch.broken = true;
            return false;
        }
        if (len == 0) {
            g_watch.broken = true;
            return false;
        }
        for (std::size_t at = 0; at + sizeof(struct inotify_event) <= static_cast<std::size_t>(len);) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
            at += sizeof(struct inotify_event) + ev->len;
            if (at > static_cast<std::size_t>(len)) return false;
            bool counts = true;  // an overflow, or an unknown descriptor
            for (const auto& [wd, name] : g_watch.names)
                if (wd == ev->wd) counts = name.empty() || ev->len == 0 || name == ev->name;
            if (counts) return false;
        }
    }
    return false;
}

// ---- trust -----------------------------------------------------------------

// Why what (the file or a folder), with this status, may not be trusted;
// empty when it may.
// The node's service account (DUNAX_NODE_ACCOUNT, default "dunax"), whose
// programs keep the node's registry: its files are trusted like root's.
// -1 when the account does not exist. Looked up whenever the file is
// judged (when it changed), so the setting is the one in effect then.
int64_t node_account_uid() {
    const char* name = std::getenv("DUNAX_NODE_ACCOUNT");
    if (!name || !*name) name = "dunax";
    struct passwd pw{};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwnam_r(name, &pw, buf, sizeof buf, &found) != 0 || !found) return -1;
    return static_cast<int64_t>(found->pw_uid);
}

std::string distrust_of(const struct stat& st, const std::string& what) {
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0 && static_cast<int64_t>(st.st_uid) != node_account_uid())
        return what + " belongs to uid " + std::to_string(st.st_uid) + ", neither this process's user (uid " +
               std::to_string(me) + "), the node's account nor root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "group or others may write " + what + " (mode " + mode + ")";
    }
    return std::string();
}

// The same for the folder dir; empty when it is missing or not a folder
// (then there is no file in it either).
std::string folder_distrust(const std::string& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    return distrust_of(st, "its folder " + dir);
}

std::string distrust_line(const std::string& path, const std::string& why) {
    return "the registry file " + path + " is ignored: " + why +
           "; every setting takes its default, socket security is on, and writes to it are refused";
}

// Says it once per process: on standard error and to the reporter.
void report(const std::string& line) noexcept {
    if (line.empty() || g_reported.exchange(true)) return;
    std::fprintf(stderr, "dunax: %s\n", line.c_str());
    std::fflush(stderr);
    if (DistrustReporter r = g_reporter.load()) r(line.c_str());
}

// The file at path as far as it may be read.
struct Loaded {
    Model model;
    bool exists = false;
    mode_t mode = 0;
    int error = 0;         // errno of a file that exists but cannot be read
    std::string distrust;  // why it (or, when missing, its folder) is not trusted
};

Loaded load(const std::string& path) {
    Loaded r;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        // Nothing to read; a write would put the file into this folder.
        r.distrust = folder_distrust(dir_of(path));
        return r;
    }
    r.exists = true;
    r.mode = st.st_mode & 07777;
    // Without blocking: a FIFO put in its place must not hold up the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        r.error = errno;
        return r;
    }
    // What was opened is what is judged, so a swap after the check is no use.
    if (::fstat(fd, &st) != 0)
        r.error = errno;
    else if (!S_ISREG(st.st_mode))
        r.distrust = "it is not a regular file";
    else
        r.distrust = distrust_of(st, "it");
    if (!r.error && r.distrust.empty()) {
        const std::string named = dir_of(path);
        r.distrust = folder_distrust(named);
        char real[PATH_MAX];
        if (r.distrust.empty() && ::realpath(path.c_str(), real)) {
            const std::string held_by = dir_of(real);
            if (held_by != named) r.distrust = folder_distrust(held_by);
        }
    }
    std::string text;
    if (!r.error && r.distrust.empty()) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                text.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                r.error = errno;
                break;
            }
        }
    }
    ::close(fd);
    if (!r.error && r.distrust.empty()) r.model = parse(text);
    return r;
}

// The copy just looked at, noted in the thread's read scope. Caller holds g_mu.
const Model& scoped(uint64_t writes) {
    if (t_scope.depth > 0) {
        t_scope.checked = true;
        t_scope.by_wait = false;
        t_scope.writes = writes;
        t_scope.version = g_version;
    }
    return *g_model;
}

// The current model, re-read when the file changed. Caller holds g_mu.
const Model& current() {
    // Within a read scope the file is looked at once.
    if (t_scope.depth > 0 && t_scope.checked && g_model && !g_path.empty() &&
        t_scope.writes == g_writes.load(std::memory_order_acquire)) {
        t_scope.by_wait = false;  // used: the scope's one reading from now on
        return *g_model;
    }
    const uint64_t writes = g_writes.load(std::memory_order_acquire);
    // The path as text: looking at an unchanged file allocates nothing.
    const char* path = registry_path_text();
    const bool have = g_model && g_path == path;
    // With a watch and no event the copy is current: every change, however
    // quick, makes an event, so neither the stamp nor the racy re-read is
    // needed.
    if (have && g_watch.path == path && quiet()) return scoped(writes);
    // After an event the watch is set up again and a new path is tried; a
    // path that could not be watched is tried again when the file is
    // re-read. Always before the stamp or the load it guards.
    const bool again = g_watch.path == path || g_watch.tried != path;
    if (again) watch(path);
    FileStamp st = stamp_of(path);
    bool racy = st.exists && g_loaded_ns - st.mtime_ns < kRacyWindowNs;
    if (!have || !(st == g_stamp) || racy) {
        if (!again) watch(path);
        struct timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        Loaded l = load(path);
        g_ignored = l.exists && !l.distrust.empty();
        if (g_ignored && !g_reported.load()) g_pending = distrust_line(path, l.distrust);
        if (!g_model) g_model = new Model();
        *g_model = std::move(l.model);
        g_path = path;
        g_stamp = st;
        g_loaded_ns = ns_of(now);
        ++g_version;
    }
    return scoped(writes);
}

template <class F>
auto read(F f) noexcept -> decltype(f(std::declval<const Model&>())) {
    try {
        std::string pending;
        auto result = [&] {
            std::lock_guard lk(g_mu);
            auto r = f(current());
            pending.swap(g_pending);
            return r;
        }();
        report(pending);
        return result;
    } catch (...) {
        return {};
    }
}

// The registry holds the node's settings and no secrets, and programs of
// every account read it (one that root keeps): a new file is made 0644 and
// the folders made for it 0755, whatever the writer's umask (a service's
// is often 0077). An existing file keeps its mode.
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewDirMode = 0755;

int write_file_atomically(const std::string& path, const std::string& content, mode_t mode) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (!dir.empty()) {
        for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
            if (pos != dir.size() && dir[pos] != '/') continue;
            const std::string part = dir.substr(0, pos);
            if (::mkdir(part.c_str(), kNewDirMode) == 0)
                ::chmod(part.c_str(), kNewDirMode);
            else if (errno != EEXIST)
                return errno;
        }
    }
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return errno;
    int err = 0;
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0 && !err) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    if (!err && ::fchmod(fd, mode) != 0) err = errno;
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(name.data(), path.c_str()) != 0) err = errno;
    if (err) ::unlink(name.data());
    return err;
}

// Runs a change on the file's current content under the cross-process lock.
// f returns false when nothing needs to be written.
template <class F>
int modify(F f) noexcept {
    try {
        // The named mutex also keeps this process's other writers out; readers
        // go on with the cache meanwhile (the rename is atomic).
        int err = 0;
        NamedMutex* nm = named_mutex_open(kLockName, &err);
        if (!nm) return err ? err : EIO;
        int result = 0;
        std::string distrusted;
        {
            NamedLock hold(nm, kWriteLockTimeoutMs);
            if (!hold.owns()) {
                result = hold.result() == WaitResult::Timeout ? ETIMEDOUT : EIO;
            } else {
                std::string path = registry_path();
                // Read afresh: another process may have written since our cache.
                Loaded cur = load(path);
                if (!cur.distrust.empty()) {
                    result = EPERM;
                    distrusted = distrust_line(path, cur.distrust);
                } else if (cur.error) {
                    // Written from an empty copy, every other value would be lost.
                    result = cur.error;
                } else if (f(cur.model)) {
                    mode_t mode = cur.exists ? cur.mode : kNewFileMode;
                    result = write_file_atomically(path, serialize(cur.model), mode);
                }
                std::lock_guard lk(g_mu);
                g_path.clear();  // the next read re-reads the file
                g_writes.fetch_add(1, std::memory_order_acq_rel);
            }
        }
        named_mutex_close(nm);
        // Outside every lock: the reporter writes to the message log, whose
        // writer may read (and write) the registry itself.
        report(distrusted);
        return result;
    } catch (...) {
        return ENOMEM;
    }
}

}  // namespace

// ---- interface ------------------------------------------------------------

bool ignored() noexcept {
    return read([](const Model&) { return g_ignored; });
}

bool key_exists(const std::string& key) {
    return read([&](const Model& m) -> bool {
        std::string norm = normalize_key(key);
        for (const auto& k : m.keys)
            if (is_within(k.name, norm)) return true;
        return false;
    });
}

std::optional<uint32_t> get_dword(const std::string& key, const std::string& name) {
    return read([&](const Model& m) -> std::optional<uint32_t> {
        const Value* v = lookup(m, key, name);
        if (!v || v->type != kDword) return std::nullopt;
        return v->dword;
    });
}

std::optional<std::string> get_string(const std::string& key, const std::string& name) {
    return read([&](const Model& m) -> std::optional<std::string> {
        const Value* v = lookup(m, key, name);
        if (!v) return std::nullopt;
        if (v->type == kSz) return v->text;
        if (v->type == kExpandSz) return decode_sz(v->data);
        return std::nullopt;
    });
}

std::optional<std::vector<std::string>> get_multi_string(const std::string& key,
                                                         const std::string& name) {
    return read([&](const Model& m) -> std::optional<std::vector<std::string>> {
        const Value* v = lookup(m, key, name);
        if (!v || v->type != kMultiSz) return std::nullopt;
        return decode_multi(v->data);
    });
}

std::optional<std::vector<uint8_t>> get_binary(const std::string& key, const std::string& name) {
    return read([&](const Model& m) -> std::optional<std::vector<uint8_t>> {
        const Value* v = lookup(m, key, name);
        if (!v || v->type == kSz || v->type == kDword) return std::nullopt;
        return v->data;
    });
}

std::vector<std::string> value_names(const std::string& key) {
    return read([&](const Model& m) -> std::vector<std::string> {
        std::string norm = normalize_key(key);
        std::vector<std::string> out;
        for (const auto& k : m.keys) {
            if (!iequal(k.name, norm)) continue;
            for (const auto& v : k.values)
                if (!v.raw) out.push_back(v.name);
        }
        return out;
    });
}

std::vector<std::string> subkeys(const std::string& key) {
    return read([&](const Model& m) -> std::vector<std::string> {
        std::string norm = normalize_key(key);
        std::vector<std::string> out;
        for (const auto& k : m.keys) {
            if (!is_within(k.name, norm) || k.name.size() == norm.size()) continue;
            std::string rest = k.name.substr(norm.empty() ? 0 : norm.size() + 1);
            std::string child = rest.substr(0, rest.find('\\'));
            bool seen = false;
            for (const auto& o : out) seen = seen || iequal(o, child);
            if (!seen && !child.empty()) out.push_back(child);
        }
        return out;
    });
}

int set_dword(const std::string& key, const std::string& name, uint32_t value) {
    return modify([&](Model& m) {
        Value v;
        v.name = name;
        v.type = kDword;
        v.dword = value;
        put_value(m, key, std::move(v));
        return true;
    });
}

int set_string(const std::string& key, const std::string& name, const std::string& value) {
    return modify([&](Model& m) {
        Value v;
        v.name = name;
        v.type = kSz;
        v.text = value;
        put_value(m, key, std::move(v));
        return true;
    });
}

int set_multi_string(const std::string& key, const std::string& name,
                     const std::vector<std::string>& value) {
    return modify([&](Model& m) {
        Value v;
        v.name = name;
        v.type = kMultiSz;
        v.data = encode_multi(value);
        put_value(m, key, std::move(v));
        return true;
    });
}

int delete_value(const std::string& key, const std::string& name) {
    int missing = 0;
    int r = modify([&](Model& m) {
        Key* k = find_key(m, normalize_key(key));
        Value* v = k ? find_value(*k, name) : nullptr;
        if (!v) {
            missing = ENOENT;
            return false;
        }
        std::erase_if(k->values, [&](const Value& x) { return &x == v; });
        return true;
    });
    return r ? r : missing;
}

int create_key(const std::string& key) {
    return modify([&](Model& m) {
        std::string norm = normalize_key(key);
        if (norm.empty()) return false;
        for (const auto& k : m.keys)
            if (is_within(k.name, norm)) return false;  // exists, maybe as a parent
        m.keys.push_back(Key{norm, {}});
        return true;
    });
}

int delete_key(const std::string& key) {
    int missing = 0;
    int r = modify([&](Model& m) {
        std::string norm = normalize_key(key);
        if (norm.empty()) {
            missing = EINVAL;
            return false;
        }
        std::size_t before = m.keys.size();
        erase_key_tree(m, norm);
        if (m.keys.size() == before) {
            missing = ENOENT;
            return false;
        }
        return true;
    });
    return r ? r : missing;
}

std::string file_path() { return registry_path(); }

uint64_t content_version() noexcept {
    if (t_scope.depth > 0 && t_scope.checked && t_scope.writes == g_writes.load(std::memory_order_acquire))
        return t_scope.version;
    try {
        std::string pending;
        uint64_t version;
        {
            std::lock_guard lk(g_mu);
            current();
            version = g_version;
            pending.swap(g_pending);
        }
        report(pending);
        return version;
    } catch (...) {
        return 0;
    }
}

WaitWatch wait_watch() noexcept {
    WaitWatch w;
    try {
        std::lock_guard lk(g_mu);
        const char* path = registry_path_text();
        if (t_scope.depth == 0 || (t_scope.checked && !t_scope.by_wait) || !g_model || g_path != path ||
            g_watch.path != path || g_watch.broken)
            return w;
        w.fds[0] = g_watch.fd;
        w.events[0] = POLLIN;
        w.fds[1] = g_watch.mounts;
        w.events[1] = POLLPRI;
        w.n = 2;
        w.generation = g_watch.generation;
        w.writes = g_writes.load(std::memory_order_acquire);
    } catch (...) {
        w.n = 0;
    }
    return w;
}

void quiet_during(const WaitWatch& w, bool quiet) noexcept {
    if (w.n == 0 || t_scope.depth == 0) return;
    if (!quiet) {
        // Something may have changed: the first read looks for itself.
        if (t_scope.by_wait) t_scope.checked = t_scope.by_wait = false;
        return;
    }
    try {
        std::lock_guard lk(g_mu);
        if (w.generation != g_watch.generation || g_watch.path != registry_path_text() || !g_model) return;
        scoped(w.writes);
        t_scope.by_wait = true;
    } catch (...) {
    }
}

ReadScope::ReadScope() noexcept {
    if (t_scope.depth++ == 0) t_scope.checked = t_scope.by_wait = false;
}

ReadScope::~ReadScope() {
    if (--t_scope.depth == 0) t_scope.checked = false;
}

void set_distrust_reporter(DistrustReporter reporter) noexcept { g_reporter.store(reporter); }

void testing_forget_distrust_report() noexcept {
    g_reported.store(false);
    std::lock_guard lk(g_mu);
    g_path.clear();  // judged afresh at the next read
    g_pending.clear();
}

}  // namespace dunax::pal::reg
