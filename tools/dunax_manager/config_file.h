// dunax_manager: the configuration of the node's device servers and of the
// management service itself, and its file.
//
// The file is text, one "key = value" per line under section headings;
// '#' starts a comment line. Texts are written in double quotes with the
// escapes \" \\ \n \r \t; numbers are bare. Sections:
//   [manager]    the management parameters, the directories programs may be
//                started from (allow_dir, one line each), restart and stop
//                timing, the no-write option and the lists it hands out;
//   [server]     one device server: the fields of its configuration record
//                and whether it is restarted when it dies (restart = 1);
//   [component]  one process of the [server] above it.
// The file is written whole to a new file beside it and renamed over the
// old one, with mode 0600: it holds the servers' account passwords.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace manager {

// A text that holds a password: its bytes are overwritten when it changes
// or goes away.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string s) : s_(std::move(s)) {}
    Secret(const Secret& o) : s_(o.s_) {}
    Secret& operator=(const Secret& o) {
        if (this != &o) {
            wipe();
            s_ = o.s_;
        }
        return *this;
    }
    ~Secret() { wipe(); }
    const std::string& get() const { return s_; }
    void set(const std::string& s) {
        wipe();
        s_ = s;
    }

private:
    void wipe() {
        volatile char* p = s_.data();
        for (size_t i = 0; i < s_.size(); ++i) p[i] = 0;
        s_.clear();
    }
    std::string s_;
};

struct ComponentConfig {
    std::string name;
    std::string service;
    int32_t port = 0;
    std::string executable;
    std::string arguments;
    int32_t auto_generated = 0;
};

struct ServerConfig {
    std::string name;
    std::string dlgp_service;
    int32_t dlgp_port = 0;
    std::string hist_service;
    int32_t hist_port = 0;
    int32_t startup = 0;  // 1: started with the manager
    int32_t to_be_checked = 0;
    std::string user;
    Secret password;      // encoded, carried unchanged
    int32_t store_forward = 0;
    std::string store_path;
    int32_t scanner_port = 0, store_port = 0, forward_port = 0;
    int32_t restart = 0;  // 1: restarted when it dies
    int32_t health_check = 0;
    std::vector<ComponentConfig> components;
};

struct ManagerConfig {
    int32_t connect_timeout = 50;
    int32_t server_check_period = 10;
    int32_t no_write_option = 0;
    std::vector<std::string> allow_dirs;
    int32_t restart_delay_ms = 1000;
    int32_t restart_delay_max_ms = 60000;
    int32_t stop_grace_ms = 5000;
    std::string opcua_endpoints;
    std::string process_data_sources;
};

struct NodeConfig {
    ManagerConfig manager;
    std::vector<ServerConfig> servers;
};

// Reads the file; a missing file is an empty configuration. False with a
// message (file and line) when it cannot be read or does not parse.
bool load(const std::string& path, NodeConfig* out, std::string* error);
// Writes the file atomically with mode 0600; false with a message.
bool save(const std::string& path, const NodeConfig& cfg, std::string* error);
// Writes text to a new file beside path (mode 0600), flushes it to disk and
// renames it over path; false with a message.
bool write_private_file(const std::string& path, const std::string& text, std::string* error);

}  // namespace manager
