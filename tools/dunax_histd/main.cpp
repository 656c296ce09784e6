// dunax_histd: a history server (a device server of kind 1).
//
// It records the tags its configuration names (config.h): tags with a
// deadband are subscribed (DECLARE, the values arrive as unsolicited data),
// sampled tags are read by an ASYNC GET with a frequency. Every value goes
// with its tag status and time into the store (store.h; SQLite by default,
// PostgreSQL by setting) through the writer thread (writer.h). When a
// device server's connection is lost, each of its tags gets a value with the
// tag status (1, 0, 901) at that time, so that a reader tells "no data" from
// "no change"; the server is tried again every reconnect-seconds and its
// tags subscribed again. History requests (GETHIST) are answered from the
// store for any time range. SIGTERM, SIGINT or a SHUT notification stop it;
// the values pending then are committed, each tag gets a value with the
// tag status (1, 0, 902) at the stop.
//
// The library is used by this one thread only; the store's writes happen in
// the writer thread, the requests read through a store of their own.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "dunax/dunax.h"
#include "store.h"
#include "values.h"
#include "writer.h"

namespace histd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kServerKindDlgp = 1;
constexpr int32_t kSendTimeout = 50;      // tenths of a second
constexpr int32_t kRequestTimeout = 50;   // of the DECLARE and GET requests
// Bounds the wait for a message, so that an idle server still gets round to its stop flags and to
// the device servers.
constexpr int32_t kReceiveTenths = 2;
constexpr int32_t kPriority = 5;
constexpr int32_t kNoConnection = 3064;   // the transport has no connection to the destination
constexpr int32_t kSubscriptionList = 1;  // list id of a device's subscribed tags
constexpr int32_t kFirstSampledList = 100;  // sampled tags: one list per period from here
// The value bytes of one history reply at most, whatever the request's
// template asks for (an ASCII tag of a huge length, say): what does not fit
// is cut short as by the reply limit.
constexpr size_t kMaxReplyValueBytes = size_t{64} << 20;
// Device servers are looked after no more often than this, so a reconnect-seconds below 0.2 does
// not bring faster attempts.
constexpr auto kLivenessInterval = std::chrono::milliseconds(200);
// Tag statuses this server stores itself: no data because the device
// server was lost, or because this server stopped.
constexpr int32_t kDriverConnectionLost = 901;
constexpr int32_t kDriverRecorderStopped = 902;
constexpr DUNAX_TAG_STATUS kTagNotANumber = {1, 0, 3};  // a stored text asked for as a number

// The handler does nothing but set this flag; the loop in Server::run polls it and does the actual
// stopping outside signal context.
std::atomic<bool> g_signalled{false};
void on_signal(int) { g_signalled = true; }

// Goes to standard output for --help and to standard error when the number of arguments is wrong.
// Names, ranges and defaults repeat those of the configuration parser, so a change there has to be
// made here too.
const char kUsage[] =
    "usage: dunax_histd SERVICE CONFIG [options]\n"
    "\n"
    "A history server. It starts as the device server SERVICE (the name must be\n"
    "in the services file, which gives its port), records the tags that the\n"
    "configuration file CONFIG names and answers history requests for them,\n"
    "until it receives a shutdown notification, SIGTERM or SIGINT.\n"
    "\n"
    "Configuration: '#' starts a comment; one line per recorded tag:\n"
    "  record DEVICE TAG TYPE deadband D     subscribed; D absolute, D% relative,\n"
    "                                        0 any change\n"
    "  record DEVICE TAG TYPE sample S       read every S seconds (whole seconds)\n"
    "  TYPE  REAL, DOUBLE, LONG, SHORT, TIME, ASCII or ASCII:N\n"
    "and settings (defaults in brackets):\n"
    "  store sqlite|postgresql   [sqlite]\n"
    "  database PATH             SQLite file [<data root>/history/SERVICE.sqlite]\n"
    "  connection TEXT           PostgreSQL connection string (keep passwords in\n"
    "                            PGPASSFILE)\n"
    "  commit-seconds S [0.2]    commit-values N [5000]   how often values are written\n"
    "  reply-limit N [10000]     values in one history reply at most\n"
    "  retention T [0: keep]     delete values older than T (s, m, h or d)\n"
    "  retention-batch N [1000]  retention-seconds S [10]\n"
    "  reconnect-seconds S [1]   between attempts to reach a lost device server\n"
    "DEVICE is a logical device of the logical devices file; its device server\n"
    "is asked for the values. History requests name the same DEVICE and TAG.\n"
    "\n"
    "History replies give each tag's values in time order with their statuses\n"
    "and times. A reply holds at most reply-limit values (and at most the count\n"
    "asked for each tag); a tag whose values were cut short has as its end time\n"
    "the time of its last value delivered (its start time when none fitted), so\n"
    "asking again from just after it gives the rest. Tag statuses stored by this\n"
    "server: (1, 0, 901) the device server's connection was lost, (1, 0, 902)\n"
    "the history server stopped; a stored text asked for as a number has\n"
    "(1, 0, 3).\n"
    "\n"
    "options:\n"
    "  --verbose     print requests served and batches committed\n"
    "  --check       check the database, print its counts and exit\n"
    "  --log-stderr  copy the records of the message log to standard error\n"
    "  --help        this text\n"
    "\n"
    "Once it serves, it prints \"dunax_histd: recording N tags as SERVICE on node NODE\".\n";

