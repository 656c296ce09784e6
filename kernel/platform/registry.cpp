// The node's registry in one .reg text file: the cached copy of the file,
// re-read when the file changes, and writes that replace the file
// atomically under the node-wide lock. The text format itself is in
// registry_text.cpp.
#include "kernel/platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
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
// Counts the times the cached copy was replaced (0: never read).
uint64_t g_version = 0;
// Counts this process's writes, so that a read scope notices them.
std::atomic<uint64_t> g_writes{0};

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

FileStamp stamp_of(const char* path) {
    FileStamp s;
    struct stat st{};
    if (::stat(path, &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return s;
}

Model load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return Model{};
    std::stringstream ss;
    ss << f.rdbuf();
    return parse(ss.str());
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
        Model m = st.exists ? load(path) : Model{};
        if (!g_model) g_model = new Model();
        *g_model = std::move(m);
        g_path = path;
        g_stamp = st;
        g_loaded_ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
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
        std::lock_guard lk(g_mu);
        return f(current());
    } catch (...) {
        return {};
    }
}

// The registry holds the node's settings and no secrets, and every program
// of the node reads it, whatever its account: a new file is made 0644 and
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
        {
            NamedLock hold(nm, kWriteLockTimeoutMs);
            if (!hold.owns()) {
                result = hold.result() == WaitResult::Timeout ? ETIMEDOUT : EIO;
            } else {
                std::string path = registry_path();
                // Read afresh: another process may have written since our cache.
                struct stat st{};
                bool exists = ::stat(path.c_str(), &st) == 0;
                Model m = exists ? load(path) : Model{};
                if (f(m)) {
                    mode_t mode = exists ? (st.st_mode & 07777) : kNewFileMode;
                    result = write_file_atomically(path, serialize(m), mode);
                }
                std::lock_guard lk(g_mu);
                g_path.clear();  // the next read re-reads the file
                g_writes.fetch_add(1, std::memory_order_acq_rel);
            }
        }
        named_mutex_close(nm);
        return result;
    } catch (...) {
        return ENOMEM;
    }
}

}  // namespace

// ---- interface ------------------------------------------------------------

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
        std::lock_guard lk(g_mu);
        current();
        return g_version;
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

}  // namespace dunax::pal::reg
