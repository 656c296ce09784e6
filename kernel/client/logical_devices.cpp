/*
 * Looks up, lists, adds, changes and deletes records of the logical devices file, matching device
 * names without regard to case. Look-ups and listings read the file without the node-wide lock;
 * adds and rewrites open that lock on demand and hold it from their first read to their last
 * write. A change or delete supplies a filter, and one shared routine passes the records from the
 * backup copy through it into a temporary file that then replaces the original. The listing keeps
 * one open stream for the process between calls, guarded by its own mutex. Results are reported as
 * codes pushed on the caller's block.
 */
#include "kernel/client/logical_devices.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>

#include "dunax/dunax_client.h"
#include "kernel/client/boundary.h"
#include "kernel/client/strings.h"
#include "kernel/foundation/diag_hooks.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/logical_devices_file.h"
#include "kernel/foundation/name_field.h"
#include "kernel/platform/named_mutex.h"

namespace fs = std::filesystem;

namespace dunax::client::devices {

namespace testing {
std::function<bool(const std::string&)> before_replace;
}

namespace {

// Guards the opening of g_lock, so two threads cannot both open the named mutex. It does not
// protect the file; the named mutex does that.
std::mutex g_lock_mu;
// Null until open_lock succeeds; after that the handle is kept, and nothing here closes it.
pal::NamedMutex* g_lock = nullptr;

// The enumeration cursor of DUNAX_CLIENT_VIEW_ALL_DEVICES: one per process.
std::mutex g_enum_mu;
// Stays open from one call of view_all_devices to the next, which is how the listing remembers its
// position.
std::FILE* g_enum_file = nullptr;
// Set after g_enum_file has been opened, so true implies a stream that can be read.
bool g_enum_active = false;

// The caller holds g_enum_mu. Calling it with no listing under way does no harm, so the start, the
// end and the error path can share it.
void end_enumeration() noexcept {
    if (g_enum_file) std::fclose(g_enum_file);
    g_enum_file = nullptr;
    g_enum_active = false;
}

// Closes an input stream on whichever return leaves the scope. Output streams are closed by hand
// instead, because the result of their fclose decides whether the write succeeded.
struct FileCloser {
    std::FILE* f;
    ~FileCloser() {
        if (f) std::fclose(f);
    }
};

// Copies src to dst byte for byte, replacing dst.
bool copy_file(const std::string& src, const std::string& dst, DUNAX_ERRBLK* blk) {
    std::FILE* in = std::fopen(src.c_str(), "rb");
    if (!in) {
        push(blk, err::LDEV_COPY_SOURCE_OPEN_FAILED);
        return false;
    }
    FileCloser ci{in};
    // Opening with wb empties dst at once, so a failure further on leaves it incomplete; src is
    // opened for reading only.
    std::FILE* out = std::fopen(dst.c_str(), "wb");
    if (!out) {
        push(blk, err::LDEV_COPY_DEST_CREATE_FAILED);
        return false;
    }
    char buf[8192];
    bool ok = true;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        if (std::fwrite(buf, 1, n, out) != n) {
            ok = false;
            break;
        }
    }
    // fread returns 0 both at the end of the file and on a read error, so without this test a
    // partly read source would count as a full copy.
    if (std::ferror(in)) ok = false;
    // Buffered bytes may reach the disk only at the close, so a full disk can first show up here.
    if (std::fclose(out) != 0) ok = false;
    if (!ok) push(blk, err::LDEV_COPY_DEST_CREATE_FAILED);
    return ok;
}

// A temporary file beside the logical devices file that no other writer
// uses, with the file's own permissions.
std::FILE* create_temp(std::string* path) {
    // The generator is shared by the threads of the process and changes its state on each draw,
    // hence the mutex around it.
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint64_t r;
        {
            std::lock_guard lk(mu);
            r = rng();
        }
        char suffix[32];
        // The number is padded to 16 hex digits: r = 255 gives .00000000000000ff.tmp, 21
        // characters and a NUL, which fits the 32 bytes.
        std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(r));
        *path = ldev::file_path() + suffix;
        // The x makes the open fail when the name is already taken, so another writer's temporary
        // file is not overwritten. Such a clash draws a new name, up to 16 times; another error
        // gives up at once with null.
        std::FILE* f = std::fopen(path->c_str(), "wx");
        if (!f) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        std::error_code ec;
        // The rename later puts this new file in place of the old one, permissions included.
        // Without this step the file would take on the creating process's default mode and other
        // users might lose access. A failure here is ignored and the default mode stays.
        auto st = fs::status(ldev::file_path(), ec);
        if (!ec) fs::permissions(*path, st.permissions(), ec);
        return f;
    }
    return nullptr;
}

