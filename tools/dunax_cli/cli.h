// dunax_cli: the pieces its commands share.
//
// Each command is one entry of the command table (commands.cpp): a name, a
// one-line summary, its usage text and the function that runs it. A command
// gets its own arguments (options already taken out) and returns the exit
// status of the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dunax/dunax.h"

namespace cli {

// Options every command understands.
// How commands print what they read.
enum class Format { Text, Json, Csv };

struct Options {
    int32_t timeout = 50;    // tenths of a second
    bool timeout_given = false;
    double wait = 0;         // seconds bounding the whole command; 0: no bound
    Format format = Format::Text;
    int32_t priority = 5;
    int32_t unit = 0;
    int32_t list_id = 1;
    std::string type = "DOUBLE";  // data type of tags without their own
    std::string app_name;         // empty: one of this process's own
    std::string node;             // node of the management service; empty: this node
    bool help = false;
    bool version = false;
    // monitor and history
    int32_t count = 0;     // updates to print (monitor) or values per tag (history); 0: the default
    double seconds = 0;    // how long monitor runs; 0: until Ctrl-C or --count
    double deadband = 0;   // monitor: absolute deadband of every tag
    std::string from, to;  // history: the time range
    bool dump = false;            // message dumps of the exchanges to standard error
};

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the request failed; the status block was printed
constexpr int kExitUsage = 2;
constexpr int kExitBadTag = 3;  // the request succeeded but some tag's status is bad

// Ends the program with kExitFailed and a message once seconds have passed
// (nothing for 0); stop_watchdog() before the program returns.
void start_watchdog(double seconds);
void stop_watchdog();

// The time-out of one request in tenths: --timeout, or what --wait leaves
// when only that was given.
int32_t request_timeout(const Options& opt);

struct Command {
    const char* name;
    const char* summary;
    const char* usage;  // the command's own help text
    int (*run)(const Options& opt, const std::vector<std::string>& args);
};

// The command table, ending with an entry whose name is null.
extern const Command kCommands[];

// A tag's data type: a template item type and its length in bytes.
struct DataType {
    int16_t type = DUNAX_TYPE_DOUBLE;
    int32_t length = 8;
};
// Parses REAL, DOUBLE, LONG, SHORT, TIME, ASCII (32 characters) or ASCII:N,
// without regard to case. False for anything else.
bool parse_type(const std::string& text, DataType* out);

// Starts the library under opt.app_name (or a name of this process's own)
// and stops it again when it goes out of scope. ok() is false when the
// start failed; the status block has then been printed.
class Session {
public:
    explicit Session(const Options& opt);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Prints "dunax_cli: <what> failed:" and the formatted status block on
// standard error.
void print_failure(const std::string& what, const DUNAX_ERRBLK& blk);

// A tag status as text: "good", or its formatted text with the three
// numbers.
std::string status_text(const DUNAX_TAG_STATUS& st);

// A timestamp as local time "YYYY-MM-DD hh:mm:ss.mmm".
std::string time_text(const DUNAX_TIMESTAMP& ts);

// One value of the given type at p, as text.
std::string value_text(const DataType& t, const uint8_t* p);

}  // namespace cli
