// The SQLite store: one database file in write-ahead-log mode, so that the
// thread answering requests reads while the writer thread writes.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "store.h"

namespace histd {

namespace {

// open() runs these in order each time, and IF NOT EXISTS makes that harmless on an existing file.
// The UNIQUE pair is what lets INSERT OR IGNORE skip a series that is already there. Samples have
// no such rule: two values of one series with the same t are both kept and told apart by id. The
// index serves the time ranges of reading and trimming.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS series (id INTEGER PRIMARY KEY, device TEXT NOT NULL, tag TEXT NOT NULL,"
    " UNIQUE (device, tag))",
    "CREATE TABLE IF NOT EXISTS samples (id INTEGER PRIMARY KEY, series INTEGER NOT NULL, t INTEGER NOT NULL,"
    " num REAL, txt TEXT, status INTEGER NOT NULL, facility INTEGER NOT NULL, driver INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS samples_by_time ON samples (series, t)",
};

// A prepared statement, finalised when it goes.
class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // Finalising first lets one object be prepared again without leaking the old statement. After
    // a failure s_ is null, which sqlite3_finalize accepts as a no-op.
    bool prepare(sqlite3* db, const char* sql) {
        sqlite3_finalize(s_);
        s_ = nullptr;
        return sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == SQLITE_OK;
    }
    sqlite3_stmt* get() const { return s_; }
    void finalize() {
        sqlite3_finalize(s_);
        s_ = nullptr;
    }
    // sqlite3_reset alone keeps the bound values, so they are cleared as well: a parameter that is
    // not bound again is then NULL and not the value of the previous use.
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }

private:
    sqlite3_stmt* s_ = nullptr;
};

class SqliteStore final : public Store {
public:
    explicit SqliteStore(std::string path) : path_(std::move(path)) {}
    // Members are destroyed only after this body, too late for the close, hence the explicit loop.
    // finalize() leaves null behind, so the later ~Statement calls do nothing.
    ~SqliteStore() override {
        // Statements first: a database with statements left open stays open.
        for (Statement* st : {&insert_, &find_series_, &add_series_, &read_, &trim_}) st->finalize();
        sqlite3_close(db_);
    }