enum class Rewrite { Change, Delete };

// The codes one operation reports for each way a rewrite can fail. The callers fill it by
// position, so the order of the fields matters. file_open serves both for a temporary file that
// cannot be created and for a rename that fails.
struct RewriteCodes {
    Code backup_failed, backup_open, file_open, write_failed, not_found;
};

// Copy-then-filter under the node-wide lock. The filter returns false for a
// record that is dropped and may change the record it keeps.
template <class Filter>
void rewrite(const RewriteCodes& codes, Filter&& filter, DUNAX_ERRBLK* blk) {
    // Opening is tried again here, so a lock that could not be had at start-up gets another chance
    // with each rewrite.
    open_lock();
    // Without the lock another process's rewrite could be lost: nothing is
    // changed then.
    pal::NamedLock lock(g_lock, pal::kInfinite);
    if (!lock.owns()) return (void)push(blk, err::LDEV_LOCK_UNAVAILABLE);

    const std::string path = ldev::file_path();
    // The backup is also the input of the filter loop below, so it must be complete before reading
    // starts. On failure the block holds the copy's own code with backup_failed pushed after it.
    if (!copy_file(path, ldev::backup_path(), blk)) {
        push(blk, codes.backup_failed);
        return;
    }
    std::FILE* in = std::fopen(ldev::backup_path().c_str(), "r");
    if (!in) {
        push(blk, codes.backup_open);
        return;
    }
    FileCloser ci{in};
    std::string temp;
    std::FILE* out = create_temp(&temp);
    if (!out) {
        push(blk, codes.file_open);
        return;
    }
    // From here on every failure removes the temporary file and leaves the
    // logical devices file as it was.
    auto abandon = [&](std::FILE* still_open) {
        if (still_open) std::fclose(still_open);
        std::error_code ec;
        fs::remove(temp, ec);
        push(blk, codes.write_failed);
    };
    bool matched = false;
    ldev::Record r;
    // The same record and the same matched flag serve the whole loop: the filter sets the flag and
    // does not clear it, so one hit anywhere is remembered, and several records of the same name
    // are all treated alike.
    while (ldev::read_record(in, &r)) {
        bool keep = filter(r, &matched);
        if (keep && !ldev::write_record(out, r.name, r.node, r.service, r.history)) {
            abandon(out);
            return;
        }
    }
    bool ok = std::fflush(out) == 0 && !std::ferror(out);
    // The close stands before the && so that it runs even when the flush failed; the other way
    // round the stream would stay open.
    ok = (std::fclose(out) == 0) && ok;
    if (!ok) {
        abandon(nullptr);
        return;
    }
    if (testing::before_replace && !testing::before_replace(temp)) {
        abandon(nullptr);
        return;
    }
    std::error_code ec;
    // The temporary file lies in the same directory, so the rename stays within one file system
    // and on POSIX replaces the file in one step. A reader that already has the old file open goes
    // on reading the old content.
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        push(blk, codes.file_open);
        return;
    }
    // A missing device is reported after the replacement: the file has then been written anew with
    // the records the filter kept, and the backup refreshed.
    if (!matched) push(blk, codes.not_found);
}

