// What the READ and RECEIVE targets share: a peer's bytes on a real
// loopback connection, received by the client runtime's transport link and
// taken apart by what READ (or RECEIVE) does with a message after its wait.
// Whatever the bytes, a message that is taken apart must come out as the
// body parsers see it, every part copied from inside the message; a message
// that is refused must leave the outputs and the thread's previous buffers
// as they were. Input: a flag byte (loopback.h) and the stream.
#pragma once

#include <vector>

#include "kernel/client/client_block.h"
#include "kernel/client/message_parts.h"
#include "kernel/client/receive.h"
#include "kernel/client/transport_link.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/identity.h"
#include "loopback.h"

namespace dunax::fuzz {

struct ClientTarget {
    Site site;
    ClientTarget() {
        DUNAX_ADDRESS me{};
        std::snprintf(me.node, sizeof me.node, "FUZZNODE");
        std::snprintf(me.service, sizeof me.service, "%s", kService);
        identity::set_application_address(me);
        DUNAX_ERRBLK blk = cleared_block();
        DUNAX_CONN_INIT(kService, 1, &blk);
        if (failed(blk)) broken("the transport did not start");
    }
    ~ClientTarget() { DUNAX_CONN_EXIT(nullptr); }
};

// The outputs of one READ or RECEIVE, all set to a sentinel first.
struct Outputs {
    int32_t tt, unit, list, ntags, freq;
    char *device, *names;
    int32_t *intids, *optypes, *counts;
    DUNAX_TEMPLATE_ITEM* tpl;
    void *values, *deadbands;
    DUNAX_TAG_STATUS* st;
    DUNAX_TIMESTAMP *ts, *starts, *ends;
    client::ReceiveOutputs out() {
        return {&tt,   &device, &unit, &list, &ntags,    &freq,   &names,  &intids, &tpl,
                &values, &st,   &ts,   &optypes, &deadbands, &counts, &starts, &ends};
    }
};

inline void* sentinel() {
    static int s;
    return &s;
}

inline Outputs fresh() {
    Outputs o{};
    o.tt = o.unit = o.list = o.ntags = o.freq = -7;
    o.device = o.names = static_cast<char*>(sentinel());
    o.intids = o.optypes = o.counts = static_cast<int32_t*>(sentinel());
    o.tpl = static_cast<DUNAX_TEMPLATE_ITEM*>(sentinel());
    o.values = o.deadbands = sentinel();
    o.st = static_cast<DUNAX_TAG_STATUS*>(sentinel());
    o.ts = o.starts = o.ends = static_cast<DUNAX_TIMESTAMP*>(sentinel());
    return o;
}

// A copied part against the message's: both absent, or the same bytes.
inline void same_part(const void* copy, const client::Parts::Span& part, const DUNAX_MESSAGE* m, uint32_t size) {
    if (!part.p) {
        if (copy) broken("a part the message lacks handed out");
        return;
    }
    if (!within(part.p, part.n, m, size)) broken("a part outside the message");
    if (!copy || std::memcmp(copy, part.p, part.n) != 0) broken("a part copied wrongly");
}

// One message of the stream through READ's (receive = false) or RECEIVE's
// handling.
inline void take_one(const DUNAX_ADDRESS* peer, const DUNAX_MESSAGE* m, uint32_t size, bool receive) {
    auto cb = client::thread_block();
    void* before[] = {receive ? cb->rcvValues.get() : cb->readValues.get(),
                      receive ? cb->rcvStatus.get() : cb->readStatus.get(),
                      receive ? cb->rcvTagNames.get() : cb->readTagNames.get()};
    Outputs o = fresh();
    DUNAX_ERRBLK blk = cleared_block();
    const bool taken = receive ? client::take_received(m, size, o.out(), &blk)
                               : client::take_read(peer, m, size, o.out(), &blk);
    void* after[] = {receive ? cb->rcvValues.get() : cb->readValues.get(),
                     receive ? cb->rcvStatus.get() : cb->readStatus.get(),
                     receive ? cb->rcvTagNames.get() : cb->readTagNames.get()};
    if (!taken) {
        if (o.tt != -7 || o.values != sentinel() || o.names != sentinel()) broken("a refusal wrote outputs");
        for (int i = 0; i < 3; ++i)
            if (before[i] != after[i]) broken("a refusal replaced the previous buffers");
        return;
    }
    if (failed(blk)) broken("taken apart despite a failure");
    client::Parts p;
    DUNAX_ERRBLK cause = cleared_block();
    if (!client::take_apart(m, size, &p, &cause)) broken("taken apart, yet the parsers refuse it");
    if (o.tt != m->header.transType || o.ntags != p.numTags || o.unit != p.unit) broken("fields differ");
    same_part(o.tpl, p.tpl, m, size);
    same_part(o.values, p.values, m, size);
    same_part(o.st, p.status, m, size);
    same_part(o.ts, p.stamps, m, size);
    same_part(o.intids, p.intids, m, size);
    same_part(o.names, p.names, m, size);
    same_part(o.optypes, p.optypes, m, size);
    same_part(o.deadbands, p.deadbands, m, size);
    if (receive) {
        same_part(o.counts, p.counts, m, size);
        same_part(o.starts, p.starts, m, size);
        same_part(o.ends, p.ends, m, size);
    }
    if (o.names && o.names[p.names.n] != '\0') broken("names handed out without their NUL");
    if (strnlen(o.device, DUNAX_NAME_LEN) >= DUNAX_NAME_LEN) broken("device name without its NUL");
}

inline int run_input(ClientTarget& target, const uint8_t* data, size_t size, bool receive) {
    if (size < 1 || size - 1 > kMaxStream) return 0;
    std::vector<uint8_t> stream(data + 1, data + size);
    mend_stream(data[0], stream.data(), stream.size());
    Peer peer(target.site.port(), stream.data(), stream.size());
    if (!peer.ok()) broken("the peer could not send");
    accept_peer([] {
        DUNAX_ERRBLK b = cleared_block();
        DUNAX_CONN_ACCEPT(kService, &b);
        return !failed(b);
    });
    const size_t rounds = stream.size() / DUNAX_HEADER_SIZE + 2;
    for (size_t i = 0; i < rounds && open_connections() > 0; ++i) {
        uint32_t got = 0;
        DUNAX_MESSAGE* m = nullptr;
        DUNAX_ERRBLK blk = cleared_block();
        const DUNAX_ADDRESS* from = client::link::receive(nullptr, nullptr, kReceiveTenths, &got, &m, &blk);
        if (failed(blk)) {
            if (blk.code[0] == err::MSG_RECV_TIMEOUT.code) broken("a receive waited for bytes never sent");
            continue;
        }
        take_one(from, m, got, receive);
    }
    close_connections();
    return 0;
}

}  // namespace dunax::fuzz
