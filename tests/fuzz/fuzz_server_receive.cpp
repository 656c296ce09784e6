// A peer's bytes on a real loopback connection into the server runtime:
// DUNAX_SERVER_RECEIVE, RECEIVE2, RECEIVE_FROM and the pattern receive
// read what the transport hands them and sort it into the queues (CONNECT
// and PING dropped, replies apart, the queue limit for GET requests of one
// list, the receive-from filter). Every call must end, hand out only whole
// messages that pass the guard and were never a CONNECT or PING, and leave
// nothing behind once the queues are drained. Input: a flag byte
// (loopback.h; bits 2-3 choose the receive, bit 4 sets the receive-from
// filter to the first message, bit 5 deals the messages out to two peers in
// turn) and the stream.
#include <optional>
#include <vector>

#include "dunax/dunax_client.h"
#include "loopback.h"

using namespace dunax;

namespace {

enum Mode { kReceive = 0, kReceive2 = 1, kReceiveFrom = 2, kPattern = 3 };
constexpr uint8_t kFilterBit = 1u << (fuzz::kModeShift + 2);
constexpr uint8_t kTwoPeersBit = 1u << (fuzz::kModeShift + 3);  // messages in turn over two connections
// Enough for one queued message of every header's worth of bytes.
constexpr size_t kExtraRounds = 5;

struct Target {
    fuzz::Site site;
    Target() {
        DUNAX_ADDRESS me{};
        std::snprintf(me.service, sizeof me.service, "%s", fuzz::kService);
        DUNAX_ERRBLK blk = cleared_block();
        DUNAX_SERVER_INIT(1, fuzz::kService, &me, &blk);
        if (blk.code[0] > 0) fuzz::broken("the server did not start");
        DUNAX_CLIENT_DISCONNECT_TIME(0);
    }
    ~Target() {
        DUNAX_ERRBLK blk;
        DUNAX_SERVER_EXIT(&blk);
    }
};

// The header fields of the first message in the stream, in host order, when
// it has a whole header.
bool first_header(const std::vector<uint8_t>& s, DUNAX_MSG_HEADER* h) {
    if (s.size() < DUNAX_HEADER_SIZE) return false;
    std::memcpy(h, s.data(), DUNAX_HEADER_SIZE);
    h->msgSize = fuzz::get_be32(s.data() + 4);
    h->msgType = static_cast<int32_t>(fuzz::get_be32(s.data() + offsetof(DUNAX_MSG_HEADER, msgType)));
    h->transType = static_cast<int32_t>(fuzz::get_be32(s.data() + offsetof(DUNAX_MSG_HEADER, transType)));
    h->tplsize = static_cast<int32_t>(fuzz::get_be32(s.data() + offsetof(DUNAX_MSG_HEADER, tplsize)));
    return true;
}

bool control(const DUNAX_MESSAGE* m) {
    return m->header.transType == DUNAX_TT_CONNECT || m->header.transType == DUNAX_TT_PING;
}

// Messages queued for the receive of mode to hand out.
int32_t queued(int mode) {
    using server::Queue;
    if (mode == kPattern) return server::queue_count(Queue::ReceiveFrom);
    if (mode == kReceiveFrom) return 0;
    return server::queue_count(Queue::Request) + server::queue_count(Queue::Reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > fuzz::kMaxStream) return 0;
    static Target target;
    std::vector<uint8_t> stream(data + 1, data + size);
    fuzz::mend_stream(data[0], stream.data(), stream.size());
    const int mode = (data[0] >> fuzz::kModeShift) & 3;

    DUNAX_MSG_HEADER first{};
    const bool have_first = first_header(stream, &first);
    int32_t first_data_size = static_cast<int32_t>(server::data_size(first));
    if ((data[0] & kFilterBit) && have_first)
        DUNAX_SERVER_ENABLE_RECEIVE_FROM_QUEUE_ENTRY(&first.msgSrc, &first.msgType, &first.transType,
                                                     &first_data_size);

    std::vector<uint8_t> parts[2];
    const bool two = data[0] & kTwoPeersBit;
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
            return DUNAX_SERVER_ACCEPT(&b) == 1;
        });
    }

    // Receives while the connection is open or something is queued for the
    // receive to hand out; a call with neither would only wait. The receives
    // from one address first learn it from RECEIVE2.
    const size_t rounds = stream.size() / DUNAX_HEADER_SIZE + kExtraRounds;
    DUNAX_ADDRESS from{};
    bool named = false;
    for (size_t i = 0; i < rounds && (fuzz::open_connections() > 0 || queued(mode) > 0); ++i) {
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_ERRBLK blk = cleared_block();
        DUNAX_ADDRESS* source = nullptr;
        int32_t got = 0;
        if (mode == kReceive) {
            got = DUNAX_SERVER_RECEIVE(fuzz::kReceiveTenths, &m, &blk);
        } else if (mode == kReceive2 || !named) {
            got = DUNAX_SERVER_RECEIVE2(fuzz::kReceiveTenths, &source, &m, &blk);
            if (mode != kReceive2 && source && source->node[0] && source->service[0]) {
                from = *source;
                named = true;
            }
        } else if (mode == kReceiveFrom) {
            got = DUNAX_SERVER_RECEIVE_FROM(&from, fuzz::kReceiveTenths, &m, &blk);
            // That connection is gone: another peer's comes next.
            if (got < 0) named = false;
        } else {
            got = DUNAX_SERVER_RECEIVE_MT_TT_FROM_SIZE(&first.msgSrc, &first.msgType, &first.transType,
                                                       &first_data_size, fuzz::kReceiveTenths, &m, &blk);
        }
        if (got <= 0 || !m) {
            if (got > 0) fuzz::broken("a size without a message");
            continue;
        }
        if (control(m)) fuzz::broken("a CONNECT or PING handed out");
        fuzz::check_handed(m, static_cast<uint32_t>(got));
    }
    // The receives that read every connection leave none open with nothing
    // queued.
    if ((mode == kReceive || mode == kReceive2) && fuzz::open_connections() > 0 && queued(mode) == 0)
        fuzz::broken("the receives left a connection unread");
    // What a bounded number of receives did not hand out goes now.
    server::queue_clear_all_for_tests();
    server::destination_clear_for_tests();
    server::filter_disable();
    fuzz::close_connections();
    return 0;
}
