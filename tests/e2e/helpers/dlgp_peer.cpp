// A device server that misbehaves on purpose, for the client's error tests.
//
//   dlgp_peer SERVICE MODE
//
// It starts as the device server SERVICE (kind 1), answers the CONNECT
// exchange like any server, prints "ready" and then treats every GET
// request by MODE:
//   silent   never answers;
//   chatter  answers only with replies of other transaction numbers, one
//            every 200 ms for 8 seconds;
//   short    answers with a reply whose body ends after its fixed fields;
//   record   answers properly (values all zero, statuses good) and prints
//            one line per request: "GET dest=<service> reply=<node>:<service>
//            access=<a> freq=<f> intid=<flag> items=<tplsize> names=<n1|n2|..>";
//   failing  answers with a reply whose reply status holds (1, 5), an I/O
//            error of the device.
// It ends on SIGTERM or a SHUT notification.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dunax/dunax.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

struct Chatter {
    std::vector<uint8_t> reply;  // a copy of the reply to send again
    std::chrono::steady_clock::time_point until, next;
};

std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

void record(DUNAX_MESSAGE* m) {
    int32_t intid = 0, access = 0, list = 0, unit = 0, ntags = 0, freq = 0;
    const char* dev = nullptr;
    const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    const int32_t* ids = nullptr;
    const char* names = nullptr;
    DUNAX_ERRBLK b;
    DUNAX_SERVER_PARSE_GETREQ(m, &intid, &access, &list, &dev, &unit, &ntags, &freq, &tpl, &ids,
                              &names, &b);
    std::string joined;
    if (b.code[0] <= 0 && names) {
        const size_t w = std::strlen(names) + 1;
        for (int32_t i = 0; i < ntags; ++i) {
            if (i) joined += '|';
            joined += names + static_cast<size_t>(i) * w;
        }
    }
    std::printf("GET dest=%s reply=%s:%s access=%d freq=%d intid=%d items=%d names=%s\n",
                field(m->header.msgDest.service, 32).c_str(), field(m->header.replyDest.node, 32).c_str(),
                field(m->header.replyDest.service, 32).c_str(), access, freq, intid, m->header.tplsize,
                joined.c_str());
    std::fflush(stdout);
}

// A reply with good tag statuses and zero values, built by the library;
// with `failing` its reply status holds (1, 5).
DUNAX_MESSAGE* good_reply(DUNAX_MESSAGE* req, bool failing) {
    int32_t ntags = 0;
    const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    DUNAX_ERRBLK b;
    DUNAX_SERVER_PARSE_GETREQ(req, nullptr, nullptr, nullptr, nullptr, nullptr, &ntags, nullptr, &tpl,
                              nullptr, nullptr, &b);
    if (b.code[0] > 0 || ntags <= 0) return nullptr;
    uint32_t dsize = 0;
    DUNAX_DCONV_SIZE(tpl, &dsize, &b);
    std::vector<uint8_t> values(dsize ? dsize : 1, 0);
    std::vector<DUNAX_TAG_STATUS> st(static_cast<size_t>(ntags), DUNAX_TAG_STATUS{0, 0, 0});
    std::vector<DUNAX_TIMESTAMP> ts(static_cast<size_t>(ntags));
    for (auto& t : ts) DUNAX_SERVER_GETTIME(&t);
    DUNAX_ERRBLK ok;
    DUNAX_SERVER_INITBLK(&ok);
    if (failing) DUNAX_SERVER_LDBLK(1, 5, &ok);
    DUNAX_MESSAGE* reply = nullptr;
    DUNAX_SERVER_BLD_GETREPLY(req, &ok, values.data(), st.data(), ts.data(), &reply, &b);
    return b.code[0] > 0 ? nullptr : reply;
}

void send(DUNAX_MESSAGE* m) {
    DUNAX_ERRBLK b;
    DUNAX_SERVER_SEND(50, m, &b);
    if (b.code[0] > 0) std::fprintf(stderr, "dlgp_peer: send failed (%d, %d)\n", b.facility[0], b.code[0]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: dlgp_peer SERVICE silent|chatter|short|record|failing\n");
        return 2;
    }
    const std::string mode = argv[2];
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    DUNAX_ADDRESS me{};
    std::snprintf(me.service, sizeof me.service, "%s", argv[1]);
    DUNAX_ERRBLK b;
    DUNAX_SERVER_INIT(1, argv[1], &me, &b);
    if (b.code[0] > 0) {
        std::fprintf(stderr, "dlgp_peer: init failed (%d, %d)\n", b.facility[0], b.code[0]);
        return 1;
    }
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<Chatter> chatter;
    while (!g_stop) {
        int32_t count = 0;
        if (DUNAX_SERVER_POLL(&count, &b) == 1) DUNAX_SERVER_ACCEPT(&b);
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_SERVER_RECEIVE(2, &m, &b);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = chatter.begin(); it != chatter.end();) {
            if (now >= it->until) {
                it = chatter.erase(it);
                continue;
            }
            if (now >= it->next) {
                auto* r = reinterpret_cast<DUNAX_MESSAGE*>(it->reply.data());
                DUNAX_SERVER_SET_TRANSNUM(r, DUNAX_SERVER_TRANSNUM(r) + 1);
                send(r);
                it->next = now + std::chrono::milliseconds(200);
            }
            ++it;
        }
        if (!m) continue;
        if (m->header.transType == DUNAX_TT_SHUT) break;
        if (m->header.transType != DUNAX_TT_GET || m->header.msgType != DUNAX_MT_REQUEST) continue;
        if (mode == "silent") continue;
        if (mode == "record") record(m);
        DUNAX_MESSAGE* reply = good_reply(m, mode == "failing");
        if (!reply) continue;
        if (mode == "record") {
            if (m->header.replyDest.service[0]) send(reply);
        } else if (mode == "failing") {
            send(reply);
        } else if (mode == "short") {
            std::vector<uint8_t> copy(reinterpret_cast<uint8_t*>(reply),
                                      reinterpret_cast<uint8_t*>(reply) + reply->header.msgSize);
            auto* r = reinterpret_cast<DUNAX_MESSAGE*>(copy.data());
            r->header.msgSize = static_cast<uint32_t>(DUNAX_HEADER_SIZE + 12 * r->header.tplsize + 136);
            send(r);
        } else if (mode == "chatter") {
            Chatter c;
            c.reply.assign(reinterpret_cast<uint8_t*>(reply),
                           reinterpret_cast<uint8_t*>(reply) + reply->header.msgSize);
            c.until = now + std::chrono::seconds(8);
            c.next = now;
            chatter.push_back(std::move(c));
        }
    }
    DUNAX_SERVER_EXIT(&b);
    return 0;
}
