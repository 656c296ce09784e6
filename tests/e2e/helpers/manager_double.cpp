// A stand-in for the management service of a node, for the client's tests.
//
//   manager_double ANSWER
//
// It starts as the service "DUNAXManager", prints "ready" and answers every
// text command "NoWriteOption" with the words "NoWriteOption" and ANSWER,
// printing "asked NoWriteOption" for each. Other commands get no answer. It
// ends on SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dunax/dunax.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: manager_double ANSWER\n");
        return 2;
    }
    signal(SIGTERM, on_term);
    signal(SIGPIPE, SIG_IGN);
    DUNAX_ERRBLK blk;
    DUNAX_ADDRESS me{};
    std::strcpy(me.service, "DUNAXManager");
    DUNAX_SERVER_INIT(3, "DUNAXManager", &me, &blk);
    if (blk.code[0] > 0) {
        std::fprintf(stderr, "manager_double: start failed (%d, %d)\n", blk.facility[0], blk.code[0]);
        return 1;
    }
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_stop) {
        while (DUNAX_SERVER_ACCEPT(&blk) == 1) {
        }
        DUNAX_MESSAGE* m = nullptr;
        const int32_t size = DUNAX_SERVER_RECEIVE(2, &m, &blk);
        if (!m || size <= 0 || m->header.transType != DUNAX_TT_MSG || m->header.msgType != DUNAX_MT_REQUEST)
            continue;
        const uint64_t data_at = DUNAX_HEADER_SIZE + 12ull * static_cast<uint32_t>(m->header.tplsize);
        if (m->header.tplsize < 0 || data_at >= static_cast<uint64_t>(size)) continue;
        const char* data = reinterpret_cast<const char*>(m) + data_at;
        const std::string command(data, strnlen(data, static_cast<size_t>(size - data_at)));
        std::printf("asked %s\n", command.c_str());
        std::fflush(stdout);
        if (command != "NoWriteOption") continue;
        char answer[64] = {};
        std::strcpy(answer, "NoWriteOption");
        std::strncpy(answer + std::strlen(answer) + 1, argv[1], 40);
        int32_t number = static_cast<int32_t>(m->header.transNum);
        const DUNAX_ADDRESS to = m->header.replyDest;
        DUNAX_SERVER_SEND_MESSAGE(&me, &to, 50, answer, sizeof answer, &number, 0, nullptr, nullptr, &blk);
        if (blk.code[0] > 0)
            std::fprintf(stderr, "manager_double: answer failed (%d, %d)\n", blk.facility[0], blk.code[0]);
    }
    DUNAX_SERVER_EXIT(&blk);
    return 0;
}
