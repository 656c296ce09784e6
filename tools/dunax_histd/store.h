// dunax_histd: the store behind the history server.
//
// One small interface with two implementations, SQLite (store_sqlite.cpp)
// and PostgreSQL (store_pg.cpp), over the same two tables:
//
//   series  (id, device, tag)           one row per recorded tag
//   samples (id, series, t, num, txt, status, facility, driver)
//
// t is milliseconds since 1970 (UTC); a value is num for the numeric types
// (a TIME value as its milliseconds) or txt for ASCII; status, facility and
// driver are the tag status it arrived with. Values of a tag are read back
// in the order of t, then of id (the order they were written in).
//
// Each thread that uses the store opens its own Store: the writer thread
// one, the thread answering requests another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace histd {

struct Sample {
    int64_t series = 0;
    int64_t t = 0;  // milliseconds since 1970
    double num = 0;
    bool is_text = false;
    std::string txt;
    int32_t status = 0, facility = 0, driver = 0;
};

struct StoreSettings {
    enum class Kind { Sqlite, Postgresql } kind = Kind::Sqlite;
    std::string database;    // SQLite: the database file
    std::string connection;  // PostgreSQL: the connection string (may hold a password: never printed)
};

class Store {
public:
    virtual ~Store() = default;
    // Opens the database and makes the tables when they are missing. False
    // with a reason in *err.
    virtual bool open(std::string* err) = 0;
    // The id of (device, tag), made when new; -1 on failure.
    virtual int64_t series(const std::string& device, const std::string& tag, std::string* err) = 0;
    // Writes the samples in one transaction: all or none.
    virtual bool write(const std::vector<Sample>& samples, std::string* err) = 0;
    // At most limit values of (device, tag) with from <= t <= to, in order.
    // False on a failure of the database (an unknown tag has no values).
    virtual bool read(const std::string& device, const std::string& tag, int64_t from, int64_t to,
                      int64_t limit, std::vector<Sample>* out, std::string* err) = 0;
    // Deletes at most limit of the oldest values of one series older than
    // before, in a transaction of its own; the number deleted, -1 on failure.
    virtual int64_t trim(int64_t series, int64_t before, int64_t limit, std::string* err) = 0;
    // The ids of every series.
    virtual bool all_series(std::vector<int64_t>* out, std::string* err) = 0;
    // Checks the database's consistency and counts values and series.
    virtual bool check(int64_t* values, int64_t* series, std::string* err) = 0;
};

// A store of the configured kind, not yet opened.
std::unique_ptr<Store> make_store(const StoreSettings& s);
std::unique_ptr<Store> make_sqlite_store(const std::string& path);
std::unique_ptr<Store> make_pg_store(const std::string& connection);

}  // namespace histd
