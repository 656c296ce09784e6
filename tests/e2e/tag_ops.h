// What the end-to-end tests of the write, subscribe and history operations
// share: tag lists as the library takes them, and a fixture with a private
// installation, the simulated device server and this program as client.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dunax/dunax.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/node_name.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"

namespace dunax::test::ops {

inline int scaled(int ms) { return ms * timeout_scale(); }

inline bool wait_for_text(ChildProcess& p, const char* text, int ms) {
    return wait_until([&] { return p.stdout_text().find(text) != std::string::npos || !p.running(); },
                      scaled(ms)) &&
           p.stdout_text().find(text) != std::string::npos;
}

struct Tag {
    std::string name;
    int16_t type;
    int32_t length;
};

// Names as one block of equal widths, NUL-padded. The width of the block
// is that of the first name and its NUL, so the first name must be the
// longest.
inline std::string name_block(const std::vector<Tag>& tags) {
    size_t w = 0;
    for (const Tag& t : tags) w = std::max(w, t.name.size());
    EXPECT_TRUE(tags.empty() || tags[0].name.size() == w) << "the first tag's name must be the longest";
    std::string s;
    for (const Tag& t : tags) {
        s += t.name;
        s.append(w + 1 - t.name.size(), '\0');
    }
    return s;
}

inline std::vector<DUNAX_TEMPLATE_ITEM> template_of(const std::vector<Tag>& tags) {
    std::vector<DUNAX_TEMPLATE_ITEM> tpl{{DUNAX_TYPE_STRUCT, 0, static_cast<int32_t>(tags.size()), 1}};
    for (const Tag& t : tags) tpl.push_back({t.type, 0, t.length, 1});
    return tpl;
}

// A value block built one value after another.
class Values {
public:
    Values& l(int32_t v) { return raw(&v, 4); }
    Values& r(float v) { return raw(&v, 4); }
    Values& d(double v) { return raw(&v, 8); }
    Values& text(const std::string& s, size_t width) {
        std::string f = s;
        f.resize(width, '\0');
        return raw(f.data(), width);
    }
    const void* data() const { return bytes_.data(); }

private:
    Values& raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes_.insert(bytes_.end(), b, b + n);
        return *this;
    }
    std::vector<uint8_t> bytes_;
};

inline int32_t long_at(const void* values, size_t offset) {
    int32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(values) + offset, 4);
    return v;
}

inline double double_at(const void* values, size_t offset) {
    double v;
    std::memcpy(&v, static_cast<const uint8_t*>(values) + offset, 8);
    return v;
}

// The simulated device server's configuration of these tests.
inline constexpr char kSimConfig[] =
    "SET.L     LONG    1       constant  writable\n"
    "SET.R     REAL    0.5     constant  writable\n"
    "SET.D     DOUBLE  0       constant  writable\n"
    "SET.S     ASCII   \"idle\" constant  writable\n"
    "FIXED.L   LONG    42      constant\n"
    "RAMP.D    DOUBLE  0       ramp      rate=10\n"
    "COUNT.A   LONG    100     counter   step=1\n";

class TagOps : public ::testing::Test {
protected:
    // Writes the files and starts the simulator with extra options; the
    // client library is started last.
    void start(const std::vector<std::string>& sim_options = {}) {
        log::testing_reset();
        node::testing_reset_node_name();
        inst.write_file("def/dunax_nodename.txt", "localhost\n");
        inst.write_file("def/dunax_logical_devices.def",
                        "PLANT   localhost DLGPSIM DLGPSIM\n"
                        "NOHIST  localhost DLGPSIM\n");
        inst.write_file("sim.cfg", kSimConfig);
        for (const char* s : {"DLGPSIM", "OPSTEST"}) inst.add_service(s);
        std::vector<std::string> args{"DLGPSIM", inst.path("sim.cfg")};
        args.insert(args.end(), sim_options.begin(), sim_options.end());
        sim = std::make_unique<ChildProcess>(std::string(DUNAX_TOOLS_BIN_DIR) + "/dunax_dlgpsim", args,
                                             inst.root());
        ASSERT_TRUE(wait_for_text(*sim, "serving", 10000)) << sim->stdout_text() << sim->stderr_text();
        init_client();
    }
    void init_client() {
        DUNAX_ERRBLK b;
        DUNAX_CLIENT_INIT("OPSTEST", &b);
        ASSERT_EQ(b.code[0], -1);
        DUNAX_CLIENT_DISCONNECT_TIME(0);
        client_started = true;
    }
    void TearDown() override {
        if (client_started) {
            DUNAX_ERRBLK b;
            DUNAX_CLIENT_EXIT(&b);
            EXPECT_LE(b.code[0], 0);
        }
        others.clear();
        if (sim) sim->stop(scaled(5000));
    }

    Installation inst;
    std::unique_ptr<ChildProcess> sim;
    std::vector<std::unique_ptr<ChildProcess>> others;
    bool client_started = false;
};

}  // namespace dunax::test::ops
