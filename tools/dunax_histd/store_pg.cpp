// The PostgreSQL store through libpq: the same tables as the SQLite store.
// Values go in with COPY inside one transaction per batch; every other
// statement is prepared, its values bound as parameters. The connection
// string may carry a password and is never printed.
#include <libpq-fe.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store.h"

namespace histd {

namespace {

// Run in order by open; IF NOT EXISTS lets an existing database pass through unchanged. UNIQUE
// (device, tag) is what add_series relies on to skip a duplicate. The index has the columns in the
// order that the read statement filters and sorts by.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS series (id BIGSERIAL PRIMARY KEY, device TEXT NOT NULL, tag TEXT NOT NULL,"
    " UNIQUE (device, tag))",
    "CREATE TABLE IF NOT EXISTS samples (id BIGSERIAL PRIMARY KEY, series BIGINT NOT NULL, t BIGINT NOT NULL,"
    " num DOUBLE PRECISION, txt TEXT, status INTEGER NOT NULL, facility INTEGER NOT NULL,"
    " driver INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS samples_by_time ON samples (series, t, id)",
};

// A result, cleared when it goes.
class Result {
public:
    explicit Result(PGresult* r) : r_(r) {}
    ~Result() { PQclear(r_); }
    // A copy would clear the same PGresult twice.
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return r_; }
    ExecStatusType status() const { return PQresultStatus(r_); }

private:
    PGresult* r_;
};

// COPY's text format: backslash, tab, newline and carriage return escaped.
void copy_text(const std::string& s, std::string* out) {
    // A single pass, so a backslash added here is not escaped again. A text that is literally \N
    // goes out as \\N and is not taken for COPY's null mark.
    for (char c : s) {
        switch (c) {
            case '\\': *out += "\\\\"; break;
            case '\t': *out += "\\t"; break;
            case '\n': *out += "\\n"; break;
            case '\r': *out += "\\r"; break;
            case '\0': break;  // never stored: texts end at their NUL
            default: *out += c;
        }
    }
}

// Holds one connection for its whole life. The prepared statements belong to that connection, so
// open must succeed before any other method is called.
class PgStore final : public Store {
public:
    explicit PgStore(std::string connection) : connection_(std::move(connection)) {}
    ~PgStore() override { PQfinish(db_); }

    // The tables must exist before the statements are prepared, since the server checks each
    // statement against them. After a failure db_ may still be set; the destructor closes it.
    bool open(std::string* err) override {
        db_ = PQconnectdb(connection_.c_str());
        if (!db_ || PQstatus(db_) != CONNECTION_OK) return fail(err, "connecting to PostgreSQL");
        {
            // Otherwise IF NOT EXISTS raises a notice for each table or index already there, which
            // libpq prints to stderr. The outcome is ignored, as failure only means more output.
            Result quiet(PQexec(db_, "SET client_min_messages TO warning"));
        }
        for (const char* sql : kSchema)
            if (!command(sql, err)) return false;
        // The names are repeated in the PQexecPrepared calls below, and each count must match the
        // parameters passed there. The trim statement picks its ids in a subquery because
        // PostgreSQL's DELETE has no LIMIT.
        struct Prepared {
            const char* name;
            const char* sql;
            int params;
        } const statements[] = {
            {"find_series", "SELECT id FROM series WHERE device = $1 AND tag = $2", 2},
            {"add_series", "INSERT INTO series (device, tag) VALUES ($1, $2) ON CONFLICT DO NOTHING", 2},
            {"read",
             "SELECT s.t, s.num, s.txt, s.status, s.facility, s.driver FROM samples s JOIN series r"
             " ON s.series = r.id WHERE r.device = $1 AND r.tag = $2 AND s.t >= $3::bigint AND s.t <= $4::bigint"
             " ORDER BY s.t, s.id LIMIT $5::bigint",
             5},
            {"trim",
             "DELETE FROM samples WHERE id IN (SELECT id FROM samples WHERE series = $1::bigint"
             " AND t < $2::bigint ORDER BY t LIMIT $3::bigint)",
             3},
        };
        for (const Prepared& p : statements) {
            Result r(PQprepare(db_, p.name, p.sql, p.params, nullptr));
            if (r.status() != PGRES_COMMAND_OK) return fail(err, std::string("preparing ") + p.name);
        }
        return true;
    }

