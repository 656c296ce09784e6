// dunax_dlgpsim: a simulated device server (DLGP).
//
// It serves the tags of a text configuration (see tag_model.h and
// sample.cfg) under a service name: SYNC and ASYNC GET requests are answered
// with the tags' current values, and an ASYNC GET with a frequency keeps
// sending replies to its reply destination every `frequency` seconds until a
// STOPGET for its list arrives, its destination disconnects or can no longer
// be reached. A SHUT notification, SIGTERM or SIGINT stop the server
// cleanly. It uses the library's public interface only, as any device server
// would.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dunax/dunax.h"
#include "history.h"
#include "report.h"
#include "service_notify.h"
#include "tag_model.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kServerKindDlgp = 1;
constexpr int32_t kSendTimeout = 50;       // tenths of a second for each reply
constexpr int32_t kMaxWaitTenths = 2;      // longest receive wait: a stop is seen within it
constexpr int kMaxAcceptsPerRound = 16;
// While requests keep coming, waiting clients are still accepted this often.
constexpr auto kAcceptInterval = std::chrono::milliseconds(10);
constexpr int32_t kNoConnection = 3064;    // the transport has no connection to the destination
constexpr size_t kResolvedLists = 8;       // tag lists whose lookups are kept
constexpr auto kMinUnsInterval = std::chrono::milliseconds(100);
// Periodic lists kept for one peer (the connection a request came on), and
// the reply status of a periodic request beyond that.
constexpr int kDefaultListsPerPeer = 64;
constexpr int32_t kListLimitFacility = 8, kListLimitCode = 8131;

// Per-tag outcomes in replies: status 0 is a good value; the simulator's own
// driver codes (facility 0) say why a value is missing. A tag of behaviour
// "error" reports its configured (facility, code) pair as its facility and
// driver code, which the library's error texts name.
constexpr DUNAX_TAG_STATUS kTagGood = {0, 0, 0};
constexpr DUNAX_TAG_STATUS kTagUnknown = {1, 0, 1};      // no tag of that name
constexpr DUNAX_TAG_STATUS kTagUnsupported = {1, 0, 2};  // structured values are not simulated
constexpr DUNAX_TAG_STATUS kTagNotANumber = {1, 0, 3};   // a text asked for as a number or time
constexpr DUNAX_TAG_STATUS kTagReadOnly = {1, 0, 4};     // a PUT to a tag not marked writable
constexpr DUNAX_TAG_STATUS kTagBadValue = {1, 0, 5};     // a PUT value the tag cannot hold

std::atomic<bool> g_signalled{false};

void on_signal(int) { g_signalled = true; }

const char kUsage[] =
    "usage: dunax_dlgpsim SERVICE CONFIG [options]\n"
    "\n"
    "A simulated device server. It starts as the device server SERVICE (the\n"
    "name must be in the services file, which gives its port), serves the tags\n"
    "of the configuration file CONFIG and answers GET requests for them until it\n"
    "receives a shutdown notification, SIGTERM or SIGINT.\n"
    "\n"
    "Configuration: one tag per line, '#' starts a comment:\n"
    "  NAME  TYPE  START  BEHAVIOUR  [key=value ...]\n"
    "  TYPE       REAL, DOUBLE, LONG, SHORT, ASCII or TIME\n"
    "  BEHAVIOUR  constant\n"
    "             ramp     rate=R [min=A max=B]   start + R per second, wrapping\n"
    "             sine     amplitude=A period=P   start + A sin(2 pi t / P)\n"
    "             counter  step=S [min=A max=B]   start, then S more at each read\n"
    "             error    facility=F code=C      the tag's status in replies is (1, F, C)\n"
    "  An ASCII START is a word or a \"quoted text\"; a TIME START may be \"now\".\n"
    "\n"
    "Requests may ask for any scalar type; values are converted. Tag statuses\n"
    "(status, facility, driver code) of values that cannot be given:\n"
    "  (1, 0, 1) no tag of that name    (1, 0, 2) structured values are not simulated\n"
    "  (1, 0, 3) the tag's text is not a number, asked for as a number or a time\n"
    "  (1, F, C) a tag of behaviour error; the reply as a whole succeeds.\n"
    "An ASYNC GET with frequency F > 0 is answered every F seconds until a\n"
    "STOPGET for its list (same requester, list id, device and unit) arrives.\n"
    "\n"
    "PUT writes tags marked \"writable\" on their configuration line (after\n"
    "the parameters); a written value replaces the behaviour's. Other tags\n"
    "refuse with the tag status (1, 0, 4), a value that does not fit the tag\n"
    "with (1, 0, 5).\n"
    "DECLARE subscribes a receiver to tags: it gets unsolicited data at once,\n"
    "then whenever a value moves past its deadband (absolute, or relative in\n"
    "percent of the value last sent; 0: any change) and every F seconds for a\n"
    "frequency F > 0 (a moving value at most ten times a second), until\n"
    "CANCEL or its connection ends. Subscriptions do\n"
    "not count as reads of counters.\n"
    "Every tag keeps its recent values (sampled every --history-period\n"
    "seconds, the last --history-size of them) and answers history requests\n"
    "for a time range from them.\n"
    "\n"
    "options:\n"
    "  --kind N     server kind given to the library (default 1, a device server)\n"
    "  --max-lists N  periodic lists kept for one peer (default 64; also the\n"
    "               variable DUNAX_DLGPSIM_MAX_LISTS); a periodic GET beyond them\n"
    "               is answered once with the reply status (8, 8131) and not kept\n"
    "  --verbose    print every request served to standard output\n"
    "  --history-period S  seconds between history samples (default 1)\n"
    "  --history-size N    samples kept per tag (default 600)\n"
    "  --log-stderr copy the records of the message log to standard error\n"
    "               (as DUNAX_LOG_STDERR=1 does)\n"
    "  --help       this text\n"
    "\n"
    "Once it serves, it prints \"dunax_dlgpsim: serving N tags as SERVICE on node NODE\".\n";

struct Options {
    std::string service;
    std::string config;
    int32_t kind = kServerKindDlgp;
    bool verbose = false;
    double history_period = 1.0;  // seconds
    size_t history_size = 600;    // samples per tag
    int max_lists = kDefaultListsPerPeer;
};

bool parse_count(const char* text, int* out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!end || *end || end == text || v < 0 || v > 1000000) return false;
    *out = static_cast<int>(v);
    return true;
}

// 0: go on; otherwise the exit status.
int parse_args(int argc, char** argv, Options* o) {
    std::vector<std::string> positional;
    if (const char* env = std::getenv("DUNAX_DLGPSIM_MAX_LISTS"); env && *env && !parse_count(env, &o->max_lists)) {
        std::fprintf(stderr, "dunax_dlgpsim: bad DUNAX_DLGPSIM_MAX_LISTS '%s'\n", env);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return -1;
        } else if (a == "--verbose") {
            o->verbose = true;
        } else if ((a == "--history-period" || a == "--history-size") && i + 1 < argc) {
            char* end = nullptr;
            const double v = std::strtod(argv[++i], &end);
            const bool size = a == "--history-size";
            if (!end || *end || !(v > 0) || v > (size ? 1e6 : 86400) || (size && v != static_cast<size_t>(v))) {
                std::fprintf(stderr, "dunax_dlgpsim: bad %s '%s'\n", a.c_str(), argv[i]);
                return 2;
            }
            if (size)
                o->history_size = static_cast<size_t>(v);
            else
                o->history_period = v;
        } else if (a == "--log-stderr") {
            ::setenv("DUNAX_LOG_STDERR", "1", 1);
        } else if (a == "--kind" && i + 1 < argc) {
            char* end = nullptr;
            long k = std::strtol(argv[++i], &end, 10);
            if (!end || *end || k < 0 || k > INT32_MAX) {
                std::fprintf(stderr, "dunax_dlgpsim: bad --kind '%s'\n", argv[i]);
                return 2;
            }
            o->kind = static_cast<int32_t>(k);
        } else if (a == "--max-lists" && i + 1 < argc) {
            if (!parse_count(argv[++i], &o->max_lists)) {
                std::fprintf(stderr, "dunax_dlgpsim: bad --max-lists '%s'\n", argv[i]);
                return 2;
            }
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "dunax_dlgpsim: unknown option '%s' (see --help)\n", a.c_str());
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
    if (o->service.size() >= DUNAX_NAME_LEN) {
        std::fprintf(stderr, "dunax_dlgpsim: the service name must have fewer than 32 characters\n");
        return 2;
    }
    return 0;
}

