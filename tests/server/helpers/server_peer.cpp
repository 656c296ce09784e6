// A scripted peer of the server runtime tests, built on the public
// interface only.
//
//   server_peer client NAME TARGET COMMAND...   a client that connects to
//                                               the service TARGET
//   server_peer server NAME COMMAND...          a server (kind 3) of service NAME
//
// Commands, run in order:
//   get:LIST             a SYNC GET request of one LONG tag "T1", list LIST
//   msg:TT:MT[:NUM[:N]]  a message of transaction type TT and message type MT,
//                        transaction number NUM (default: a fresh one), with N
//                        bytes of data behind a two-item template
//   recv:N:TIMEOUT       receives up to N messages from TARGET and prints one
//                        line each: "recv tt=.. mt=.. num=.. size=.. src=.."
//   serve:MS             (server) for MS milliseconds accepts clients, prints
//                        every message received as above, and answers every
//                        MSG notification with a reply of the same number
//                        whose data is the data upper-cased ("echoed N")
//   print:TEXT           prints TEXT on a line of its own
//   sleep:MS             waits MS milliseconds
// Every line printed is flushed at once, so that tests can wait for it.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dunax/dunax.h"

namespace {

DUNAX_ADDRESS g_me{};
std::string g_node;
std::string g_target;

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t c = s.find(':', start);
        out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) return out;
        start = c + 1;
    }
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

DUNAX_ADDRESS address(const std::string& node, const std::string& service) {
    DUNAX_ADDRESS a{};
    std::memcpy(a.node, node.data(), std::min<size_t>(node.size(), 31));
    std::memcpy(a.service, service.data(), std::min<size_t>(service.size(), 31));
    return a;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void report(const char* what, const DUNAX_ERRBLK& b) {
    std::string s = std::string(what) + " failed:";
    for (int i = 0; i < DUNAX_ERRBLK_ENTRIES && b.facility[i] != -1; ++i)
        s += " " + std::to_string(b.facility[i]) + ":" + std::to_string(b.code[i]);
    say(s);
}

std::vector<uint8_t> header_message(int32_t tt, int32_t mt, uint32_t num, uint32_t data) {
    const uint32_t items = data ? 2 : 0;
    std::vector<uint8_t> m(DUNAX_HEADER_SIZE + 12 * items + data, 0);
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(m.data());
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = static_cast<uint32_t>(m.size());
    h->transNum = num ? num : DUNAX_SERVER_GENERATE_TRANSNUM();
    h->priority = 1;
    h->reqSrc = g_me;
    h->replyDest = g_me;
    h->transType = tt;
    h->msgSrc = g_me;
    h->msgDest = address(g_node, upper(g_target));
    h->msgType = mt;
    h->tplsize = static_cast<int32_t>(items);
    if (data) {
        DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1},
                                      {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(data), 1}};
        std::memcpy(m.data() + DUNAX_HEADER_SIZE, tpl, sizeof tpl);
        for (uint32_t i = 0; i < data; ++i) m[DUNAX_HEADER_SIZE + 24 + i] = static_cast<uint8_t>('a' + i % 26);
    }
    return m;
}

// A GET request of one LONG tag "T1" (names of width 3).
std::vector<uint8_t> get_message(int32_t list) {
    const DUNAX_TEMPLATE_ITEM tag_tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}};
    const DUNAX_TEMPLATE_ITEM tpl[14] = {
        {DUNAX_TYPE_STRUCT, 0, 9, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}, {DUNAX_TYPE_LONG, 0, 4, 1},
        {DUNAX_TYPE_LONG, 0, 4, 1},   {DUNAX_TYPE_ASCII, 0, 32, 1}, {DUNAX_TYPE_LONG, 0, 4, 1},
        {DUNAX_TYPE_LONG, 0, 4, 1},   {DUNAX_TYPE_LONG, 0, 4, 1},   {DUNAX_TYPE_STRUCT, 0, 4, 2},
        {DUNAX_TYPE_SHORT, 0, 2, 1},  {DUNAX_TYPE_SHORT, 0, 2, 1},  {DUNAX_TYPE_LONG, 0, 4, 1},
        {DUNAX_TYPE_LONG, 0, 4, 1},   {DUNAX_TYPE_ASCII, 0, 3, 1}};
    const uint32_t body = 56 + sizeof tag_tpl + 3;
    std::vector<uint8_t> m = header_message(DUNAX_TT_GET, DUNAX_MT_REQUEST,
                                            1000 + static_cast<uint32_t>(list), 0);
    m.resize(DUNAX_HEADER_SIZE + sizeof tpl + body, 0);
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(m.data());
    h->msgSize = static_cast<uint32_t>(m.size());
    h->tplsize = 14;
    std::memcpy(m.data() + DUNAX_HEADER_SIZE, tpl, sizeof tpl);
    uint8_t* b = m.data() + DUNAX_HEADER_SIZE + sizeof tpl;
    const int32_t fixed[3] = {0, 0, list};
    std::memcpy(b, fixed, sizeof fixed);
    std::memcpy(b + 12, "SIMDEV", 6);
    const int32_t more[3] = {1, 1, 0};  // unit, numTags, frequency
    std::memcpy(b + 44, more, sizeof more);
    std::memcpy(b + 56, tag_tpl, sizeof tag_tpl);
    std::memcpy(b + 56 + sizeof tag_tpl, "T1", 3);
    return m;
}

