// Adds services PREFIX0 .. PREFIX<n-1> to the services file as a
// configuration tool would: choose a port, add it, and choose again when
// another program took that port meanwhile (a bounded number of times).
// Prints "added <n>" and exits 0 when every one was added.
//   service_adder PREFIX N
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dunax/dunax.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int n = std::atoi(argv[2]);
    int added = 0;
    for (int i = 0; i < n; ++i) {
        const std::string name = std::string(argv[1]) + std::to_string(i);
        for (int attempt = 0; attempt < 200; ++attempt) {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%s", name.c_str());
            int32_t found = 0;
            const int32_t port = CheckPortNumber(buf, nullptr, &found);
            if (port > 0 && AddServiceToFile(name.c_str(), port) == 1) {
                ++added;
                break;
            }
        }
    }
    std::printf("added %d\n", added);
    return added == n ? 0 : 1;
}
