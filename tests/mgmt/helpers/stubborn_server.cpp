// A device server that will not stop: it serves SERVICE, writes a line to
// FILE for every shutdown notification ("shut") and every SIGTERM ("term")
// it gets, and carries on; only SIGKILL ends it (or, so that it never
// outlives a broken test for long, two minutes).
//   stubborn_server SERVICE FILE
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "dunax/dunax.h"

static volatile sig_atomic_t g_terms = 0;
static void on_term(int) { g_terms = g_terms + 1; }

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string file = argv[2];
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    DUNAX_ADDRESS me{};
    DUNAX_ERRBLK blk;
    std::snprintf(me.service, sizeof me.service, "%s", argv[1]);
    DUNAX_SERVER_INIT(1, argv[1], &me, &blk);
    if (blk.code[0] > 0) return 1;
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    auto note = [&](const char* what) {
        if (FILE* f = std::fopen(file.c_str(), "a")) {
            std::fprintf(f, "%s\n", what);
            std::fclose(f);
        }
    };
    note("up");
    sig_atomic_t noted = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
        while (noted < g_terms) {
            note("term");
            ++noted;
        }
        while (DUNAX_SERVER_ACCEPT(&blk) == 1) {
        }
        DUNAX_MESSAGE* msg = nullptr;
        const int32_t size = DUNAX_SERVER_RECEIVE(1, &msg, &blk);
        if (msg && size > 0 && msg->header.transType == DUNAX_TT_SHUT) note("shut");
    }
    return 0;
}
