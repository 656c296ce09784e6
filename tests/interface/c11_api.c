/* A C11 program that includes every public header and calls the library. */
#include "dunax/dunax.h"

#include <stdio.h>

int main(void) {
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_INITBLK(&blk);
    if (blk.code[0] != -1 || blk.facility[9] != -1) return 1;
    if (DUNAX_CLIENT_LDBLK(3, 3064, &blk) != 0) return 2;
    if (DUNAX_SERVER_LDBLK(8, 8059, &blk) != 0) return 3;
    if (blk.facility[0] != 8 || blk.code[1] != 3064) return 4;
    puts("c11 api ok");
    return 0;
}
