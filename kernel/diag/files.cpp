/*
 * Turns configured file names into paths, keeps them in a table whose indexes serve as file ids,
 * and appends records to those files. A record takes a fixed path: open_record locks the entry,
 * checks its size and opens it, the text goes out in one write, and close_record closes and
 * unlocks. The table lives in the state shared by the process, so registering needs the exclusive
 * diagnostics hold, while writing gets by with a shared one. Failures of opening, backing up or
 * creating a mutex go to the message log, and the record is then dropped or written with less
 * protection.
 */
#include "kernel/diag/files.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "kernel/diag/config.h"
#include "kernel/foundation/clock.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/directories.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/time_text.h"
#include "kernel/platform/files.h"

namespace dunax::diag {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void log_failure(DUNAX_ERRBLK& b, bool backup, int32_t fid, const std::string& path) {
    const std::string who = caller_name();
    log::block(who.c_str(), &b);
    if (backup)
        log::messagef(who.c_str(), "Unable to open diagnostic outfile backup file, Fid= %d, Name= %s\n", fid,
                      path.c_str());
    else
        log::messagef(who.c_str(), "Unable to open diagnostic outfile file, Fid= %d, Name= %s\n", fid,
                      path.c_str());
}

// The named mutex of a shared file, created on first use; null when it
// cannot be created (the record is then written without it).
pal::NamedMutex* named_mutex_of(OutputFile& e) {
    // This mutex is separate from write_mu because a writer whose lock wait timed out goes on
    // without write_mu, and two such threads could otherwise both create the named mutex.
    std::lock_guard lk(e.named_mu);
    if (e.named) return e.named;
    std::string name = e.path;
    // Paths that differ only in the direction of their slashes end up with the same mutex name.
    for (char& c : name)
        if (c == '\\') c = '/';
    int err = 0;
    e.named = pal::named_mutex_open(name, &err);
    // The entry keeps its null pointer after a failure, so the next record tries the creation
    // again and logs again if that fails too.
    if (!e.named) {
        DUNAX_ERRBLK b = cleared_block();
        push_raw(&b, 121, err);
        push(&b, err::DIAG_FILE_MUTEX_CREATE_FAILED);
        const std::string who = caller_name();
        log::block(who.c_str(), &b);
        log::messagef(who.c_str(), "lockDiagLog - Error %d Unable to create diagnostic file mutex for %s\n",
                      err, e.path.c_str());
    }
    return e.named;
}

// Every tenth opening: a file at or above the maximum size is copied to
// its backup and emptied. A file reached through a symbolic link is left
// alone.
void check_size(int32_t fid, OutputFile& e) {
    // A maximum of zero or less turns the check off, and such openings are not counted either.
    const int64_t max = state().settings.max_log_size;
    if (max <= 0) return;
    // The counter is atomic because a writer may get here without the write lock after a time-out.
    // The opening that brings it up to the limit resets it to 0 and goes on to the check; earlier
    // ones return here.
    if (e.opens.fetch_add(1) + 1 < kOpensPerSizeCheck) return;
    e.opens.store(0);
    const pal::FileStamp st = pal::file_stamp(e.path);
    if (!st.exists || st.symlink || st.size < max) return;
    int err = 0;
    const pal::MoveAside r = pal::move_aside(e.path, e.path + kBackupSuffix, &err);
    if (r == pal::MoveAside::done) return;
    DUNAX_ERRBLK b = cleared_block();
    push_raw(&b, 121, err);
    if (r == pal::MoveAside::backup_failed) {
        push(&b, err::DIAG_BACKUP_OPEN_FAILED);
        log_failure(b, true, fid,
                    e.path + kBackupSuffix);
    } else if (err != ENOENT) {
        // ENOENT is passed over in silence: the file vanished after its stamp was taken, so there
        // is nothing left to move and the coming fopen creates it anew.
        push(&b, err::DIAG_LOG_FILE_OPEN_FAILED);
        log_failure(b, false, fid, e.path);
    }
}

}  // namespace

