// Body dumps of the management and server-status messages.
//
// These bodies are described item by item by their templates (a status
// block, names, numbers, the server configuration and its components), so
// the dump walks the message's own template and data together: each item
// must have the type the layout expects, STRUCT items must have count 1,
// and every item's bytes must lie inside the message before they are read.
// Anything else is a message that cannot be parsed. The encoded password
// of a server configuration is stepped over, never printed.
#include <string>

#include "kernel/diag/dump_bodies.h"
#include "kernel/diag/dump_text.h"
#include "kernel/foundation/status.h"
#include "kernel/message/header.h"
#include "kernel/message/template.h"
#include "kernel/transport/events.h"

namespace dunax::diag::bodies {

namespace {

using namespace text;
using transport::events::format;

constexpr int32_t kStartServer = 20, kStopServer = 21, kGetServerStatus = 22, kGetServerConfig = 24,
                  kAddServer = 25, kModifyServer = 26, kRemoveServer = 27, kSetLogicalDevice = 28,
                  kGetMgmtParams = 29, kSetMgmtParams = 30, kRemoveSfServices = 33, kGetServerStatusV1 = 36;
constexpr int32_t kStatusEntries = DUNAX_ERRBLK_ENTRIES;

// The template and data of a message read in step.
class Items {
public:
    Items(const uint8_t* m, uint32_t size, const DUNAX_MSG_HEADER& h) noexcept
        : tpl_(m + msg::kHeaderSize),
          count_(h.tplsize < 0 ? 0 : static_cast<uint32_t>(h.tplsize)),
          data_(msg::kHeaderSize + uint64_t{msg::kItemSize} * count_),
          m_(m),
          end_(size) {
        if (data_ > end_) count_ = 0, data_ = end_;
    }
    bool done() const noexcept { return at_ >= count_; }

    // A STRUCT item of count 1; its member count in *members.
    bool structure(int32_t* members = nullptr) noexcept {
        if (done()) return false;
        const DUNAX_TEMPLATE_ITEM it = item(at_);
        if (it.type != DUNAX_TYPE_STRUCT || it.count != 1) return false;
        if (members) *members = it.length;
        ++at_;
        return true;
    }
    // A LONG item of count n.
    bool longs(int32_t* out, int32_t n) noexcept {
        const uint8_t* p;
        if (!leaf(DUNAX_TYPE_LONG, n, &p)) return false;
        for (int32_t i = 0; i < n; ++i) out[i] = read_at<int32_t>(p + 4 * i);
        return true;
    }
    bool long1(int32_t* out) noexcept { return longs(out, 1); }
    // An ASCII item of count 1: the text up to its first NUL inside the item.
    bool ascii(std::string* out) noexcept {
        const uint8_t* p;
        uint64_t n;
        if (!leaf(DUNAX_TYPE_ASCII, 1, &p, &n)) return false;
        if (out) *out = field(reinterpret_cast<const char*>(p), n);
        return true;
    }
    // The status block: STRUCT of 2, the facilities and the codes.
    bool status_block(DUNAX_ERRBLK* out) noexcept {
        int32_t members = 0;
        return structure(&members) && members == 2 && longs(out->facility, kStatusEntries) &&
               longs(out->code, kStatusEntries);
    }

private:
    DUNAX_TEMPLATE_ITEM item(uint32_t i) const noexcept {
        return read_at<DUNAX_TEMPLATE_ITEM>(tpl_ + uint64_t{msg::kItemSize} * i);
    }
    bool leaf(int32_t type, int32_t count, const uint8_t** p, uint64_t* bytes = nullptr) noexcept {
        if (done()) return false;
        const DUNAX_TEMPLATE_ITEM it = item(at_);
        if (it.type != type || it.count != count || it.length < 0) return false;
        if (type == DUNAX_TYPE_LONG && it.length != 4) return false;
        const uint64_t n = uint64_t{static_cast<uint32_t>(it.length)} * static_cast<uint64_t>(count);
        if (n > end_ - data_) return false;
        *p = m_ + data_;
        if (bytes) *bytes = n;
        data_ += n;
        ++at_;
        return true;
    }

