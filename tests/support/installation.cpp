#include "tests/support/installation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace dunax::test {

Installation::Installation() {
    char tmpl[] = "/tmp/dunax-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const char* d : {"def", "log", "locks", "io", "data"}) fs::create_directories(root_ + "/" + d);
    write_file("registry.reg", "Windows Registry Editor Version 5.00\r\n\r\n");
    write_file("services", "# services of this test installation\n");
    // Servers of tests listen on 127.0.0.1 only, and clients reach them by
    // this node's name. "localhost" resolves there on every machine, whereas
    // the machine's own name may resolve elsewhere (127.0.1.1 on Debian).
    // Tests of the node name itself replace or remove this file.
    write_file("def/dunax_nodename.txt", "localhost\n");
    std::error_code ec;
    if (fs::is_directory(DUNAX_TEST_DEFS_DIR, ec)) {
        for (const auto& e : fs::directory_iterator(DUNAX_TEST_DEFS_DIR))
            fs::copy_file(e.path(), root_ + "/def/" + e.path().filename().string(),
                          fs::copy_options::overwrite_existing, ec);
    }
    set_env("DUNAXDEF", def_dir());
    set_env("DUNAXLOG", log_dir());
    set_env("DUNAXROOT", root_ + "/");
    set_env("DUNAXIO", root_ + "/io/");
    set_env("DUNAXDATAROOT", root_ + "/data/");
    set_env("DUNAX_REGISTRY_FILE", registry_file());
    set_env("DUNAX_LOCK_DIR", lock_dir());
    set_env("DUNAX_SERVICES_FILE", services_file());
    set_env("DUNAX_LISTEN_ADDRESS", "127.0.0.1");
}

Installation::~Installation() {
    for (int fd : held_ports_) close(fd);
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
        if (it->second == "\x01")
            unsetenv(it->first.c_str());
        else
            setenv(it->first.c_str(), it->second.c_str(), 1);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void Installation::set_env(const char* name, const std::string& value) {
    const char* old = getenv(name);
    saved_env_.emplace_back(name, old ? std::string(old) : std::string("\x01"));
    setenv(name, value.c_str(), 1);
}

void Installation::write_file(const std::string& rel, const std::string& content) const {
    std::string p = path(rel);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string Installation::read_file(const std::string& rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void Installation::write_registry(const std::string& reg_text) const {
    write_file("registry.reg", reg_text);
}

void Installation::add_service(const std::string& name, int port) const {
    std::ofstream f(services_file(), std::ios::app);
    f << name << "\t" << port << "/tcp\n";
}

int Installation::add_service(const std::string& name) {
    const int port = hold_port();
    if (port > 0) add_service(name, port);
    return port;
}

int Installation::hold_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(s);
        return 0;
    }
    held_ports_.push_back(s);
    return ntohs(a.sin_port);
}

int timeout_scale() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return 4;
#else
    return 1;
#endif
#else
    return 1;
#endif
}

}  // namespace dunax::test
