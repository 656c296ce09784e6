// Removes and adds the service FLIP again and again (at most ROUNDS
// times; PORT lies below the range of the system's ephemeral ports so that
// no passing connection makes it busy), printing "round <k>" after each round, so that a test can kill it
// in the middle of a rewrite of the services file.
//   service_rewriter PORT ROUNDS
#include <cstdio>
#include <cstdlib>

#include "dunax/dunax.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int32_t port = std::atoi(argv[1]);
    const int rounds = std::atoi(argv[2]);
    for (int k = 1; k <= rounds; ++k) {
        RemoveServiceFromFile("FLIP");
        if (AddServiceToFile("FLIP", port) != 1) {
            std::fprintf(stderr, "round %d: port %d could not be added\n", k, static_cast<int>(port));
            return 1;
        }
        std::printf("round %d\n", k);
        std::fflush(stdout);
    }
    return 0;
}