void copy_field(char* dst, const char* src) { util::copy_name(dst, src, ldev::kFieldLen); }

}  // namespace

// Can be called repeatedly: an open handle is kept, and a failed open leaves g_lock null so that
// the next call tries again.
bool open_lock() noexcept {
    std::lock_guard lk(g_lock_mu);
    if (g_lock) return true;
    int e = 0;
    g_lock = pal::named_mutex_open(kLockName, &e);
    return g_lock != nullptr;
}


}  // namespace dunax::client::devices

using namespace dunax;
using dunax::ldev::Record;
namespace devices = dunax::client::devices;

namespace {

// The history service is optional: absent or empty is fine, anything else
// must be one valid field.
bool valid_history(const char* h) { return !h || !*h || ldev::valid_field(h); }

// Scans the file from the top and takes the first record whose name matches, so a later duplicate
// is not seen. It takes no lock itself; add_device calls it through view_device with the node-wide
// lock already held.
void view_record(const char* device, char* node, char* service, char* history,
                 DUNAX_ERRBLK* blk) {
    if (!device) return (void)push(blk, err::LDEV_VIEW_NO_NAME);
    if (!service || !history) return (void)push(blk, err::LDEV_VIEW_NO_SERVICE_OUTPUT);
    if (!node) return (void)push(blk, err::LDEV_VIEW_NO_NODE_OUTPUT);
    // The outputs are cleared before the file is opened, so a failed look-up leaves empty fields
    // and not the caller's old values.
    std::memset(node, 0, ldev::kFieldLen);
    std::memset(service, 0, ldev::kFieldLen);
    std::memset(history, 0, ldev::kFieldLen);
    std::FILE* f = std::fopen(ldev::file_path().c_str(), "r");
    if (!f) return (void)push(blk, err::LDEV_VIEW_OPEN_FAILED);
    char wanted[ldev::kFieldLen + 1];
    util::copy_name(wanted, device);
    // Both sides of the comparison are upper-cased, so pump1 finds a record stored as Pump1.
    client::upper(wanted);
    Record r;
    bool found = false;
    while (ldev::read_record(f, &r)) {
        client::upper(r.name);
        if (std::strncmp(r.name, wanted, ldev::kFieldLen) == 0) {
            found = true;
            break;
        }
    }
    // A path that names a directory opens but cannot be read.
    const bool unreadable = !found && std::ferror(f);
    std::fclose(f);
    if (unreadable) return (void)push(blk, err::LDEV_VIEW_OPEN_FAILED);
    if (!found) return (void)push(blk, err::LDEV_VIEW_NOT_FOUND);
    std::memcpy(node, r.node, ldev::kFieldLen);
    std::memcpy(service, r.service, ldev::kFieldLen);
    std::memcpy(history, r.history, ldev::kFieldLen);
    client::upper(node);
    client::upper(service);
    client::upper(history);
}

}  // namespace

