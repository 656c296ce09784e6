#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace dunax::test {

namespace {
std::string resolve(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    return std::string(DUNAX_TEST_BIN_DIR) + "/" + program;
}
std::string slurp(const std::string& p) {
    if (p.empty()) return {};
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}
}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& out_dir) {
    std::string path = resolve(program);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out_dir.empty()) {
        static int seq = 0;
        std::string base = out_dir + "/child" + std::to_string(getpid()) + "_" + std::to_string(++seq);
        out_path_ = base + ".out";
        err_path_ = base + ".err";
        posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + path);
}

ChildProcess::~ChildProcess() {
    if (!reaped_ && pid_ > 0) stop(2000);
}

bool ChildProcess::running() {
    if (reaped_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = decode(st);
        return false;
    }
    return true;
}

int ChildProcess::wait(int timeout_ms) {
    for (int waited = 0;; waited += 5) {
        if (!running()) return status_;
        if (waited >= timeout_ms) return -1;
        usleep(5000);
    }
}

int ChildProcess::stop(int timeout_ms) {
    if (!running()) return status_;
    kill(pid_, SIGTERM);
    int r = wait(timeout_ms);
    if (r == -1) {
        kill(pid_, SIGKILL);
        r = wait(5000);
    }
    return r;
}

std::string ChildProcess::stdout_text() const { return slurp(out_path_); }
std::string ChildProcess::stderr_text() const { return slurp(err_path_); }

ProgramRun run_captured(const std::string& program, const std::vector<std::string>& args,
                        const std::string& out_dir, int timeout_ms) {
    ChildProcess p(program, args, out_dir);
    const int status = p.wait(timeout_ms);
    if (status == -1) p.stop();
    return {status, p.stdout_text(), p.stderr_text()};
}

int run_program(const std::string& program, const std::vector<std::string>& args,
                std::string* out, int timeout_ms) {
    char dir[] = "/tmp/dunax-run-XXXXXX";
    if (!mkdtemp(dir)) return -1;
    int r;
    {
        ChildProcess p(program, args, dir);
        r = p.wait(timeout_ms);
        if (r == -1) p.stop();
        if (out) *out = p.stdout_text();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return r;
}

}  // namespace dunax::test
