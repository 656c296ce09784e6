// The client's reading of a SYNC GET reply: what it takes from a reply the
// server runtime built, and the replies it refuses, each with its code and
// with the previous GET buffers left as they were.
#include "kernel/client/get_reply.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "dunax/dunax_server.h"
#include "kernel/foundation/status.h"
#include "kernel/message/get_body.h"

namespace {

using Bytes = std::vector<uint8_t>;
using dunax::cleared_block;

constexpr uint32_t kTags = 2;
constexpr uint32_t kValuesSize = 8;  // two LONGs

// A SYNC request for two LONG tags and the reply the server runtime builds
// to it with the given status block.
Bytes built_reply(const DUNAX_ERRBLK& status) {
    DUNAX_ADDRESS me{}, dlgp{};
    std::strcpy(me.node, "NODE1");
    std::strcpy(me.service, "CLIENT");
    std::strcpy(dlgp.node, "NODE2");
    std::strcpy(dlgp.service, "DLGP");
    const DUNAX_TEMPLATE_ITEM tpl[] = {{DUNAX_TYPE_STRUCT, 0, 1, 1}, {DUNAX_TYPE_LONG, 0, 4, 2}};
    const char names[] = "T1\0T2";
    dunax::msg::GetRequestSpec s{};
    s.transNum = 5;
    s.priority = 1;
    s.accessType = dunax::msg::kAccessSync;
    s.reqSrc = s.replyDest = s.msgSrc = &me;
    s.msgDest = &dlgp;
    s.device = "PLANT1";
    s.numTags = kTags;
    s.tagNames = names;
    s.tagTemplate = tpl;
    DUNAX_MESSAGE* rq = nullptr;
    DUNAX_ERRBLK blk = cleared_block();
    EXPECT_EQ(dunax::msg::build_get_request(s, &rq, &blk), dunax::msg::BuildResult::ok);
    const int32_t values[2] = {11, 22};
    const DUNAX_TAG_STATUS st[2] = {{0, 8, 1}, {0, 8, 2}};
    const DUNAX_TIMESTAMP ts[2] = {{100, 1700000000}, {200, 1700000001}};
    DUNAX_ERRBLK rs = status;
    DUNAX_MESSAGE* rep = nullptr;
    DUNAX_SERVER_BLD_GETREPLY(rq, &rs, values, st, ts, &rep, &blk);
    std::free(rq);
    EXPECT_FALSE(dunax::failed(blk));
    const auto* p = reinterpret_cast<const uint8_t*>(rep);
    return Bytes(p, p + rep->header.msgSize);
}

DUNAX_ERRBLK* status_of(Bytes& reply) {
    const auto* h = reinterpret_cast<const DUNAX_MSG_HEADER*>(reply.data());
    return reinterpret_cast<DUNAX_ERRBLK*>(reply.data() + DUNAX_HEADER_SIZE + 12 * h->tplsize);
}

struct Taken {
    void* values = nullptr;
    DUNAX_TAG_STATUS* statuses = nullptr;
    DUNAX_TIMESTAMP* timestamps = nullptr;
    DUNAX_ERRBLK blk = cleared_block();
};

Taken take(const Bytes& reply, uint32_t len) {
    Taken t;
    dunax::client::take_get_reply(reply.data(), len, kTags, kValuesSize, &t.values, &t.statuses, &t.timestamps,
                                  &t.blk);
    return t;
}

TEST(GetReply, TakesTheValuesStatusesAndTimestampsOfABuiltReply) {
    const Bytes reply = built_reply(cleared_block());
    Taken t = take(reply, static_cast<uint32_t>(reply.size()));
    ASSERT_FALSE(dunax::failed(t.blk)) << t.blk.facility[0] << "/" << t.blk.code[0];
    ASSERT_NE(t.values, nullptr);
    int32_t v[2];
    std::memcpy(v, t.values, sizeof v);
    EXPECT_EQ(v[0], 11);
    EXPECT_EQ(v[1], 22);
    EXPECT_EQ(t.statuses[1].driver, 2);
    EXPECT_EQ(t.timestamps[1].milliseconds, 200u);
    EXPECT_EQ(t.timestamps[1].seconds, 1700000001u);
}

// Refused replies: the code on top, and neither the out arguments nor the
// previous buffers touched.
TEST(GetReply, RefusedRepliesKeepThePreviousBuffers) {
    const Bytes good = built_reply(cleared_block());
    Taken before = take(good, static_cast<uint32_t>(good.size()));
    ASSERT_FALSE(dunax::failed(before.blk));

    DUNAX_ERRBLK device_error = cleared_block();
    dunax::push_raw(&device_error, 9, 9001);
    // A device block with every entry taken, the newest reporting an error
    // or (as a peer may send) nothing at all.
    DUNAX_ERRBLK full_error, full_quiet;
    for (int i = 0; i < DUNAX_ERRBLK_ENTRIES; ++i) {
        full_error.facility[i] = full_quiet.facility[i] = 9;
        full_error.code[i] = full_quiet.code[i] = 9100 + i;
    }
    full_quiet.code[0] = 0;

    struct Case {
        const char* what;
        DUNAX_ERRBLK status;
        size_t cut;  // bytes taken off the end
        int32_t code;
        int32_t below;  // the code under it, -1: none
    };
    const Case cases[] = {
        {"one value short", cleared_block(), 1, 4058, -1},
        {"no values", cleared_block(), 8 + 20 * kTags, 4058, -1},
        {"device error", device_error, 0, 4060, 9001},
        {"device error and short", device_error, 40, 4060, 9001},
        {"full device block with an error", full_error, 0, 4060, 9100},
        {"full quiet device block and short", full_quiet, 1, 4058, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes reply = built_reply(cleared_block());
        *status_of(reply) = c.status;
        Taken t = take(reply, static_cast<uint32_t>(reply.size() - c.cut));
        EXPECT_EQ(t.blk.facility[0], 4);
        EXPECT_EQ(t.blk.code[0], c.code);
        if (c.below >= 0) {
            EXPECT_EQ(t.blk.code[1], c.below);
        }
        EXPECT_EQ(t.values, nullptr);
        EXPECT_EQ(t.statuses, nullptr);
        EXPECT_EQ(t.timestamps, nullptr);
        int32_t v[2];
        std::memcpy(v, before.values, sizeof v);
        EXPECT_EQ(v[1], 22);
    }
}

TEST(GetReply, MalformedHeadersAreRefused) {
    Bytes reply = built_reply(cleared_block());
    EXPECT_EQ(take(reply, DUNAX_HEADER_SIZE - 1).blk.code[0], 4058);
    reinterpret_cast<DUNAX_MSG_HEADER*>(reply.data())->tplsize = -1;
    EXPECT_EQ(take(reply, static_cast<uint32_t>(reply.size())).blk.code[0], 4058);
    Taken t;
    dunax::client::take_get_reply(nullptr, 0, kTags, kValuesSize, &t.values, &t.statuses, &t.timestamps, &t.blk);
    EXPECT_EQ(t.blk.code[0], 4058);
}

}  // namespace
