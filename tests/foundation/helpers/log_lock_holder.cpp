// Holds the message log's node-wide lock, for the dropped-write test.
//
//   log_lock_holder <ready-file> <release-file> <max-seconds>
//
// Takes "CORVANE_DUNAX_LOGLOCK", then creates ready-file and holds the lock
// until release-file exists or max-seconds have passed; releases it and
// ends. Exit status 0, 2 for bad arguments, 3 when the lock could not be
// taken.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "dunax/dunax_utils.h"

namespace {
bool exists(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (f) std::fclose(f);
    return f != nullptr;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const int max_seconds = std::atoi(argv[3]);
    DUNAX_ERRBLK s;
    DUNAX_MUTEX m = nullptr;
    DUNAX_THR_CREATE_NAMED_MUTEX(&m, "CORVANE_DUNAX_LOGLOCK", &s);
    if (!m || s.code[0] > 0) return 3;
    int r = DUNAX_THR_GET_MUTEX(m, 10000, &s);
    if (r != DUNAX_WAIT_ACQUIRED && r != DUNAX_WAIT_ABANDONED) return 3;
    if (std::FILE* f = std::fopen(argv[1], "w")) std::fclose(f);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    while (!exists(argv[2]) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    DUNAX_THR_RELEASE_MUTEX(m, &s);
    DUNAX_THR_DESTROY_MUTEX(m, &s);
    return 0;
}
