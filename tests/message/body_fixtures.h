// Helpers for the body tests of the tag transactions: template comparison,
// the body of a built message, exact-size copies and the request heads the
// builders take.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "kernel/message/body_common.h"
#include "kernel/message/message_check.h"
#include "kernel/message/wire.h"
#include "msg_fixtures.h"

namespace dunax::test {

inline bool same_items(const DUNAX_TEMPLATE_ITEM& a, const DUNAX_TEMPLATE_ITEM& b) {
    return a.type == b.type && a.dtype == b.dtype && a.length == b.length && a.count == b.count;
}

// The message's template is exactly want.
inline void expect_template(const DUNAX_MESSAGE* m, const Items& want) {
    ASSERT_EQ(m->header.tplsize, static_cast<int32_t>(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
        const DUNAX_TEMPLATE_ITEM& g = m->tpl[i];
        EXPECT_TRUE(same_items(g, want[i]))
            << "item " << i << ": (" << g.type << ", " << g.dtype << ", " << g.length << ", " << g.count << ")";
    }
}

template <class T>
void put_at(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

inline const uint8_t* body_of(const DUNAX_MESSAGE* m) {
    return reinterpret_cast<const uint8_t*>(m) + 292 + 12 * m->header.tplsize;
}
inline uint32_t body_size(const DUNAX_MESSAGE* m) { return m->header.msgSize - 292 - 12 * m->header.tplsize; }

// The message passes the receive guard and survives a trip to a peer of
// unknown format (template and data in network order) unchanged.
inline void expect_travels(const DUNAX_MESSAGE* m) {
    DUNAX_ERRBLK blk = cleared_block();
    ASSERT_TRUE(msg::check_received(m, m->header.msgSize, &blk));
    Msg copy(m);
    ASSERT_EQ(msg::convert_for_send(copy.bytes.data(), copy.size(), -1, &blk), msg::SendConversion::ok);
    msg::header_from_wire(copy.hdr());
    ASSERT_TRUE(msg::convert_received(copy.bytes.data(), copy.size(), &blk));
    copy.hdr()->platformCode = m->header.platformCode;
    copy.hdr()->bodyEncoding = m->header.bodyEncoding;
    EXPECT_EQ(copy.bytes, Msg(m).bytes);
}

// A message copied into a buffer of exactly msgSize bytes, so that the
// address sanitizer sees any read past it.
struct Exact {
    explicit Exact(const Msg& m) : size(m.size()), p(static_cast<uint8_t*>(std::malloc(m.size()))) {
        std::memcpy(p, m.bytes.data(), size);
    }
    ~Exact() { std::free(p); }
    Exact(const Exact&) = delete;
    Exact& operator=(const Exact&) = delete;
    DUNAX_MESSAGE* msg() const { return reinterpret_cast<DUNAX_MESSAGE*>(p); }
    DUNAX_MSG_HEADER* hdr() const { return reinterpret_cast<DUNAX_MSG_HEADER*>(p); }
    uint8_t* data() const { return p + 292 + 12 * hdr()->tplsize; }
    uint32_t size;
    uint8_t* p;
};

// The header of a client request: from CLIENT on NODE1 to DLGP on NODE2.
inline msg::RequestHead client_head() {
    static const DUNAX_ADDRESS me = address("NODE1", "CLIENT");
    static const DUNAX_ADDRESS dlgp = address("NODE2", "DLGP");
    return msg::RequestHead{1234, 5, &me, &me, &me, &dlgp};
}

// A status block with one entry, to tell it from a cleared one.
inline DUNAX_ERRBLK marked_block() {
    DUNAX_ERRBLK b = cleared_block();
    b.facility[0] = 19;
    b.code[0] = 4;
    return b;
}

// Takes a malloc'ed message into a Msg and frees it.
inline Msg take(DUNAX_MESSAGE* m) {
    if (!m) return Msg();
    Msg out(m);
    std::free(m);
    return out;
}

}  // namespace dunax::test
