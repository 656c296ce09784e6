// The answering side of the management conversation, fed by a peer over a
// real loopback connection: the server runtime of a management service
// receives what the peer sends (header checks, framing, the CONNECT
// answer) and every request it hands out goes to the parse call of its
// transaction type, as a management service dispatches it, and to one more
// chosen by the flag byte whatever the type. A parse that fails must leave
// its outputs as they were; one that succeeds must have copied only bytes
// of the request, and the reply built to it must carry the request's number
// and be read back by the requesting side's reader as it was built (a
// configuration parsed from the request, sent back, reads back the same).
// Input: a flag byte (bits 0-1 as in loopback.h, bits 2-5 the extra parse
// call) and the stream.
#include <cstring>
#include <string>
#include <vector>

#include "dunax/dunax.h"
#include "kernel/foundation/codes.h"
#include "kernel/mgmt/collab.h"
#include "kernel/mgmt/config.h"
#include "kernel/mgmt/conversation.h"
#include "kernel/mgmt/devices.h"
#include "loopback.h"

using namespace dunax;

namespace {

// The parse calls are numbered 0 to 12, matching the cases of parse(); a new case must raise this
// count or the flag byte cannot select it.
constexpr int kParsers = 13;
// Receive rounds granted beyond the largest number of messages the stream can hold, for receives
// that hand out nothing.
constexpr size_t kExtraRounds = 5;

// The server runtime that all inputs share. The site is a member, so it is set up before the
// constructor body starts the server and is torn down only after the destructor body has ended it.
struct Target {
    fuzz::Site site;
    Target() {
        DUNAX_ADDRESS me{};
        std::snprintf(me.service, sizeof me.service, "%s", fuzz::kService);
        DUNAX_ERRBLK blk = cleared_block();
        DUNAX_SERVER_INIT(3, fuzz::kService, &me, &blk);
        if (blk.code[0] > 0) fuzz::broken("the server did not start");
        DUNAX_CLIENT_DISCONNECT_TIME(0);
    }
    ~Target() {
        DUNAX_ERRBLK blk;
        DUNAX_SERVER_EXIT(&blk);
    }
};

// A name field may fill its array without a terminator, so the length is bounded by the array and
// not by a zero byte.
std::string name32(const char* s) { return std::string(s, strnlen(s, DUNAX_NAME_LEN)); }

// What every reply built to a request must be.
mgmt::Reply check_reply(const DUNAX_MESSAGE* request, DUNAX_MESSAGE* reply, const DUNAX_ERRBLK& blk) {
    // The request parsed: its reply must be built.
    if (failed(blk) || !reply) fuzz::broken("no reply to a request that parsed");
    const DUNAX_MSG_HEADER& h = reply->header;
    if (h.msgsig != DUNAX_MSG_SIGNATURE || h.msgType != DUNAX_MT_REPLY || h.msgSize < DUNAX_HEADER_SIZE)
        fuzz::broken("a reply header that is none");
    // The requesting side matches a reply to its request by this number, so a builder has to copy
    // it from the request.
    if (h.transNum != request->header.transNum) fuzz::broken("a reply with another number");
    // The result points into the reply's own memory, so callers finish reading it before they call
    // free_reply.
    return mgmt::Reply{reinterpret_cast<const uint8_t*>(reply), h.msgSize};
}

// Takes the pointer by reference and nulls it, so the caller is not left holding a freed block.
void free_reply(DUNAX_MESSAGE*& reply) {
    std::free(reply);
    reply = nullptr;
}

void status_reply(const DUNAX_MESSAGE* m, void (*build)(const DUNAX_MESSAGE*, const DUNAX_ERRBLK*, DUNAX_MESSAGE**,
                                                         DUNAX_ERRBLK*)) {
    // Three blocks with separate roles: ok is the status carried inside the reply, blk is the
    // builder's own outcome, and back receives the status read out of the reply. As ok reports no
    // failure, back must not report one either.
    DUNAX_ERRBLK ok = cleared_block(), blk = cleared_block(), back = cleared_block();
    DUNAX_MESSAGE* reply = nullptr;
    build(m, &ok, &reply, &blk);
    const mgmt::Reply r = check_reply(m, reply, blk);
    if (!mgmt::copy_reply_status(r, &back, err::SRV_MSG_RECEIVE_FAILED) || failed(back))
        fuzz::broken("a status reply that does not read back");
    free_reply(reply);
}

// A service name parse: the name stays as it was on a failure.
template <class Parse>
bool service_parse(Parse parse, char (&service)[DUNAX_NAME_LEN]) {
    // The array is filled before each parse, so that after a failure any byte other than 0x5A
    // proves a write. The return value tells the caller whether a reply may be built.
    std::memset(service, 0x5A, sizeof service);
    DUNAX_ERRBLK blk = cleared_block();
    parse(service, &blk);
    if (!failed(blk)) return true;
    for (char c : service)
        if (c != 0x5A) fuzz::broken("a name written by a failed parse");
    return false;
}

void device_status(const DUNAX_MESSAGE* m, const char (&service)[DUNAX_NAME_LEN]) {
    // The request's type selects the reply form, and the reader is given the same flag. When the
    // flag byte forces this call on a message of another type, the old form is used.
    const bool v1 = m->header.transType == DUNAX_TT_GET_SERVER_STATUS_V1;
    std::string svc = name32(service);
    // An empty name from the request is replaced, so the record always carries a text; the
    // comparison below is against the replacement.
    if (svc.empty()) svc = "NONE";
    DUNAX_COMPONENT_STATUS comps[2] = {{const_cast<char*>("MAIN"), DUNAX_COMPONENT_RUNNING, 4242},
                                       {const_cast<char*>("HELPER"), DUNAX_COMPONENT_STOPPED, 0}};
    // The record borrows the storage of svc and comps, so both must outlive the build call.
    DUNAX_DEVICE_STATUS rec{svc.data(), DUNAX_SERVER_PARTIALLY_RUNNING, 2, comps};
    DUNAX_ERRBLK ok = cleared_block(), blk = cleared_block();
    DUNAX_MESSAGE* reply = nullptr;
    if (v1)
        DUNAX_MGMT_BLD_GETDEVSTATREPLY_V1(m, &ok, &rec, &reply, &blk);
    else
        DUNAX_MGMT_BLD_GETDEVSTATREPLY(m, &ok, &rec, &reply, &blk);
    const mgmt::Reply r = check_reply(m, reply, blk);
    DUNAX_DEVICE_STATUS* back = nullptr;
    DUNAX_ERRBLK rb = cleared_block();
    mgmt::read_device_status(r, v1, &back, &rb);
    if (!back || failed(rb)) fuzz::broken("a status reply that does not read back");
    // The component value is compared in version 1 only, where 4242 must come back. In the old
    // form a different value is not an error.
    if (svc != back->service || back->status != rec.status || back->componentCount != 2 ||
        std::strcmp(back->components[1].name, "HELPER") != 0 || (v1 && back->components[0].value != 4242))
        fuzz::broken("a status reply read back as another record");
    mgmt::free_device_status(back);
    free_reply(reply);
}

// Builds the configuration reply of cfg to m and reads it back.
void config_round_trip(const DUNAX_MESSAGE* m, const DUNAX_SERVER_CONFIG& cfg) {
    DUNAX_ERRBLK ok = cleared_block(), blk = cleared_block();
    DUNAX_MESSAGE* reply = nullptr;
    DUNAX_MGMT_BLD_GETSERVCONFREPLY(m, &ok, &cfg, &reply, &blk);
    // A builder failure is accepted here, unlike in check_reply, but only if no reply was handed
    // out with it.
    if (failed(blk)) {
        if (reply) fuzz::broken("a reply beside a failure");
        return;  // a record the builder cannot size (an empty name)
    }
    const mgmt::Reply r = check_reply(m, reply, blk);
    DUNAX_SERVER_CONFIG back{};
    DUNAX_ERRBLK rb = cleared_block();
    // The reader is given the whole message from its header on, not just the body.
    mgmt::Reader rd(r.msg, r.size);
    mgmt::read_config_body(rd, &back, &rb);
    if (failed(rb)) fuzz::broken("a configuration reply that does not read back");
    // Null and empty texts count as equal: a cfg without a userName may read back as "" and still
    // match.
    auto same = [](const char* a, const char* b) { return std::string(a ? a : "") == std::string(b ? b : ""); };
    if (!same(back.name, cfg.name) || name32(back.dlgpService) != name32(cfg.dlgpService) ||
        back.componentCount != cfg.componentCount || !same(back.userName, cfg.userName) ||
        !same(back.encodedPassword, cfg.encodedPassword))
        fuzz::broken("a configuration read back as another record");
    // The component counts were found equal above, so one index serves both tables. The
    // component's name is not part of this comparison.
    for (int32_t i = 0; i < cfg.componentCount; ++i) {
        const DUNAX_SERVER_COMPONENT* a = cfg.components[i];
        const DUNAX_SERVER_COMPONENT* b = back.components[i];
        if (!a || !b || !same(a->executable, b->executable) || !same(a->arguments, b->arguments) ||
            name32(a->service) != name32(b->service))
            fuzz::broken("a component read back as another");
    }
    mgmt::free_config(&back);
    free_reply(reply);
}

void set_config(const DUNAX_MESSAGE* m, uint32_t size) {
    char service[DUNAX_NAME_LEN];
    std::memset(service, 0x5A, sizeof service);
    DUNAX_SERVER_CONFIG cfg{};
    // A parsed flag may only be 0 or 1, so 7 shows up in the later check if a successful parse
    // leaves it unwritten.
    uint8_t add = 7;
    DUNAX_ERRBLK blk = cleared_block();
    DUNAX_MGMT_PARSE_SETSERVCONFREQ(m, service, &add, &cfg, &blk);
    // The count and the texts are checked before the outcome is looked at, so a partly filled
    // record from a failed parse is held to the same limits.
    if (cfg.componentCount < 0 || cfg.componentCount > mgmt::kMaxComponents) fuzz::broken("count");
    for (int32_t i = 0; i < cfg.componentCount && cfg.components; ++i) {
        const DUNAX_SERVER_COMPONENT* c = cfg.components[i];
        if (!c) continue;
        // The scan stops after size + 1 bytes, so a text lacking its terminator is reported
        // without running on. For a request of 100 bytes, a text with no zero in its first 101
        // bytes gives 101 > 100.
        for (const char* s : {c->name, c->executable, c->arguments})
            if (s && strnlen(s, size + 1) > size) fuzz::broken("a component text longer than the request");
    }
    if (!failed(blk)) {
        if (add > 1) fuzz::broken("add not set");
        // The round trip indexes the table for each counted component, so a successful parse has
        // to deliver a table with no gaps.
        for (int32_t i = 0; i < cfg.componentCount; ++i)
            if (!cfg.components || !cfg.components[i]) fuzz::broken("a component missing");
        // The round trip only borrows cfg; its memory stays in place until the free call at the
        // end.
        config_round_trip(m, cfg);
        DUNAX_ERRBLK ok = cleared_block(), b = cleared_block();
        DUNAX_MESSAGE* reply = nullptr;
        DUNAX_MGMT_BLD_SETSERVCONFREPLY(m, &ok, 0, &reply, &b);
        check_reply(m, reply, b);
        free_reply(reply);
    }
    // Runs on success and failure alike, so the free call must cope with a partly filled record
    // and null both pointers.
    DUNAX_MGMT_FreeSrvCfg(&cfg);
    if (cfg.name || cfg.components) fuzz::broken("record not cleared");
}

// Parse call `which` on m, as the management service's dispatch makes it.
void parse(int which, const DUNAX_MESSAGE* m, uint32_t size) {
    char service[DUNAX_NAME_LEN];
    switch (which) {
    case 0:
        // The lambda binds the message, leaving service_parse to supply the name buffer and the
        // status block. The reply is built only after a successful parse.
        if (service_parse([&](char* s, DUNAX_ERRBLK* b) { DUNAX_MGMT_PARSE_STARTDEVREQ(m, s, b); }, service))
            status_reply(m, DUNAX_MGMT_BLD_STARTDEVREPLY);
        break;
    case 1:
        if (service_parse([&](char* s, DUNAX_ERRBLK* b) { DUNAX_MGMT_PARSE_STOPDEVREQ(m, s, b); }, service))
            status_reply(m, DUNAX_MGMT_BLD_STOPDEVREPLY);
        break;
    case 2:
        if (service_parse([&](char* s, DUNAX_ERRBLK* b) { DUNAX_MGMT_PARSE_GETDEVSTATREQ(m, s, b); }, service))
            device_status(m, service);
        break;
    case 3:
        if (service_parse([&](char* s, DUNAX_ERRBLK* b) { DUNAX_MGMT_PARSE_GETSERVCONFREQ(m, s, b); }, service)) {
            DUNAX_SERVER_COMPONENT comp{const_cast<char*>("MAIN"), "DLGP1MAIN", 7001, const_cast<char*>("/opt/bin/dl2"),
                                        const_cast<char*>("-v"), 0};
            DUNAX_SERVER_COMPONENT* table[1] = {&comp};
            DUNAX_SERVER_CONFIG cfg{};
            cfg.name = const_cast<char*>("PLANT");
            // The name comes from the input while the rest of the record is fixed, so the round
            // trip meets names of any content. The last byte is forced to zero because the copied
            // name may fill the whole array.
            std::memcpy(cfg.dlgpService, service, DUNAX_NAME_LEN);
            cfg.dlgpService[DUNAX_NAME_LEN - 1] = '\0';
            cfg.userName = const_cast<char*>("operator");
            cfg.encodedPassword = const_cast<char*>("Ti9Bxx!");
            cfg.componentCount = 1;
            cfg.components = table;
            config_round_trip(m, cfg);
        }
        break;
    case 4: set_config(m, size); break;
    case 5: {
        int32_t option = 0x5A5A5A5A;
        const bool ok = service_parse(
            [&](char* s, DUNAX_ERRBLK* b) { DUNAX_MGMT_PARSE_REMOVESRVREQ2(m, s, &option, b); }, service);
        // service_parse watches only the name, so the option's fill value has to be checked here.
        if (!ok && option != 0x5A5A5A5A) fuzz::broken("option written by a failed parse");
        if (ok) status_reply(m, DUNAX_MGMT_BLD_REMOVESRVREPLY);
        break;
    }
    case 6:
        if (service_parse([&](char* s, DUNAX_ERRBLK* b) { DUNAX_MGMT_PARSE_REMOVESRVREQ(m, s, b); }, service))
            status_reply(m, DUNAX_MGMT_BLD_REMOVESRVREPLY);
        break;
    case 7: {
        DUNAX_LOGICAL_DEVICE_RECORD rec;
        std::memset(&rec, 0x5A, sizeof rec);
        DUNAX_ERRBLK blk = cleared_block();
        DUNAX_MGMT_PARSE_SETLOGDEVREQ(m, &rec, &blk);
        if (failed(blk) && reinterpret_cast<uint8_t*>(&rec)[0] != 0x5A) fuzz::broken("record written");
        // Setting and deleting share one parse call but not one reply builder, so the request's
        // type picks the builder.
        if (!failed(blk))
            status_reply(m, m->header.transType == DUNAX_TT_DEL_LOGICAL_DEVICE ? DUNAX_MGMT_BLD_DELLOGDEVREPLY
                                                                               : DUNAX_MGMT_BLD_SETLOGDEVREPLY);
        break;
    }
    case 8: {
        // Two different start values, so that a failed parse that swaps or overwrites either one
        // is noticed.
        int32_t a = 1, c = 2;
        DUNAX_ERRBLK blk = cleared_block();
        DUNAX_MGMT_PARSE_SETMGMTCONFREQ(m, &a, &c, &blk);
        if (failed(blk) && (a != 1 || c != 2)) fuzz::broken("parameters written");
        break;
    }
    case 9: {
        DUNAX_UADEVICE_STATUS st;
        // Filling every byte with 0x5A makes the status field read 0x5A5A5A5A, the value a failed
        // parse must leave.
        std::memset(&st, 0x5A, sizeof st);
        DUNAX_ERRBLK blk = cleared_block();
        DUNAX_MGMT_PARSE_UADEVICE_STATUS(m, &st, &blk);
        if (failed(blk) && st.status != 0x5A5A5A5A) fuzz::broken("status written");
        break;
    }
    case 10: {
        // A text command: its words, never read past its data.
        int32_t prio = 0;
        DUNAX_ADDRESS src;
        uint32_t len = 0;
        void* data = nullptr;
        DUNAX_ERRBLK blk = cleared_block();
        DUNAX_SERVER_PARSE_MSG(const_cast<DUNAX_MESSAGE*>(m), &prio, &src, &len, &data, &blk);
        if (failed(blk)) break;
        // The words are pieces of the data, so their lengths together cannot exceed it; a larger
        // sum means bytes were read twice or from beyond the end.
        size_t total = 0;
        for (const std::string& w : mgmt::reply_words(static_cast<const uint8_t*>(data), len)) total += w.size();
        if (total > len) fuzz::broken("words longer than the data");
        break;
    }
    case 12: {
        // The parameters request carries nothing: its reply is built at once.
        if (m->header.transType != DUNAX_TT_GET_MGMT_PARAMS || m->header.msgType != DUNAX_MT_REQUEST) break;
        DUNAX_ERRBLK blk = cleared_block();
        DUNAX_MESSAGE* reply = nullptr;
        DUNAX_MGMT_BLD_GETMGMTCONFREPLY(m, 30, 60, &reply, &blk);
        check_reply(m, reply, blk);
        free_reply(reply);
        break;
    }
    // Only number 11 arrives here, as the other numbers below kParsers have their own cases.
    default: {
        int32_t refresh = 0x5A5A5A5A;
        DUNAX_ERRBLK blk = cleared_block();
        mgmt::parse_refresh_request(m, &refresh, &blk);
        if (failed(blk) && refresh != 0x5A5A5A5A) fuzz::broken("refresh written");
        if (!failed(blk)) {
            DUNAX_ERRBLK ok = cleared_block(), b = cleared_block();
            DUNAX_MESSAGE* reply = nullptr;
            DUNAX_MGMT_BLD_REFRESH_COLLABREPLY(m, &ok, &reply, &b);
            check_reply(m, reply, b);
            free_reply(reply);
        }
        break;
    }
    }
}

// The parse call a management service makes for a message of this type.
int dispatch(const DUNAX_MESSAGE* m) {
    // A reply is not dispatched by type; -1 leaves it to the extra parse call alone.
    if (m->header.msgType == DUNAX_MT_REPLY) return -1;
    switch (m->header.transType) {
    case DUNAX_TT_START_SERVER: return 0;
    case DUNAX_TT_STOP_SERVER: return 1;
    case DUNAX_TT_GET_SERVER_STATUS:
    // Both status types share one parse call; device_status looks at the type again to choose the
    // reply form.
    case DUNAX_TT_GET_SERVER_STATUS_V1: return 2;
    case DUNAX_TT_GET_SERVER_CONFIGURATION: return 3;
    case DUNAX_TT_ADD_SERVER:
    case DUNAX_TT_MODIFY_SERVER_CONFIGURATION: return 4;
    case DUNAX_TT_REMOVE_SERVER:
    case DUNAX_TT_REMOVE_SF_SERVICES:
    // All three removals go to the parse call that also yields an option. The plain variant,
    // number 6, is never returned here and is reached only through the flag byte.
    case DUNAX_TT_REMOVE_TCPIP_SERVICE: return 5;
    case DUNAX_TT_SET_LOGICAL_DEVICE:
    case DUNAX_TT_DEL_LOGICAL_DEVICE: return 7;
    case DUNAX_TT_SET_MGMT_PARAMS: return 8;
    case DUNAX_TT_GET_MGMT_PARAMS: return 12;
    case DUNAX_TT_NOTIFY_SERVER_STATUS: return 9;
    case DUNAX_TT_MSG: return 10;
    case DUNAX_TT_REFRESH_COLLABORATIVE: return 11;
    default: return -1;
    }
}

// Messages may still be waiting in either queue after the peer's connection has gone, so the
// receive loop needs this count as well as the open connections.
int32_t queued() {
    return server::queue_count(server::Queue::Request) + server::queue_count(server::Queue::Reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > fuzz::kMaxStream) return 0;
    // Built on the first input of acceptable size and kept for the later ones, which is why the
    // queues and connections are emptied at the end of each run.
    static Target target;
    std::vector<uint8_t> stream(data + 1, data + size);
    // The stream is mended in place before the peer is given it, so the bytes sent are the mended
    // ones.
    fuzz::mend_stream(data[0], stream.data(), stream.size());
    // Four bits give 0 to 15, and the modulo wraps the excess: 14 % 13 = 1 selects the stop
    // request's parse call.
    const int extra = ((data[0] >> fuzz::kModeShift) & 15) % kParsers;
    fuzz::Peer peer(target.site.port(), stream.data(), stream.size());
    if (!peer.ok()) fuzz::broken("the peer could not send");
    fuzz::accept_peer([] {
        DUNAX_ERRBLK b = cleared_block();
        return DUNAX_SERVER_ACCEPT(&b) == 1;
    });
    // Each message takes at least a header, so the division bounds how many the stream can hold. A
    // stream three headers long gets 3 + 5 = 8 rounds.
    const size_t rounds = stream.size() / DUNAX_HEADER_SIZE + kExtraRounds;
    for (size_t i = 0; i < rounds && (fuzz::open_connections() > 0 || queued() > 0); ++i) {
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_ERRBLK blk = cleared_block();
        const int32_t got = DUNAX_SERVER_RECEIVE(fuzz::kReceiveTenths, &m, &blk);
        // A receive without a message still uses up a round, so the loop ends even if a connection
        // stays open.
        if (got <= 0 || !m) continue;
        // The message is checked before dispatch and the parse calls read its fields.
        fuzz::check_handed(m, static_cast<uint32_t>(got));
        const int which = dispatch(m);
        if (which >= 0) parse(which, m, static_cast<uint32_t>(got));
        // With no dispatched call, which is -1 and the extra call always runs; when both are the
        // same, the parse is not repeated.
        if (extra != which) parse(extra, m, static_cast<uint32_t>(got));
    }
    // The server outlives this input, so messages left in its queues would otherwise be handed out
    // during the next one.
    server::queue_clear_all_for_tests();
    server::destination_clear_for_tests();
    fuzz::close_connections();
    return 0;
}
