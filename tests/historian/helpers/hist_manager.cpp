// A management service for the historian tests. Every text command it
// receives goes, its words joined by '|', as one line into
// $HVTEST_DIR/manager.log. "EnumerateServers" is answered with the bytes of
// $HVTEST_DIR/servers.xml (read afresh each time), "EnumerateDLGPServices"
// with two service names; nothing else is answered. Ends on SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dunax/dunax.h"
#include "support/text_reply.h"

// The handler only sets this flag; the main loop tests it on each round and leaves through
// DUNAX_SERVER_EXIT.
static volatile sig_atomic_t g_stop = 0;
static void on_term(int) { g_stop = 1; }

int main() {
    signal(SIGTERM, on_term);
    // Writing to a client that has gone then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    const char* dir_env = std::getenv("HVTEST_DIR");
    if (!dir_env) return 2;
    const std::string dir(dir_env);
    DUNAX_ADDRESS me{};
    std::snprintf(me.service, sizeof me.service, "%s", DUNAX_MANAGER_SERVICE);
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_INIT(3, DUNAX_MANAGER_SERVICE, &me, &blk);
    if (blk.code[0] > 0) return 1;
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    std::printf("historian test manager up\n");
    // Output to a pipe is buffered, so without the flush start_manager() would wait in vain for
    // the "up" in this line.
    std::fflush(stdout);
    while (!g_stop) {
        while (DUNAX_SERVER_ACCEPT(&blk) == 1) {
        }
        DUNAX_MESSAGE* msg = nullptr;
        const int32_t size = DUNAX_SERVER_RECEIVE(1, &msg, &blk);
        // A round that brings no usable message goes back to the loop's test, so a stop request is
        // noticed while idle.
        if (!msg || size <= 0 || msg->header.transType != DUNAX_TT_MSG) continue;
        int32_t prio = 0;
        DUNAX_ADDRESS src;
        uint32_t len = 0;
        void* data = nullptr;
        DUNAX_SERVER_PARSE_MSG(msg, &prio, &src, &len, &data, &blk);
        if (blk.code[0] > 0 || !data) continue;
        std::vector<std::string> words;
        const char* p = static_cast<const char*>(data);
        size_t start = 0;
        // i runs up to len itself so that a last word without a closing NUL is kept, and i == len
        // is tested first so p[len] is not read. "A\0B" with len 3 gives A at i = 1 and B at i =
        // 3; empty words are dropped.
        for (size_t i = 0; i <= len; ++i)
            if (i == len || p[i] == '\0') {
                if (i > start) words.emplace_back(p + start, i - start);
                start = i + 1;
            }
        std::string line;
        for (size_t i = 0; i < words.size(); ++i) line += (i ? "|" : "") + words[i];
        // The line is written and the file closed before any reply goes out, so a test that has
        // its answer can already read the line.
        if (std::FILE* f = std::fopen((dir + "/manager.log").c_str(), "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
        // Data of NULs alone is logged as a blank line but has no words[0] to compare.
        if (words.empty()) continue;
        if (words[0] == "EnumerateServers") {
            std::ifstream in(dir + "/servers.xml", std::ios::binary);
            send_text_reply(msg, me, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        } else if (words[0] == "EnumerateDLGPServices") {
            send_text_reply(msg, me, "DLGP1\nDLGP2\n");
        }
    }
    DUNAX_SERVER_EXIT(&blk);
    return 0;
}
