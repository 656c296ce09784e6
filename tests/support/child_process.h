// Child processes for tests: started with arguments, waited for with a
// time limit, and ended by their own pid (never a broad kill).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dunax::test {

class ChildProcess {
public:
    // Starts program (a path, or a name in DUNAX_TEST_BIN_DIR when it has no
    // slash) with args; stdout and stderr go to files below out_dir when it
    // is given, else are inherited.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& out_dir = "");
    ~ChildProcess();  // SIGTERM, then SIGKILL after 2 s, and reaps
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to timeout_ms for the child to exit; returns its exit status
    // (0..255), 128+signal when killed by a signal, or -1 on time-out.
    int wait(int timeout_ms);
    // SIGTERM and wait up to timeout_ms; SIGKILL if it is still there.
    int stop(int timeout_ms = 2000);
    bool running();
    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::string out_path_, err_path_;
};

// Runs a program to completion (bounded by timeout_ms) and returns its exit
// status, capturing its standard output.
int run_program(const std::string& program, const std::vector<std::string>& args,
                std::string* out, int timeout_ms);

// Runs a program to completion (bounded by timeout_ms; ended by its pid when
// it overruns) with its output kept in files below out_dir: its exit status
// (-1 on time-out) and both outputs.
struct ProgramRun {
    int status;
    std::string out, err;
};
ProgramRun run_captured(const std::string& program, const std::vector<std::string>& args,
                        const std::string& out_dir, int timeout_ms);

// Polls pred every 10 ms until it is true or timeout_ms passed.
template <class Pred>
bool wait_until(Pred pred, int timeout_ms);

}  // namespace dunax::test

#include <chrono>
#include <thread>

template <class Pred>
bool dunax::test::wait_until(Pred pred, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}
