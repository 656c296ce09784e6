// A server process under test: a private installation with the services
// the test names, this test program initialised as a server, and peers
// started as child processes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/foundation/logical_devices_file.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/server/queues.h"
#include "kernel/server/server_state.h"
#include "tests/server/server_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace dunax::test {

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        log::testing_reset();
        ldev::compute_paths();
        server::queue_clear_all_for_tests();
        server::destination_clear_for_tests();
        server::filter_disable();
        char node[DUNAX_NAME_LEN] = {};
        ASSERT_EQ(DUNAX_GETHOSTNAME(node, sizeof node), 0);
        node_ = node;
    }

    void TearDown() override {
        peers_.clear();
        // Also after a start that failed half-way: what it set up goes.
        DUNAX_ERRBLK blk;
        DUNAX_CLIENT_DISCONNECT_TIME(0);
        DUNAX_SERVER_EXIT(&blk);
        server::queue_clear_all_for_tests();
        server::destination_clear_for_tests();
        server::filter_disable();
        server::reset_state_for_tests();
        identity::reset();
        log::testing_reset();
    }

    // Adds service to the services file on a port the installation holds
    // until this program's server takes it over.
    int add_service(const std::string& service) {
        const int port = inst_.add_service(service);
        EXPECT_GT(port, 0);
        return port;
    }

    // Initialises this program as a server of kind under service; the
    // block says how it went.
    DUNAX_ERRBLK start(int32_t kind, const std::string& service) {
        DUNAX_ERRBLK blk;
        me_ = address("", service.c_str());
        DUNAX_SERVER_INIT(kind, service.c_str(), &me_, &blk);
        if (blk.code[0] <= 0) {
            started_ = true;
            DUNAX_CLIENT_DISCONNECT_TIME(0);
        }
        return blk;
    }

    ChildProcess& peer(const std::vector<std::string>& args) {
        peers_.push_back(std::make_unique<ChildProcess>("server_peer", args, inst_.root()));
        return *peers_.back();
    }

    static bool printed(const ChildProcess& p, const std::string& text) {
        return p.stdout_text().find(text) != std::string::npos;
    }

    // Accepts clients until one has come or the time is up.
    static bool accept_one(int timeout_ms) {
        return wait_until(
            [] {
                DUNAX_ERRBLK b;
                return DUNAX_SERVER_ACCEPT(&b) == 1;
            },
            timeout_ms * timeout_scale());
    }

    std::string message_log() const { return slurp(inst_.log_dir() + "DUNAX_MSG.LOG"); }

    Installation inst_;
    std::string node_;
    DUNAX_ADDRESS me_{};
    bool started_ = false;
    std::vector<std::unique_ptr<ChildProcess>> peers_;
};

}  // namespace dunax::test