struct Options {
    std::string service, config;
    bool verbose = false, check = false;
};

// Reads a fixed-width name that may fill its field without a terminating zero; no more than n
// bytes are looked at.
std::string field(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Falls back to "(no text)" when the library yields a null or empty text, so the failed action is
// named in either case.
void print_block(const std::string& what, const DUNAX_ERRBLK& b) {
    char* text = nullptr;
    DUNAX_ERRBLK st;
    DUNAX_SERVER_FMTBLK("dunax_histd", &b, &text, &st);
    std::fprintf(stderr, "dunax_histd: %s failed:\n%s\n", what.c_str(), text && *text ? text : "(no text)");
}

// One list of tags asked of a device server: the subscription, or the
// sampled tags of one period.
struct TagList {
    int32_t list_id = 0;
    int32_t period = 0;  // seconds; 0 for the subscription
    std::vector<size_t> tags;  // indexes into Config::tags, longest name first
    std::string names;         // equal-width names block
    // One STRUCT item that holds the number of tags, then one item per tag in the order of tags.
    std::vector<DUNAX_TEMPLATE_ITEM> tpl;
    // Runs parallel to tags; the subscription passes it on, and sampling leaves it unused.
    std::vector<DUNAX_DEADBAND> deadbands;
};

// A device server whose tags are recorded.
struct Source {
    std::string device;
    std::vector<TagList> lists;
    std::map<std::string, size_t> by_name;  // tag name -> index into Config::tags
    // Set once all lists were asked for successfully, cleared when the connection is found gone.
    bool up = false;
    bool marked_down = false;  // the gap is recorded
    DUNAX_ADDRESS dlgp{};      // the device server, once it was reached
    // The default value is the clock's epoch, so the first look at a source tries it at once.
    Clock::time_point next_attempt{};
};

// Runs the service in one loop: clients are accepted, one message is received and dispatched, and
// device servers are checked at intervals. The references given to the constructor have to outlive
// the object. set_series comes before run, since both incoming values and gap markers look up
// their series by tag index.
class Server {
public:
    Server(const Options& o, const Config& c, Writer& w, Store& reader)
        : opts_(o), config_(c), writer_(w), reader_(reader) {}

    // Takes the ids in the order of Config::tags, one for each tag; marker and on_values index
    // this vector without a check.
    void set_series(std::vector<int64_t> ids) { series_ = std::move(ids); }

    // Returns 1 if the library cannot start the service, before any source or marker exists, and 0
    // after a requested stop.
    int run() {
        DUNAX_ERRBLK blk;
        DUNAX_ADDRESS me{};
        // The copy carries no terminator of its own: me is zeroed and parse_args keeps the name
        // shorter than DUNAX_NAME_LEN, so a zero follows it.
        std::memcpy(me.service, opts_.service.data(), opts_.service.size());
        DUNAX_SERVER_INIT(kServerKindDlgp, opts_.service.c_str(), &me, &blk);
        // A first code above 0 is treated as failure here and in the other checks of an error
        // block.
        if (blk.code[0] > 0) {
            print_block("starting the history server " + opts_.service, blk);
            return 1;
        }
        DUNAX_CLIENT_DISCONNECT_TIME(0);
        make_sources();
        std::printf("dunax_histd: recording %zu tags as %s on node %s\n", config_.tags.size(),
                    field(me.service, DUNAX_NAME_LEN).c_str(), field(me.node, DUNAX_NAME_LEN).c_str());
        // Standard output is buffered when it is a pipe or a file; without the flush, a program
        // waiting for the ready line might not see it.
        std::fflush(stdout);
        // The first contact with device servers therefore happens one liveness interval after the
        // start, from within the loop.
        auto checked = Clock::now();
        while (!stop_ && !g_signalled) {
            accept_clients();
            DUNAX_MESSAGE* msg = nullptr;
            const int32_t size = DUNAX_SERVER_RECEIVE(kReceiveTenths, &msg, &blk);
            if (msg && size > 0) dispatch(msg);
            // Tested after each message, not just on idle turns, so a steady stream of messages
            // cannot keep lost device servers from being noticed.
            if (Clock::now() - checked >= kLivenessInterval) {
                checked = Clock::now();
                look_after_sources();
            }
        }
        // The stop is a gap in every tag's record too.
        const int64_t now = now_ms();
        // Covers tags whose device server is down as well, all with one common time. It has to
        // come before the caller stops the writer.
        for (size_t i = 0; i < config_.tags.size(); ++i) writer_.add(marker(i, now, kDriverRecorderStopped));
        for (Source& s : sources_)
            if (s.up) DUNAX_CLIENT_DISCONNECT(s.device.c_str(), &blk);
        DUNAX_SERVER_EXIT(&blk);
        return 0;
    }

private:
    // Builds a sample that carries a status but no value. The tag argument is an index into
    // Config::tags.
    Sample marker(size_t tag, int64_t t, int32_t driver) const {
        Sample s;
        s.series = series_[tag];
        s.t = t;
        s.status = 1;
        s.facility = 0;
        s.driver = driver;
        // Keeps markers of a text tag in the same text form as its values.
        if (config_.tags[tag].type == DUNAX_TYPE_ASCII) s.is_text = true;
        return s;
    }

    // Groups the tags by device and, within a device, by period. A device with one deadband tag,
    // two tags sampled every 5 s and one every 60 s gets three lists, with ids 1, 100 and 101 if
    // the periods appear in that order.
    void make_sources() {
        // Holds positions, not pointers, because sources_ may move its elements when it grows.
        std::map<std::string, size_t> at;
        for (size_t i = 0; i < config_.tags.size(); ++i) {
            const TagConfig& t = config_.tags[i];
            auto it = at.find(t.device);
            if (it == at.end()) {
                it = at.emplace(t.device, sources_.size()).first;
                sources_.push_back(Source{});
                sources_.back().device = t.device;
            }
            Source& s = sources_[it->second];
            s.by_name[t.tag] = i;
            // Period 0 marks the subscription. It cannot clash with a sampled tag, whose period is
            // at least 1 in the configuration.
            const int32_t period = t.sampled ? t.period : 0;
            auto list = std::find_if(s.lists.begin(), s.lists.end(), [&](const TagList& l) { return l.period == period; });
            if (list == s.lists.end()) {
                s.lists.push_back(TagList{});
                // push_back may have invalidated the iterator, so it is taken anew from the end.
                list = s.lists.end() - 1;
                list->period = period;
            }
            list->tags.push_back(i);
        }
        for (Source& s : sources_) {
            // Ids restart for each device, so they are distinct within a device but not across
            // devices.
            int32_t next_sampled = kFirstSampledList;
            for (TagList& l : s.lists) {
                l.list_id = l.period == 0 ? kSubscriptionList : next_sampled++;
                // The longest name has to come first, because the width of the names block is
                // worked out as the length of the first name plus one. The stable sort leaves
                // names of equal length in configuration order.
                std::stable_sort(l.tags.begin(), l.tags.end(), [&](size_t a, size_t b) {
                    return config_.tags[a].tag.size() > config_.tags[b].tag.size();
                });
                // With "Level" and "P1" the width is 6: "Level" gets one zero byte behind it and
                // "P1" gets four. A list exists only once it has a tag, so front() is valid.
                const size_t width = config_.tags[l.tags.front()].tag.size() + 1;
                l.tpl.push_back({DUNAX_TYPE_STRUCT, 0, static_cast<int32_t>(l.tags.size()), 1});
                for (size_t i : l.tags) {
                    const TagConfig& t = config_.tags[i];
                    l.names += t.tag;
                    l.names.append(width - t.tag.size(), '\0');
                    l.tpl.push_back({t.type, 0, t.length, 1});
                    l.deadbands.push_back(t.deadband);
                }
            }
        }
    }

    // Subscribes and starts the sampling of one device server; false when
    // it cannot be reached.
    bool ask(Source& s) {
        DUNAX_ERRBLK blk;
        // Stops at the first list that fails. Lists already asked for are not undone here; the
        // caller disconnects the device after a false result.
        for (const TagList& l : s.lists) {
            const auto n = static_cast<uint32_t>(l.tags.size());
            if (l.period == 0) {
                DUNAX_TAG_STATUS* statuses = nullptr;
                DUNAX_CLIENT_DECLARE(DUNAX_ACCESS_SYNC, kPriority, kRequestTimeout, nullptr, nullptr, s.device.c_str(),
                                     0, 0, l.list_id, n, l.names.data(), nullptr, l.tpl.data(), l.deadbands.data(),
                                     &statuses, &blk);
                if (blk.code[0] > 0) {
                    if (opts_.verbose) print_block("subscribing to " + s.device, blk);
                    return false;
                }
                // A bad status of a single tag is only reported. The source still counts as up,
                // since its other tags can deliver.
                for (size_t k = 0; k < l.tags.size(); ++k)
                    if (statuses && statuses[k].status != 0)
                        std::fprintf(stderr, "dunax_histd: %s %s: tag status (%d, %d, %d)\n", s.device.c_str(),
                                     config_.tags[l.tags[k]].tag.c_str(), statuses[k].status, statuses[k].facility,
                                     statuses[k].driver);
            } else {
                // These outputs are required by the call but not read: sampled values come in
                // later as GET replies and go through on_values.
                void* values = nullptr;
                DUNAX_TAG_STATUS* statuses = nullptr;
                DUNAX_TIMESTAMP* stamps = nullptr;
                DUNAX_CLIENT_GET(DUNAX_ACCESS_ASYNC, kPriority, kRequestTimeout, nullptr, s.device.c_str(), 0,
                                 l.period, l.list_id, n, l.names.data(), nullptr, l.tpl.data(), &values, &statuses,
                                 &stamps, &blk);
                if (blk.code[0] > 0) {
                    if (opts_.verbose) print_block("sampling " + s.device, blk);
                    return false;
                }
            }
        }
        DUNAX_DEVICE_ENTRY entry;
        DUNAX_CLIENT_GET_DEVCON(s.device.c_str(), &entry, &blk);
        // connection_open looks for this address from now on. It is taken again after each
        // successful ask, so a device server that returns elsewhere is followed.
        s.dlgp = entry.process[0];
        return true;
    }

    // Looks up the connection by the address ask stored, so it is meaningful only for a source
    // that is up.
    bool connection_open(const Source& s) {
        DUNAX_ERRBLK blk;
        int32_t found = 0;
        const std::string node = field(s.dlgp.node, DUNAX_NAME_LEN), svc = field(s.dlgp.service, DUNAX_NAME_LEN);
        return DUNAX_CONN_LOOKUP(node.c_str(), svc.c_str(), -1, 0, &found, &blk) >= 0;
    }

    void mark_gap(Source& s) {
        // Attempts repeat while a server stays away, and this flag limits them to one marker per
        // tag and outage. It starts out false, so a server that cannot be reached at startup gets
        // its marker too.
        if (s.marked_down) return;
        s.marked_down = true;
        const int64_t now = now_ms();
        // by_name spans all lists of the source, so subscribed and sampled tags are marked alike
        // and with the same time.
        for (const auto& [name, i] : s.by_name) writer_.add(marker(i, now, kDriverConnectionLost));
        if (opts_.verbose) {
            std::printf("lost %s: gap recorded\n", s.device.c_str());
            std::fflush(stdout);
        }
    }

    // Checks the sources that are up, then tries those that are down and due. A source found lost
    // passes through both steps in one call.
    void look_after_sources() {
        const auto now = Clock::now();
        DUNAX_ERRBLK blk;
        for (Source& s : sources_) {
            if (s.up) {
                if (connection_open(s)) continue;
                s.up = false;
                mark_gap(s);
                DUNAX_CLIENT_DISCONNECT(s.device.c_str(), &blk);  // the device entry starts afresh
                // Makes the attempt below due at once, so a connection that broke only briefly is
                // restored in the same pass.
                s.next_attempt = now;
            }
            if (now < s.next_attempt) continue;
            // Counted from the start of the pass and set before ask, which may block. If ask takes
            // longer than the interval, the next attempt is due on the very next pass.
            s.next_attempt = now + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(config_.reconnect_seconds));
            if (ask(s)) {
                s.up = true;
                // Lets the next loss be recorded as a new gap.
                s.marked_down = false;
                if (opts_.verbose) {
                    std::printf("recording %s\n", s.device.c_str());
                    std::fflush(stdout);
                }
            } else {
                mark_gap(s);
                // Drops whatever lists ask got through before it failed, so that the next attempt
                // begins from nothing.
                DUNAX_CLIENT_DISCONNECT(s.device.c_str(), &blk);
            }
        }
    }

    void accept_clients() {
        DUNAX_ERRBLK blk;
        // The body is empty because the call in the condition does the work; a result of 1 means
        // another one may be waiting. The cap of 16 keeps a burst of connecting clients from
        // holding up the messages.
        for (int i = 0; i < 16 && DUNAX_SERVER_ACCEPT(&blk) == 1; ++i) {
        }
    }

    // The order of the tests matters. Sampling replies are picked out first, then remaining
    // replies are dropped, so what reaches the GETHIST and SHUT tests is not a reply.
    void dispatch(const DUNAX_MESSAGE* msg) {
        const int32_t tt = msg->header.transType;
        if (tt == DUNAX_TT_UNS) return on_values(msg, true);
        if (tt == DUNAX_TT_GET && msg->header.msgType == DUNAX_MT_REPLY) return on_values(msg, false);
        if (msg->header.msgType == DUNAX_MT_REPLY) return;
        if (tt == DUNAX_TT_GETHIST) return on_gethist(msg);
        if (tt == DUNAX_TT_SHUT) {
            // Takes effect when the loop condition is next tested, so the current turn still
            // finishes.
            stop_ = true;
            return;
        }
        if (opts_.verbose && tt != DUNAX_TT_DISCONNECT)
            std::printf("ignored transaction type %d from %s\n", tt,
                        field(msg->header.msgSrc.service, DUNAX_NAME_LEN).c_str());
    }

    // Unsolicited data or the reply to a sampling GET: every good or bad
    // value of a recorded tag goes to the store.
    void on_values(const DUNAX_MESSAGE* msg, bool uns) {
        DUNAX_ERRBLK blk;
        const DUNAX_ERRBLK* reply_status = nullptr;
        int32_t n = 0;
        const char* device = nullptr;
        const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
        const char* names = nullptr;
        const void* values = nullptr;
        const DUNAX_TAG_STATUS* statuses = nullptr;
        const DUNAX_TIMESTAMP* stamps = nullptr;
        // Both parsers fill the same variables, so the two kinds of message share the code that
        // follows.
        if (uns)
            DUNAX_SERVER_PARSE_UNSREP(msg, &reply_status, nullptr, nullptr, nullptr, &device, nullptr, &n, nullptr,
                                      &tpl, nullptr, &names, &values, &statuses, &stamps, &blk);
        else
            DUNAX_SERVER_PARSE_GETREP(msg, &reply_status, nullptr, nullptr, nullptr, &device, nullptr, &n, nullptr,
                                      &tpl, nullptr, &names, &values, &statuses, &stamps, &blk);
        if (blk.code[0] > 0) return print_block(uns ? "reading unsolicited data" : "reading a GET reply", blk);
        if (reply_status && reply_status->code[0] > 0) {
            if (opts_.verbose) print_block("a device server's reply", *reply_status);
            return;
        }
        std::vector<TagSlot> slots;
        size_t data = 0;
        // flatten turns the template into one slot per tag with item and offset, and data receives
        // the size of the value block. A missing part makes the whole message unusable, so nothing
        // of it is stored.
        if (!device || !names || !tpl || !values || !statuses || !stamps || !flatten(tpl, n, &slots, &data)) {
            std::fprintf(stderr, "dunax_histd: values that do not hold together were left out\n");
            return;
        }
        // Device names are kept in upper case by the configuration, so the received one is folded
        // before the comparison.
        const std::string dev = upper(field(device, DUNAX_NAME_LEN));
        auto src = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) { return s.device == dev; });
        if (src == sources_.end()) return;
        // Names lie in slots of equal width, taken from the first name, which must be the longest.
        // With "Level" first the width is 6 and the second name starts at byte 6.
        const size_t width = n > 0 ? std::strlen(names) + 1 : 0;
        const auto* v = static_cast<const uint8_t*>(values);
        for (size_t i = 0; i < slots.size(); ++i) {
            const char* name = names + i * width;
            auto at = src->by_name.find(std::string(name, strnlen(name, width)));
            // An unknown name or a slot that is not a single value is skipped by itself; the other
            // tags of the message are still stored.
            if (at == src->by_name.end() || !slots[i].scalar) continue;
            // Keeps decode from reading past the end of the value block.
            if (slots[i].offset + element_size(slots[i].item) > data) continue;
            Sample s;
            s.series = series_[at->second];
            // The time is the one delivered with the value, not the time of its arrival here.
            s.t = ms_of(stamps[i]);
            s.status = statuses[i].status;
            s.facility = statuses[i].facility;
            s.driver = statuses[i].driver;
            decode(slots[i].item, v + slots[i].offset, &s);
            batch_.push_back(std::move(s));
        }
        // Nothing in this method empties batch_, so add has to hand it back empty; otherwise these
        // samples would be queued again with the next message.
        writer_.add(&batch_);
    }

    // Answers one request by reading the tags in the order asked and packing their values,
    // statuses and times one after another; delivered tells how many belong to each tag. A request
    // that cannot be parsed gets no reply, while a failed read gets one with an error status.
    void on_gethist(const DUNAX_MESSAGE* msg) {
        DUNAX_ERRBLK blk;
        int32_t access = 0, n = 0;
        const char* device = nullptr;
        const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
        const int32_t* counts = nullptr;
        const char* names = nullptr;
        const DUNAX_TIMESTAMP *start = nullptr, *end = nullptr;
        DUNAX_SERVER_PARSE_GETHISTREQ(msg, nullptr, &access, &device, nullptr, &n, &tpl, nullptr, &names, &counts,
                                      &start, &end, &blk);
        if (blk.code[0] > 0) return print_block("reading a history request", blk);
        std::vector<TagSlot> slots;
        if (!flatten(tpl, n, &slots, nullptr)) {
            std::fprintf(stderr, "dunax_histd: a history request does not hold together\n");
            return;
        }
        const std::string dev = upper(field(device, DUNAX_NAME_LEN));
        const size_t width = n > 0 ? std::strlen(names) + 1 : 0;
        const size_t tags = slots.size();
        std::vector<int32_t> delivered(tags, 0);
        // Start from the times asked for, so a tag that was not cut short returns its range
        // unchanged.
        std::vector<DUNAX_TIMESTAMP> first(start, start + tags), last(end, end + tags);
        values_.clear();
        statuses_.clear();
        stamps_.clear();
        // One allowance shared by the tags of the request: earlier tags draw on it first, and
        // later ones may find nothing left.
        int64_t left = config_.reply_limit;
        std::string err;
        DUNAX_ERRBLK reply_status;
        DUNAX_SERVER_INITBLK(&reply_status);
        for (size_t i = 0; i < tags; ++i) {
            const int64_t from = ms_of(start[i]), to = ms_of(end[i]);
            // At least 1, because the size is a divisor below.
            const size_t elem = std::max<size_t>(element_size(slots[i].item), 1);
            // How many values of this size still fit into the byte limit. With nothing packed yet,
            // 64 MiB take 16384 texts of 4096 bytes. The inner min keeps the unsigned subtraction
            // from wrapping round.
            const int64_t room = static_cast<int64_t>((kMaxReplyValueBytes - std::min(values_.size(), kMaxReplyValueBytes)) / elem);
            const int64_t want = std::min({static_cast<int64_t>(std::max(counts[i], 0)), left, room});
            // A skipped tag keeps a count of 0 and its own times. One that has a count but no
            // allowance left is still read, with a limit of one row, so that its end time can show
            // that values remain.
            if (!slots[i].scalar || from > to || counts[i] <= 0) continue;
            const char* name = names + i * width;
            rows_.clear();
            // One more than fits tells whether the tag's values were cut short.
            if (!reader_.read(dev, std::string(name, strnlen(name, width)), from, to, want + 1, &rows_, &err)) {
                std::fprintf(stderr, "dunax_histd: history of %s: %s\n", dev.c_str(), err.c_str());
                // One failed read spoils the whole reply: the loop ends here and the values
                // collected so far are discarded below.
                DUNAX_SERVER_LDBLK(8, 8019, &reply_status);
                break;
            }
            size_t take = rows_.size();
            // Suppose 3 values are wanted and the rows have times 10, 20, 20, 20. The fourth row
            // shows a cut within time 20, so only the row at 10 is sent and the end time is 10;
            // asking again from 11 gives all three others.
            if (static_cast<int64_t>(rows_.size()) > want) {
                take = static_cast<size_t>(want);
                // Values of the millisecond the cut falls in go together into
                // the next reply, so that asking again from just after the
                // end time misses none (unless they alone fill a reply).
                size_t keep = take;
                while (keep > 0 && rows_[keep - 1].t == rows_[take].t) --keep;
                // Zero means that all rows that fit share the time of the cut. They are then sent
                // anyway, since holding them back would deliver nothing and a repeated request
                // would never get further.
                if (keep > 0) take = keep;
                // With no value delivered the end time falls back to the start, so the client asks
                // for the same range again.
                last[i] = take > 0 ? stamp_of(rows_[take - 1].t) : start[i];
            }
            for (size_t k = 0; k < take; ++k) {
                const size_t at = values_.size();
                values_.resize(at + element_size(slots[i].item));  // within kMaxReplyValueBytes
                // A value that cannot be converted still occupies its place, with a status that
                // says so, because values, statuses and times have to stay in step. The pointer is
                // taken after resize, which may move the buffer.
                const bool ok = encode(rows_[k], slots[i].item, values_.data() + at);
                statuses_.push_back(ok ? DUNAX_TAG_STATUS{rows_[k].status, rows_[k].facility, rows_[k].driver}
                                       : kTagNotANumber);
                stamps_.push_back(stamp_of(rows_[k].t));
            }
            delivered[i] = static_cast<int32_t>(take);
            // Cannot fall below 0, since take is at most want and want is at most left.
            left -= static_cast<int64_t>(take);
        }
        // An error reply carries no values, so the counts must be zeroed along with the arrays
        // they describe.
        if (reply_status.code[0] > 0) {
            std::fill(delivered.begin(), delivered.end(), 0);
            values_.clear();
            statuses_.clear();
            stamps_.clear();
        }
        if (opts_.verbose) {
            std::printf("GETHIST %s %d tags, %zu values, access %d\n", dev.c_str(), n, statuses_.size(), access);
            std::fflush(stdout);
        }
        // data() of an empty vector may be null; one unused byte gives the builder a real pointer
        // when there is nothing to send.
        if (values_.empty()) values_.push_back(0);
        DUNAX_MESSAGE* reply = nullptr;
        DUNAX_SERVER_BLD_GETHISTREPLY(msg, &reply_status, values_.data(), statuses_.data(), stamps_.data(),
                                      delivered.data(), first.data(), last.data(), &reply, &blk);
        if (blk.code[0] > 0 || !reply) return print_block("building a history reply", blk);
        deliver(reply);
    }

    // Sends a reply and, if there is no connection to its destination, opens one and tries a
    // second time. After that the reply is given up.
    void deliver(DUNAX_MESSAGE* m) {
        DUNAX_ERRBLK blk;
        DUNAX_SERVER_SEND(kSendTimeout, m, &blk);
        if (blk.code[0] == kNoConnection) {
            const DUNAX_ADDRESS to = m->header.msgDest;
            const std::string node = field(to.node, DUNAX_NAME_LEN), svc = field(to.service, DUNAX_NAME_LEN);
            DUNAX_SERVER_CONNECT_SERVICE(node.c_str(), svc.c_str(), &blk);
            // When connecting fails, blk holds the reason for that, and the message below reports
            // it in place of the first send error.
            if (blk.code[0] <= 0) DUNAX_SERVER_SEND(kSendTimeout, m, &blk);
        }
        if (blk.code[0] > 0 && opts_.verbose) print_block("sending a history reply", blk);
    }

    const Options& opts_;
    const Config& config_;
    Writer& writer_;
    Store& reader_;
    std::vector<int64_t> series_;  // by tag, as config_.tags
    std::vector<Source> sources_;
    // Members only to reuse their memory between messages, which works because a single thread
    // handles them one at a time.
    std::vector<Sample> batch_, rows_;
    std::vector<uint8_t> values_;
    std::vector<DUNAX_TAG_STATUS> statuses_;
    std::vector<DUNAX_TIMESTAMP> stamps_;
    bool stop_ = false;
};