    // Looks up, inserts, then looks up again: for a new tag the first round adds the row and the
    // second finds its id. If another connection adds it in between, the insert does nothing and
    // the second lookup finds that row.
    int64_t series(const std::string& device, const std::string& tag, std::string* err) override {
        const char* params[] = {device.c_str(), tag.c_str()};
        for (int round = 0; round < 2; ++round) {
            Result found(PQexecPrepared(db_, "find_series", 2, params, nullptr, nullptr, 0));
            // The comma discards fail's false, which would otherwise be returned as id 0 instead
            // of -1.
            if (found.status() != PGRES_TUPLES_OK) return fail(err, "looking up a series"), -1;
            if (PQntuples(found.get()) > 0) return std::strtoll(PQgetvalue(found.get(), 0, 0), nullptr, 10);
            Result added(PQexecPrepared(db_, "add_series", 2, params, nullptr, nullptr, 0));
            if (added.status() != PGRES_COMMAND_OK) return fail(err, "adding a series"), -1;
        }
        *err = "the series " + device + " " + tag + " could not be made";
        return -1;
    }

    // Runs BEGIN, COPY, the rows, the end of the copy, then COMMIT. Once BEGIN has succeeded,
    // failures before COMMIT leave through rollback, so the connection is not left inside a
    // transaction.
    bool write(const std::vector<Sample>& samples, std::string* err) override {
        if (samples.empty()) return true;
        if (!command("BEGIN", err)) return false;
        {
            Result r(PQexec(db_, "COPY samples (series, t, num, txt, status, facility, driver) FROM STDIN"));
            if (r.status() != PGRES_COPY_IN) return rollback(err, "starting to copy values");
        }
        std::string rows;
        // Large enough for the fixed-size parts: two 64-bit numbers take at most 42 characters
        // with their tabs. Texts have no length limit and go straight into rows.
        char line[160];
        for (const Sample& s : samples) {
            std::snprintf(line, sizeof line, "%" PRId64 "\t%" PRId64 "\t", s.series, s.t);
            rows += line;
            if (s.is_text) {
                // \N is null, and one of num and txt is null in each row. Series 7 at t 1000 with
                // value 0.5 and zero status fields becomes 7, 1000, 0.5, \N, 0, 0, 0, separated by
                // tabs.
                rows += "\\N\t";
                copy_text(s.txt, &rows);
            } else {
                // 17 significant digits bring a double back exactly; 0.1 is written as
                // 0.10000000000000001.
                std::snprintf(line, sizeof line, "%.17g\t\\N", s.num);
                rows += line;
            }
            std::snprintf(line, sizeof line, "\t%d\t%d\t%d\n", s.status, s.facility, s.driver);
            rows += line;
            // Sends whenever more than 1 MiB has gathered, so a large batch is not held in memory
            // a second time as text.
            if (rows.size() > (1u << 20) && !put(&rows)) return rollback(err, "copying values");
        }
        if (!put(&rows) || PQputCopyEnd(db_, nullptr) != 1) return rollback(err, "copying values");
        {
            // The server's verdict on the rows comes only after the copy has ended. Results are
            // then fetched until null, which marks the command as finished.
            Result r(PQgetResult(db_));
            for (PGresult* more; (more = PQgetResult(db_)) != nullptr;) PQclear(more);
            if (r.status() != PGRES_COMMAND_OK) return rollback(err, "copying values");
        }
        return command("COMMIT", err);
    }

