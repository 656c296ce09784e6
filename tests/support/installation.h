// A private installation in a temporary directory for one test.
//
// Lays out the definitions, log and lock directories, an empty registry file
// and an empty services file, copies the generated error definition files
// into the definitions directory, names the node "localhost" in the node
// name file there, and points the process environment at all of it. Child processes started afterwards inherit the environment. The
// destructor restores the environment and removes the tree.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dunax::test {

class Installation {
public:
    Installation();
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    const std::string& root() const { return root_; }
    std::string def_dir() const { return root_ + "/def/"; }
    std::string log_dir() const { return root_ + "/log/"; }
    std::string lock_dir() const { return root_ + "/locks/"; }
    std::string registry_file() const { return root_ + "/registry.reg"; }
    std::string services_file() const { return root_ + "/services"; }
    // The data root ($DUNAXDATAROOT) of configuration files such as the
    // PUT-operations files (under io/).
    std::string data_dir() const { return root_ + "/data"; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

    // Writes (replaces) a file below the root.
    void write_file(const std::string& rel, const std::string& content) const;
    std::string read_file(const std::string& rel) const;

    // Replaces the registry file with the given .reg text.
    void write_registry(const std::string& reg_text) const;
    // Appends "name port/tcp" to the services file.
    void add_service(const std::string& name, int port) const;
    // Appends name on a port this installation holds (see hold_port); the port.
    int add_service(const std::string& name);

    // A TCP port on 127.0.0.1 that no other program can take while this
    // installation lives: a socket bound to it with SO_REUSEADDR, never
    // listening, is kept open until the destructor. A server that binds the
    // port with SO_REUSEADDR (as the library's listeners do) takes it over;
    // a bind without it, or a second listener, is refused, and a connect
    // before a server listens is refused. 0 when no port could be had.
    int hold_port();

private:
    std::string root_;
    std::vector<std::pair<std::string, std::string>> saved_env_;  // name, old value ("\x01" = unset)
    std::vector<int> held_ports_;                                  // sockets of hold_port
    void set_env(const char* name, const std::string& value);
};

// Time-outs in tests are stretched under sanitizers.
int timeout_scale();

}  // namespace dunax::test
