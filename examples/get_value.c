/* get_value: reads the current value of one tag of a logical device and
 * prints it.
 *
 *   get_value DEVICE TAG
 *
 * The device is a logical device of the logical devices file in $DUNAXDEF;
 * the value is asked for as a DOUBLE. Exit status 0 when the value came,
 * 1 when the request failed, 2 on wrong usage. */
#include <stdio.h>
#include <string.h>

#include <dunax/dunax.h>

static void print_block(const char *what, const DUNAX_ERRBLK *blk) {
    int i;
    fprintf(stderr, "get_value: %s failed:", what);
    for (i = 0; i < DUNAX_ERRBLK_ENTRIES && blk->code[i] != -1; ++i)
        fprintf(stderr, " (%d, %d)", (int)blk->facility[i], (int)blk->code[i]);
    fputc('\n', stderr);
}

int main(int argc, char **argv) {
    /* One structure of one DOUBLE: the layout of the values asked for. */
    const DUNAX_TEMPLATE_ITEM tpl[2] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_DOUBLE, 0, 8, 1}};
    void *values = NULL;
    DUNAX_TAG_STATUS *statuses = NULL;
    DUNAX_TIMESTAMP *stamps = NULL;
    DUNAX_ERRBLK blk;
    double value;
    int rc = 0;

    if (argc != 3) {
        fputs("usage: get_value DEVICE TAG\n", stderr);
        return 2;
    }
    DUNAX_CLIENT_INIT("GET_VALUE", &blk);
    if (blk.code[0] > 0) {
        print_block("starting the library", &blk);
        return 1;
    }
    /* Nothing stays in flight when this program ends. */
    DUNAX_CLIENT_DISCONNECT_TIME(0);

    DUNAX_CLIENT_GET(DUNAX_ACCESS_SYNC, 5, 50, NULL, argv[1], 0, 0, 1, 1, argv[2], NULL, tpl,
                     &values, &statuses, &stamps, &blk);
    if (blk.code[0] > 0) {
        print_block("the GET", &blk);
        rc = 1;
    } else if (statuses[0].status != 0) {
        fprintf(stderr, "get_value: %s: status %d, facility %d\n", argv[2], (int)statuses[0].status,
                (int)statuses[0].facility);
        rc = 1;
    } else {
        memcpy(&value, values, sizeof value);
        printf("%s %g\n", argv[2], value);
    }
    DUNAX_CLIENT_EXIT(&blk);
    return rc;
}