namespace dunax::client::devices {

void view_device(const char* device, char* node, char* service, char* history,
                 DUNAX_ERRBLK* blk) noexcept {
    client::guarded(blk, err::LDEV_VIEW_OPEN_FAILED,
                    [&] { view_record(device, node, service, history, blk); });
}


// Each call holds g_enum_mu for its own duration only, while the position lives on in the shared
// stream. A new start therefore ends a listing that another caller had under way.
void view_all_devices(int32_t* cursor, char* device, char* node, char* service, char* history,
                      DUNAX_ERRBLK* blk) {
    std::lock_guard lk(devices::g_enum_mu);
    Code bad{0, 0};
    if (!device || !cursor)
        bad = err::LDEV_VIEW_NO_NAME;
    else if (!service || !history)
        bad = err::LDEV_VIEW_NO_SERVICE_OUTPUT;
    else if (!node)
        bad = err::LDEV_VIEW_NO_NODE_OUTPUT;
    if (bad.code) {
        // A bad argument ends the listing, so the caller has to start again with a cursor below 0;
        // the cursor itself is left as it was.
        devices::end_enumeration();
        push(blk, bad);
        return;
    }
    for (char* p : {device, node, service, history}) std::memset(p, 0, ldev::kFieldLen);
    // A negative cursor drops an unfinished listing and begins at the first record. Other values
    // continue, so 0 or 1 with no listing active goes straight to the end result: empty fields and
    // cursor 0.
    if (*cursor < 0) {
        devices::end_enumeration();
        devices::g_enum_file = std::fopen(ldev::file_path().c_str(), "r");
        if (!devices::g_enum_file) {
            push(blk, err::LDEV_VIEW_OPEN_FAILED);
            *cursor = 0;
            return;
        }
        devices::g_enum_active = true;
    }
    Record r;
    if (devices::g_enum_active && ldev::read_record(devices::g_enum_file, &r)) {
        std::memcpy(device, r.name, ldev::kFieldLen);
        std::memcpy(node, r.node, ldev::kFieldLen);
        std::memcpy(service, r.service, ldev::kFieldLen);
        std::memcpy(history, r.history, ldev::kFieldLen);
        for (char* p : {device, node, service, history}) client::upper(p);
        *cursor = 1;
        return;
    }
    // Reached at the end of the file, and the stream is closed at once, so a caller that reads to
    // the end leaves nothing open.
    devices::end_enumeration();
    *cursor = 0;
}

// The arguments are checked before the lock is taken. A history that is present but not a valid
// field reports the service's code.
void add_device(const char* device, const char* node, const char* service, const char* history,
                DUNAX_ERRBLK* blk) {
    if (!ldev::valid_field(device)) return (void)push(blk, err::LDEV_ADD_NO_NAME);
    if (!ldev::valid_field(service) || !valid_history(history))
        return (void)push(blk, err::LDEV_ADD_NO_SERVICE);
    if (!ldev::valid_field(node)) return (void)push(blk, err::LDEV_ADD_NO_NODE);
    client::guarded(blk, err::LDEV_ADD_WRITE_FAILED, [&] {
        // The look-up and the append run under the node-wide lock, so two
        // adds cannot both pass the look-up and an add cannot fall between
        // a rewrite's copy and its rename.
        devices::open_lock();
        pal::NamedLock lock(devices::g_lock, pal::kInfinite);
        if (!lock.owns()) return (void)push(blk, err::LDEV_LOCK_UNAVAILABLE);
        char n[ldev::kFieldLen], s[ldev::kFieldLen], h[ldev::kFieldLen];
        // The look-up is expected to fail for a new device, so its codes go to a private block and
        // do not reach the caller.
        DUNAX_ERRBLK priv = cleared_block();
        devices::view_device(device, n, s, h, &priv);
        // A failed look-up lets the add go on. That includes the open failure of a file that does
        // not exist yet, which the a+ below then creates.
        if (!failed(priv)) return (void)push(blk, err::LDEV_ADD_EXISTS);
        std::FILE* f = std::fopen(ldev::file_path().c_str(), "a+");
        if (!f) return (void)push(blk, err::LDEV_ADD_OPEN_FAILED);
        bool ok = ldev::write_record(f, device, node, service, history);
        // The call comes before the && ok here and in the close, so both run after a failed write
        // and the stream is closed in each case.
        ok = std::fflush(f) == 0 && ok;
        ok = std::fclose(f) == 0 && ok;
        if (!ok) push(blk, err::LDEV_ADD_WRITE_FAILED);
    });
}

void modify_device(const char* device, const char* node, const char* service,
                   const char* history, DUNAX_ERRBLK* blk) {
    if (!ldev::valid_field(device)) return (void)push(blk, err::LDEV_MODIF_NO_NAME);
    if (!ldev::valid_field(service) || !valid_history(history))
        return (void)push(blk, err::LDEV_MODIF_NO_SERVICE);
    if (!ldev::valid_field(node)) return (void)push(blk, err::LDEV_MODIF_NO_NODE);
    // A null history is stored as an empty field; the trace and the field copy both need a real
    // string.
    const char* hist = history ? history : "";
    diag_hooks::trace("[DUNAX_CLIENT_MODIF_DEVICE] We are going to modify the logical device [%s:%s:%s:%s]",
                  device, node, service, hist);
    client::guarded(blk, err::LDEV_MODIF_WRITE_FAILED, [&] {
        char wanted[ldev::kFieldLen + 1];
        util::copy_name(wanted, device);
        client::upper(wanted);
        const devices::RewriteCodes codes{err::LDEV_MODIF_BACKUP_FAILED, err::LDEV_MODIF_BACKUP_OPEN_FAILED,
                                       err::LDEV_MODIF_OPEN_FAILED, err::LDEV_MODIF_WRITE_FAILED,
                                       err::LDEV_MODIF_NOT_FOUND};
        devices::rewrite(
            codes,
            [&](Record& r, bool* matched) {
                // The name is upper-cased in the record itself, so records that do not match are
                // written back with upper-case names too. A match gets the name as the caller
                // spelled it.
                client::upper(r.name);
                if (std::strncmp(r.name, wanted, ldev::kFieldLen) == 0) {
                    devices::copy_field(r.name, device);
                    devices::copy_field(r.node, node);
                    devices::copy_field(r.service, service);
                    devices::copy_field(r.history, hist);
                    diag_hooks::trace("[DUNAX_CLIENT_MODIF_DEVICE] Found the entry. Setting to [%s:%s:%s:%s]",
                                  r.name, r.node, r.service, r.history);
                    *matched = true;
                }
                return true;
            },
            blk);
    });
}

// Asks only for a name that is not empty; unlike add and modify it does not apply valid_field.
void delete_device(const char* device, DUNAX_ERRBLK* blk) {
    if (!device || !*device) return (void)push(blk, err::LDEV_DELETE_NO_NAME);
    client::guarded(blk, err::LDEV_DELETE_WRITE_FAILED, [&] {
        char wanted[ldev::kFieldLen + 1];
        util::copy_name(wanted, device);
        client::upper(wanted);
        const devices::RewriteCodes codes{err::LDEV_DELETE_BACKUP_FAILED, err::LDEV_DELETE_BACKUP_OPEN_FAILED,
                                       err::LDEV_DELETE_OPEN_FAILED, err::LDEV_DELETE_WRITE_FAILED,
                                       err::LDEV_DELETE_NOT_FOUND};
        devices::rewrite(
            codes,
            [&](Record& r, bool* matched) {
                // The comparison works on a copy, so records that stay keep the spelling of their
                // names.
                char name[ldev::kFieldLen];
                std::memcpy(name, r.name, sizeof name);
                client::upper(name);
                if (std::strncmp(name, wanted, ldev::kFieldLen) == 0) {
                    *matched = true;
                    return false;
                }
                return true;
            },
            blk);
    });
}

void device_definition(char* buffer, int32_t length) {
    if (!buffer || length < ldev::kDefinitionMin) return;
    client::guarded_value(0, [&] {
        // With length equal to kDefinitionMin that many bytes are cleared and used; a longer
        // buffer has one byte fewer touched, and the rest keeps its content. The path is cut to n
        // - 1 characters, so the last cleared byte remains as its NUL.
        const size_t n = length == ldev::kDefinitionMin ? ldev::kDefinitionMin : ldev::kDefinitionMin - 1;
        std::memset(buffer, 0, n);
        std::string p = ldev::file_path();
        std::memcpy(buffer, p.data(), std::min(p.size(), n - 1));
        return 0;
    });
}

}  // namespace dunax::client::devices
