// A private installation with a fixed clock and time zone for diagnostics
// tests: records compare as whole texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kernel/diag/config.h"
#include "kernel/diag/dump.h"
#include "kernel/diag/sinks.h"
#include "kernel/foundation/clock.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "tests/support/installation.h"

namespace dunax::test {

// 1 January 2021 00:00:00.250 UTC in 100-ns units since 1970.
inline int64_t g_fake_now = 16094592002500000LL;
// Every reading gives the same time until a test changes g_fake_now, so a whole record can be
// compared with fixed text.
inline int64_t fake_now() { return g_fake_now; }

// A file that cannot be opened gives an empty string, so a log that was not created and one with
// nothing in it look the same to the tests.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class DiagTest : public ::testing::Test {
protected:
    // The installation comes first because later steps use its paths. The time is set again here
    // since g_fake_now outlives each test and advance_seconds changes it.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        inst_ = std::make_unique<Installation>();
        g_fake_now = 16094592002500000LL;
        clk::set_source(&fake_now);
        log::testing_reset();
        diag::testing_reset();
        diag::testing_clear_pending();
        DUNAX_ADDRESS me{};
        std::strcpy(me.node, "TESTNODE");
        std::strcpy(me.service, "MYSERVICE");
        identity::set_application_address(me);
        DUNAX_ERRBLK b = cleared_block();
        log::start("MYSERVICE", &b);
    }
    // Diagnostics end while the clock, the identity and the installation still exist; the
    // directory is given up last, after the users of its files were reset.
    void TearDown() override {
        DUNAX_ERRBLK b = cleared_block();
        diag::exit(&b);
        diag::testing_reset();
        diag::set_echo(nullptr);
        clk::set_source(nullptr);
        identity::set_application_address(DUNAX_ADDRESS{});
        log::testing_reset();
        inst_.reset();
    }
    // Writes the configuration and starts diagnostics on it.
    void start(const std::string& cfg) {
        write_config(cfg);
        DUNAX_ERRBLK b = cleared_block();
        diag::start(&b);
    }
    void write_config(const std::string& cfg) { inst_->write_file("def/dunax_diag.cfg", cfg); }
    // The clock counts 100-ns units, so one second is 10,000,000 of them. The widening to int64_t
    // comes before the multiplication, which would overflow an int from 215 seconds on.
    void advance_seconds(int s) { g_fake_now += int64_t{s} * 10000000; }
    std::string diag_log() const { return slurp(inst_->log_dir() + "dunax_diag.log"); }
    std::string file(const std::string& rel) const { return slurp(inst_->path(rel)); }
    std::string message_log() const { return slurp(log::log_path()); }
    void clear_diag_log() const { std::filesystem::remove(inst_->log_dir() + "dunax_diag.log"); }

    std::unique_ptr<Installation> inst_;
};

// The record header at the fixed time.
inline std::string head(const char* category, int number) {
    char b[200];
    // The precision in %6.d is zero, so the number 0 prints as six blanks, 7 as five blanks and a
    // digit, and 122030 fills the field.
    std::snprintf(b, sizeof b, "\n<** 01-JAN-2021 00:00:00.250, %s Diagnostic %6.d by MYSERVICE on node TESTNODE: **>",
                  category, number);
    return b;
}

}  // namespace dunax::test
