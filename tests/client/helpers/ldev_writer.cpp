// Changes the logical devices file many times, for the test of two
// processes writing at once: adds count records PREFIX_<i>, changes each
// one's node to NODE2, then deletes every third. Exits 0 when every call
// succeeded, else 1 with the failing call on stderr.
//   ldev_writer PREFIX COUNT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dunax/dunax.h"

static bool ok(const DUNAX_ERRBLK& b, const char* what, const std::string& name) {
    if (b.code[0] <= 0) return true;
    std::fprintf(stderr, "%s %s: (%d, %d) (%d, %d)\n", what, name.c_str(), b.facility[0], b.code[0],
                 b.facility[1], b.code[1]);
    return false;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string prefix = argv[1];
    const int count = std::atoi(argv[2]);
    DUNAX_ERRBLK b;
    for (int i = 0; i < count; ++i) {
        std::string n = prefix + "_" + std::to_string(i);
        DUNAX_CLIENT_ADD_DEVICE(n.c_str(), "NODE1", (n + "_SVC").c_str(), "", &b);
        if (!ok(b, "add", n)) return 1;
    }
    for (int i = 0; i < count; ++i) {
        std::string n = prefix + "_" + std::to_string(i);
        DUNAX_CLIENT_MODIF_DEVICE(n.c_str(), "NODE2", (n + "_SVC").c_str(), (n + "_H").c_str(), &b);
        if (!ok(b, "change", n)) return 1;
    }
    for (int i = 0; i < count; i += 3) {
        std::string n = prefix + "_" + std::to_string(i);
        DUNAX_CLIENT_DELETE_DEVICE(n.c_str(), &b);
        if (!ok(b, "delete", n)) return 1;
    }
    return 0;
}
