// A child for the launch tests: writes its arguments (argv[1] on), one per
// line, and its current directory last, to the file named by
// DUNAX_ARGV_ECHO_FILE, then stays DUNAX_ARGV_ECHO_SLEEP_MS milliseconds
// (default 0) and exits with DUNAX_ARGV_ECHO_EXIT (default 0).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (const char* out = std::getenv("DUNAX_ARGV_ECHO_FILE")) {
        const std::string tmp = std::string(out) + ".part";
        if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
            for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
            char cwd[4096];
            std::fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
            std::fclose(f);
            std::rename(tmp.c_str(), out);
        }
    }
    if (const char* ms = std::getenv("DUNAX_ARGV_ECHO_SLEEP_MS")) usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
    const char* code = std::getenv("DUNAX_ARGV_ECHO_EXIT");
    return code ? std::atoi(code) : 0;
}
