// A private installation in a temporary directory for one test.
//
// Lays out the definitions, log and lock directories, an empty registry file
// and an empty services file, copies the generated error definition files
// into the definitions directory, and points the process environment at all
// of it. Child processes started afterwards inherit the environment. The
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
    // The data root ($DUNAX_DATA_DIR) of configuration files such as the
    // PUT-operations files (under io/); not created beforehand.
    std::string data_dir() const { return root_ + "/programdata"; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

    // Writes (replaces) a file below the root.
    void write_file(const std::string& rel, const std::string& content) const;
    std::string read_file(const std::string& rel) const;

    // Replaces the registry file with the given .reg text.
    void write_registry(const std::string& reg_text) const;
    // Appends "name port/tcp" to the services file.
    void add_service(const std::string& name, int port) const;

private:
    std::string root_;
    std::vector<std::pair<std::string, std::string>> saved_env_;  // name, old value ("\x01" = unset)
    void set_env(const char* name, const std::string& value);
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Time-outs in tests are stretched under sanitizers.
int timeout_scale();

}  // namespace dunax::test