    const uint8_t* tpl_;
    uint32_t count_;
    uint64_t data_;
    const uint8_t* m_;
    uint64_t end_;
    uint32_t at_ = 0;
};

std::string server_status_name(int32_t v) {
    switch (v) {
    case 0: return "STOPPED";
    case 1: return "PARTIALLY_RUNNING";
    case 2: return "RUNNING";
    case 3: return "UNKNOWN";
    default: return unnamed(v);
    }
}

std::string component_status_name(int32_t v) {
    switch (v) {
    case 0: return "STOPPED";
    case 1: return "RUNNING";
    case 2: return "UNKNOWN";
    default: return unnamed(v);
    }
}

std::string startup_name(int32_t v) {
    return v == 0 ? "DONT_RUN_AT_STARTUP" : v == 1 ? "RUN_AT_STARTUP" : unnamed(v);
}

std::string store_forward_name(int32_t v) {
    return v == 0 ? "SERVER_NO_STORE_FORWARD" : v == 1 ? "SERVER_STORE_FORWARD" : unnamed(v);
}

// What a dump made of a message: the content header lines, the reply's
// status block (when it has one) and the item rows.
struct Parts {
    std::string header;
    bool has_status = false;
    DUNAX_ERRBLK status{};
    std::string rows;
};

// The one-name request body: STRUCT, ASCII 32 (and with a LONG option for
// the removal calls).
bool service_request(Items& it, Parts* p, bool option_allowed) {
    int32_t members = 0;
    std::string service;
    if (!it.structure(&members) || !it.ascii(&service)) return false;
    if (option_allowed && members == 2) {
        int32_t option;
        if (!it.long1(&option)) return false;
    } else if (members != 1) {
        return false;
    }
    p->header = format("\nDlgp Service = %s", service.c_str());
    return true;
}

// A reply that opens with the status block: the outer STRUCT and the block.
bool reply_status(Items& it, Parts* p, int32_t* members = nullptr) {
    int32_t n = 0;
    if (!it.structure(&n) || !it.status_block(&p->status)) return false;
    p->has_status = true;
    if (members) *members = n;
    return true;
}

// The server part of a configuration body (items 4 to 19 and the
// components). name_line: the content header of the GET reply; else the
// DLGP service alone.
bool configuration(Items& it, Parts* p, bool name_line) {
    std::string name, service, hist, user, path;
    int32_t port, hist_port, startup, check, sf, scanner, store, forward, components;
    if (!it.structure() || !it.ascii(&name) || !it.ascii(&service) || !it.long1(&port) || !it.ascii(&hist) ||
        !it.long1(&hist_port) || !it.long1(&startup) || !it.long1(&check) || !it.ascii(&user) ||
        !it.ascii(nullptr) /* the encoded password, never read */ || !it.long1(&sf) || !it.ascii(&path) ||
        !it.long1(&scanner) || !it.long1(&store) || !it.long1(&forward) || !it.long1(&components))
        return false;
    p->header += name_line ? format("\nName = %s  Dlgp Service = %s   Dlgp Service Port = %d", name.c_str(),
                                    service.c_str(), port)
                           : format("\nDlgp Service = %s", service.c_str());
    std::string& r = p->rows;
    r += format("\nHistorical Dlgp Service = %s", hist.c_str());
    r += format("\nHistorical Service Port = %d", hist_port);
    r += format("\nStartup Status          = %s", startup_name(startup).c_str());
    r += format("\nTo be checked flag      = %d", check);
    r += format("\nUser Name               = %s", user.c_str());
    r += format("\nEncoded Password        = %s", kPasswordMask);
    r += format("\nStore and Forward Usage = %s", store_forward_name(sf).c_str());
    r += format("\nStore file path         = %s", path.c_str());
    r += format("\nScanner Service Port    = %d", scanner);
    r += format("\nStore Service Port      = %d", store);
    r += format("\nForward Service Port    = %d", forward);
    // The wire form carries neither status: they print as not known.
    r += format("\nRequested Server status = %s", server_status_name(3).c_str());
    r += format("\nCurrent Server status   = %s", server_status_name(3).c_str());
    r += format("\nNumber of Components    = %d", components);
    for (int32_t k = 0; k < components; ++k) {
        std::string cname, cservice, exe, args;
        int32_t cport, autogen;
        // Each component is read from its items: a count the template does
        // not back ends at its first missing item.
        if (!it.structure() || !it.ascii(&cname) || !it.ascii(&cservice) || !it.long1(&cport) ||
            !it.ascii(&exe) || !it.ascii(&args) || !it.long1(&autogen))
            return false;
        r += format("\n\nComponent %3d - Name           = %s", k + 1, cname.c_str());
        r += format("\n              - Service        = %s", cservice.c_str());
        r += format("\n              - Service  Port  = %d", cport);
        r += format("\n              - Executable     = %s", exe.c_str());
        r += format("\n              - Arguments      = %s", args.c_str());
        r += format("\n              - Auto generated = %d", autogen);
    }
    return true;
}

bool server_status_reply(Items& it, Parts* p, bool v1) {
    if (!reply_status(it, p)) return false;
    if (it.done()) return true;  // the failure form: the status block alone
    int32_t members = 0;
    if (!it.structure(&members)) return false;
    if (members == 1) {
        // A device server's own answer: its status alone.
        int32_t status;
        if (!it.long1(&status)) return false;
        p->header = format("\nService = %s  Status = %s  Number Components = %d", "",
                           server_status_name(status).c_str(), 0);
        return true;
    }
    std::string service;
    int32_t status, count;
    if (members != 3 || !it.ascii(&service) || !it.long1(&status) || !it.long1(&count)) return false;
    p->header = format("\nService = %s  Status = %s  Number Components = %d", service.c_str(),
                       server_status_name(status).c_str(), count);
    p->rows = "\n      Component Name                           Status";
    p->rows += "\n----  --------------                           ------";
    for (int32_t k = 0; k < count; ++k) {
        std::string name;
        int32_t cstatus, second;
        if (!it.structure() || !it.ascii(&name) || !it.long1(&cstatus) || (v1 && !it.long1(&second)))
            return false;
        p->rows += format("\n%4d  %-40.40s %s ", k + 1, name.c_str(), component_status_name(cstatus).c_str());
    }
    return true;
}

bool params(Items& it, Parts* p) {
    int32_t members = 0, connect, period;
    if (!it.structure(&members) || members != 2 || !it.long1(&connect) || !it.long1(&period)) return false;
    p->header = format("\nConnect Timeout = %d  Server Check Period = %d", connect, period);
    return true;
}

const char* dump_name(int32_t t) {
    switch (t) {
    case kStartServer:
    case kStopServer: return "log_startstopserver_msg";
    case kGetServerStatus:
    case kGetServerStatusV1: return "log_serverstatus_msg";
    case kGetServerConfig: return "log_servergetcfg_msg";
    case kAddServer:
    case kModifyServer: return "log_serversetcfg_msg";
    case kRemoveServer:
    case kRemoveSfServices: return "log_serverremove_msg";
    case kSetLogicalDevice: return "log_deviceset_msg";
    case kGetMgmtParams: return "log_mgmtparmsget_msg";
    default: return "log_mgmtparmsset_msg";
    }
}

// Takes the message apart by its kind; false when it does not hold together.
bool take_apart(Items& it, const DUNAX_MSG_HEADER& h, Parts* p) {
    const bool request = h.msgType == DUNAX_MT_REQUEST;
    switch (h.transType) {
    case kStartServer:
    case kStopServer: return request ? service_request(it, p, false) : reply_status(it, p) && it.done();
    case kGetServerStatus:
    case kGetServerStatusV1:
        return request ? service_request(it, p, false)
                       : server_status_reply(it, p, h.transType == kGetServerStatusV1) && it.done();
    case kGetServerConfig:
        if (request) return service_request(it, p, false);
        if (!reply_status(it, p)) return false;
        return it.done() || configuration(it, p, true);
    case kAddServer:
    case kModifyServer: {
        if (!request) {
            int32_t members = 0, index;
            if (!reply_status(it, p, &members) || members != 2 || !it.long1(&index)) return false;
            p->rows = format("\nError Component Index = %d", index);
            return true;
        }
        // The request carries the sender's (clear) status block first.
        DUNAX_ERRBLK ignored;
        return it.structure() && it.status_block(&ignored) && configuration(it, p, false);
    }
    case kRemoveServer:
    case kRemoveSfServices: return request ? service_request(it, p, true) : reply_status(it, p) && it.done();
    case kSetLogicalDevice: {
        if (!request) return reply_status(it, p) && it.done();
        int32_t members = 0;
        std::string device, node, service, hist;
        if (!it.structure(&members) || members != 4 || !it.ascii(&device) || !it.ascii(&node) ||
            !it.ascii(&service) || !it.ascii(&hist))
            return false;
        p->header = format("\nDevice = %s  Node = %s", device.c_str(), node.c_str());
        p->header += format("\nDlgp Service = %s  Hist Dlgp Service = %s", service.c_str(), hist.c_str());
        return true;
    }
    case kGetMgmtParams:
    case kSetMgmtParams:
        // The parameters travel in the GET reply and the SET request.
        if (request == (h.transType == kSetMgmtParams)) return params(it, p) && it.done();
        return reply_status(it, p) && it.done();
    default: return false;
    }
}

}  // namespace

bool is_management(int32_t t) noexcept {
    return (t >= kStartServer && t <= kSetMgmtParams && t != 23) || t == kRemoveSfServices ||
           t == kGetServerStatusV1;
}

std::string management(const uint8_t* m, uint32_t size, const DUNAX_MSG_HEADER& h, int level) {
    if (h.transType == kGetMgmtParams && h.msgType == DUNAX_MT_REQUEST && size <= msg::kHeaderSize)
        return "\n\nMessage contains no additional content";
    if (h.msgType != DUNAX_MT_REQUEST && h.msgType != DUNAX_MT_REPLY) {
        log_refusal(dump_name(h.transType), h, true);
        return {};
    }
    Items it(m, size, h);
    Parts p;
    if (!take_apart(it, h, &p)) {
        log_refusal(dump_name(h.transType), h, false);
        return {};
    }
    std::string out = content_header_title() + p.header;
    if (p.has_status) out += reply_error_block(&p.status);
    if (level == kContent && !p.rows.empty()) out += content_title() + p.rows;
    return out;
}

}  // namespace dunax::diag::bodies
