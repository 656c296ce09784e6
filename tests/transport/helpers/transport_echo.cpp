// A server of this library for the transport tests: listens under the
// service given as its argument, answers every request (but CONNECT, which
// the transport answers itself) with the same message sent back with the
// addresses swapped, and ends on a SHUT notification or after 120 seconds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dunax/dunax_server.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: transport_echo SERVICE\n");
        return 2;
    }
    const char* service = argv[1];
    DUNAX_ERRBLK blk;
    DUNAX_CONN_INIT(service, 1, &blk);
    if (blk.code[0] > 0) {
        fprintf(stderr, "init failed: (%d,%d)\n", blk.facility[0], blk.code[0]);
        return 2;
    }
    printf("READY\n");
    fflush(stdout);
    const time_t end = time(NULL) + 120;
    int status = 1;
    while (time(NULL) < end) {
        DUNAX_CONN_ACCEPT(service, &blk);
        uint32_t size = 0;
        DUNAX_MESSAGE* m = NULL;
        const DUNAX_ADDRESS* from = DUNAX_RECEIVE_MSG(NULL, NULL, 10, 50, &size, &m, &blk);
        if (!m) continue;
        if (m->header.transType == DUNAX_TT_SHUT) {
            status = 0;
            break;
        }
        if (m->header.msgType != DUNAX_MT_REQUEST || m->header.transType == DUNAX_TT_CONNECT) continue;
        DUNAX_MESSAGE* r = (DUNAX_MESSAGE*)malloc(size);
        if (!r) continue;
        memcpy(r, m, size);
        r->header.msgSrc = m->header.msgDest;
        r->header.msgDest = m->header.msgSrc;
        r->header.msgType = DUNAX_MT_REPLY;
        char node[DUNAX_NAME_LEN + 1] = {0}, svc[DUNAX_NAME_LEN + 1] = {0};
        memcpy(node, from->node, DUNAX_NAME_LEN);
        memcpy(svc, from->service, DUNAX_NAME_LEN);
        DUNAX_SEND_MSG(node, svc, 50, r, &blk);
        free(r);
    }
    DUNAX_CONN_EXIT(&blk);
    return status;
}
