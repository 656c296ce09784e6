// Writes numbered diagnostics records into the shared default log, for the
// multi-process rotation test.
//
//   diag_writer <id> <count> <pad> <go-file>
//
// Initialises the library as "DIAGW<id>", waits (at most 60 s) until
// go-file exists so that all writers start together, then writes count
// records of category FREE with the text
// "DIAGTEST P=<id> N=<n, 6 digits> <pad letters> END".
// Exit status 0, 2 for bad arguments, 3 when initialisation failed, 4 when
// the go file never appeared.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "dunax/dunax_client.h"
#include "dunax/dunax_diag.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const int id = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const int pad = std::atoi(argv[3]);
    const char* go = argv[4];
    if (id < 0 || id > 9 || count <= 0 || pad < 0) return 2;
    DUNAX_ERRBLK s;
    const std::string name = "DIAGW" + std::to_string(id);
    DUNAX_CLIENT_INIT(name.c_str(), &s);
    if (s.code[0] > 0 || DUNAX_DIAG_LOGSTATE() != DUNAX_DIAG_ON) return 3;
    DUNAX_CLIENT_DISCONNECT_TIME(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (std::FILE* f = std::fopen(go, "r")) {
            std::fclose(f);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) return 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string padding(static_cast<std::size_t>(pad), static_cast<char>('a' + id));
    for (int n = 0; n < count; ++n) {
        char head[64];
        std::snprintf(head, sizeof head, "DIAGTEST P=%d N=%06d ", id, n);
        const std::string text = head + padding + " END";
        DUNAX_DIAG_LOG("FREE", n + 1, text.c_str(), &s);
    }
    DUNAX_CLIENT_EXIT(&s);
    return 0;
}
