// A private node for the management tests: an installation with a node
// name, a services file with the management service and the simulated
// device server, one logical device, and this test program initialised as
// a client.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dunax/dunax.h"
#include "kernel/foundation/message_log.h"
#include "kernel/mgmt/text_queries.h"
#include "kernel/foundation/node_name.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace dunax::test {

inline int scaled(int ms) { return ms * timeout_scale(); }

inline bool wait_for_text(ChildProcess& p, const char* text, int ms, bool in_stderr = false) {
    auto has = [&] { return (in_stderr ? p.stderr_text() : p.stdout_text()).find(text) != std::string::npos; };
    return wait_until([&] { return has() || !p.running(); }, scaled(ms)) && has();
}

inline DUNAX_ADDRESS address(const char* node, const char* service) {
    DUNAX_ADDRESS a{};
    std::strncpy(a.node, node, sizeof a.node - 1);
    std::strncpy(a.service, service, sizeof a.service - 1);
    return a;
}

inline bool ok(const DUNAX_ERRBLK& b) { return b.code[0] <= 0; }

class MgmtNode : public ::testing::Test {
protected:
    void SetUp() override {
        log::testing_reset();
        node::testing_reset_node_name();
        mgmt::testing_reset_text_query_flags();
        inst.write_file("def/dunax_nodename.txt", "localhost\n");
        inst.write_file("def/dunax_logical_devices.def", "REACTOR3 localhost DLGPSIM\n");
        inst.write_file("sim.cfg", "COUNT.A LONG 100 counter step=1\n");
        manager_port = inst.add_service("DUNAXManager");
        inst.add_service("DLGPSIM");
        inst.add_service("DLGPSIM2");
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_INIT("MGMTTEST", &b);
        ASSERT_TRUE(ok(b)) << b.code[0];
        DUNAX_CLIENT_DISCONNECT_TIME(0);
        DUNAX_USR_GetApplicationID(&me);
    }
    void TearDown() override {
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_EXIT(&b);
        for (pid_t p : strays)
            if (p > 0) ::kill(p, SIGKILL);
    }

    std::string tools(const char* name) const { return std::string(DUNAX_TOOLS_BIN_DIR) + "/" + name; }

    Installation inst;
    int manager_port = 0;
    DUNAX_ADDRESS me{};
    std::vector<pid_t> strays;  // processes a test's manager started, ended by pid at the end
};

}  // namespace dunax::test