void print_block(const std::string& what, const DUNAX_ERRBLK& b) { dlgpsim::print_failure(what, b); }

std::string field(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

bool same_address(const DUNAX_ADDRESS& a, const DUNAX_ADDRESS& b) {
    return std::strncmp(a.node, b.node, DUNAX_NAME_LEN) == 0 &&
           std::strncmp(a.service, b.service, DUNAX_NAME_LEN) == 0;
}

bool same_device(const char* a, const char* b) {
    return dlgpsim::upper(field(a, DUNAX_NAME_LEN)) == dlgpsim::upper(field(b, DUNAX_NAME_LEN));
}

// The wall clock once, as a reply's timestamp and as seconds for the tags
// that read the time.
struct WallTime {
    DUNAX_TIMESTAMP stamp;
    double seconds;
};

WallTime wall_now() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    const auto ms = duration_cast<milliseconds>(since).count();
    return {DUNAX_TIMESTAMP{static_cast<uint32_t>(ms % 1000), static_cast<uint32_t>(ms / 1000)},
            duration<double>(since).count()};
}

// An ASYNC GET with a frequency: its request is kept and answered again
// every period.
struct PeriodicList {
    std::vector<uint8_t> request;
    DUNAX_ADDRESS requester;   // reqSrc: the task the list belongs to
    DUNAX_ADDRESS sender;      // msgSrc: the peer whose connection it came on
    DUNAX_ADDRESS reply_dest;
    int32_t list_id;
    char device[DUNAX_NAME_LEN];
    int32_t unit;
    std::chrono::milliseconds period;
    Clock::time_point next;
};

class Simulator {
public:
    Simulator(const Options& o, dlgpsim::Device device)
        : opts_(o), device_(std::move(device)), start_(Clock::now()) {}

    int run() {
        DUNAX_ERRBLK blk;
        DUNAX_ADDRESS me{};
        std::memcpy(me.service, opts_.service.data(), opts_.service.size());
        DUNAX_SERVER_INIT(opts_.kind, opts_.service.c_str(), &me, &blk);
        if (blk.code[0] > 0) {
            print_block("starting the device server " + opts_.service, blk);
            std::fprintf(stderr, "dunax_dlgpsim: %s\n", dlgpsim::start_context(opts_.service, blk).c_str());
            return 1;
        }
        // This server uses no devices of its own: nothing is disconnected at
        // exit, so nothing needs the wait after disconnect notifications.
        DUNAX_CLIENT_DISCONNECT_TIME(0);
        me_ = me;
        std::printf("dunax_dlgpsim: serving %zu tags as %s on node %s\n", device_.size(),
                    field(me.service, DUNAX_NAME_LEN).c_str(), field(me.node, DUNAX_NAME_LEN).c_str());
        std::fflush(stdout);
        dunax_tools::notify_ready("serving " + std::to_string(device_.size()) + " tags as " + opts_.service);

        // A receive that hands out nothing has either waited its time or
        // seen a client at the listener (which it leaves to the accept);
        // while requests keep coming, the listener is still looked at every
        // kAcceptInterval, so that the accept costs nothing per request.
        bool look_at_listener = true;
        auto accepted_at = Clock::now();
        while (!stop_ && !g_signalled) {
            if (look_at_listener || Clock::now() - accepted_at >= kAcceptInterval) {
                accept_clients();
                accepted_at = Clock::now();
            }
            DUNAX_MESSAGE* msg = nullptr;
            int32_t size = DUNAX_SERVER_RECEIVE(wait_tenths(), &msg, &blk);
            look_at_listener = !msg || size <= 0;
            if (!look_at_listener) dispatch(msg, static_cast<uint32_t>(size));
            if (!lists_.empty()) serve_due_lists();
            if (!subscriptions_.empty()) serve_subscriptions();
            sample_history();
        }
        DUNAX_SERVER_EXIT(&blk);
        std::printf("dunax_dlgpsim: stopped\n");
        std::fflush(stdout);
        return 0;
    }

private:
    using Handler = void (Simulator::*)(const DUNAX_MESSAGE*, uint32_t);

    // Requests and notifications by transaction type. New transactions
    // (PUT, DECLARE, history) get an entry here and a handler below.
    const std::map<int32_t, Handler> handlers_ = {
        {DUNAX_TT_GET, &Simulator::on_get},
        {DUNAX_TT_STOPGET, &Simulator::on_stopget},
        {DUNAX_TT_SHUT, &Simulator::on_shut},
        {DUNAX_TT_DISCONNECT, &Simulator::on_disconnect},
        {DUNAX_TT_PUT, &Simulator::on_put},
        {DUNAX_TT_DECL, &Simulator::on_declare},
        {DUNAX_TT_CANC, &Simulator::on_cancel},
        {DUNAX_TT_STOPPUT, &Simulator::on_stopput},
        {DUNAX_TT_GETHIST, &Simulator::on_gethist},
        {DUNAX_TT_ACK, &Simulator::on_ack},
        {DUNAX_TT_REJECT, &Simulator::on_ack},
    };

    void dispatch(const DUNAX_MESSAGE* msg, uint32_t size) {
        if (msg->header.msgType == DUNAX_MT_REPLY) return;  // this server asks nobody
        auto it = handlers_.find(msg->header.transType);
        if (it == handlers_.end()) {
            if (opts_.verbose)
                std::printf("ignored transaction type %d from %s\n", msg->header.transType,
                            field(msg->header.msgSrc.service, DUNAX_NAME_LEN).c_str());
            return;
        }
        (this->*(it->second))(msg, size);
        if (opts_.verbose) std::fflush(stdout);
    }

    void accept_clients() {
        DUNAX_ERRBLK blk;
        for (int i = 0; i < kMaxAcceptsPerRound && DUNAX_SERVER_ACCEPT(&blk) == 1; ++i) {
        }
    }

    // Wait no longer than until the next periodic list is due.
    int32_t wait_tenths() const {
        int32_t t = kMaxWaitTenths;
        if (lists_.empty()) return t;
        const auto now = Clock::now();
        for (const auto& l : lists_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(l.next - now).count();
            t = std::min<int32_t>(t, static_cast<int32_t>(std::max<long long>(left / 100, 1)));
        }
        return std::max(t, 1);
    }

    // A request's tags as read_tags reads them (see plan_of).
    enum class SlotKind : uint8_t {
        Read,         // read the tag
        Unknown,      // no tag of that name
        Unsupported,  // a structure
        Constant,     // a constant number read as a number type: `value`,
                      // good until a client writes the tag
    };
    struct Slot {
        dlgpsim::Tag* tag = nullptr;  // null for a name the device lacks
        uint32_t offset = 0;          // of the value in the reply's values
        uint32_t size = 0;            // bytes of the value
        int32_t length = 0;           // of the template item
        int16_t type = 0;
        SlotKind kind = SlotKind::Unknown;
        uint8_t bytes = 0;            // of a constant's value
        uint64_t value = 0;
    };
    struct Plan {
        bool built = false;    // kept, under key
        uint64_t id = 0;       // a new one for every plan made
        std::string key;       // the request's tag template .. names
        uint32_t data = 0;     // bytes of values
        bool covered = false;  // the slots' values fill all of them
        std::vector<Slot> slots;
    };