// Checks the parts of the name first, then splits it at the last slash. For example "sub/App.LOG"
// gives the directory "sub/" and the file "app.log", placed below the log directory, while
// "/var/App.LOG" becomes "/var/app.log". The directory part is not created or looked up here.
std::string resolve_file_name(const std::string& name) {
    if (name.empty()) return {};
    // No part of the name may climb out of its directory.
    size_t start = 0;
    // The loop runs one step past the last character so that the final part, which no slash ends,
    // is tested too. Only a part that is exactly ".." refuses the name: "a/../b" is refused,
    // "a..b" is not.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            if (name.compare(start, i - start, "..") == 0 && i - start == 2) return {};
            start = i + 1;
        }
    }
    const size_t slash = name.rfind('/');
    // The empty name has to be gone by now: with size 0 the subtraction would wrap round to npos
    // and match a name without a slash.
    if (slash == name.size() - 1) return {};  // a directory, not a file
    const std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string file = lower(name.substr(slash == std::string::npos ? 0 : slash + 1));
    if (file == ".") return {};
    std::string path = name[0] == '/' ? dir + file : dirs::log_dir() + dir + file;
    if (path.size() > kMaxPathChars) return {};
    return path;
}

int32_t register_file(const std::string& raw, DUNAX_ERRBLK* blk) noexcept {
    State& s = state();
    try {
        // Skips every leading byte below 33, which covers control characters as well as blanks.
        // What remains is cut to kMaxPathChars without an error.
        size_t b = 0;
        while (b < raw.size() && static_cast<unsigned char>(raw[b]) < 33) ++b;
        const std::string path = raw.substr(b, kMaxPathChars);
        // A path that is already known gets its existing id back, so two settings that name one
        // file share its entry and therefore its locks.
        for (size_t i = 0; i < s.files.size(); ++i)
            if (s.files[i]->path == path) return static_cast<int32_t>(i);
        // Growing the capacity by a fixed step replaces the library's own growth policy. The
        // entries are held by pointer, so a reallocation does not move them.
        if (s.files.size() == s.files.capacity()) s.files.reserve(s.files.size() + kListStep);
        auto e = std::make_shared<OutputFile>();
        e->path = path;
        s.files.push_back(std::move(e));
        return static_cast<int32_t>(s.files.size() - 1);
    } catch (...) {
        // The caller's block may already hold other entries, so the log gets a fresh block with
        // this code alone.
        push(blk, err::DIAG_NO_MEMORY);
        DUNAX_ERRBLK b = cleared_block();
        push(&b, err::DIAG_NO_MEMORY);
        log::block(caller_name().c_str(), &b);
        return -1;
    }
}

bool open_record(int32_t fid, Handle& h) noexcept {
    // Lets a handle be used again: whatever it still holds is closed and unlocked before the new
    // file is taken.
    close_record(h);
    State& s = state();
    if (fid < 0 || static_cast<size_t>(fid) >= s.files.size()) return false;
    // The handle shares ownership of the entry, so the mutexes it has locked live at least until
    // close_record.
    h.entry = s.files[static_cast<size_t>(fid)];
    h.fid = fid;
    OutputFile& e = *h.entry;
    const uint32_t wait_ms = s.settings.file_lock_ms;
    // A time-out of 0 waits without limit; a time-out lets the writer go on
    // without the lock.
    if (wait_ms == 0) {
        e.write_mu.lock();
        h.local_lock = true;
    } else {
        h.local_lock = e.write_mu.try_lock_for(std::chrono::milliseconds(wait_ms));
    }
    if (e.shared) {
        if (pal::NamedMutex* m = named_mutex_of(e)) {
            // An abandoned mutex counts as held, since its former owner ended without releasing it
            // and ownership has passed to this thread. After any other result the write goes on
            // without it, and named_lock stays false so that close_record does not release it.
            const pal::WaitResult r = pal::named_mutex_lock(m, wait_ms == 0 ? pal::kInfinite : wait_ms);
            h.named_lock = r == pal::WaitResult::Acquired || r == pal::WaitResult::Abandoned;
        }
    }
    // Comes after the locks, so that writers that hold them do not move the file at the same time,
    // and before fopen, so that the stream is opened on the file as the move left it.
    check_size(fid, e);
    h.f = std::fopen(e.path.c_str(), "a+");
    if (!h.f) {
        // errno is saved first because closing and logging may change it. close_record also clears
        // h.entry, which is why the path below is read from the table.
        const int err = errno;
        close_record(h);
        DUNAX_ERRBLK b = cleared_block();
        push_raw(&b, 121, err);
        push(&b, err::DIAG_LOG_FILE_OPEN_FAILED);
        log_failure(b, false, fid,
                    s.files[static_cast<size_t>(fid)]->path);
        return false;
    }
    return true;
}

