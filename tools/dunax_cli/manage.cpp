// dunax_cli start|stop|status|servers|ping: device servers through the
// management service of a node, and the reachability of a device.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"

namespace cli {

// Carries out the commands that start, stop, list and ping device servers. Each command checks its
// argument count, opens a Session, sends its request and turns the error block into a message and
// an exit status. The list of servers comes as text from a node's management service: list_servers
// fetches it, parse_servers checks it and makes records of it, and find_record picks one out.
// Starting and stopping are requests followed by polling of that same list until the wanted state
// shows. Text from the list is passed through printable before it reaches the terminal.
extern const char kStartUsage[] =
    "usage: dunax_cli start [--node NODE] SERVER\n"
    "\n"
    "Asks the management service of NODE (default this node) to start the device\n"
    "server SERVER (its service or configured name) and waits, up to twice the\n"
    "time-out, until it runs.\n";
// A const array at namespace scope is private to its source file by default; extern gives these
// texts external linkage so that other files can refer to them.
extern const char kStopUsage[] =
    "usage: dunax_cli stop [--node NODE] SERVER\n"
    "\n"
    "Asks the management service to stop the device server SERVER and waits, up\n"
    "to twice the time-out, until it has stopped.\n";
extern const char kStatusUsage[] =
    "usage: dunax_cli status [--node NODE] [SERVER]\n"
    "\n"
    "A table of every configured device server with its state, process id,\n"
    "uptime, restarts and last exit status; with SERVER only that one, followed\n"
    "by its components.\n";
extern const char kServersUsage[] =
    "usage: dunax_cli servers [--node NODE]\n"
    "\n"
    "The device servers the management service of NODE knows: name, service and\n"
    "state.\n";
extern const char kPingUsage[] =
    "usage: dunax_cli ping DEVICE\n"
    "\n"
    "Checks that the device server of the logical device DEVICE (and its\n"
    "store-and-forward processes) can be reached and tells them this client is\n"
    "alive.\n";

namespace {

using Record = std::map<std::string, std::string>;

// The node given with --node, or else this host's own name. The buffer starts zeroed, so the
// result is an empty string if the call writes nothing into it.
std::string node_of(const Options& opt) {
    if (!opt.node.empty()) return opt.node;
    char buf[DUNAX_NAME_LEN] = {};
    DUNAX_CLIENT_GETHOSTNAME(buf, sizeof buf);
    return buf;
}

// Builds the address of a server from a node and a service name. The structure starts zeroed and
// at most DUNAX_NAME_LEN - 1 bytes are copied into each field, so both stay zero-terminated; a
// longer name is cut off without a message.
DUNAX_ADDRESS server_address(const std::string& node, const std::string& server) {
    DUNAX_ADDRESS a{};
    std::memcpy(a.node, node.data(), std::min<size_t>(node.size(), DUNAX_NAME_LEN - 1));
    std::memcpy(a.service, server.data(), std::min<size_t>(server.size(), DUNAX_NAME_LEN - 1));
    return a;
}

// A value of a record; empty when the record has none.
const std::string& value(const Record& r, const std::string& key) {
    // The function returns a reference, so the empty result has to outlive the call; hence the
    // static. find is used instead of operator[], which would insert the missing key and cannot be
    // used on a const map.
    static const std::string none;
    const auto it = r.find(key);
    return it == r.end() ? none : it->second;
}

// A text from the network as it may go to a terminal: control characters
// become '?'.
std::string printable(const std::string& s) {
    // The cast matters where char is signed: byte 0xC3 would be -61, count as below 0x20 and be
    // replaced. With the cast it is 195 and is kept, so UTF-8 text passes through unchanged.
    std::string o = s;
    for (char& c : o)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return o;
}

// Accepts an optional minus sign and at least one digit, at most 20 characters in all. "-1"
// passes; "", "-" and "+1" do not. The value itself is not checked against the range of a type.
bool integer(const std::string& s) {
    const size_t digits = !s.empty() && s[0] == '-' ? 1 : 0;
    return s.size() > digits && s.size() <= 20 && s.find_first_not_of("0123456789", digits) == std::string::npos;
}

// The <Server .../> records of an "EnumerateServers" answer, into *out.
// Every record has a name, a service and a state; pid, uptime, exit and
// restarts, when given, are integers. Otherwise the reason the answer is
// not such a list, and *out is left as it was.
std::string parse_servers(const std::string& x, std::vector<Record>* out) {
    // Records gather here and are moved to *out at the very end, which is how a bad record late in
    // the text leaves the caller's list as it was.
    std::vector<Record> rs;
    size_t at = 0;
    // Text between records is skipped. The blank in the search text keeps a longer tag name such
    // as "<Servers" from matching. An answer without any record is not an error: it gives an empty
    // list.
    while ((at = x.find("<Server ", at)) != std::string::npos) {
        const size_t end = x.find("/>", at);
        if (end == std::string::npos) return "a server record without its end";
        Record r;
        // 8 is the length of "<Server " with its blank, so p starts at the first attribute.
        size_t p = at + 8;
        for (;;) {
            // Each round reads one key="value" pair. With name="A" pid="7", the first round takes
            // the key up to =", the value up to the next quote, and sets p just behind that quote;
            // the second finds pid after the blank. Reaching the record's end ends the loop.
            const size_t key_at = x.find_first_not_of(" \t\r\n", p);
            if (key_at == std::string::npos || key_at >= end) break;
            const size_t eq = x.find("=\"", key_at);
            // The searches run over the whole text, so a hit behind end belongs to a later record
            // and means that this one is malformed.
            if (eq == std::string::npos || eq >= end) return "a server record attribute without a quoted value";
            const size_t close = x.find('"', eq + 2);
            if (close == std::string::npos || close > end) return "a server record attribute without its closing quote";
            const std::string key = x.substr(key_at, eq - key_at);
            std::string v = x.substr(eq + 2, close - eq - 2);
            // &amp; must be replaced last: "&amp;lt;" stands for the text "&lt;", and replacing
            // &amp; first would turn it into "<". Moving q past each replacement keeps its result
            // from being decoded a second time, so "&amp;amp;" becomes "&amp;".
            for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
                for (size_t q = 0; (q = v.find(from, q)) != std::string::npos; q += std::strlen(to))
                    v.replace(q, std::strlen(from), to);
            // When a key is repeated within a record, the later value replaces the earlier one.
            r[key] = v;
            p = close + 1;
        }
        for (const char* k : {"name", "service", "state"})
            if (value(r, k).empty()) return std::string("a server record without its ") + k;
        // A number that is present but empty is refused as well, since integer needs a digit. r[k]
        // is reached only for a key that exists, so it adds none.
        for (const char* k : {"pid", "uptime", "exit", "restarts"})
            if (r.count(k) && !integer(r[k])) return std::string("a server record whose ") + k + " is no number";
        rs.push_back(std::move(r));
        at = end;
    }
    *out = std::move(rs);
    return {};
}

// Asks the management service for its list and parses the answer into *out. It prints the reason
// itself when it returns false, so callers just return their exit status. Its callers hold an open
// Session while they call it.
bool list_servers(const Options& opt, std::vector<Record>* out) {
    const std::string node = node_of(opt);
    // The command goes out as the full 64 bytes: the 16 letters of its name, then zeros.
    uint8_t cmd[64] = {};
    std::memcpy(cmd, "EnumerateServers", 16);
    DUNAX_ADDRESS me;
    DUNAX_USR_GetApplicationID(&me);
    void* data = nullptr;
    uint32_t len = 0;
    DUNAX_ERRBLK blk;
    DUNAX_MGMT_SEND_MESSAGE(&me, node.c_str(), opt.timeout, cmd, sizeof cmd, 1, &data, &len, &blk);
    // Here and in the rest of the commands, a first code above 0 is what counts as failure.
    if (blk.code[0] > 0) {
        print_failure("asking the management service of " + node, blk);
        return false;
    }
    // The answer is taken by its length, so it need not end in a zero byte.
    const std::string why = parse_servers(std::string(static_cast<const char*>(data), len), out);
    if (!why.empty()) {
        std::fprintf(stderr, "dunax_cli: the management service of %s sent a server list that does not parse: %s\n",
                     printable(node).c_str(), why.c_str());
        return false;
    }
    return true;
}

// Finds the first record whose service or configured name equals server, ignoring case. The
// pointer refers into rs and is valid only while rs is left unchanged; null means that nothing
// matched.
const Record* find_record(const std::vector<Record>& rs, const std::string& server) {
    auto up = [](std::string s) {
        // toupper is defined for unsigned char values and EOF, so a negative char has to be cast
        // first.
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    for (const Record& r : rs)
        if (up(value(r, "service")) == up(server) || up(value(r, "name")) == up(server)) return &r;
    return nullptr;
}

// Hours are not split into days: 93784 seconds gives 26:03:04. A missing, zero or negative uptime
// gives "-".
std::string uptime_text(const std::string& secs) {
    const long s = std::atol(secs.c_str());
    if (s <= 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    return buf;
}

// Waits until the server's state is the wanted one; false when it is not
// within the time.
bool wait_state(const Options& opt, const std::string& server, const std::string& wanted, std::string* last) {
    // The time-out is in tenths, 100 ms each, so 200 ms per tenth makes twice the time-out: the
    // default of 50 waits up to 10 seconds. A time-out of 0 counts as 1.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200 * std::max(opt.timeout, 1));
    for (;;) {
        std::vector<Record> rs;
        if (!list_servers(opt, &rs)) return false;
        const Record* r = find_record(rs, server);
        *last = r ? printable(value(*r, "state")) : "UNKNOWN";
        if (*last == wanted) return true;
        // The deadline is tested after a look at the list, so the state is read at least once and
        // *last holds the latest one seen even when time has run out.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The common body of run_start and run_stop. A request accepted by the management service is not
// yet success: the exit status depends on whether the wanted state is seen in time, and the last
// state seen is printed either way.
int start_stop(const Options& opt, const std::vector<std::string>& args, bool start) {
    if (args.size() != 1) {
        std::fputs(start ? kStartUsage : kStopUsage, stderr);
        return kExitUsage;
    }
    Session session(opt);
    if (!session.ok()) return kExitFailed;
    const std::string node = node_of(opt);
    const DUNAX_ADDRESS dev = server_address(node, args[0]);
    DUNAX_ADDRESS me;
    DUNAX_USR_GetApplicationID(&me);
    DUNAX_ERRBLK blk;
    if (start)
        DUNAX_MGMT_START_DEVICE(&me, &dev, opt.timeout, &blk);
    else
        DUNAX_MGMT_STOP_DEVICE(&me, &dev, opt.timeout, &blk);
    if (blk.code[0] > 0) {
        print_failure(std::string(start ? "starting " : "stopping ") + args[0], blk);
        return kExitFailed;
    }
    std::string state;
    const bool reached = wait_state(opt, args[0], start ? "RUNNING" : "STOPPED", &state);
    std::printf("%s: %s\n", args[0].c_str(), state.c_str());
    return reached ? kExitOk : kExitFailed;
}

}  // namespace

int run_start(const Options& opt, const std::vector<std::string>& args) { return start_stop(opt, args, true); }

int run_stop(const Options& opt, const std::vector<std::string>& args) { return start_stop(opt, args, false); }

int run_status(const Options& opt, const std::vector<std::string>& args) {
    if (args.size() > 1) {
        std::fputs(kStatusUsage, stderr);
        return kExitUsage;
    }
    Session session(opt);
    if (!session.ok()) return kExitFailed;
    std::vector<Record> rs;
    if (!list_servers(opt, &rs)) return kExitFailed;
    if (!args.empty()) {
        const Record* r = find_record(rs, args[0]);
        if (!r) {
            std::fprintf(stderr, "dunax_cli: the management service has no device server %s\n", args[0].c_str());
            return kExitFailed;
        }
        // The braces copy the record before the assignment replaces the contents of rs, so reading
        // through r here is sound. Afterwards r points to an element that is gone and must not be
        // used.
        rs = {*r};
    }
    std::printf("%-20s %-16s %-18s %8s %10s %8s %5s\n", "NAME", "SERVICE", "STATE", "PID", "UPTIME", "RESTARTS",
                "EXIT");
    for (const Record& r : rs) {
        // Shows "-" for a number that is missing or has the value passed as unknown: pid 0 and
        // exit -1 here. Restarts has no such value, so a 0 is printed as 0.
        auto number = [&](const char* key, const char* unknown) {
            const std::string& v = value(r, key);
            return v.empty() || v == unknown ? std::string("-") : v;
        };
        std::printf("%-20s %-16s %-18s %8s %10s %8s %5s\n", printable(value(r, "name")).c_str(),
                    printable(value(r, "service")).c_str(), printable(value(r, "state")).c_str(),
                    number("pid", "0").c_str(), uptime_text(value(r, "uptime")).c_str(),
                    number("restarts", "").c_str(), number("exit", "-1").c_str());
    }
    // Past this point rs holds exactly one record. Its service name, not the argument, goes into
    // the address, because the argument may be the configured name or differ in case.
    if (args.empty()) return kExitOk;
    // The components of the one server.
    const DUNAX_ADDRESS dev = server_address(node_of(opt), value(rs[0], "service"));
    DUNAX_ADDRESS me;
    DUNAX_USR_GetApplicationID(&me);
    DUNAX_DEVICE_STATUS_V1* st = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_MGMT_GET_DEVICE_STATUS_V1(&me, &dev, opt.timeout, &st, &blk);
    if (blk.code[0] > 0 || !st) {
        print_failure("reading the status of " + args[0], blk);
        return kExitFailed;
    }
    static const char* kComponentStates[] = {"STOPPED", "RUNNING", "UNKNOWN"};
    for (int32_t i = 0; i < st->componentCount; ++i) {
        const DUNAX_COMPONENT_STATUS_V1& c = st->components[i];
        // The status comes from outside and indexes a three-entry table, so a number other than 0
        // to 2 is shown as UNKNOWN instead of reading past the table.
        const char* s = c.status >= 0 && c.status <= 2 ? kComponentStates[c.status] : "UNKNOWN";
        std::printf("  component %-16s %-10s pid %d\n", c.name, s, c.value);
    }
    // The components printed above are references into st, so it can be released only after the
    // loop.
    DUNAX_MGMT_FreeDeviceStatus_V1(st);
    return kExitOk;
}

// Prints the same list as run_status without the numeric columns. With no servers known, just the
// heading appears and the exit status is still kExitOk.
int run_servers(const Options& opt, const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fputs(kServersUsage, stderr);
        return kExitUsage;
    }
    Session session(opt);
    if (!session.ok()) return kExitFailed;
    std::vector<Record> rs;
    if (!list_servers(opt, &rs)) return kExitFailed;
    std::printf("%-20s %-16s %s\n", "NAME", "SERVICE", "STATE");
    for (const Record& r : rs)
        std::printf("%-20s %-16s %s\n", printable(value(r, "name")).c_str(), printable(value(r, "service")).c_str(),
                    printable(value(r, "state")).c_str());
    return kExitOk;
}

// Goes to the device through the client library, not through the management service, so --node has
// no part in this request.
int run_ping(const Options& opt, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fputs(kPingUsage, stderr);
        return kExitUsage;
    }
    Session session(opt);
    if (!session.ok()) return kExitFailed;
    DUNAX_ERRBLK blk;
    DUNAX_CLIENT_PING(0, args[0].c_str(), &blk);
    if (blk.code[0] > 0) {
        print_failure("pinging " + args[0], blk);
        return kExitFailed;
    }
    std::printf("%s: reachable\n", args[0].c_str());
    return kExitOk;
}

}  // namespace cli
