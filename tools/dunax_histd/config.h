// dunax_histd: its configuration file.
//
//   # what to record: one tag per line
//   record DEVICE TAG TYPE deadband D[%]   subscribed (DECLARE); values arrive
//                                          when they move past D (absolute, or
//                                          relative in percent); 0: any change
//   record DEVICE TAG TYPE sample S        read every S seconds (ASYNC GET with
//                                          frequency S, whole seconds, 1 to 86400)
//   TYPE: REAL, DOUBLE, LONG, SHORT, TIME, ASCII (32 characters) or ASCII:N
//
//   # settings, each at most once (defaults shown)
//   store sqlite                 sqlite or postgresql
//   database PATH                SQLite file (default <data root>/history/<SERVICE>.sqlite)
//   connection TEXT              PostgreSQL connection string, the rest of the line
//                                (a password belongs in PGPASSFILE, not here)
//   commit-seconds 0.2           pending values are written at least this often
//   commit-values 5000           ... and whenever this many are pending
//   reply-limit 10000            values in one history reply, at most (up to 1000000)
//   retention 0                  age after which values are deleted (s, m, h, d
//                                suffix; 0 keeps everything)
//   retention-batch 1000         values deleted in one transaction, at most
//   retention-seconds 10         time between two rounds of deleting
//   reconnect-seconds 1          time between attempts to reach a lost device server
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "dunax/dunax.h"
#include "store.h"

namespace histd {

struct TagConfig {
    std::string device;  // upper case, as the library keeps device names
    std::string tag;
    int16_t type = DUNAX_TYPE_DOUBLE;
    int32_t length = 8;
    bool sampled = false;
    int32_t period = 0;  // seconds, when sampled
    DUNAX_DEADBAND deadband{DUNAX_DEADBAND_ABS, 0};
};

struct Config {
    StoreSettings store;
    bool database_given = false;
    double commit_seconds = 0.2;
    int64_t commit_values = 5000;
    int64_t reply_limit = 10000;
    double retention = 0;  // seconds; 0: keep everything
    int64_t retention_batch = 1000;
    double retention_seconds = 10;
    double reconnect_seconds = 1;
    std::vector<TagConfig> tags;
};

// Reads a configuration; false with "line N: why" in *error.
bool parse_config(std::istream& in, Config* out, std::string* error);

// A data type's name (REAL, ..., ASCII:N) as template type and length.
bool parse_type(const std::string& text, int16_t* type, int32_t* length);

}  // namespace histd