void close_record(Handle& h) noexcept {
    // Closing comes first because fclose flushes the buffered text, which must reach the file
    // while the locks still keep other writers out. The locks then go in the reverse order of
    // their taking, and the entry is released last because it contains the mutex just unlocked. A
    // second call finds nothing to do.
    if (h.f) std::fclose(h.f);
    h.f = nullptr;
    if (h.entry) {
        if (h.named_lock && h.entry->named) pal::named_mutex_unlock(h.entry->named);
        if (h.local_lock) h.entry->write_mu.unlock();
    }
    h.named_lock = h.local_lock = false;
    h.entry.reset();
    h.fid = -1;
}

std::string record_header(const char* category, int32_t number) {
    const DUNAX_TIMESTAMP ts = clk::now();
    const std::time_t t = static_cast<std::time_t>(ts.seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[64];
    std::snprintf(when, sizeof when, "%02d-%s-%04d %02d:%02d:%02d.%03d", tm.tm_mday,
                  timetext::month_name(tm.tm_mon + 1), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, static_cast<int>(ts.milliseconds));
    std::string cat = category ? category : "";
    for (char& c : cat)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const DUNAX_ADDRESS& me = state().me;
    // The name fields may fill their whole width without a NUL, so the length is bounded by the
    // width.
    const std::string service(me.service, strnlen(me.service, DUNAX_NAME_LEN));
    const std::string node(me.node, strnlen(me.node, DUNAX_NAME_LEN));
    // This first call only measures. With "%6.d" a number such as 42 is padded to six places, and
    // 0 prints as six blanks, because a precision of zero shows no digit for zero.
    const int n = std::snprintf(nullptr, 0, "\n<** %s, %s Diagnostic %6.d by %s on node %s: **>", when,
                                cat.c_str(), number, service.c_str(), node.c_str());
    // One byte more than the measured length makes room for the NUL that snprintf writes; the
    // resize below takes it off again.
    std::string out(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
    std::snprintf(out.data(), out.size(), "\n<** %s, %s Diagnostic %6.d by %s on node %s: **>", when,
                  cat.c_str(), number, service.c_str(), node.c_str());
    out.resize(out.size() - 1);
    return out;
}

void write_record(const int32_t* files, int count, const char* category, int32_t number,
                  const std::string& body) noexcept {
    try {
        for (int i = 0; i < count; ++i) {
            Handle h;
            // A file that cannot be opened is skipped, and the remaining files still get the
            // record. The header is built anew for each file once its locks are settled, so its
            // time is that of the write and not of the wait.
            if (!open_record(files[i], h)) continue;
            // One write per record, so that a reader never sees half of one.
            const std::string text = record_header(category, number) + body;
            std::fwrite(text.data(), 1, text.size(), h.f);
            close_record(h);
        }
    } catch (...) {
    }
}

std::string file_path(int32_t fid) {
    const State& s = state();
    if (fid < 0 || static_cast<size_t>(fid) >= s.files.size()) return {};
    return s.files[static_cast<size_t>(fid)]->path;
}

}  // namespace dunax::diag
