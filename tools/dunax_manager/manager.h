// dunax_manager: the management service of one node.
//
// One thread does everything, in rounds: accept waiting clients, receive
// and answer one request (waiting at most a fifth of a second), then look
// after the device servers: reap those that ended, see started ones come
// up on their ports, move stops from the shutdown notification to SIGTERM
// and SIGKILL, and restart dead servers that are configured to restart,
// with a delay that doubles after every restart up to a limit. The
// processes it started are kept in a state file (server_state.h), so that a
// later manager takes them over by process id.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config_file.h"
#include "dunax/dunax.h"
#include "server_state.h"

namespace manager {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string config_path;
    std::string state_path;               // the processes started, across restarts
    std::vector<std::string> allow_dirs;  // from the command line
    std::string program_dir;              // the default allowed directory
    bool stop_servers_on_exit = false;
    bool verbose = false;
};

class Manager {
public:
    Manager(Options opts, NodeConfig cfg);
    // Serves until *stop is set; returns the exit status.
    int run(const volatile bool* stop);

private:
    enum class State { Stopped, Starting, Running, Stopping };
    struct Process {
        DUNAX_PROCESS handle = 0;        // a child of this manager
        ProcessIdentity id;              // its identity; alone for one an earlier manager started
        State state = State::Stopped;
        Clock::time_point started{};
        Clock::time_point stop_asked{};
        int stop_step = 0;    // 0 shutdown sent, 1 SIGTERM sent, 2 SIGKILL sent
        int last_exit = -1;
        Clock::time_point next_probe{};
    };
    struct Runtime {
        std::vector<Process> procs;      // one per component
        bool wanted = false;             // started and not stopped since
        int restarts = 0;
        int32_t delay_ms = 0;            // before the next restart
        Clock::time_point restart_at{};
        bool restart_pending = false;
    };

    void handle(DUNAX_MESSAGE* msg);
    void on_start(DUNAX_MESSAGE* msg);
    void on_stop(DUNAX_MESSAGE* msg);
    void on_status(DUNAX_MESSAGE* msg);
    void on_get_config(DUNAX_MESSAGE* msg);
    void on_set_config(DUNAX_MESSAGE* msg);
    void on_remove(DUNAX_MESSAGE* msg);
    void on_logical_device(DUNAX_MESSAGE* msg);
    void on_get_params(DUNAX_MESSAGE* msg);
    void on_set_params(DUNAX_MESSAGE* msg);
    void on_text(DUNAX_MESSAGE* msg);

    void send_reply(DUNAX_MESSAGE** reply, const char* what);
    void send_text_reply(const DUNAX_MESSAGE* request, const std::string& data);

    int find(const std::string& name_or_service) const;
    bool start_server(size_t i, DUNAX_ERRBLK* status);
    void stop_server(size_t i);
    void supervise();
    int32_t server_state(size_t i) const;
    bool executable_allowed(const std::string& path) const;
    bool validate(const ServerConfig& s, DUNAX_ERRBLK* status, int32_t* bad_component) const;
    bool persist(DUNAX_ERRBLK* status);
    std::string enumerate_servers() const;
    int32_t agree_answer(const std::string& service, const std::string& proposal) const;

    bool port_open(const std::string& service) const;
    void take_over(const std::vector<StateEntry>& entries);
    void save_processes();
    bool signal_process(const Process& p, bool force);
    void log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

    Options opts_;
    NodeConfig cfg_;
    std::vector<Runtime> run_;  // parallel to cfg_.servers
    DUNAX_ADDRESS me_{};
    std::string node_;
};

}  // namespace manager