    // The order matters: the tables must exist before the statements that name them can be
    // prepared. The first failing step ends it with false and a message in err; the destructor
    // closes whatever handle was obtained.
    bool open(std::string* err) override {
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
        // A folder made for the database is this account's alone, whatever
        // the umask: the data root it lies in may be open to every account
        // (it holds the node's readable settings too).
        if (!dir.empty() && !std::filesystem::exists(dir, ec) && std::filesystem::create_directories(dir, ec))
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                         ec);
        // NOMUTEX means the connection does no locking of its own, so a store must not be used by
        // two threads at once. Threads that work side by side each need their own store on the
        // same file.
        if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK)
            return fail(err, "opening " + path_);
        // A lock held by another connection is waited for up to 10 seconds before a call gives up
        // as busy.
        sqlite3_busy_timeout(db_, 10000);
        // With the write-ahead log, NORMAL does not sync at each commit: a power failure can cost
        // the latest transactions but leaves the database consistent.
        if (!exec("PRAGMA journal_mode=WAL", err) || !exec("PRAGMA synchronous=NORMAL", err)) return false;
        for (const char* sql : kSchema)
            if (!exec(sql, err)) return false;
        // Reading breaks ties in time by id, so values with equal times come out in a stable
        // order. Trimming picks its ids in a subquery because a LIMIT directly on DELETE needs a
        // special build of SQLite.
        if (!insert_.prepare(db_, "INSERT INTO samples (series, t, num, txt, status, facility, driver)"
                                  " VALUES (?, ?, ?, ?, ?, ?, ?)") ||
            !find_series_.prepare(db_, "SELECT id FROM series WHERE device = ? AND tag = ?") ||
            !add_series_.prepare(db_, "INSERT OR IGNORE INTO series (device, tag) VALUES (?, ?)") ||
            !read_.prepare(db_, "SELECT s.t, s.num, s.txt, s.status, s.facility, s.driver FROM samples s"
                                " JOIN series r ON s.series = r.id WHERE r.device = ? AND r.tag = ?"
                                " AND s.t >= ? AND s.t <= ? ORDER BY s.t, s.id LIMIT ?") ||
            !trim_.prepare(db_, "DELETE FROM samples WHERE id IN (SELECT id FROM samples WHERE series = ?"
                                " AND t < ? ORDER BY t LIMIT ?)"))
            return fail(err, "preparing the statements");
        return true;
    }

    // Finds the id or makes the series. For a new pair, round 0 finds nothing and inserts, and
    // round 1 finds the row. If another connection inserts the same pair in between, the insert is
    // ignored and round 1 returns that row's id. Returns -1 on failure.
    int64_t series(const std::string& device, const std::string& tag, std::string* err) override {
        for (int round = 0; round < 2; ++round) {
            find_series_.reset();
            bind_text(find_series_.get(), 1, device);
            bind_text(find_series_.get(), 2, tag);
            const int rc = sqlite3_step(find_series_.get());
            if (rc == SQLITE_ROW) {
                const int64_t id = sqlite3_column_int64(find_series_.get(), 0);
                find_series_.reset();
                return id;
            }
            find_series_.reset();
            // The comma drops the false that fail() returns and gives the caller -1 instead.
            if (rc != SQLITE_DONE) return fail(err, "looking up a series"), -1;
            add_series_.reset();
            bind_text(add_series_.get(), 1, device);
            bind_text(add_series_.get(), 2, tag);
            const int added = sqlite3_step(add_series_.get());
            add_series_.reset();
            if (added != SQLITE_DONE) return fail(err, "adding a series"), -1;
        }
        *err = "the series " + device + " " + tag + " could not be made";
        return -1;
    }

    // All or nothing: after false, none of the samples are stored, so the caller can pass the same
    // batch again without creating duplicates.
    bool write(const std::vector<Sample>& samples, std::string* err) override {
        if (samples.empty()) return true;
        // IMMEDIATE takes the write lock now, so waiting for another writer happens before the
        // first insert and not in the middle of the batch.
        if (!exec("BEGIN IMMEDIATE", err)) return false;
        for (const Sample& s : samples) {
            sqlite3_stmt* st = insert_.get();
            insert_.reset();
            sqlite3_bind_int64(st, 1, s.series);
            sqlite3_bind_int64(st, 2, s.t);
            // The column left NULL records the kind: read() takes a row as text when txt is not
            // NULL. An empty text is bound as an empty string, not NULL, and so remains a text.
            if (s.is_text) {
                sqlite3_bind_null(st, 3);
                bind_text(st, 4, s.txt);
            } else {
                sqlite3_bind_double(st, 3, s.num);
                sqlite3_bind_null(st, 4);
            }
            sqlite3_bind_int(st, 5, s.status);
            sqlite3_bind_int(st, 6, s.facility);
            sqlite3_bind_int(st, 7, s.driver);
            if (sqlite3_step(st) != SQLITE_DONE) {
                // The message has to be fetched before the reset and the rollback, which can
                // replace the connection's last error.
                fail(err, "writing a value");
                insert_.reset();
                std::string ignored;
                exec("ROLLBACK", &ignored);
                return false;
            }
        }
        insert_.reset();
        // A failed COMMIT can leave the transaction open, and the next BEGIN would then be
        // refused; the rollback ends it. Its own error is discarded so that err still tells why
        // the commit failed.
        if (!exec("COMMIT", err)) {
            std::string ignored;
            exec("ROLLBACK", &ignored);
            return false;
        }
        return true;
    }

    // Both ends of the range count: from 1000 to 2000 returns values at exactly 1000 and 2000.
    // Rows are appended to out, and those read before an error stay there.
    bool read(const std::string& device, const std::string& tag, int64_t from, int64_t to, int64_t limit,
              std::vector<Sample>* out, std::string* err) override {
        sqlite3_stmt* st = read_.get();
        read_.reset();
        bind_text(st, 1, device);
        bind_text(st, 2, tag);
        sqlite3_bind_int64(st, 3, from);
        sqlite3_bind_int64(st, 4, to);
        sqlite3_bind_int64(st, 5, limit);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            Sample s;
            s.t = sqlite3_column_int64(st, 0);
            if (sqlite3_column_type(st, 2) != SQLITE_NULL) {
                s.is_text = true;
                const auto* p = sqlite3_column_text(st, 2);
                // The text is asked for before its byte count, so that the count is that of the
                // UTF-8 form. Giving the length keeps any NUL bytes inside the text.
                s.txt.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, 2)));
            } else {
                s.num = sqlite3_column_double(st, 1);
            }
            s.status = sqlite3_column_int(st, 3);
            s.facility = sqlite3_column_int(st, 4);
            s.driver = sqlite3_column_int(st, 5);
            out->push_back(std::move(s));
        }
        // Ending the statement also ends its read transaction; left open, it would hold back
        // checkpoints of the log.
        read_.reset();
        if (rc != SQLITE_DONE) return fail(err, "reading values");
        return true;
    }

    // Deletes at most limit values strictly older than before, oldest first, and returns how many
    // went, or -1. With a limit of 500 and 1200 old values, three calls return 500, 500 and 200; a
    // result below the limit tells the caller that the series is done.
    int64_t trim(int64_t series, int64_t before, int64_t limit, std::string* err) override {
        sqlite3_stmt* st = trim_.get();
        trim_.reset();
        sqlite3_bind_int64(st, 1, series);
        sqlite3_bind_int64(st, 2, before);
        sqlite3_bind_int64(st, 3, limit);
        const int rc = sqlite3_step(st);
        trim_.reset();
        if (rc != SQLITE_DONE) return fail(err, "deleting old values"), -1;
        // This counts the rows of the latest finished change on the connection, so no other change
        // may come between the step and this call.
        return sqlite3_changes(db_);
    }

    bool all_series(std::vector<int64_t>* out, std::string* err) override {
        Statement st;
        if (!st.prepare(db_, "SELECT id FROM series ORDER BY id")) return fail(err, "listing the series");
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) out->push_back(sqlite3_column_int64(st.get(), 0));
        if (rc != SQLITE_DONE) return fail(err, "listing the series");
        return true;
    }

    // A sound database gives the single row "ok"; otherwise each row describes a problem, and they
    // are joined into the message. The counts are taken only after "ok", and values may already be
    // set when counting the series fails.
    bool check(int64_t* values, int64_t* series, std::string* err) override {
        Statement st;
        if (!st.prepare(db_, "PRAGMA integrity_check")) return fail(err, "checking the database");
        std::string verdict;
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            const auto* p = sqlite3_column_text(st.get(), 0);
            if (p) verdict += reinterpret_cast<const char*>(p);
        }
        if (rc != SQLITE_DONE) return fail(err, "checking the database");
        if (verdict != "ok") {
            *err = "the database is damaged: " + verdict;
            return false;
        }
        return count("SELECT count(*) FROM samples", values, err) && count("SELECT count(*) FROM series", series, err);
    }