// Returns 0 to go on, -1 when the help was printed and the program should end successfully, and 2
// for wrong usage. Options may stand before, between or after the two names.
int parse_args(int argc, char** argv, Options* o) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return -1;
        } else if (a == "--verbose") {
            o->verbose = true;
        } else if (a == "--check") {
            o->check = true;
        } else if (a == "--log-stderr") {
            ::setenv("DUNAX_LOG_STDERR", "1", 1);
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "dunax_histd: unknown option '%s' (see --help)\n", a.c_str());
            return 2;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    o->service = positional[0];
    o->config = positional[1];
    // The name becomes part of the default database path, so slashes and a leading dot are
    // refused; its length has to fit the address field that Server::run copies it into.
    if (o->service.empty() || o->service.size() >= DUNAX_NAME_LEN ||
        o->service.find_first_of("/\\") != std::string::npos || o->service[0] == '.') {
        std::fprintf(stderr, "dunax_histd: the service name has 1 to 31 characters, no slash\n");
        return 2;
    }
    return 0;
}

// Sets things up in a fixed order: arguments, configuration, stores, series ids, signals, writer,
// server. The stores are opened before the service is announced, so a database problem shows up
// before a client can connect.
int run(int argc, char** argv) {
    Options opts;
    const int r = parse_args(argc, argv, &opts);
    if (r != 0) return r < 0 ? 0 : r;
    std::ifstream in(opts.config);
    if (!in) {
        std::fprintf(stderr, "dunax_histd: cannot read the configuration %s: %s\n", opts.config.c_str(),
                     std::strerror(errno));
        return 2;
    }
    Config config;
    std::string error;
    if (!parse_config(in, &config, &error)) {
        std::fprintf(stderr, "dunax_histd: %s: %s\n", opts.config.c_str(), error.c_str());
        return 2;
    }
    // The data root is needed only if no database path was given.
    if (!config.database_given) {
        DUNAX_DIRECTORIES dirs;
        DUNAX_SERVER_ENVIRONMENT(&dirs);
        const std::string root = field(dirs.dataRoot, sizeof dirs.dataRoot);
        // An empty root is refused only for SQLite, which needs a file to write to.
        if (root.empty() && config.store.kind == StoreSettings::Kind::Sqlite) {
            std::fprintf(stderr, "dunax_histd: no data root (DUNAXDATA) and no database setting\n");
            return 2;
        }
        // Joined without a separator, so the root is taken to end in one.
        config.store.database = root + "history/" + opts.service + ".sqlite";
    }
    const char* kind = config.store.kind == StoreSettings::Kind::Sqlite ? "SQLite" : "PostgreSQL";

    auto write_store = make_store(config.store);
    if (!write_store->open(&error)) {
        std::fprintf(stderr, "dunax_histd: %s store: %s\n", kind, error.c_str());
        return 1;
    }
    // Ends before the server is created, so checking does not start the service or record
    // anything.
    if (opts.check) {
        int64_t values = 0, series = 0;
        if (!write_store->check(&values, &series, &error)) {
            std::fprintf(stderr, "dunax_histd: %s\n", error.c_str());
            return 1;
        }
        std::printf("dunax_histd: database ok: %" PRId64 " values in %" PRId64 " series\n", values, series);
        return 0;
    }
    auto read_store = make_store(config.store);
    if (!read_store->open(&error)) {
        std::fprintf(stderr, "dunax_histd: %s store: %s\n", kind, error.c_str());
        return 1;
    }
    // The writer takes over the first store, and write_store is empty from here on. The second
    // store stays with this function, which outlives the server that reads from it.
    Writer writer(config, std::move(write_store), opts.verbose);
    std::vector<int64_t> series;
    // Done before writer.start(), while no second thread uses the store. Ids are collected in
    // configuration order, which is what Server expects; a negative id means failure.
    for (const TagConfig& t : config.tags) {
        const int64_t id = writer.series(t.device, t.tag, &error);
        if (id < 0) {
            std::fprintf(stderr, "dunax_histd: %s store: %s\n", kind, error.c_str());
            return 1;
        }
        series.push_back(id);
    }
    // Zeroed flags leave SA_RESTART off, so a signal may break off a blocking system call instead
    // of having it resumed.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Writing to a connection the other side has closed then gives an error to the caller; by
    // default the signal would end the process.
    signal(SIGPIPE, SIG_IGN);

    writer.start();
    Server server(opts, config, writer, *read_store);
    server.set_series(std::move(series));
    const int status = server.run();
    // Must follow server.run(), whose last samples are the stop markers. The count printed next is
    // read after the stop, so it includes what was committed during it.
    writer.stop();
    std::printf("dunax_histd: stopped, %" PRId64 " values committed\n", writer.committed());
    std::fflush(stdout);
    return status;
}

}  // namespace
}  // namespace histd

// The exit status is 0 after a requested stop, --help or a passed --check, 2 for bad arguments or
// configuration, and 1 when a store or the service fails.
int main(int argc, char** argv) { return histd::run(argc, argv); }
