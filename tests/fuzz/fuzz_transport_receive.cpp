// A peer's bytes on a real loopback connection into DUNAX_RECEIVE_MSG: the
// header in network order and its checks (signature, source, msgSize and
// tplsize bounds, checksum), the body read, its conversion by bodyEncoding
// and the guard, the answer to a CONNECT request. Every receive must end
// (the peer has sent everything and closed) and every message handed out
// must be whole and pass the guard; the parsers that run next on it must
// stay inside it. Input: a flag byte (loopback.h) and the stream.
#include <optional>
#include <vector>

#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "loopback.h"

using namespace dunax;

namespace {

struct Target {
    fuzz::Site site;
    Target() {
        DUNAX_ADDRESS me{};
        std::snprintf(me.node, sizeof me.node, "FUZZNODE");
        std::snprintf(me.service, sizeof me.service, "%s", fuzz::kService);
        identity::set_application_address(me);
        identity::set_server_kind(1);
        DUNAX_ERRBLK blk = cleared_block();
        DUNAX_CONN_INIT(fuzz::kService, 1, &blk);
        if (failed(blk)) fuzz::broken("the transport did not start");
    }
    ~Target() { DUNAX_CONN_EXIT(nullptr); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > fuzz::kMaxStream) return 0;
    static Target target;
    std::vector<uint8_t> stream(data + 1, data + size);
    fuzz::mend_stream(data[0], stream.data(), stream.size());
    // Bit 2: receive from every connection, or from the names of the
    // connection the last message came from (as a reply is awaited). Bit 3:
    // two peers take turns, message by message, so that headers wait on two
    // connections at once and a peer's names may move between them.
    const bool by_name = (data[0] >> fuzz::kModeShift) & 1;
    const bool two = (data[0] >> (fuzz::kModeShift + 1)) & 1;

    std::vector<uint8_t> parts[2];
    if (two)
        fuzz::split_stream(stream.data(), stream.size(), parts);
    else
        parts[0] = stream;
    std::optional<fuzz::Peer> peers[2];
    for (int i = 0; i < (two ? 2 : 1); ++i) {
        peers[i].emplace(target.site.port(), parts[i].data(), parts[i].size());
        if (!peers[i]->ok()) fuzz::broken("a peer could not send");
        fuzz::accept_peer([] {
            DUNAX_ERRBLK b = cleared_block();
            DUNAX_CONN_ACCEPT(fuzz::kService, &b);
            return !failed(b);
        });
    }

    // At most one message per header's worth of bytes, and a receive for
    // each peer's end.
    const size_t rounds = stream.size() / DUNAX_HEADER_SIZE + 3;
    DUNAX_ADDRESS from{};
    for (size_t i = 0; i < rounds && fuzz::open_connections() > 0; ++i) {
        uint32_t got = 0;
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_ERRBLK blk = cleared_block();
        const bool named = by_name && from.node[0] && from.service[0];
        char node[DUNAX_NAME_LEN + 1] = {}, service[DUNAX_NAME_LEN + 1] = {};
        std::memcpy(node, from.node, DUNAX_NAME_LEN);
        std::memcpy(service, from.service, DUNAX_NAME_LEN);
        const DUNAX_ADDRESS* r = DUNAX_RECEIVE_MSG(named ? node : nullptr, named ? service : nullptr,
                                                   fuzz::kReceiveTenths, fuzz::kReceiveTenths, &got, &m, &blk);
        if (failed(blk)) {
            if (blk.code[0] == err::MSG_RECV_TIMEOUT.code) fuzz::broken("a receive waited for bytes never sent");
            if (m) fuzz::broken("a message handed out with a failure");
            // The failed connection is closed (or there was none of that
            // name); the other peer may still have messages.
            from = DUNAX_ADDRESS{};
            continue;
        }
        if (!r) fuzz::broken("no result address");
        fuzz::check_handed(m, got);
        from = *r;
    }
    fuzz::close_connections();
    return 0;
}