void print_message(const DUNAX_MESSAGE* m, uint32_t size) {
    const auto& h = m->header;
    char line[200];
    std::snprintf(line, sizeof line, "recv tt=%d mt=%d num=%u size=%u src=%.31s", h.transType,
                  h.msgType, h.transNum, size, h.msgSrc.service);
    say(line);
}

void send(const std::vector<uint8_t>& m) {
    DUNAX_ERRBLK blk;
    DUNAX_SEND_MSG(g_node.c_str(), g_target.c_str(), 50, reinterpret_cast<const DUNAX_MESSAGE*>(m.data()), &blk);
    if (blk.code[0] > 0) report("send", blk);
}

void receive(int n, int32_t timeout) {
    for (int i = 0; i < n; ++i) {
        DUNAX_ERRBLK blk;
        uint32_t size = 0;
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_RECEIVE_MSG(g_node.c_str(), g_target.c_str(), timeout, timeout, &size, &m, &blk);
        if (blk.code[0] > 0 || !m) {
            report("recv", blk);
            return;
        }
        print_message(m, size);
    }
}

void serve(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int echoed = 0;
    while (std::chrono::steady_clock::now() < end) {
        DUNAX_ERRBLK blk;
        while (DUNAX_SERVER_ACCEPT(&blk) == 1) {
        }
        DUNAX_MESSAGE* m = nullptr;
        int32_t size = DUNAX_SERVER_RECEIVE(1, &m, &blk);
        if (!m) continue;
        print_message(m, static_cast<uint32_t>(size));
        const auto& h = m->header;
        if (h.transType != DUNAX_TT_MSG || h.msgType != DUNAX_MT_NOTIFICATION) continue;
        // The echo: a reply with the same number, its data upper-cased.
        std::vector<uint8_t> r(reinterpret_cast<const uint8_t*>(m), reinterpret_cast<const uint8_t*>(m) + size);
        auto* rh = reinterpret_cast<DUNAX_MSG_HEADER*>(r.data());
        std::swap(rh->msgSrc, rh->msgDest);
        rh->msgType = DUNAX_MT_REPLY;
        const size_t data_at = DUNAX_HEADER_SIZE + 12 * static_cast<size_t>(rh->tplsize);
        for (size_t i = data_at; i < r.size(); ++i)
            r[i] = static_cast<uint8_t>(std::toupper(r[i]));
        DUNAX_SERVER_SEND(50, reinterpret_cast<const DUNAX_MESSAGE*>(r.data()), &blk);
        if (blk.code[0] > 0) report("echo", blk);
        else say("echoed " + std::to_string(++echoed));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: server_peer client NAME TARGET COMMAND... | server NAME COMMAND...\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string name = argv[2];
    int first = 3;
    DUNAX_ERRBLK blk;
    char node[32] = {};
    DUNAX_GETHOSTNAME(node, sizeof node);
    g_node = node;
    if (mode == "server") {
        DUNAX_ADDRESS a = address("", name);
        DUNAX_SERVER_INIT(3, name.c_str(), &a, &blk);
        if (blk.code[0] > 0) {
            report("init", blk);
            return 1;
        }
        DUNAX_CLIENT_DISCONNECT_TIME(0);
        g_me = a;
    } else {
        if (argc < 4) return 2;
        g_target = argv[3];
        first = 4;
        DUNAX_CLIENT_INIT(name.c_str(), &blk);
        if (blk.code[0] > 0) {
            report("init", blk);
            return 1;
        }
        DUNAX_CLIENT_DISCONNECT_TIME(0);
        DUNAX_USR_GetApplicationID(&g_me);
        // No CONNECT exchange: the server names the connection after the
        // first message.
        DUNAX_CONN_OPEN(nullptr, g_node.c_str(), g_target.c_str(), &blk);
        if (blk.code[0] > 0) {
            report("open", blk);
            return 1;
        }
    }
    say("ready");
    for (int i = first; i < argc; ++i) {
        const std::vector<std::string> c = split(argv[i]);
        const std::string& cmd = c[0];
        auto num = [&](size_t k, long fallback) { return c.size() > k ? std::atol(c[k].c_str()) : fallback; };
        if (cmd == "get") {
            send(get_message(static_cast<int32_t>(num(1, 1))));
        } else if (cmd == "msg") {
            send(header_message(static_cast<int32_t>(num(1, 15)), static_cast<int32_t>(num(2, 3)),
                                static_cast<uint32_t>(num(3, 0)), static_cast<uint32_t>(num(4, 0))));
        } else if (cmd == "recv") {
            receive(static_cast<int>(num(1, 1)), static_cast<int32_t>(num(2, 50)));
        } else if (cmd == "serve") {
            serve(static_cast<int>(num(1, 1000)));
        } else if (cmd == "print") {
            say(c.size() > 1 ? c[1] : "");
        } else if (cmd == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(num(1, 100)));
        } else {
            std::fprintf(stderr, "server_peer: unknown command %s\n", argv[i]);
            return 2;
        }
    }
    say("done");
    return 0;
}
