// A second process for the named mutex tests, using only the exported
// interface.
//
//   named_mutex_peer hold NAME MARKER RELEASE   take the mutex, create MARKER,
//                                               wait (at most 30 s) until
//                                               RELEASE exists, release
//   named_mutex_peer try NAME MS               wait up to MS ms; exit code is
//                                               the wait result: 0 acquired,
//                                               1 abandoned, 2 time-out, 3 failed
//   named_mutex_peer count NAME FILE N          N times: take the mutex, add 1
//                                               to the number in FILE, release
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "dunax/dunax_utils.h"

namespace {

bool exists(const char* path) {
    std::ifstream f(path);
    return f.good();
}

DUNAX_MUTEX open_mutex(const char* name) {
    DUNAX_ERRBLK blk;
    DUNAX_MUTEX m = nullptr;
    DUNAX_THR_CREATE_NAMED_MUTEX(&m, name, &blk);
    if (blk.code[0] > 0 || !m) {
        std::fprintf(stderr, "cannot open mutex %s (%d, %d)\n", name, blk.facility[0], blk.code[0]);
        std::exit(10);
    }
    return m;
}

int result_code(int32_t r) {
    switch (r) {
        case DUNAX_WAIT_ACQUIRED: return 0;
        case DUNAX_WAIT_ABANDONED: return 1;
        case DUNAX_WAIT_TIMEOUT: return 2;
        default: return 3;
    }
}

int run(int argc, char** argv, DUNAX_MUTEX m) {
    std::string mode = argv[1];
    DUNAX_ERRBLK blk;
    if (mode == "hold" && argc == 5) {
        int32_t r = DUNAX_THR_GET_MUTEX(m, -1, &blk);
        if (r != DUNAX_WAIT_ACQUIRED && r != DUNAX_WAIT_ABANDONED) return 11;
        std::ofstream(argv[3]) << "held\n";
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!exists(argv[4]) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        DUNAX_THR_RELEASE_MUTEX(m, &blk);
        return blk.code[0] > 0 ? 12 : 0;
    }
    if (mode == "try" && argc == 4) {
        int32_t r = DUNAX_THR_GET_MUTEX(m, std::atoi(argv[3]), &blk);
        int code = result_code(r);
        if (code <= 1) DUNAX_THR_RELEASE_MUTEX(m, &blk);
        return code;
    }
    if (mode == "count" && argc == 5) {
        int n = std::atoi(argv[4]);
        for (int i = 0; i < n; ++i) {
            int32_t r = DUNAX_THR_GET_MUTEX(m, 20000, &blk);
            if (r != DUNAX_WAIT_ACQUIRED) return 13;
            long v = 0;
            {
                std::ifstream in(argv[3]);
                in >> v;
            }
            // Widen the window in which an unprotected writer would interleave.
            std::this_thread::yield();
            {
                std::ofstream out(argv[3], std::ios::trunc);
                out << v + 1 << "\n";
            }
            DUNAX_THR_RELEASE_MUTEX(m, &blk);
            if (blk.code[0] > 0) return 14;
        }
        return 0;
    }
    return 21;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 20;
    DUNAX_MUTEX m = open_mutex(argv[2]);
    int rc = run(argc, argv, m);
    DUNAX_ERRBLK blk;
    DUNAX_THR_DESTROY_MUTEX(m, &blk);
    return rc;
}
