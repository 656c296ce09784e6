// A management service that takes every request and never answers: for
// the retry and time-out tests of the text queries, and, with
// DUNAX_RECORD_DIR set, to record each message it receives (as the
// receive hands it out, in host order) into DIR/<n>.msg for the byte-exact
// request layout tests. Ends on SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dunax/dunax.h"

static volatile bool g_stop = false;
static void on_term(int) { g_stop = true; }

int main() {
    signal(SIGTERM, on_term);
    signal(SIGPIPE, SIG_IGN);
    const char* dir = std::getenv("DUNAX_RECORD_DIR");
    DUNAX_ADDRESS me{};
    DUNAX_ERRBLK blk;
    std::snprintf(me.service, sizeof me.service, "%s", DUNAX_MANAGER_SERVICE);
    DUNAX_SERVER_INIT(3, DUNAX_MANAGER_SERVICE, &me, &blk);
    if (blk.code[0] > 0) return 1;
    std::printf("recording manager up\n");
    std::fflush(stdout);
    int n = 0;
    while (!g_stop) {
        while (DUNAX_SERVER_ACCEPT(&blk) == 1) {
        }
        DUNAX_MESSAGE* msg = nullptr;
        const int32_t size = DUNAX_SERVER_RECEIVE(1, &msg, &blk);
        if (!msg || size <= 0 || !dir) continue;
        const std::string path = std::string(dir) + "/" + std::to_string(n++) + ".msg";
        const std::string tmp = path + ".part";
        if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
            std::fwrite(msg, 1, static_cast<size_t>(size), f);
            std::fclose(f);
            std::rename(tmp.c_str(), path.c_str());
        }
    }
    DUNAX_SERVER_EXIT(&blk);
    return 0;
}
