/* A C11 program that includes every public header and calls the library. */
#include "dunax/dunax.h"

#include <stdio.h>

/* Exercises the library from plain C, where each failed check returns its own exit code from 1 to
   10 and success returns 0. One error block is shared: loading 3064 and then 8059 pushes the older
   code to index 1. The mutex is created, acquired, released and destroyed in that order. */
int main(void) {
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_INITBLK(&blk);
    if (blk.code[0] != -1 || blk.facility[9] != -1) return 1;
    if (DUNAX_CLIENT_LDBLK(3, 3064, &blk) != 0) return 2;
    if (DUNAX_SERVER_LDBLK(8, 8059, &blk) != 0) return 3;
    if (blk.facility[0] != 8 || blk.code[1] != 3064) return 4;
    {
        char text[] = "  node1 ";
        int32_t v = 0, e = 0;
        DUNAX_MUTEX m = NULL;
        DUNAX_TIMESTAMP ts;
        dunax_upper(dunax_lefttrim(text));
        /* Trimming happens in place: "node1" fills indexes 0 to 4, so index 5 holds the
           terminator. */
        if (text[0] != 'N' || text[5] != '\0') return 5;
        dunax_atoi(" 0x1F ", &v, &e);
        if (v != 31 || e != 0) return 6;
        DUNAX_THR_CREATE_MUTEX(&m, &blk);
        if (DUNAX_THR_GET_MUTEX(m, 0, &blk) != DUNAX_WAIT_ACQUIRED) return 7;
        DUNAX_THR_RELEASE_MUTEX(m, &blk);
        DUNAX_THR_DESTROY_MUTEX(m, &blk);
        if (blk.code[0] != -1) return 8;
        if (DUNAX_SERVER_GETTIME(&ts) != &ts || ts.seconds == 0) return 9;
        if (DUNAX_DIFFTIME(5, 0xFFFFFFFEu) != 6) return 10;
    }
    puts("c11 api ok");
    return 0;
}
