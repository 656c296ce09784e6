// A management service that answers "AgreeOnPort" with the ports given on
// its command line, one after the other and round again (two ports: it
// alternates; one port: it insists), and prints "asked <n>" for every
// question. Other requests get no answer. Ends on SIGTERM.
//   port_answerer PORT [PORT ...]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dunax/dunax.h"
#include "support/text_reply.h"

static volatile bool g_stop = false;
static void on_term(int) { g_stop = true; }

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::vector<std::string> ports(argv + 1, argv + argc);
    signal(SIGTERM, on_term);
    signal(SIGPIPE, SIG_IGN);
    DUNAX_ADDRESS me{};
    DUNAX_ERRBLK blk;
    std::snprintf(me.service, sizeof me.service, "%s", DUNAX_MANAGER_SERVICE);
    DUNAX_SERVER_INIT(3, DUNAX_MANAGER_SERVICE, &me, &blk);
    if (blk.code[0] > 0) return 1;
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    std::printf("port answerer up\n");
    std::fflush(stdout);
    size_t asked = 0;
    while (!g_stop) {
        while (DUNAX_SERVER_ACCEPT(&blk) == 1) {
        }
        DUNAX_MESSAGE* msg = nullptr;
        const int32_t size = DUNAX_SERVER_RECEIVE(1, &msg, &blk);
        if (!msg || size <= 0 || msg->header.transType != DUNAX_TT_MSG) continue;
        int32_t prio = 0;
        DUNAX_ADDRESS src;
        uint32_t len = 0;
        void* data = nullptr;
        DUNAX_SERVER_PARSE_MSG(msg, &prio, &src, &len, &data, &blk);
        if (blk.code[0] > 0 || len < 12 || std::memcmp(data, "AgreeOnPort", 12) != 0) continue;
        const char* p = static_cast<const char*>(data);
        const std::string service(p + 12, strnlen(p + 12, len - 12));
        const std::string answer = ports[asked++ % ports.size()];
        std::string words = std::string("AgreeOnPort") + '\0' + service + '\0' + answer + '\0';
        send_text_reply(msg, me, words);
        std::printf("asked %zu\n", asked);
        std::fflush(stdout);
    }
    DUNAX_SERVER_EXIT(&blk);
    return 0;
}
