// One process of a store-and-forward device, for the client's routing tests.
//
//   sf_process SERVICE ROLE
//
// It starts as the server SERVICE (kind 1), prints "ready" and then prints
// one line for every message it receives:
//   "<TT> mt=<m> req=<node>:<svc> reply=<node>:<svc> dest=<node>:<svc>"
// followed, for DECLARE, by " list=<l> freq=<f> receiver=<node>:<svc>",
// for CANCEL, STOPGET and STOPPUT by " list=<l>", for PUT by " list=<l>".
// TT is GET, PUT, DECL, CANC, UNS, STOPGET, STOPPUT, ACK, REJECT, or the
// transaction type's number.
//
// ROLE says what it does besides:
//   scanner  answers DECLARE and CANCEL requests that want a reply (every
//            tag good);
//   store    answers nothing;
//   forward  passes unsolicited data on to the program that subscribed
//            (the message's request source) as its own.
// It ends on SIGTERM or a SHUT notification.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dunax/dunax.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

std::string field(const char* p) { return std::string(p, strnlen(p, DUNAX_NAME_LEN)); }
std::string address(const DUNAX_ADDRESS& a) { return field(a.node) + ":" + field(a.service); }

std::string type_name(int32_t tt) {
    switch (tt) {
    case DUNAX_TT_GET: return "GET";
    case DUNAX_TT_PUT: return "PUT";
    case DUNAX_TT_DECL: return "DECL";
    case DUNAX_TT_CANC: return "CANC";
    case DUNAX_TT_UNS: return "UNS";
    case DUNAX_TT_STOPGET: return "STOPGET";
    case DUNAX_TT_STOPPUT: return "STOPPUT";
    case DUNAX_TT_ACK: return "ACK";
    case DUNAX_TT_REJECT: return "REJECT";
    default: return std::to_string(tt);
    }
}

void send(DUNAX_MESSAGE* m, const char* what) {
    DUNAX_ERRBLK b;
    DUNAX_SERVER_SEND(50, m, &b);
    if (b.code[0] > 0) std::fprintf(stderr, "sf_process: sending %s failed (%d, %d)\n", what, b.facility[0], b.code[0]);
}

// The line of one message; for a request that the scanner answers, the
// reply is built and sent.
void take(DUNAX_MESSAGE* m, uint32_t size, const std::string& role, const DUNAX_ADDRESS& me) {
    const DUNAX_MSG_HEADER& h = m->header;
    std::string line = type_name(h.transType) + " mt=" + std::to_string(h.msgType) + " req=" + address(h.reqSrc) +
                       " reply=" + address(h.replyDest) + " dest=" + address(h.msgDest);
    DUNAX_ERRBLK b;
    int32_t access = -1, ntags = 0;
    if (h.transType == DUNAX_TT_DECL && h.msgType == DUNAX_MT_REQUEST) {
        int32_t list = 0, freq = 0;
        const DUNAX_ADDRESS* receiver = nullptr;
        DUNAX_SERVER_PARSE_DECLREQ(m, nullptr, &access, &list, nullptr, nullptr, &ntags, &freq, nullptr, nullptr,
                                   &receiver, nullptr, nullptr, &b);
        if (b.code[0] <= 0 && receiver)
            line += " list=" + std::to_string(list) + " freq=" + std::to_string(freq) + " receiver=" +
                    address(*receiver);
    } else if (h.transType == DUNAX_TT_CANC && h.msgType == DUNAX_MT_REQUEST) {
        int32_t list = 0;
        DUNAX_SERVER_PARSE_CANCREQ(m, nullptr, &access, &list, nullptr, nullptr, &ntags, nullptr, nullptr, &b);
        if (b.code[0] <= 0) line += " list=" + std::to_string(list);
    } else if (h.transType == DUNAX_TT_STOPGET || h.transType == DUNAX_TT_STOPPUT) {
        int32_t list = 0, unit = 0;
        const char* dev = nullptr;
        if (h.transType == DUNAX_TT_STOPGET)
            DUNAX_SERVER_PARSE_STOPGETREQ(m, &list, &dev, &unit, &b);
        else
            DUNAX_SERVER_PARSE_STOPPUTREQ(m, &list, &dev, &unit, &b);
        if (b.code[0] <= 0) line += " list=" + std::to_string(list);
    } else if (h.transType == DUNAX_TT_PUT && h.msgType == DUNAX_MT_REQUEST) {
        int32_t list = 0;
        DUNAX_SERVER_PARSE_PUTREQ(m, nullptr, &access, &list, nullptr, nullptr, &ntags, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, &b);
        if (b.code[0] <= 0) line += " list=" + std::to_string(list);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);

    if (role == "scanner" && access != DUNAX_ACCESS_NOREP && ntags > 0 && h.replyDest.service[0] &&
        (h.transType == DUNAX_TT_DECL || h.transType == DUNAX_TT_CANC)) {
        std::vector<DUNAX_TAG_STATUS> good(static_cast<size_t>(ntags), DUNAX_TAG_STATUS{0, 0, 0});
        DUNAX_ERRBLK ok;
        DUNAX_SERVER_INITBLK(&ok);
        DUNAX_MESSAGE* reply = nullptr;
        if (h.transType == DUNAX_TT_DECL)
            DUNAX_SERVER_BLD_DECLREPLY(m, &ok, good.data(), &reply, &b);
        else
            DUNAX_SERVER_BLD_CANCREPLY(m, &ok, good.data(), &reply, &b);
        if (b.code[0] <= 0 && reply) send(reply, "a reply");
    }
    if (role == "forward" && h.transType == DUNAX_TT_UNS && size >= DUNAX_HEADER_SIZE && h.msgSize == size) {
        std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(m), reinterpret_cast<const uint8_t*>(m) + size);
        auto* f = reinterpret_cast<DUNAX_MESSAGE*>(copy.data());
        f->header.msgSrc = me;
        f->header.msgDest = h.reqSrc;
        send(f, "unsolicited data");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sf_process SERVICE scanner|store|forward\n");
        return 2;
    }
    const std::string role = argv[2];
    if (role != "scanner" && role != "store" && role != "forward") return 2;
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    DUNAX_ADDRESS me{};
    std::snprintf(me.service, sizeof me.service, "%s", argv[1]);
    DUNAX_ERRBLK b;
    DUNAX_SERVER_INIT(1, argv[1], &me, &b);
    if (b.code[0] > 0) {
        std::fprintf(stderr, "sf_process: init failed (%d, %d)\n", b.facility[0], b.code[0]);
        return 1;
    }
    DUNAX_USR_GetApplicationID(&me);  // node and service as the library keeps them
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_stop) {
        int32_t count = 0;
        if (DUNAX_SERVER_POLL(&count, &b) == 1) DUNAX_SERVER_ACCEPT(&b);
        DUNAX_MESSAGE* m = nullptr;
        const int32_t size = DUNAX_SERVER_RECEIVE(2, &m, &b);
        if (!m || size <= 0) continue;
        if (m->header.transType == DUNAX_TT_SHUT) break;
        take(m, static_cast<uint32_t>(size), role, me);
    }
    DUNAX_SERVER_EXIT(&b);
    return 0;
}
