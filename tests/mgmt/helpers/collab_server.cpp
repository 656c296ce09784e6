// A device server that answers the collaborative requests: a refresh
// stores its value (a negative one puts the server into a failed state,
// reported with (15, 15036) in every later reply until a resume), the
// change type is 100 + the last refresh value, the source forward status 7.
// Prints "collab server up" and one line per request. Ends on SIGTERM.
//   collab_server SERVICE
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "dunax/dunax.h"

static volatile bool g_stop = false;
static void on_term(int) { g_stop = true; }

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    signal(SIGTERM, on_term);
    signal(SIGPIPE, SIG_IGN);
    DUNAX_ADDRESS me{};
    DUNAX_ERRBLK blk;
    std::snprintf(me.service, sizeof me.service, "%s", argv[1]);
    DUNAX_SERVER_INIT(1, argv[1], &me, &blk);
    if (blk.code[0] > 0) return 1;
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    std::printf("collab server up\n");
    std::fflush(stdout);
    int32_t last = 0;
    bool bad = false;
    while (!g_stop) {
        while (DUNAX_SERVER_ACCEPT(&blk) == 1) {
        }
        DUNAX_MESSAGE* msg = nullptr;
        const int32_t size = DUNAX_SERVER_RECEIVE(1, &msg, &blk);
        if (!msg || size <= 0) continue;
        DUNAX_ERRBLK status;
        DUNAX_SERVER_INITBLK(&status);
        DUNAX_MESSAGE* reply = nullptr;
        const int32_t type = msg->header.transType;
        if (type == DUNAX_TT_REFRESH_COLLABORATIVE) {
            int32_t v = 0;
            DUNAX_MGMT_PARSE_REFRESH_COLLABREQ(msg, &v, &blk);
            if (blk.code[0] > 0) continue;
            last = v;
            bad = v < 0;
            if (bad) DUNAX_SERVER_LDBLK(15, 15036, &status);
            DUNAX_MGMT_BLD_REFRESH_COLLABREPLY(msg, &status, &reply, &blk);
        } else if (type == DUNAX_TT_COLLABORATIVE_STATUS || type == DUNAX_TT_COLLAB_SOURCE_FWD_STATUS) {
            if (bad) DUNAX_SERVER_LDBLK(15, 15036, &status);
            if (type == DUNAX_TT_COLLABORATIVE_STATUS)
                DUNAX_MGMT_BLD_COLLAB_CHANGETYPE_REPLY(msg, &status, 100 + last, &reply, &blk);
            else
                DUNAX_MGMT_GET_COLLAB_SRC_FWD_STS_REPLY(msg, &status, bad ? 999 : 7, &reply, &blk);
        } else if (type == DUNAX_TT_RESUME_COLLABORATIVE) {
            bad = false;
            DUNAX_MGMT_BLD_RESUME_COLLABREPLY(msg, &status, &reply, &blk);
        } else {
            std::printf("type %d size %d\n", type, size);
            std::fflush(stdout);
            continue;
        }
        if (reply) {
            DUNAX_SERVER_SEND(50, reply, &blk);
            std::free(reply);
        }
        std::printf("answered %d\n", type);
        std::fflush(stdout);
    }
    DUNAX_SERVER_EXIT(&blk);
    return 0;
}
