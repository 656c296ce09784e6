// The node's registry in one .reg text file: the cached copy of the file,
// re-read when the file changes, and writes that replace the file
// atomically under the node-wide lock. The text format itself is in
// registry_text.cpp.
#include "kernel/platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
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

// The current model, re-read when the file changed. Caller holds g_mu.
const Model& current() {
    // Within a read scope the file is looked at once.
    if (t_scope.depth > 0 && t_scope.checked && g_model && !g_path.empty() &&
        t_scope.writes == g_writes.load(std::memory_order_acquire))
        return *g_model;
    const uint64_t writes = g_writes.load(std::memory_order_acquire);
    // The path as text: looking at an unchanged file allocates nothing.
    const char* path = registry_path_text();
    FileStamp st = stamp_of(path);
    bool racy = st.exists && g_loaded_ns - st.mtime_ns < kRacyWindowNs;
    if (!g_model || g_path != path || !(st == g_stamp) || racy) {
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
    if (t_scope.depth > 0) {
        t_scope.checked = true;
        t_scope.writes = writes;
        t_scope.version = g_version;
    }
    return *g_model;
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

ReadScope::ReadScope() noexcept {
    if (t_scope.depth++ == 0) t_scope.checked = false;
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
