// Shared pieces of the security tests: a private installation with the
// registry values that switch security on, and secrets files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "dunax_auth/secrets.h"
#include "kernel/foundation/diag_hooks.h"
#include "kernel/foundation/message_log.h"
#include "kernel/platform/registry.h"
#include "kernel/security/instances.h"
#include "kernel/security/plugin.h"
#include "tests/support/installation.h"

namespace dunax::test {

// Gives each security test a clean start: the fixture resets the process-wide log, plug-in and
// instance state, then points the account variables of the environment at its own installation. A
// test next writes what it needs through the helpers, such as the registry values or a secrets
// file, runs the library, and reads the message log back. The recorder catches diagnostics records
// separately, for as long as it exists.
inline constexpr const char* kDunaxKey = "SOFTWARE\\Corvane\\DUNAX";
inline constexpr const char* kSetupKey = "SOFTWARE\\Corvane\\Setup";

// The folder of this build's libdunaxauth.so.
inline std::string build_dir() { return std::string(DUNAX_TEST_BIN_DIR) + "/.."; }

// Diagnostics records of one category, kept while installed.
struct DiagRecorder {
    std::vector<std::string> lines;
    diag_hooks::Table table;
    DiagRecorder() {
        table.context = this;
        table.wanted = [](void*, const char*) noexcept { return true; };
        // A lambda without captures converts to a plain function pointer, so the recorder comes
        // back through the context pointer. A record is kept as "SOCKET/1018: text".
        table.record = [](void* c, const char* category, int32_t entry, const char* text) noexcept {
            static_cast<DiagRecorder*>(c)->lines.push_back(std::string(category) + "/" +
                                                           std::to_string(entry) + ": " + text);
        };
        // The table's context is this object's address, so the recorder must stay where it was
        // built until its destructor uninstalls the table.
        diag_hooks::install(&table);
    }
    ~DiagRecorder() { diag_hooks::install(nullptr); }
    bool has(const std::string& s) const {
        for (const auto& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

inline dunax_auth::Key random_key() {
    dunax_auth::Key k;
    randombytes_buf(k.data(), k.size());
    return k;
}

class SecurityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A repeated call returns 1 and a failure -1, so later tests in the same process pass too.
        ASSERT_GE(sodium_init(), 0);
        log::testing_reset();
        security::testing_reset_plugin();
        security::instances::testing_reset();
        // Only the path is set here; the file exists once a test writes it.
        secrets = inst.path("auth.secrets");
        setenv("DUNAX_AUTH_SECRETS", secrets.c_str(), 1);
        setenv("DUNAX_AUTH_ACCOUNT", "operator", 1);
        setenv("DUNAX_AUTH_TIMEOUT_MS", "2000", 1);
    }
    void TearDown() override {
        security::testing_reset_plugin();
        security::instances::testing_reset();
        unsetenv("DUNAX_AUTH_SECRETS");
        unsetenv("DUNAX_AUTH_ACCOUNT");
        unsetenv("DUNAX_AUTH_TIMEOUT_MS");
    }
    // Security on, the plug-in from folder (default: this build's).
    void switch_on(const std::string& folder = build_dir()) {
        ASSERT_EQ(pal::reg::set_string(kDunaxKey, "DUNAXSECURITY", "ON"), 0);
        ASSERT_EQ(pal::reg::set_string(kSetupKey, "CORVANECOMMON64", folder), 0);
    }
    void write_secrets(const std::string& path, const std::map<std::string, dunax_auth::Key>& a) {
        std::string why;
        ASSERT_TRUE(dunax_auth::write_secrets(path, a, &why)) << why;
    }
    std::string message_log() {
        return inst.read_file("log/DUNAX_MSG.LOG");
    }

    Installation inst;
    std::string secrets;
};

}  // namespace dunax::test
