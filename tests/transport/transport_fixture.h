// The fixture of the transport tests: a private installation, this
// program's identity, and builders of messages in machine order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dunax/dunax_server.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/message_log.h"
#include "kernel/foundation/status.h"
#include "kernel/transport/connections.h"
#include "kernel/transport/events.h"
#include "tests/support/child_process.h"
#include "tests/support/installation.h"
#include "tests/transport/raw_peer.h"

namespace dunax::test {

inline DUNAX_ADDRESS address(const char* node, const char* service) {
    DUNAX_ADDRESS a{};
    std::strncpy(a.node, node, sizeof a.node - 1);
    std::strncpy(a.service, service, sizeof a.service - 1);
    return a;
}

// A message in machine order: header, template, data.
inline Bytes host_message(const std::vector<DUNAX_TEMPLATE_ITEM>& tpl, const Bytes& data,
                          uint32_t trans_num = 7, int32_t priority = 1,
                          const char* src_node = "TESTNODE", const char* src_service = "TESTSVC") {
    Bytes m(DUNAX_HEADER_SIZE + tpl.size() * sizeof(DUNAX_TEMPLATE_ITEM) + data.size(), 0);
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(m.data());
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = static_cast<uint32_t>(m.size());
    h->transNum = trans_num;
    h->priority = priority;
    h->transType = DUNAX_TT_MSG;
    h->msgSrc = address(src_node, src_service);
    h->msgType = DUNAX_MT_REQUEST;
    h->tplsize = static_cast<int32_t>(tpl.size());
    if (!tpl.empty()) std::memcpy(m.data() + DUNAX_HEADER_SIZE, tpl.data(), tpl.size() * sizeof tpl[0]);
    if (!data.empty())
        std::memcpy(m.data() + DUNAX_HEADER_SIZE + tpl.size() * sizeof tpl[0], data.data(), data.size());
    return m;
}

// A message whose body is one LONG.
inline Bytes long_message(int32_t value, uint32_t trans_num = 7, int32_t priority = 1) {
    Bytes d(4);
    std::memcpy(d.data(), &value, 4);
    return host_message({{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 1}}, d, trans_num,
                        priority);
}

// A message whose body is n bytes of ASCII (a payload of that size).
inline Bytes ascii_message(uint32_t n, uint32_t trans_num = 7) {
    Bytes d(n);
    for (uint32_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>('a' + i % 26);
    return host_message({{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(n), 1}},
                        d, trans_num);
}

inline const DUNAX_MESSAGE* as_msg(const Bytes& b) {
    return reinterpret_cast<const DUNAX_MESSAGE*>(b.data());
}

class TransportTest : public ::testing::Test {
protected:
    Installation inst;
    DUNAX_ERRBLK blk = cleared_block();

    void SetUp() override {
        log::testing_reset();
        identity::set_application_address(address("TESTNODE", "TESTSVC"));
    }
    void TearDown() override {
        transport::events::install({});
        DUNAX_CONN_EXIT(nullptr);
        identity::reset();
        log::testing_reset();
    }

    static int scaled(int ms) { return ms * timeout_scale(); }

    void start_client() {
        DUNAX_CONN_INIT("TESTSVC", 0, &blk);
        ASSERT_FALSE(failed(blk));
    }
    // Starts this process as a server of service on a port held for it; the port.
    int start_server(const char* service = "TESTSVC") {
        int port = inst.add_service(service);
        identity::set_server_kind(1);
        DUNAX_CONN_INIT(service, 1, &blk);
        EXPECT_FALSE(failed(blk)) << blk.facility[0] << "/" << blk.code[0];
        return port;
    }
    // A raw peer that connects to our listener, accepted into the table.
    RawSocket connect_raw(int port, const char* service = "TESTSVC") {
        RawSocket s = RawSocket::connect_to(port);
        EXPECT_TRUE(s.valid());
        for (int i = 0; i < 200; ++i) {
            DUNAX_ERRBLK b;
            DUNAX_CONN_ACCEPT(service, &b);
            if (!failed(b)) return s;
            EXPECT_EQ(b.code[0], 3024);
            usleep(10000);
        }
        ADD_FAILURE() << "the raw peer was never accepted";
        return s;
    }
    // Number of open connections (listener not counted).
    static int open_connections() {
        DUNAX_CONNECTION t[DUNAX_MAX_SOCKETS];
        transport::conn::snapshot(t);
        int n = 0;
        for (int i = 1; i < DUNAX_MAX_SOCKETS; ++i) n += t[i].socket != -1;
        return n;
    }
    std::string codes(const DUNAX_ERRBLK& b) const {
        std::string s;
        for (int i = 0; i < DUNAX_ERRBLK_ENTRIES && b.facility[i] != -1; ++i)
            s += "(" + std::to_string(b.facility[i]) + "," + std::to_string(b.code[i]) + ")";
        return s;
    }
};

}  // namespace dunax::test