    // Where the values, tag statuses and timestamps of a reply are written
    // (statuses and times need not be aligned in a reply).
    struct Target {
        uint8_t* values;
        uint8_t* status;
        uint8_t* stamps;
        bool again = false;  // the held reply, last written for the same plan
    };
    // The last GET reply the library built, while it holds it, and where
    // its arrays lie: a reply to a request of the same plan is made in it
    // again, with the arrays written in place.
    struct HeldReply {
        uint8_t* msg = nullptr;
        uint64_t plan = 0;
        size_t values = 0, status = 0, stamps = 0;  // offsets
    };

    // What a GET request asks for: its tags, their layout and their names
    // (pointers into the request).
    struct TagRequest {
        int32_t num_tags = 0;
        const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
        const char* names = nullptr;
    };

    static bool tag_request(const DUNAX_MESSAGE* request, TagRequest* out) {
        DUNAX_ERRBLK blk;
        DUNAX_SERVER_PARSE_GETREQ(request, nullptr, nullptr, nullptr, nullptr, nullptr, &out->num_tags,
                                  nullptr, &out->tpl, nullptr, &out->names, &blk);
        return blk.code[0] <= 0;
    }

    void on_get(const DUNAX_MESSAGE* msg, uint32_t size) {
        DUNAX_ERRBLK blk;
        int32_t intid_flag = 0, access = 0, list_id = 0, unit = 0, frequency = 0;
        const char* device = nullptr;
        TagRequest tags;
        DUNAX_SERVER_PARSE_GETREQ(msg, &intid_flag, &access, &list_id, &device, &unit, &tags.num_tags,
                                  &frequency, &tags.tpl, nullptr, &tags.names, &blk);
        if (blk.code[0] > 0) {
            print_block("reading a GET request", blk);
            return;
        }
        if (opts_.verbose)
            std::printf("GET list %d, %d tags, access %d, frequency %d, from %s\n", list_id, tags.num_tags,
                        access, frequency, field(msg->header.msgSrc.service, DUNAX_NAME_LEN).c_str());
        if (access == 2) {  // NOREP: read, answer nobody
            if (const Plan* plan = plan_of(tags)) read_tags(*plan, own_target(*plan));
            return;
        }
        const bool periodic = access == 1 && frequency > 0;
        if (periodic && lists_of(msg->header.msgSrc, msg->header.reqSrc, list_id, device, unit) >= opts_.max_lists) {
            // One peer cannot make this server do unbounded periodic work.
            DUNAX_ERRBLK refused;
            DUNAX_SERVER_INITBLK(&refused);
            DUNAX_SERVER_LDBLK(kListLimitFacility, kListLimitCode, &refused);
            serve(msg, tags, &refused);
            if (opts_.verbose)
                std::printf("GET list %d refused: %d periodic lists for that peer\n", list_id, opts_.max_lists);
            return;
        }
        serve(msg, tags);
        if (periodic) {
            PeriodicList l;
            l.request.assign(reinterpret_cast<const uint8_t*>(msg), reinterpret_cast<const uint8_t*>(msg) + size);
            l.requester = msg->header.reqSrc;
            l.sender = msg->header.msgSrc;
            l.reply_dest = msg->header.replyDest;
            l.list_id = list_id;
            std::memcpy(l.device, device, DUNAX_NAME_LEN);
            l.unit = unit;
            l.period = std::chrono::milliseconds(int64_t{frequency} * 1000);
            l.next = Clock::now() + l.period;
            stop_list(l.requester, l.list_id, l.device, l.unit);
            lists_.push_back(std::move(l));
        }
    }

    void on_stopget(const DUNAX_MESSAGE* msg, uint32_t size) {
        // STOPGET body: listId, device[32], unit.
        const auto& h = msg->header;
        const uint64_t body = DUNAX_HEADER_SIZE + uint64_t{12} * static_cast<uint32_t>(std::max(h.tplsize, 0));
        if (h.tplsize < 0 || body + 40 > size) return;
        const auto* b = reinterpret_cast<const uint8_t*>(msg) + body;
        int32_t list_id = 0, unit = 0;
        char device[DUNAX_NAME_LEN];
        std::memcpy(&list_id, b, 4);
        std::memcpy(device, b + 4, DUNAX_NAME_LEN);
        std::memcpy(&unit, b + 36, 4);
        const size_t before = lists_.size();
        stop_list(h.reqSrc, list_id, device, unit);
        if (opts_.verbose)
            std::printf("STOPGET list %d: %zu stopped\n", list_id, before - lists_.size());
    }

    void on_shut(const DUNAX_MESSAGE*, uint32_t) {
        if (opts_.verbose) std::printf("shutdown requested\n");
        stop_ = true;
    }

    void on_disconnect(const DUNAX_MESSAGE* msg, uint32_t) {
        const DUNAX_ADDRESS gone = msg->header.msgSrc;
        lists_.erase(std::remove_if(lists_.begin(), lists_.end(),
                                    [&](const PeriodicList& l) { return same_address(l.reply_dest, gone); }),
                     lists_.end());
        drop_subscriptions_of(gone);
    }

    // The periodic lists kept for the peer sender, leaving out the one a new
    // request for (requester, list_id, device, unit) would replace.
    int lists_of(const DUNAX_ADDRESS& sender, const DUNAX_ADDRESS& requester, int32_t list_id,
                 const char* device, int32_t unit) const {
        int n = 0;
        for (const auto& l : lists_)
            if (same_address(l.sender, sender) &&
                !(same_address(l.requester, requester) && l.list_id == list_id && l.unit == unit &&
                  same_device(l.device, device)))
                ++n;
        return n;
    }

    void stop_list(const DUNAX_ADDRESS& requester, int32_t list_id, const char* device, int32_t unit) {
        lists_.erase(std::remove_if(lists_.begin(), lists_.end(),
                                    [&](const PeriodicList& l) {
                                        return same_address(l.requester, requester) &&
                                               l.list_id == list_id && l.unit == unit &&
                                               same_device(l.device, device);
                                    }),
                     lists_.end());
    }

    void serve_due_lists() {
        const auto now = Clock::now();
        for (auto it = lists_.begin(); it != lists_.end();) {
            if (it->next > now) {
                ++it;
                continue;
            }
            const auto* request = reinterpret_cast<const DUNAX_MESSAGE*>(it->request.data());
            TagRequest tags;
            if (!tag_request(request, &tags) || !serve(request, tags)) {
                it = lists_.erase(it);  // the destination is gone
                continue;
            }
            it->next += it->period;
            if (it->next <= now) it->next = now + it->period;
            ++it;
        }
    }

