// Writes numbered records into the shared message log, for the
// multi-process log test.
//
//   log_writer <id> <count> <pad> <pause-us> <go-file>
//
// Waits (at most 60 s) until go-file exists so that all writers start
// together, then writes count records with DUNAX_CLIENT_LOGMSG, record n
// carrying the text "LOGTEST P=<id> N=<n, 6 digits> <pad letters> END",
// pausing pause-us microseconds after each (0: back to back).
// Exit status 0, 2 for bad arguments, 3 when a write reported a failure,
// 4 when the go file never appeared.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "dunax/dunax_client.h"

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    const int id = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const int pad = std::atoi(argv[3]);
    const int pause_us = std::atoi(argv[4]);
    const char* go = argv[5];
    if (id < 0 || id > 9 || count <= 0 || pad < 0 || pause_us < 0) return 2;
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
    int failures = 0;
    for (int n = 0; n < count; ++n) {
        char head[64];
        std::snprintf(head, sizeof head, "LOGTEST P=%d N=%06d ", id, n);
        std::string text = head + padding + " END";
        DUNAX_ERRBLK s;
        DUNAX_CLIENT_LOGMSG("LOGWRITER", text.c_str(), &s);
        if (s.code[0] > 0) ++failures;
        if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
    return failures ? 3 : 0;
}