    // Both ends of the range count. Rows are appended to *out, and their series field stays 0
    // because the query does not select it.
    bool read(const std::string& device, const std::string& tag, int64_t from, int64_t to, int64_t limit,
              std::vector<Sample>* out, std::string* err) override {
        // These strings must outlive the call, as params only points into them.
        const std::string f = std::to_string(from), t = std::to_string(to), l = std::to_string(limit);
        const char* params[] = {device.c_str(), tag.c_str(), f.c_str(), t.c_str(), l.c_str()};
        Result r(PQexecPrepared(db_, "read", 5, params, nullptr, nullptr, 0));
        if (r.status() != PGRES_TUPLES_OK) return fail(err, "reading values");
        const int rows = PQntuples(r.get());
        for (int i = 0; i < rows; ++i) {
            Sample s;
            s.t = std::strtoll(PQgetvalue(r.get(), i, 0), nullptr, 10);
            // A non-null txt marks a text value, so an empty text still comes back as text.
            if (!PQgetisnull(r.get(), i, 2)) {
                s.is_text = true;
                s.txt.assign(PQgetvalue(r.get(), i, 2), static_cast<size_t>(PQgetlength(r.get(), i, 2)));
            } else {
                s.num = std::strtod(PQgetvalue(r.get(), i, 1), nullptr);
            }
            s.status = static_cast<int32_t>(std::strtol(PQgetvalue(r.get(), i, 3), nullptr, 10));
            s.facility = static_cast<int32_t>(std::strtol(PQgetvalue(r.get(), i, 4), nullptr, 10));
            s.driver = static_cast<int32_t>(std::strtol(PQgetvalue(r.get(), i, 5), nullptr, 10));
            out->push_back(std::move(s));
        }
        return true;
    }

    // The limit keeps each transaction short. With times 100, 500 and 900, before 900 and limit 1,
    // successive calls return 1, 1 and 0; the value at 900 stays.
    int64_t trim(int64_t series, int64_t before, int64_t limit, std::string* err) override {
        const std::string s = std::to_string(series), b = std::to_string(before), l = std::to_string(limit);
        const char* params[] = {s.c_str(), b.c_str(), l.c_str()};
        Result r(PQexecPrepared(db_, "trim", 3, params, nullptr, nullptr, 0));
        if (r.status() != PGRES_COMMAND_OK) return fail(err, "deleting old values"), -1;
        return std::strtoll(PQcmdTuples(r.get()), nullptr, 10);
    }

    bool all_series(std::vector<int64_t>* out, std::string* err) override {
        Result r(PQexec(db_, "SELECT id FROM series ORDER BY id"));
        if (r.status() != PGRES_TUPLES_OK) return fail(err, "listing the series");
        for (int i = 0; i < PQntuples(r.get()); ++i) out->push_back(std::strtoll(PQgetvalue(r.get(), i, 0), nullptr, 10));
        return true;
    }

    bool check(int64_t* values, int64_t* series, std::string* err) override {
        // One statement, so both counts come from the same snapshot.
        Result r(PQexec(db_, "SELECT (SELECT count(*) FROM samples), (SELECT count(*) FROM series)"));
        if (r.status() != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) return fail(err, "counting");
        *values = std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
        *series = std::strtoll(PQgetvalue(r.get(), 0, 1), nullptr, 10);
        return true;
    }

private:
    // Empties the buffer even on failure, since the caller then gives up the whole batch.
    bool put(std::string* rows) {
        if (rows->empty()) return true;
        const bool ok = PQputCopyData(db_, rows->data(), static_cast<int>(rows->size())) == 1;
        rows->clear();
        return ok;
    }
    // For statements that return no rows; on failure the SQL text itself becomes part of the
    // message.
    bool command(const char* sql, std::string* err) {
        Result r(PQexec(db_, sql));
        if (r.status() == PGRES_COMMAND_OK) return true;
        return fail(err, sql);
    }
    // The error is saved first, because the libpq calls that follow replace the connection's
    // message.
    bool rollback(std::string* err, const std::string& what) {
        fail(err, what);
        // Still active means the COPY is open, and ROLLBACK cannot run until it ends. Ending it
        // with a message makes the server fail the copy, and the loop then collects that result.
        if (PQtransactionStatus(db_) == PQTRANS_ACTIVE) {
            PQputCopyEnd(db_, "abandoned");
            for (PGresult* more; (more = PQgetResult(db_)) != nullptr;) PQclear(more);
        }
        Result r(PQexec(db_, "ROLLBACK"));
        return false;
    }
    // Returns false so that callers can report and leave in one statement. libpq ends its messages
    // with a newline, which is cut off.
    bool fail(std::string* err, const std::string& what) {
        std::string m = db_ ? PQerrorMessage(db_) : "out of memory";
        while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
        *err = what + ": " + m;
        return false;
    }

    std::string connection_;
    PGconn* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> make_pg_store(const std::string& connection) { return std::make_unique<PgStore>(connection); }

}  // namespace histd
