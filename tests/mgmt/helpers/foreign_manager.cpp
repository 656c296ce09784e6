// A management service of another make: it answers every text command
// with the text given on its command line, whatever was asked (for the
// tests of how clients take a server list they cannot read), and prints
// "asked <command>" for each. Other requests get no answer. Ends on
// SIGTERM.
//   foreign_manager ANSWER
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dunax/dunax.h"
#include "support/text_reply.h"

static volatile bool g_stop = false;
static void on_term(int) { g_stop = true; }

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string answer = argv[1];
    signal(SIGTERM, on_term);
    signal(SIGPIPE, SIG_IGN);
    DUNAX_ADDRESS me{};
    DUNAX_ERRBLK blk;
    std::snprintf(me.service, sizeof me.service, "%s", DUNAX_MANAGER_SERVICE);
    DUNAX_SERVER_INIT(3, DUNAX_MANAGER_SERVICE, &me, &blk);
    if (blk.code[0] > 0) return 1;
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    std::printf("foreign manager up\n");
    std::fflush(stdout);
    while (!g_stop) {
        while (DUNAX_SERVER_ACCEPT(&blk) == 1) {
        }
        DUNAX_MESSAGE* msg = nullptr;
        const int32_t size = DUNAX_SERVER_RECEIVE(1, &msg, &blk);
        if (!msg || size <= 0 || msg->header.transType != DUNAX_TT_MSG || msg->header.msgType == DUNAX_MT_REPLY)
            continue;
        int32_t prio = 0;
        DUNAX_ADDRESS src;
        uint32_t len = 0;
        void* data = nullptr;
        DUNAX_SERVER_PARSE_MSG(msg, &prio, &src, &len, &data, &blk);
        if (blk.code[0] > 0) continue;
        const std::string command(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), len));
        send_text_reply(msg, me, answer);
        std::printf("asked %s\n", command.c_str());
        std::fflush(stdout);
    }
    DUNAX_SERVER_EXIT(&blk);
    return 0;
}