private:
    bool count(const char* sql, int64_t* out, std::string* err) {
        Statement st;
        if (!st.prepare(db_, sql) || sqlite3_step(st.get()) != SQLITE_ROW) return fail(err, "counting");
        *out = sqlite3_column_int64(st.get(), 0);
        return true;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may change or go before the
    // statement is stepped.
    static void bind_text(sqlite3_stmt* st, int at, const std::string& s) {
        sqlite3_bind_text(st, at, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    bool exec(const char* sql, std::string* err) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
        *err = std::string(sql) + ": " + (msg ? msg : sqlite3_errmsg(db_));
        sqlite3_free(msg);
        return false;
    }
    // Returns false so that callers can report and leave in one expression. db_ is null when
    // SQLite could not even allocate a handle, and then there is no connection to ask for a
    // message.
    bool fail(std::string* err, const std::string& what) {
        *err = what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        return false;
    }

    std::string path_;
    sqlite3* db_ = nullptr;
    Statement insert_, find_series_, add_series_, read_, trim_;
};

}  // namespace

// The store comes back unopened; open() must succeed before any other call.
std::unique_ptr<Store> make_sqlite_store(const std::string& path) { return std::make_unique<SqliteStore>(path); }

std::unique_ptr<Store> make_store(const StoreSettings& s) {
    if (s.kind == StoreSettings::Kind::Postgresql) return make_pg_store(s.connection);
    return make_sqlite_store(s.database);
}

}  // namespace histd