    // Reads the tags of a plan into t, in the layout of the request's tag
    // template, in one pass: every byte of the values, a status and the time
    // of the read (also kept in wall_) for each tag. Tags that a request
    // names but the device lacks read zero bytes and get a bad tag status,
    // as do tags of behaviour "error" and texts that a request asks for as
    // numbers; the reply status stays clear, so the other tags' values are
    // delivered.
    void read_tags(const Plan& plan, const Target& t) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        wall_ = wall_now();
        if (t.again && plan.covered) {
            read_slots<true>(plan, t, elapsed);
        } else {
            if (!plan.covered) std::memset(t.values, 0, plan.data);
            read_slots<false>(plan, t, elapsed);
        }
        // One time for every tag.
        const DUNAX_TIMESTAMP stamp = wall_.stamp;
        uint8_t* const stamps = t.stamps;
        const size_t n = plan.slots.size();
        for (size_t i = 0; i < n; ++i) std::memcpy(stamps + sizeof stamp * i, &stamp, sizeof stamp);
    }

    // The values and statuses of read_tags. With `kept`, t holds what the
    // last read of this plan wrote: a constant's value and status are there
    // already (a tag once written is never a constant again).
    template <bool kept>
    void read_slots(const Plan& plan, const Target& t, double elapsed) {
        const double wall = wall_.seconds;
        // Locals: the byte stores below may alias anything, members included.
        const Slot* const slots = plan.slots.data();
        const size_t n = plan.slots.size();
        uint8_t* const values = t.values;
        uint8_t* const statuses = t.status;
        for (size_t i = 0; i < n; ++i) {
            const Slot& s = slots[i];
            dlgpsim::Tag* const tag = s.tag;
            if (s.kind == SlotKind::Constant && !tag->written) {
                ++tag->reads;
                if (kept) continue;
                uint8_t* const v = values + s.offset;
                const uint64_t value = s.value;
                if (s.bytes == 4)
                    std::memcpy(v, &value, 4);
                else if (s.bytes == 8)
                    std::memcpy(v, &value, 8);
                else
                    std::memcpy(v, &value, 2);
                std::memcpy(statuses + sizeof(DUNAX_TAG_STATUS) * i, &kTagGood, sizeof kTagGood);
            } else {
                const DUNAX_TAG_STATUS status = read_slot(s, values + s.offset, elapsed, wall);
                std::memcpy(statuses + sizeof(DUNAX_TAG_STATUS) * i, &status, sizeof status);
            }
        }
    }

    // One tag of read_tags other than a constant: its value into v (zero
    // bytes when it has none) and its status.
    [[gnu::noinline]] DUNAX_TAG_STATUS read_slot(const Slot& s, uint8_t* v, double elapsed, double wall) {
        auto none = [&](const DUNAX_TAG_STATUS& why) {
            std::memset(v, 0, s.size);
            return why;
        };
        if (s.kind == SlotKind::Unsupported) return none(kTagUnsupported);
        dlgpsim::Tag* t = s.tag;
        if (!t) return none(kTagUnknown);
        if (t->config.behaviour == dlgpsim::Behaviour::Error) return none({1, t->config.facility, t->config.code});
        if (dlgpsim::Device::holds_number(*t)) {
            // A number converts to every type: no Value is built.
            const double x = dlgpsim::Device::read_number(*t, elapsed, wall);
            return dlgpsim::encode_number(x, s.type, s.length, v) ? kTagGood : none(kTagUnknown);
        }
        const dlgpsim::Value value = device_.read(*t, elapsed, wall);
        if (!dlgpsim::converts_to(value, s.type)) return none(kTagNotANumber);
        return dlgpsim::encode(value, s.type, s.length, v) ? kTagGood : none(kTagUnknown);
    }

    // The simulator's own buffers, sized for a plan.
    Target own_target(const Plan& plan) {
        const size_t n = plan.slots.size();
        if (values_.size() < plan.data) values_.resize(plan.data);
        if (values_.empty()) values_.resize(1);
        if (statuses_.size() < n) statuses_.resize(n);
        if (stamps_.size() < n) stamps_.resize(n);
        return {values_.data(), reinterpret_cast<uint8_t*>(statuses_.data()),
                reinterpret_cast<uint8_t*>(stamps_.data()), false};
    }

    // Where a reply to a request of this plan is written: into the held
    // reply when it answered the same plan, else into the own buffers.
    Target target_for(const Plan& plan) {
        if (held_.msg && held_.plan == plan.id)
            return {held_.msg + held_.values, held_.msg + held_.status, held_.msg + held_.stamps, true};
        return own_target(plan);
    }

    // Notes where the arrays of a reply just built lie, unless it is the
    // held one already.
    void hold(DUNAX_MESSAGE* reply, const Plan& plan) {
        auto* m = reinterpret_cast<uint8_t*>(reply);
        if (m == held_.msg && held_.plan == plan.id) return;
        held_ = HeldReply{};
        const size_t n = plan.slots.size();
        if (!m || n == 0) return;
        DUNAX_ERRBLK blk;
        const auto* status = reinterpret_cast<const uint8_t*>(DUNAX_SERVER_STATUS(reply, nullptr, 0, &blk));
        if (blk.code[0] > 0 || !status) return;
        const auto* stamps = reinterpret_cast<const uint8_t*>(DUNAX_SERVER_TIMESTAMP(reply, nullptr, 0, &blk));
        if (blk.code[0] > 0 || !stamps) return;
        const size_t at = static_cast<size_t>(status - m);
        if (at < plan.data || stamps != status + sizeof(DUNAX_TAG_STATUS) * n ||
            static_cast<size_t>(stamps - m) + sizeof(DUNAX_TIMESTAMP) * n > reply->header.msgSize)
            return;
        held_ = HeldReply{m, plan.id, at - plan.data, at, static_cast<size_t>(stamps - m)};
    }

    // Where each tag of a request lies in the values and what it stands
    // for. A client sends the same request again and again, so the plans of
    // the last kResolvedLists requests are kept by the bytes of their tag
    // templates and names (and identifiers between them), which lie
    // together in the request; a request that differs in any of them gets
    // a plan of its own. Null when the request does not hold together.
    const Plan* plan_of(const TagRequest& request) {
        const DUNAX_TEMPLATE_ITEM* tpl = request.tpl;
        const char* names = request.names;
        const int32_t num_tags = request.num_tags;
        if (!tpl || num_tags < 0 || (num_tags > 0 && !names)) return nullptr;
        const size_t width = num_tags > 0 ? std::strlen(names) + 1 : 0;
        const auto from = reinterpret_cast<uintptr_t>(tpl);
        const auto to = reinterpret_cast<uintptr_t>(names) + width * static_cast<size_t>(num_tags);
        const bool keyed = names && to > from;
        const auto* key = reinterpret_cast<const char*>(tpl);
        const size_t key_size = keyed ? to - from : 0;
        if (keyed)
            for (const Plan& p : plans_)
                if (p.built && p.key.size() == key_size && std::memcmp(p.key.data(), key, key_size) == 0)
                    return &p;
        Plan& p = plans_[next_plan_];
        next_plan_ = (next_plan_ + 1) % kResolvedLists;
        p.built = false;
        p.id = ++plan_ids_;
        if (!build_plan(tpl, names, width, static_cast<size_t>(num_tags), &p)) return nullptr;
        if (keyed) {
            p.key.assign(key, key_size);
            p.built = true;
        }
        return &p;
    }

    // Walks a request's tag template once: the offset, size, type and
    // length of each tag's value, and the tag its name stands for.
    bool build_plan(const DUNAX_TEMPLATE_ITEM* tpl, const char* names, size_t width, size_t num_tags, Plan* p) {
        DUNAX_ERRBLK blk;
        uint32_t data = 0;
        const uint32_t items = DUNAX_DCONV_SIZE(tpl, &data, &blk);
        if (items == 0xFFFFFFFFu) return false;
        p->data = data;
        p->slots.assign(num_tags, Slot{});
        size_t offset = 0, tag = 0;
        uint32_t idx = 1;
        for (int32_t m = 0; m < tpl[0].length && idx < items; ++m) {
            const DUNAX_TEMPLATE_ITEM& it = tpl[idx];
            if (it.type == DUNAX_TYPE_STRUCT) {
                // One tag whose value is a structure: not simulated.
                uint32_t inst = 0;
                const uint32_t n = DUNAX_DCONV_SIZE(&it, &inst, &blk);
                if (n == 0xFFFFFFFFu) return false;
                const size_t bytes = static_cast<size_t>(std::max(it.count, 0)) * inst;
                if (offset + bytes > data) return false;
                if (tag < num_tags) {
                    Slot& s = p->slots[tag];
                    s.kind = SlotKind::Unsupported;
                    s.offset = static_cast<uint32_t>(offset);
                    s.size = static_cast<uint32_t>(bytes);
                }
                offset += bytes;
                ++tag;
                idx += n;
                continue;
            }
            const size_t elem = element_size(it);
            for (int32_t k = 0; k < it.count && tag < num_tags; ++k, ++tag, offset += elem) {
                if (offset + elem > data) return false;
                Slot& s = p->slots[tag];
                s.offset = static_cast<uint32_t>(offset);
                s.size = static_cast<uint32_t>(elem);
                s.type = it.type;
                s.length = it.length;
            }
            ++idx;
        }
        p->covered = offset == data;
        const std::vector<dlgpsim::Tag*>& found = resolve(names, width, num_tags);
        for (size_t i = 0; i < num_tags; ++i) {
            Slot& s = p->slots[i];
            if (s.kind == SlotKind::Unsupported) continue;
            s.tag = found[i];
            s.kind = s.tag ? SlotKind::Read : SlotKind::Unknown;
            const dlgpsim::TagConfig* c = s.tag ? &s.tag->config : nullptr;
            const size_t bytes = s.type == DUNAX_TYPE_SHORT ? 2
                                 : s.type == DUNAX_TYPE_REAL || s.type == DUNAX_TYPE_LONG ? 4
                                 : s.type == DUNAX_TYPE_DOUBLE || s.type == DUNAX_TYPE_TIME ? 8
                                                                                             : 0;
            if (c && bytes && c->behaviour == dlgpsim::Behaviour::Constant && !c->time_now &&
                c->type != dlgpsim::ValueType::Ascii) {
                uint8_t out[8] = {};
                if (!dlgpsim::encode_number(dlgpsim::evaluate_number(*c, 0, 0, 0), s.type, s.length, out)) continue;
                std::memcpy(&s.value, out, 8);
                s.bytes = static_cast<uint8_t>(bytes);
                s.kind = SlotKind::Constant;
            }
        }
        return true;
    }

    // The tags that n names of the given width stand for (null for a name the
    // device lacks). A client asks for the same list again and again, so the
    // lookups of the last kResolvedLists lists are kept, by the bytes of
    // their names.
    const std::vector<dlgpsim::Tag*>& resolve(const char* names, size_t width, size_t n) {
        const size_t bytes = width * n;
        for (const Resolved& r : resolved_)
            if (r.tags.size() == n && r.names.size() == bytes && std::memcmp(r.names.data(), names, bytes) == 0)
                return r.tags;
        Resolved& r = resolved_[next_resolved_];
        next_resolved_ = (next_resolved_ + 1) % kResolvedLists;
        r.names.assign(names, bytes);
        r.tags.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const char* name = names + i * width;
            r.tags[i] = device_.find(name, strnlen(name, width));
        }
        return r.tags;
    }

    // Builds and sends the reply to one GET request; false when it could not
    // be delivered. The tags are read straight into the reply the library
    // holds from the last request of the same plan, which it then makes
    // again in place; otherwise into the own buffers, copied into a new
    // reply.
    bool serve(const DUNAX_MESSAGE* request, const TagRequest& tags, const DUNAX_ERRBLK* status = nullptr) {
        const Plan* plan = plan_of(tags);
        if (!plan) {
            std::fprintf(stderr, "dunax_dlgpsim: a GET request does not hold together\n");
            return false;
        }
        const Target t = target_for(*plan);
        read_tags(*plan, t);
        DUNAX_ERRBLK reply_status, blk;
        if (status)
            reply_status = *status;
        else
            DUNAX_SERVER_INITBLK(&reply_status);
        DUNAX_MESSAGE* reply = nullptr;
        DUNAX_SERVER_BLD_GETREPLY(request, &reply_status, t.values, reinterpret_cast<const DUNAX_TAG_STATUS*>(t.status),
                                  reinterpret_cast<const DUNAX_TIMESTAMP*>(t.stamps), &reply, &blk);
        if (blk.code[0] > 0 || !reply) {
            held_ = HeldReply{};
            print_block("building a GET reply", blk);
            return false;
        }
        hold(reply, *plan);
        DUNAX_SERVER_SEND(kSendTimeout, reply, &blk);
        if (blk.code[0] == kNoConnection) {
            // An ASYNC reply destination other than the requester: connect it.
            const DUNAX_ADDRESS to = reply->header.msgDest;
            const std::string node = field(to.node, DUNAX_NAME_LEN), svc = field(to.service, DUNAX_NAME_LEN);
            DUNAX_SERVER_CONNECT_SERVICE(node.c_str(), svc.c_str(), &blk);
            if (blk.code[0] <= 0) DUNAX_SERVER_SEND(kSendTimeout, reply, &blk);
        }
        if (blk.code[0] > 0) {
            if (opts_.verbose) print_block("sending a GET reply", blk);
            return false;
        }
        return true;
    }


    // ---- PUT, subscriptions and history ---------------------------------

    // Sends a message the library built (a reply or unsolicited data) to its
    // destination, connecting it first when it is not the requester; false
    // when it could not be delivered.
    bool deliver(DUNAX_MESSAGE* m, const char* what) {
        DUNAX_ERRBLK blk;
        DUNAX_SERVER_SEND(kSendTimeout, m, &blk);
        if (blk.code[0] == kNoConnection) {
            const DUNAX_ADDRESS to = m->header.msgDest;
            const std::string node = field(to.node, DUNAX_NAME_LEN), svc = field(to.service, DUNAX_NAME_LEN);
            DUNAX_SERVER_CONNECT_SERVICE(node.c_str(), svc.c_str(), &blk);
            if (blk.code[0] <= 0) DUNAX_SERVER_SEND(kSendTimeout, m, &blk);
        }
        if (blk.code[0] > 0) {
            if (opts_.verbose) print_block(std::string("sending ") + what, blk);
            return false;
        }
        return true;
    }

    static size_t element_size(const DUNAX_TEMPLATE_ITEM& it) {
        return it.type == DUNAX_TYPE_ASCII   ? static_cast<size_t>(std::max(it.length, 0))
               : it.type == DUNAX_TYPE_SHORT ? 2
               : (it.type == DUNAX_TYPE_DOUBLE || it.type == DUNAX_TYPE_TIME) ? 8
                                                                              : 4;
    }

    // One tag of a request's flat layout: the template item that holds it
    // (count 1), or none for a tag whose value is a structure.
    struct TagSlot {
        DUNAX_TEMPLATE_ITEM item;
        bool scalar;
        size_t offset;  // of its value in the value block
    };

    // The tags a tag template of n tags lays out, in order; false when the
    // template does not hold together.
    static bool flatten(const DUNAX_TEMPLATE_ITEM* tpl, int32_t n, std::vector<TagSlot>* out) {
        DUNAX_ERRBLK blk;
        out->clear();
        if (!tpl || n < 0) return false;
        uint32_t data = 0;
        const uint32_t items = DUNAX_DCONV_SIZE(tpl, &data, &blk);
        if (items == 0xFFFFFFFFu) return false;
        size_t offset = 0;
        uint32_t idx = 1;
        for (int32_t m = 0; m < tpl[0].length && idx < items; ++m) {
            const DUNAX_TEMPLATE_ITEM& it = tpl[idx];
            if (it.type == DUNAX_TYPE_STRUCT) {
                uint32_t inst = 0;
                const uint32_t k = DUNAX_DCONV_SIZE(&it, &inst, &blk);
                if (k == 0xFFFFFFFFu) return false;
                out->push_back(TagSlot{it, false, offset});
                offset += static_cast<size_t>(std::max(it.count, 0)) * inst;
                idx += k;
                continue;
            }
            const size_t elem = element_size(it);
            for (int32_t k = 0; k < it.count; ++k, offset += elem)
                out->push_back(TagSlot{DUNAX_TEMPLATE_ITEM{it.type, 0, it.length, 1}, true, offset});
            ++idx;
        }
        if (offset > data || out->size() != static_cast<size_t>(n)) return false;
        return true;
    }

    static const char* nth_name(const char* names, size_t width, size_t i) { return names + i * width; }

    // The tags of a PUT request and the device's tag each name stands for.
    // A client writes the same tags again and again, so the last
    // kResolvedLists shapes are kept by the bytes of their tag template and
    // names (the values between them differ from write to write).
    struct PutPlan {
        bool built = false;
        std::string key;
        std::vector<TagSlot> slots;
        std::vector<dlgpsim::Tag*> tags;  // null for a name the device lacks
    };

    // Null when the request does not hold together.
    const PutPlan* put_plan_of(const DUNAX_TEMPLATE_ITEM* tpl, int32_t n, const char* names) {
        if (!tpl || n < 0 || (n > 0 && !names) || tpl[0].count < 0) return nullptr;
        const size_t width = n > 0 ? std::strlen(names) + 1 : 0;
        // The template's items as the request holds them: its first item and
        // the ones its length counts (DUNAX_DCONV_SIZE bounds the walk).
        DUNAX_ERRBLK blk;
        uint32_t data = 0;
        const uint32_t items = DUNAX_DCONV_SIZE(tpl, &data, &blk);
        if (items == 0xFFFFFFFFu) return nullptr;
        const size_t tpl_bytes = size_t{items} * sizeof(DUNAX_TEMPLATE_ITEM);
        const size_t names_bytes = width * static_cast<size_t>(n);
        for (const PutPlan& p : put_plans_)
            if (p.built && p.key.size() == tpl_bytes + names_bytes && std::memcmp(p.key.data(), tpl, tpl_bytes) == 0 &&
                std::memcmp(p.key.data() + tpl_bytes, names, names_bytes) == 0)
                return &p;
        PutPlan& p = put_plans_[next_put_plan_];
        next_put_plan_ = (next_put_plan_ + 1) % kResolvedLists;
        p.built = false;
        if (!flatten(tpl, n, &p.slots)) return nullptr;
        p.tags.assign(p.slots.size(), nullptr);
        for (size_t i = 0; i < p.slots.size(); ++i) {
            const char* name = nth_name(names, width, i);
            p.tags[i] = device_.find(name, strnlen(name, width));
        }
        p.key.assign(reinterpret_cast<const char*>(tpl), tpl_bytes);
        p.key.append(names, names_bytes);
        p.built = true;
        return &p;
    }

    void on_put(const DUNAX_MESSAGE* msg, uint32_t) {
        DUNAX_ERRBLK blk;
        int32_t intid_flag = 0, access = 0, list_id = 0, unit = 0, n = 0;
        const char* device = nullptr;
        const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
        const void* values = nullptr;
        const int32_t *optypes = nullptr, *intids = nullptr;
        const char* names = nullptr;
        DUNAX_SERVER_PARSE_PUTREQ(msg, &intid_flag, &access, &list_id, &device, &unit, &n, &tpl, &values,
                                  &optypes, &intids, &names, &blk);
        if (blk.code[0] > 0) return print_block("reading a PUT request", blk);
        const PutPlan* plan = put_plan_of(tpl, n, names);
        if (!plan) {
            std::fprintf(stderr, "dunax_dlgpsim: a PUT request does not hold together\n");
            return;
        }
        const std::vector<TagSlot>& slots = plan->slots;
        const auto* v = static_cast<const uint8_t*>(values);
        statuses_.assign(slots.size(), kTagGood);
        size_t written = 0;
        for (size_t i = 0; i < slots.size(); ++i) {
            dlgpsim::Tag* t = plan->tags[i];
            dlgpsim::Value in, stored;
            if (!t)
                statuses_[i] = kTagUnknown;
            else if (!t->config.writable)
                statuses_[i] = kTagReadOnly;
            else if (!slots[i].scalar)
                statuses_[i] = kTagUnsupported;
            else if (optypes[i] == DUNAX_OPTYPE_NO_OUT)
                continue;  // asked not to be written
            else if (double number = 0; t->config.type != dlgpsim::ValueType::Ascii &&
                                        dlgpsim::decode_number(slots[i].item.type, v + slots[i].offset, &number)) {
                // A number for a numeric tag: what stored_value() keeps of it.
                if (!std::isfinite(number)) {
                    statuses_[i] = kTagBadValue;
                } else {
                    dlgpsim::Device::write_number(*t, number);
                    ++written;
                }
            } else if (!dlgpsim::decode(slots[i].item.type, slots[i].item.length, v + slots[i].offset, &in) ||
                       !dlgpsim::stored_value(in, t->config.type, &stored))
                statuses_[i] = kTagBadValue;
            else {
                dlgpsim::Device::write(*t, stored);
                ++written;
            }
        }
        if (opts_.verbose)
            std::printf("PUT list %d, %d tags, %zu written, access %d, from %s\n", list_id, n, written, access,
                        field(msg->header.msgSrc.service, DUNAX_NAME_LEN).c_str());
        if (access == DUNAX_ACCESS_NOREP) return;
        const DUNAX_TIMESTAMP now = wall_now().stamp;
        stamps_.assign(slots.size(), now);
        DUNAX_ERRBLK ok;
        DUNAX_SERVER_INITBLK(&ok);
        DUNAX_MESSAGE* reply = nullptr;
        DUNAX_SERVER_BLD_PUTREPLY(msg, &ok, statuses_.data(), stamps_.data(), &reply, &blk);
        if (blk.code[0] > 0 || !reply) return print_block("building a PUT reply", blk);
        deliver(reply, "a PUT reply");
    }

    // One subscribed tag.
    struct Subscribed {
        std::string name;
        DUNAX_TEMPLATE_ITEM item;  // the layout its values go out in
        dlgpsim::Tag* tag;
        DUNAX_DEADBAND deadband;
        int32_t intid[2];
        bool sent = false;
        dlgpsim::Value last;  // the value last sent
    };

    // A DECLARE's list: sent to receiver as unsolicited data.
    struct Subscription {
        DUNAX_ADDRESS requester, receiver;
        int32_t list_id, unit, frequency;
        char device[DUNAX_NAME_LEN];
        bool with_intids;
        std::vector<Subscribed> tags;
        Clock::time_point next;     // due by the frequency
        Clock::time_point sent_at;  // when values last went
    };

    static DUNAX_ADDRESS bounded(const DUNAX_ADDRESS& a) {
        DUNAX_ADDRESS b{};
        std::memcpy(b.node, a.node, strnlen(a.node, DUNAX_NAME_LEN - 1));
        std::memcpy(b.service, a.service, strnlen(a.service, DUNAX_NAME_LEN - 1));
        return b;
    }

    std::vector<Subscription>::iterator find_subscription(const DUNAX_ADDRESS& requester, int32_t list_id,
                                                          const char* device, int32_t unit) {
        return std::find_if(subscriptions_.begin(), subscriptions_.end(), [&](const Subscription& s) {
            return same_address(s.requester, requester) && s.list_id == list_id && s.unit == unit &&
                   same_device(s.device, device);
        });
    }

    void on_declare(const DUNAX_MESSAGE* msg, uint32_t) {
        DUNAX_ERRBLK blk;
        int32_t intid_flag = 0, access = 0, list_id = 0, unit = 0, n = 0, frequency = 0;
        const char* device = nullptr;
        const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
        const DUNAX_DEADBAND* deadbands = nullptr;
        const DUNAX_ADDRESS* receiver = nullptr;
        const int32_t* intids = nullptr;
        const char* names = nullptr;
        DUNAX_SERVER_PARSE_DECLREQ(msg, &intid_flag, &access, &list_id, &device, &unit, &n, &frequency, &tpl,
                                   &deadbands, &receiver, &intids, &names, &blk);
        if (blk.code[0] > 0) return print_block("reading a DECLARE request", blk);
        std::vector<TagSlot> slots;
        if (!flatten(tpl, n, &slots)) {
            std::fprintf(stderr, "dunax_dlgpsim: a DECLARE request does not hold together\n");
            return;
        }
        Subscription sub{};
        sub.requester = bounded(msg->header.reqSrc);
        sub.receiver = bounded(*receiver);
        sub.list_id = list_id;
        sub.unit = unit;
        sub.frequency = frequency;
        std::memcpy(sub.device, device, DUNAX_NAME_LEN);
        sub.with_intids = intids != nullptr;
        const size_t width = n > 0 ? std::strlen(names) + 1 : 0;
        statuses_.assign(slots.size(), kTagGood);
        for (size_t i = 0; i < slots.size(); ++i) {
            const char* name = nth_name(names, width, i);
            dlgpsim::Tag* t = device_.find(name, strnlen(name, width));
            if (!t) {
                statuses_[i] = kTagUnknown;
                continue;
            }
            if (!slots[i].scalar) {
                statuses_[i] = kTagUnsupported;
                continue;
            }
            Subscribed s{};
            s.name.assign(name, strnlen(name, width));
            s.item = slots[i].item;
            s.tag = t;
            std::memcpy(&s.deadband, reinterpret_cast<const uint8_t*>(deadbands) + 8 * i, 8);
            if (intids) std::memcpy(s.intid, reinterpret_cast<const uint8_t*>(intids) + 8 * i, 8);
            sub.tags.push_back(std::move(s));
        }
        if (opts_.verbose)
            std::printf("DECLARE list %d, %d tags, %zu subscribed, frequency %d, receiver %s:%s\n", list_id, n,
                        sub.tags.size(), frequency, field(sub.receiver.node, DUNAX_NAME_LEN).c_str(),
                        field(sub.receiver.service, DUNAX_NAME_LEN).c_str());
        if (access != DUNAX_ACCESS_NOREP) {
            DUNAX_ERRBLK ok;
            DUNAX_SERVER_INITBLK(&ok);
            DUNAX_MESSAGE* reply = nullptr;
            DUNAX_SERVER_BLD_DECLREPLY(msg, &ok, statuses_.data(), &reply, &blk);
            if (blk.code[0] > 0 || !reply) return print_block("building a DECLARE reply", blk);
            if (!deliver(reply, "a DECLARE reply")) return;
        }
        auto old = find_subscription(sub.requester, sub.list_id, sub.device, sub.unit);
        if (old != subscriptions_.end()) subscriptions_.erase(old);
        if (sub.tags.empty()) return;
        sub.next = Clock::now();  // the first values go at once
        subscriptions_.push_back(std::move(sub));
    }

    // Whether v has moved past the deadband of s since the value last sent.
    static bool moved(const Subscribed& s, const dlgpsim::Value& v) {
        if (!s.sent) return true;
        if (v.is_text || s.last.is_text) return v.is_text != s.last.is_text || v.text != s.last.text;
        const double change = std::fabs(v.number - s.last.number);
        const double band = std::fabs(static_cast<double>(s.deadband.dbValue));
        if (band == 0 || !(band == band)) return change != 0;
        if (s.deadband.dbType == DUNAX_DEADBAND_REL) return change > std::fabs(s.last.number) * band / 100.0;
        return change > band;
    }

    // Sends the current values of a subscription; false when the receiver
    // could not be reached.
    bool send_uns(Subscription& sub, const std::vector<dlgpsim::Value>& now_values) {
        DUNAX_ERRBLK blk;
        const size_t n = sub.tags.size();
        size_t longest = 0;
        for (const Subscribed& s : sub.tags) longest = std::max(longest, s.name.size());
        std::string names;
        std::vector<DUNAX_TEMPLATE_ITEM> tpl{{DUNAX_TYPE_STRUCT, 0, static_cast<int32_t>(n), 1}};
        std::vector<int32_t> ids;
        size_t data = 0;
        for (const Subscribed& s : sub.tags) {
            names += s.name;
            names.append(longest + 1 - s.name.size(), '\0');
            tpl.push_back(s.item);
            data += element_size(s.item);
            ids.push_back(s.intid[0]);
            ids.push_back(s.intid[1]);
        }
        values_.assign(data, 0);
        statuses_.assign(n, kTagGood);
        size_t offset = 0;
        for (size_t i = 0; i < n; ++i) {
            const Subscribed& s = sub.tags[i];
            if (s.tag->config.behaviour == dlgpsim::Behaviour::Error)
                statuses_[i] = {1, s.tag->config.facility, s.tag->config.code};
            else if (!dlgpsim::encode(now_values[i], s.item.type, s.item.length, values_.data() + offset))
                statuses_[i] = kTagUnsupported;
            offset += element_size(s.item);
        }
        stamps_.assign(n, wall_now().stamp);
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_SERVER_BLD_UNSREPLY(&me_, &sub.receiver, &sub.requester, &sub.receiver, sub.device, sub.unit,
                                  sub.list_id, sub.frequency, static_cast<int32_t>(n), names.data(),
                                  sub.with_intids ? ids.data() : nullptr, tpl.data(), values_.data(),
                                  statuses_.data(), stamps_.data(), &m, &blk);
        if (blk.code[0] > 0 || !m) {
            print_block("building unsolicited data", blk);
            return false;
        }
        if (!deliver(m, "unsolicited data")) return false;
        for (size_t i = 0; i < n; ++i) {
            sub.tags[i].sent = true;
            sub.tags[i].last = now_values[i];
        }
        ++uns_sent_;
        return true;
    }

    void serve_subscriptions() {
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        const double wall = wall_now().seconds;
        std::vector<dlgpsim::Value> current;
        for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
            current.clear();
            bool due = it->next <= now;
            // A value that keeps moving is sent at most every kMinUnsInterval.
            if (!due && now - it->sent_at < kMinUnsInterval) {
                ++it;
                continue;
            }
            for (const Subscribed& s : it->tags) {
                current.push_back(dlgpsim::Device::peek(*s.tag, elapsed, wall));
                if (moved(s, current.back())) due = true;
            }
            if (!due) {
                ++it;
                continue;
            }
            if (!send_uns(*it, current)) {
                it = subscriptions_.erase(it);  // the receiver is gone
                continue;
            }
            it->next = it->frequency > 0 ? now + std::chrono::seconds(it->frequency) : Clock::time_point::max();
            it->sent_at = now;
            ++it;
        }
    }

    void drop_subscriptions_of(const DUNAX_ADDRESS& gone) {
        subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                            [&](const Subscription& s) {
                                                return same_address(s.receiver, gone) ||
                                                       same_address(s.requester, gone);
                                            }),
                             subscriptions_.end());
    }

    void on_cancel(const DUNAX_MESSAGE* msg, uint32_t) {
        DUNAX_ERRBLK blk;
        int32_t intid_flag = 0, access = 0, list_id = 0, unit = 0, n = 0;
        const char* device = nullptr;
        const int32_t* intids = nullptr;
        const char* names = nullptr;
        DUNAX_SERVER_PARSE_CANCREQ(msg, &intid_flag, &access, &list_id, &device, &unit, &n, &intids, &names,
                                   &blk);
        if (blk.code[0] > 0) return print_block("reading a CANCEL request", blk);
        auto sub = find_subscription(bounded(msg->header.reqSrc), list_id, device, unit);
        const size_t width = n > 0 ? std::strlen(names) + 1 : 0;
        statuses_.assign(static_cast<size_t>(n), kTagUnknown);
        size_t removed = 0;
        for (size_t i = 0; i < static_cast<size_t>(n) && sub != subscriptions_.end(); ++i) {
            const char* name = nth_name(names, width, i);
            const dlgpsim::Tag* t = device_.find(name, strnlen(name, width));
            auto& tags = sub->tags;
            auto at = std::find_if(tags.begin(), tags.end(), [&](const Subscribed& s) { return s.tag == t; });
            if (!t || at == tags.end()) continue;
            tags.erase(at);
            statuses_[i] = kTagGood;
            ++removed;
        }
        if (sub != subscriptions_.end() && sub->tags.empty()) subscriptions_.erase(sub);
        if (opts_.verbose) std::printf("CANCEL list %d, %d tags, %zu cancelled\n", list_id, n, removed);
        if (access == DUNAX_ACCESS_NOREP) return;
        DUNAX_ERRBLK ok;
        DUNAX_SERVER_INITBLK(&ok);
        DUNAX_MESSAGE* reply = nullptr;
        DUNAX_SERVER_BLD_CANCREPLY(msg, &ok, statuses_.data(), &reply, &blk);
        if (blk.code[0] > 0 || !reply) return print_block("building a CANCEL reply", blk);
        deliver(reply, "a CANCEL reply");
    }

    void on_stopput(const DUNAX_MESSAGE* msg, uint32_t size) {
        // STOPPUT body: listId, device[32], unit. This server keeps no PUT
        // processing between requests, so there is nothing to stop.
        const auto& h = msg->header;
        const uint64_t body = DUNAX_HEADER_SIZE + uint64_t{12} * static_cast<uint32_t>(std::max(h.tplsize, 0));
        if (h.tplsize < 0 || body + 40 > size) return;
        int32_t list_id = 0;
        std::memcpy(&list_id, reinterpret_cast<const uint8_t*>(msg) + body, 4);
        if (opts_.verbose) std::printf("STOPPUT list %d\n", list_id);
    }

    void on_ack(const DUNAX_MESSAGE* msg, uint32_t) {
        if (opts_.verbose)
            std::printf("%s from %s\n", msg->header.transType == DUNAX_TT_ACK ? "ACK" : "REJECT",
                        field(msg->header.msgSrc.service, DUNAX_NAME_LEN).c_str());
    }

    static double seconds_of(const DUNAX_TIMESTAMP& t) { return t.seconds + t.milliseconds / 1000.0; }
    static DUNAX_TIMESTAMP stamp_of(double s) {
        const uint64_t ms = static_cast<uint64_t>(std::llround(std::max(s, 0.0) * 1000));
        return DUNAX_TIMESTAMP{static_cast<uint32_t>(ms % 1000), static_cast<uint32_t>(ms / 1000)};
    }

    void sample_history() {
        const auto now = Clock::now();
        if (now < next_sample_) return;
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(opts_.history_period));
        next_sample_ = (next_sample_ == Clock::time_point{} ? now : next_sample_) + period;
        if (next_sample_ <= now) next_sample_ = now + period;
        if (history_.empty())
            history_.assign(device_.tags().size(), dlgpsim::HistoryRing(opts_.history_size));
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        const double wall = wall_now().seconds;
        auto& tags = device_.tags();
        for (size_t i = 0; i < tags.size(); ++i) {
            if (tags[i].config.behaviour == dlgpsim::Behaviour::Error) continue;
            history_[i].add(wall, dlgpsim::Device::peek(tags[i], elapsed, wall));
        }
    }

    void on_gethist(const DUNAX_MESSAGE* msg, uint32_t) {
        DUNAX_ERRBLK blk;
        int32_t intid_flag = 0, access = 0, unit = 0, n = 0;
        const char* device = nullptr;
        const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
        const int32_t *intids = nullptr, *counts = nullptr;
        const char* names = nullptr;
        const DUNAX_TIMESTAMP *start = nullptr, *end = nullptr;
        DUNAX_SERVER_PARSE_GETHISTREQ(msg, &intid_flag, &access, &device, &unit, &n, &tpl, &intids, &names,
                                      &counts, &start, &end, &blk);
        if (blk.code[0] > 0) return print_block("reading a history request", blk);
        std::vector<TagSlot> slots;
        if (!flatten(tpl, n, &slots)) {
            std::fprintf(stderr, "dunax_dlgpsim: a history request does not hold together\n");
            return;
        }
        const size_t width = n > 0 ? std::strlen(names) + 1 : 0;
        std::vector<int32_t> delivered(slots.size(), 0);
        std::vector<DUNAX_TIMESTAMP> first(start, start + slots.size()), last(end, end + slots.size());
        std::vector<std::vector<const dlgpsim::Sample*>> found(slots.size());
        const auto& tags = device_.tags();
        for (size_t i = 0; i < slots.size(); ++i) {
            const char* name = nth_name(names, width, i);
            const dlgpsim::Tag* t = device_.find(name, strnlen(name, width));
            if (!t || !slots[i].scalar || counts[i] <= 0 || history_.empty()) continue;
            const size_t at = static_cast<size_t>(t - tags.data());
            found[i] = history_[at].range(seconds_of(start[i]), seconds_of(end[i]),
                                          static_cast<size_t>(counts[i]));
            delivered[i] = static_cast<int32_t>(found[i].size());
            if (!found[i].empty()) {
                first[i] = stamp_of(found[i].front()->time);
                last[i] = stamp_of(found[i].back()->time);
            }
        }
        // Values tag by tag, all values of a tag together, in the layout of
        // the request's template scaled to the delivered counts.
        values_.clear();
        statuses_.clear();
        stamps_.clear();
        for (size_t i = 0; i < slots.size(); ++i) {
            const size_t elem = element_size(slots[i].item);
            for (const dlgpsim::Sample* s : found[i]) {
                const size_t at = values_.size();
                values_.resize(at + elem, 0);
                const bool ok = dlgpsim::encode(s->value, slots[i].item.type, slots[i].item.length,
                                                values_.data() + at);
                statuses_.push_back(ok ? kTagGood : kTagUnsupported);
                stamps_.push_back(stamp_of(s->time));
            }
        }
        if (opts_.verbose)
            std::printf("GETHIST %d tags, %zu values, access %d\n", n, statuses_.size(), access);
        DUNAX_ERRBLK ok;
        DUNAX_SERVER_INITBLK(&ok);
        DUNAX_MESSAGE* reply = nullptr;
        if (values_.empty()) values_.push_back(0);
        DUNAX_SERVER_BLD_GETHISTREPLY(msg, &ok, values_.data(), statuses_.data(), stamps_.data(),
                                      delivered.data(), first.data(), last.data(), &reply, &blk);
        if (blk.code[0] > 0 || !reply) return print_block("building a history reply", blk);
        deliver(reply, "a history reply");
    }

    Options opts_;
    dlgpsim::Device device_;
    Clock::time_point start_;
    std::vector<PeriodicList> lists_;
    bool stop_ = false;
    std::array<Plan, kResolvedLists> plans_;
    size_t next_plan_ = 0;
    uint64_t plan_ids_ = 0;
    HeldReply held_;
    struct Resolved {
        std::string names;               // the names block of a request
        std::vector<dlgpsim::Tag*> tags;  // what each name stands for
    };
    std::array<Resolved, kResolvedLists> resolved_;
    size_t next_resolved_ = 0;
    // The values, tag statuses and times of the reply being built, and when
    // its tags were read.
    std::vector<uint8_t> values_;
    std::vector<DUNAX_TAG_STATUS> statuses_;
    std::vector<DUNAX_TIMESTAMP> stamps_;
    std::array<PutPlan, kResolvedLists> put_plans_;
    size_t next_put_plan_ = 0;
    WallTime wall_{};
    std::vector<Subscription> subscriptions_;
    uint64_t uns_sent_ = 0;
    std::vector<dlgpsim::HistoryRing> history_;  // by tag, as device_.tags()
    Clock::time_point next_sample_{};
    DUNAX_ADDRESS me_{};
};

}  // namespace

int main(int argc, char** argv) {
    dunax_tools::take_notify_socket();
    Options opts;
    int r = parse_args(argc, argv, &opts);
    if (r != 0) return r < 0 ? 0 : r;

    std::ifstream in(opts.config);
    if (!in) {
        std::fprintf(stderr, "dunax_dlgpsim: cannot read the configuration %s: %s\n", opts.config.c_str(),
                     std::strerror(errno));
        return 2;
    }
    std::vector<dlgpsim::TagConfig> tags;
    std::string error;
    if (!dlgpsim::parse_config(in, &tags, &error)) {
        std::fprintf(stderr, "dunax_dlgpsim: %s: %s\n", opts.config.c_str(), error.c_str());
        return 2;
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Simulator sim(opts, dlgpsim::Device(tags));
    return sim.run();
}
