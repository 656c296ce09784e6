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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dunax/dunax.h"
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

// Per-tag outcomes in replies: status 0 is a good value; the simulator's own
// driver codes (facility 0) say why a value is missing. A tag of behaviour
// "error" reports its configured (facility, code) pair as its facility and
// driver code, which the library's error texts name.
constexpr DUNAX_TAG_STATUS kTagGood = {0, 0, 0};
constexpr DUNAX_TAG_STATUS kTagUnknown = {1, 0, 1};      // no tag of that name
constexpr DUNAX_TAG_STATUS kTagUnsupported = {1, 0, 2};  // structured values are not simulated
constexpr DUNAX_TAG_STATUS kTagNotANumber = {1, 0, 3};   // a text asked for as a number or time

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
    "options:\n"
    "  --kind N     server kind given to the library (default 1, a device server)\n"
    "  --verbose    print every request served to standard output\n"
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
};

// 0: go on; otherwise the exit status.
int parse_args(int argc, char** argv, Options* o) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return -1;
        } else if (a == "--verbose") {
            o->verbose = true;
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
            DUNAX_ERRBLK rs;
            read_tags(tags, &rs);
            return;
        }
        serve(msg, tags);
        if (access == 1 && frequency > 0) {
            PeriodicList l;
            l.request.assign(reinterpret_cast<const uint8_t*>(msg), reinterpret_cast<const uint8_t*>(msg) + size);
            l.requester = msg->header.reqSrc;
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

    // Reads the tags a GET request names into values_, in the layout its tag
    // template describes, their statuses into statuses_ and the time of the
    // read into wall_. Tags that a request names but the device lacks keep
    // zero bytes and get a bad tag status, as do tags of behaviour "error"
    // and texts that a request asks for as numbers; the reply status stays
    // clear, so the other tags' values are delivered.
    bool read_tags(const TagRequest& request, DUNAX_ERRBLK* reply_status) {
        DUNAX_ERRBLK blk;
        DUNAX_SERVER_INITBLK(reply_status);
        const DUNAX_TEMPLATE_ITEM* tpl = request.tpl;
        const char* names = request.names;
        const int32_t num_tags = request.num_tags;
        if (!tpl || num_tags < 0) return false;
        uint32_t data = 0;
        const uint32_t items = DUNAX_DCONV_SIZE(tpl, &data, &blk);
        if (items == 0xFFFFFFFFu) return false;
        // The buffers are kept from request to request: assign reuses them.
        values_.assign(data, 0);
        statuses_.assign(static_cast<size_t>(num_tags), kTagUnknown);
        const size_t width = num_tags > 0 ? std::strlen(names) + 1 : 0;
        const std::vector<dlgpsim::Tag*>& found = resolve(names, width, static_cast<size_t>(num_tags));

        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        wall_ = wall_now();
        const double wall = wall_.seconds;
        size_t offset = 0, tag = 0;
        uint32_t idx = 1;
        for (int32_t m = 0; m < tpl[0].length && idx < items; ++m) {
            const DUNAX_TEMPLATE_ITEM& it = tpl[idx];
            if (it.type == DUNAX_TYPE_STRUCT) {
                // One tag whose value is a structure: not simulated.
                uint32_t inst = 0;
                const uint32_t n = DUNAX_DCONV_SIZE(&it, &inst, &blk);
                if (n == 0xFFFFFFFFu) return false;
                if (tag < statuses_.size()) statuses_[tag] = kTagUnsupported;
                offset += static_cast<size_t>(std::max(it.count, 0)) * inst;
                ++tag;
                idx += n;
                continue;
            }
            const size_t elem = it.type == DUNAX_TYPE_ASCII ? static_cast<size_t>(it.length)
                                : it.type == DUNAX_TYPE_SHORT ? 2
                                : (it.type == DUNAX_TYPE_DOUBLE || it.type == DUNAX_TYPE_TIME) ? 8
                                                                                              : 4;
            for (int32_t k = 0; k < it.count && tag < statuses_.size(); ++k, ++tag, offset += elem) {
                if (offset + elem > values_.size()) return false;
                dlgpsim::Tag* t = found[tag];
                if (!t) continue;
                if (t->config.behaviour == dlgpsim::Behaviour::Error) {
                    statuses_[tag] = {1, t->config.facility, t->config.code};
                    continue;
                }
                const dlgpsim::Value v = device_.read(*t, elapsed, wall);
                if (!dlgpsim::converts_to(v, it.type)) {
                    statuses_[tag] = kTagNotANumber;
                    continue;
                }
                if (!dlgpsim::encode(v, it.type, it.length, values_.data() + offset)) continue;
                statuses_[tag] = kTagGood;
            }
            ++idx;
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
    // be delivered.
    bool serve(const DUNAX_MESSAGE* request, const TagRequest& tags) {
        DUNAX_ERRBLK reply_status, blk;
        if (!read_tags(tags, &reply_status)) {
            std::fprintf(stderr, "dunax_dlgpsim: a GET request does not hold together\n");
            return false;
        }
        stamps_.assign(statuses_.size(), wall_.stamp);
        DUNAX_MESSAGE* reply = nullptr;
        DUNAX_SERVER_BLD_GETREPLY(request, &reply_status, values_.data(), statuses_.data(), stamps_.data(),
                                  &reply, &blk);
        if (blk.code[0] > 0 || !reply) {
            print_block("building a GET reply", blk);
            return false;
        }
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

    Options opts_;
    dlgpsim::Device device_;
    Clock::time_point start_;
    std::vector<PeriodicList> lists_;
    bool stop_ = false;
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
    WallTime wall_{};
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
