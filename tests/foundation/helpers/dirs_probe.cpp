// Prints the directories a fresh process of the shared library resolves:
// "def=...", "log=...", "data=..." (DUNAX_CLIENT_ENVIRONMENT), one a line.
#include <cstdio>

#include "dunax/dunax_client.h"

int main() {
    static DUNAX_DIRECTORIES d;
    DUNAX_CLIENT_ENVIRONMENT(&d);
    std::printf("def=%s\nlog=%s\ndata=%s\n", d.def, d.log, d.dataRoot);
    return 0;
}
