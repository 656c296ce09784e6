// Writes the seed corpus of the fuzz targets from messages the library
// itself builds: GET requests and replies of several shapes, a header-only
// message, templates that nest and repeat, one long enough to be converted
// member by member; for the message target also their wire forms (header
// back in host order, body as the peer sent it). The receive targets get
// streams of whole wire messages as a peer sends them (checksum included),
// the CONNECT target CONNECT requests and replies, the GET reply target
// replies with their requests' tag counts and data sizes.
//   fuzz_corpus_gen <corpus directory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dunax/dunax_server.h"
#include "kernel/foundation/status.h"
#include "kernel/message/declare_body.h"
#include "kernel/message/get_body.h"
#include "kernel/message/history_body.h"
#include "kernel/message/misc_body.h"
#include "kernel/message/put_body.h"
#include "kernel/message/wire.h"
#include "kernel/transport/framing.h"
#include "kernel/transport/handshake.h"

using namespace dunax;

namespace {

using Bytes = std::vector<uint8_t>;
using Items = std::vector<DUNAX_TEMPLATE_ITEM>;

// The arguments are not in the structure's order: dtype comes last here so that it can be left
// out. For type 7, a structure, length is the number of members that follow and count how often
// the whole repeats. it(7, 1, 1), it(4, 4, 3) is thus one structure with one member, three values
// of 4 bytes.
DUNAX_TEMPLATE_ITEM it(int16_t type, int32_t length, int32_t count, int16_t dtype = 0) {
    return DUNAX_TEMPLATE_ITEM{type, dtype, length, count};
}

// The structure starts zeroed, so the bytes after each name are the same on every run and the
// seeds stay reproducible. A name too long for its field is cut and still ends in a NUL.
DUNAX_ADDRESS addr(const char* node, const char* service) {
    DUNAX_ADDRESS a{};
    std::snprintf(a.node, sizeof a.node, "%s", node);
    std::snprintf(a.service, sizeof a.service, "%s", service);
    return a;
}

// Takes the length from the header's msgSize, so the message must be complete and its header in
// host order. The message itself isn't freed here.
Bytes copy_of(const void* m) {
    const auto* p = static_cast<const uint8_t*>(m);
    return Bytes(p, p + static_cast<const DUNAX_MSG_HEADER*>(m)->msgSize);
}

// names holds n texts, each followed by its NUL, and ids is either empty or holds two numbers per
// tag, six for three tags. Empty ids are passed as null, which leaves the tags identified by name
// alone. The spec only points at the arguments, and they need to last no longer than the build,
// since the result is a copy.
Bytes request(int32_t access, const Items& tpl, uint32_t n, const std::string& names, const std::vector<int32_t>& ids) {
    static const DUNAX_ADDRESS me = addr("NODE1", "CLIENT");
    static const DUNAX_ADDRESS dlgp = addr("NODE2", "DLGP");
    msg::GetRequestSpec s{};
    s.transNum = 99;
    s.priority = 3;
    s.accessType = access;
    s.reqSrc = s.replyDest = s.msgSrc = &me;
    s.msgDest = &dlgp;
    s.device = "PLANT1";
    s.numTags = n;
    s.tagNames = names.data();
    s.intids = ids.empty() ? nullptr : ids.data();
    s.tagTemplate = tpl.data();
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk = cleared_block();
    if (msg::build_get_request(s, &m, &blk) != msg::BuildResult::ok) {
        std::fprintf(stderr, "request not built\n");
        std::exit(1);
    }
    Bytes out = copy_of(m);
    std::free(m);
    return out;
}

Bytes reply(Bytes rq, const DUNAX_ERRBLK& status = cleared_block()) {
    msg::GetRequestView v;
    DUNAX_ERRBLK blk = cleared_block();
    if (!msg::parse_get_request(rq.data(), &v, &blk)) std::exit(1);
    // One byte more than the request asks for, so that data() points at real storage even when the
    // values take no bytes.
    Bytes values(v.valuesSize + 1);
    // Gives 1, 8, 15 and so on, wrapping at 256. Neighbouring bytes differ, so values that are
    // shifted or swapped don't look like the right ones.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<DUNAX_TAG_STATUS> st(static_cast<size_t>(v.numTags), DUNAX_TAG_STATUS{0, 8, 1});
    std::vector<DUNAX_TIMESTAMP> ts(static_cast<size_t>(v.numTags), DUNAX_TIMESTAMP{125, 1700000000});
    // The builder takes a pointer to a block it may write, so it gets a copy and the caller's
    // const block stays as it was.
    DUNAX_ERRBLK rs = status;
    DUNAX_MESSAGE* rep = nullptr;
    DUNAX_SERVER_BLD_GETREPLY(reinterpret_cast<DUNAX_MESSAGE*>(rq.data()), &rs, values.data(), st.data(), ts.data(),
                              &rep, &blk);
    if (failed(blk)) {
        std::fprintf(stderr, "reply not built\n");
        std::exit(1);
    }
    return copy_of(rep);
}

// Puts a message together by hand, without a builder, so nothing checks that data has the length
// tpl describes. The caller has to make the two agree.
Bytes plain(const Items& tpl, const Bytes& data) {
    Bytes m(DUNAX_HEADER_SIZE, 0);
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(m.data());
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->transType = DUNAX_TT_MSG;
    h->msgType = DUNAX_MT_NOTIFICATION;
    h->tplsize = static_cast<int32_t>(tpl.size());
    std::snprintf(h->msgSrc.node, sizeof h->msgSrc.node, "NODE1");
    std::snprintf(h->msgSrc.service, sizeof h->msgSrc.service, "SRC");
    const auto* ti = reinterpret_cast<const uint8_t*>(tpl.data());
    // A template item takes 12 bytes: two 2-byte fields and two 4-byte fields. tplsize in the
    // header counts items, not bytes.
    m.insert(m.end(), ti, ti + 12 * tpl.size());
    m.insert(m.end(), data.begin(), data.end());
    // The header is looked up again because the inserts may have moved the buffer, which would
    // leave h pointing at freed memory. The size can only be set now that all parts are in.
    reinterpret_cast<DUNAX_MSG_HEADER*>(m.data())->msgSize = static_cast<uint32_t>(m.size());
    return m;
}

// As a receiver holds it before the body is converted.
Bytes wire_form(Bytes m, int32_t peer) {
    // The conversion changes the buffer in place, so m is taken by value and the caller's
    // host-order seed stays usable for the next form.
    DUNAX_ERRBLK blk = cleared_block();
    if (msg::convert_for_send(m.data(), static_cast<uint32_t>(m.size()), peer, &blk) != msg::SendConversion::ok) {
        std::exit(1);
    }
    // Turns back the header alone. The body stays in the peer's encoding, which is the state the
    // message target has to start from.
    msg::header_from_wire(reinterpret_cast<DUNAX_MSG_HEADER*>(m.data()));
    return m;
}

// As a peer writes it: header and body in wire order for a peer of format
// peer, with the checksum when the receiver sums messages from its node.
Bytes on_wire(Bytes m, int32_t peer, bool summed = true) {
    // peer names the format to convert for. Going by the seed names in main, -1 gives enc2, 1
    // gives enc1 and 2 gives enc0.
    DUNAX_ERRBLK blk = cleared_block();
    if (msg::convert_for_send(m.data(), static_cast<uint32_t>(m.size()), peer, &blk) != msg::SendConversion::ok) {
        std::exit(1);
    }
    if (summed) {
        // Must be the last step, because the sum covers the converted bytes and any later change
        // to them would make it wrong. It goes into bytes 2 and 3 with the high byte first, so a
        // sum of 0xABCD is stored as AB, CD.
        const uint16_t c = transport::checksum(m.data(), static_cast<uint32_t>(m.size()));
        m[2] = static_cast<uint8_t>(c >> 8);
        m[3] = static_cast<uint8_t>(c & 0xFF);
    }
    return m;
}

// A receive target's input: the flag byte, then the stream.
Bytes stream(uint8_t flags, const std::vector<Bytes>& wire) {
    // The braces make a vector of one element holding the flags, where parentheses would make one
    // of that many zeros. The messages follow end to end, with nothing but their own headers to
    // tell where one stops.
    Bytes s{flags};
    for (const Bytes& w : wire) s.insert(s.end(), w.begin(), w.end());
    return s;
}

// Works on a copy, so one seed can serve as the base of several. Use it before on_wire, as the
// edit sees host-order fields and a change after the checksum would spoil the sum. The edit is a
// plain function pointer, so a lambda passed here can't capture anything.
Bytes with_header(Bytes m, void (*edit)(DUNAX_MSG_HEADER*)) {
    edit(reinterpret_cast<DUNAX_MSG_HEADER*>(m.data()));
    return m;
}

Bytes connect_request(const char* user, const char* domain, const char* credential) {
    const DUNAX_ADDRESS me = addr("NODE1", "CLIENT");
    uint32_t size = 0;
    DUNAX_ERRBLK blk = cleared_block();
    void* m = transport::build_connect_request(me, "FUZZNODE", "FUZZSVC", user, domain, credential, &size, &blk);
    if (!m) {
        std::fprintf(stderr, "CONNECT request not built\n");
        std::exit(1);
    }
    // The length comes from the builder's size output. The bytes are copied before the builder's
    // block is freed.
    Bytes out(static_cast<uint8_t*>(m), static_cast<uint8_t*>(m) + size);
    std::free(m);
    // The builder takes the clock's transaction number; the seed keeps one.
    reinterpret_cast<DUNAX_MSG_HEADER*>(out.data())->transNum = 77;
    return out;
}

// The reply a peer of version bits and capability gives to a CONNECT request.
Bytes connect_reply(Bytes rq, uint32_t version_bits, int32_t capability, int32_t mode) {
    // Turns the request itself into its answer: the two addresses change places, and the first
    // three words of the data are overwritten with version, capability and mode. The length
    // doesn't change, so whatever the request carried after those 12 bytes stays in the reply.
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(rq.data());
    std::swap(h->msgSrc, h->msgDest);
    h->msgType = DUNAX_MT_REPLY;
    // The data starts behind the header and the template, 12 bytes for each item. The words are
    // copied with memcpy because this position needn't be aligned for 32-bit access.
    uint8_t* d = rq.data() + DUNAX_HEADER_SIZE + 12 * h->tplsize;
    std::memcpy(d, &version_bits, 4);
    std::memcpy(d + 4, &capability, 4);
    std::memcpy(d + 8, &mode, 4);
    return rq;
}

// A GET reply target input: the request's tag count and data size, the reply.
Bytes sized_reply(const Bytes& rq, const DUNAX_ERRBLK& status = cleared_block()) {
    // The request is parsed only for its tag count and data size. They go in front of the reply as
    // two 4-byte numbers in host order, count first, so a seed for three tags starts with a 3. The
    // target can then hold the reply against what was asked for.
    msg::GetRequestView v;
    DUNAX_ERRBLK blk = cleared_block();
    if (!msg::parse_get_request(rq.data(), &v, &blk)) std::exit(1);
    const uint32_t n = static_cast<uint32_t>(v.numTags), d = v.valuesSize;
    Bytes out(8);
    std::memcpy(out.data(), &n, 4);
    std::memcpy(out.data() + 4, &d, 4);
    const Bytes r = reply(rq, status);
    out.insert(out.end(), r.begin(), r.end());
    return out;
}

msg::RequestHead client_head() {
    // Static because the returned head holds pointers to them. Ordinary locals would be gone by
    // the time a builder reads the head.
    static const DUNAX_ADDRESS me = addr("NODE1", "CLIENT");
    static const DUNAX_ADDRESS dlgp = addr("NODE2", "DLGP");
    return msg::RequestHead{99, 3, &me, &me, &me, &dlgp};
}

// Ends the program with status 1, so no caller goes on with a message that wasn't built. Seeds
// written up to then stay on disk, which means a failed run can leave part of a corpus behind.
[[noreturn]] void give_up(const char* what) {
    std::fprintf(stderr, "%s not built\n", what);
    std::exit(1);
}

// Copies the message and frees it, so the pointer must not be used afterwards. It fits messages
// that come from the msg builders, whose blocks are released with std::free.
Bytes taken(DUNAX_MESSAGE* m) {
    Bytes out = copy_of(m);
    std::free(m);
    return out;
}

Bytes put_request(int32_t access, const Items& tpl, uint32_t n, const std::string& names,
                  const std::vector<int32_t>& ids) {
    msg::PutRequestSpec s{};
    s.head = client_head();
    s.accessType = access;
    s.listId = 5;
    s.device = "PLANT1";
    s.numTags = n;
    s.tagNames = names.data();
    s.intids = ids.empty() ? nullptr : ids.data();
    s.tagTemplate = tpl.data();
    DUNAX_ERRBLK blk = cleared_block();
    uint32_t d = 0;
    // The amount of value data follows from the template. For three 4-byte values it is 12, and
    // the buffer has to be that long because the builder is told no length for it.
    DUNAX_DCONV_SIZE(tpl.data(), &d, &blk);
    const Bytes values(d, 0x5A);
    // One entry per tag. Like values, the vector has to live until the build below is done, as the
    // spec keeps only its address.
    const std::vector<int32_t> optypes(n, 3);
    s.values = values.data();
    s.optypes = optypes.data();
    DUNAX_MESSAGE* m = nullptr;
    if (msg::build_put_request(s, &m, &blk) != msg::BuildResult::ok) give_up("PUT request");
    return taken(m);
}

Bytes put_reply(Bytes rq) {
    // Parsed for the tag count alone, which sizes the two arrays. A PUT reply carries a status and
    // a time for each tag but no values.
    msg::PutRequestView v;
    DUNAX_ERRBLK blk = cleared_block();
    if (!msg::parse_put_request(rq.data(), &v, &blk)) give_up("PUT reply");
    std::vector<DUNAX_TAG_STATUS> st(static_cast<size_t>(v.numTags), DUNAX_TAG_STATUS{0, 8, 1});
    std::vector<DUNAX_TIMESTAMP> ts(static_cast<size_t>(v.numTags), DUNAX_TIMESTAMP{125, 1700000000});
    DUNAX_ERRBLK rs = cleared_block();
    DUNAX_MESSAGE* rep = nullptr;
    DUNAX_SERVER_BLD_PUTREPLY(reinterpret_cast<DUNAX_MESSAGE*>(rq.data()), &rs, st.data(), ts.data(), &rep, &blk);
    if (failed(blk)) give_up("PUT reply");
    return copy_of(rep);
}

Bytes decl_request(int32_t access, const Items& tpl, uint32_t n, const std::string& names,
                   const std::vector<int32_t>& ids) {
    static const DUNAX_ADDRESS sink = addr("NODE1", "SINK");
    // Two deadbands belong to each tag, hence 2 * n entries.
    const std::vector<int32_t> deadbands(2 * n, 1);
    msg::DeclRequestSpec s{};
    s.head = client_head();
    s.accessType = access;
    s.listId = 5;
    s.frequency = 10;
    s.device = "PLANT1";
    s.numTags = n;
    s.tagNames = names.data();
    s.intids = ids.empty() ? nullptr : ids.data();
    s.tagTemplate = tpl.data();
    s.deadbands = deadbands.data();
    // The data is to go to SINK on the client's node rather than to the CLIENT service that asks,
    // so the seeds cover a receiver that differs from the requester.
    s.receiver = &sink;
    DUNAX_ERRBLK blk = cleared_block();
    DUNAX_MESSAGE* m = nullptr;
    if (msg::build_decl_request(s, &m, &blk) != msg::BuildResult::ok) give_up("DECLARE request");
    return taken(m);
}

Bytes canc_request(int32_t access, uint32_t n, const std::string& names, const std::vector<int32_t>& ids) {
    // Unlike a DECLARE, a CANCEL has no template, frequency or deadbands. The tags are named by
    // text and, if given, by two numbers each.
    msg::CancRequestSpec s{};
    s.head = client_head();
    s.accessType = access;
    s.listId = 5;
    s.device = "PLANT1";
    s.numTags = n;
    s.tagNames = names.data();
    s.intids = ids.empty() ? nullptr : ids.data();
    DUNAX_ERRBLK blk = cleared_block();
    DUNAX_MESSAGE* m = nullptr;
    if (msg::build_canc_request(s, &m, &blk) != msg::BuildResult::ok) give_up("CANCEL request");
    return taken(m);
}

// The reply a device server builds to a DECLARE or CANCEL request.
Bytes decl_or_canc_reply(Bytes rq) {
    // The request isn't parsed for its tag count here, so the array has a fixed 64 entries. That
    // is ample for the three or four tags used by main, but a seed with more than 64 tags would
    // need a larger one.
    const std::vector<DUNAX_TAG_STATUS> st(64, DUNAX_TAG_STATUS{0, 8, 1});
    DUNAX_ERRBLK rs = cleared_block();
    DUNAX_ERRBLK blk = cleared_block();
    DUNAX_MESSAGE* rep = nullptr;
    auto* m = reinterpret_cast<DUNAX_MESSAGE*>(rq.data());
    // Everything that isn't a DECLARE is taken for a CANCEL, so no other kind of request may be
    // passed in.
    if (m->header.transType == DUNAX_TT_DECL) {
        DUNAX_SERVER_BLD_DECLREPLY(m, &rs, st.data(), &rep, &blk);
    } else {
        DUNAX_SERVER_BLD_CANCREPLY(m, &rs, st.data(), &rep, &blk);
    }
    if (failed(blk)) give_up("DECLARE or CANCEL reply");
    return copy_of(rep);
}

Bytes uns(const Items& tpl, int32_t n, const std::string& names, const std::vector<int32_t>& ids) {
    // The message travels the other way from the requests: NODE2 sends and NODE1 receives. The 5
    // and the 10 given to the builder are the figures decl_request uses as list and frequency.
    const DUNAX_ADDRESS src = addr("NODE2", "DLGP"), dest = addr("NODE1", "CLIENT");
    uint32_t d = 0;
    DUNAX_ERRBLK blk = cleared_block();
    DUNAX_DCONV_SIZE(tpl.data(), &d, &blk);
    const Bytes values(d, 0x21);
    const std::vector<DUNAX_TAG_STATUS> st(static_cast<size_t>(n), DUNAX_TAG_STATUS{0, 8, 1});
    const std::vector<DUNAX_TIMESTAMP> ts(static_cast<size_t>(n), DUNAX_TIMESTAMP{125, 1700000000});
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_SERVER_BLD_UNSREPLY(&src, &dest, &dest, &dest, "PLANT1", 1, 5, 10, n, names.data(),
                              ids.empty() ? nullptr : ids.data(), tpl.data(), values.data(), st.data(), ts.data(), &m,
                              &blk);
    if (failed(blk)) give_up("UNS");
    Bytes out = copy_of(m);
    reinterpret_cast<DUNAX_MSG_HEADER*>(out.data())->transNum = 77;  // a seed keeps one number
    return out;
}

Bytes hist_request(int32_t access, const Items& tpl, uint32_t n, const std::string& names,
                   const std::vector<int32_t>& ids) {
    // Each tag gets its own maximum, start and end, so the three arrays all have n entries. The
    // range covers 3600 seconds, one hour.
    const std::vector<int32_t> maxima(n, 3);
    const std::vector<DUNAX_TIMESTAMP> from(n, DUNAX_TIMESTAMP{0, 1700000000}), to(n, DUNAX_TIMESTAMP{0, 1700003600});
    msg::HistRequestSpec s{};
    s.head = client_head();
    s.accessType = access;
    s.device = "PLANT1";
    s.numTags = n;
    s.valueCounts = maxima.data();
    s.startTimes = from.data();
    s.endTimes = to.data();
    s.tagNames = names.data();
    s.intids = ids.empty() ? nullptr : ids.data();
    s.tagTemplate = tpl.data();
    DUNAX_ERRBLK blk = cleared_block();
    DUNAX_MESSAGE* m = nullptr;
    if (msg::build_hist_request(s, &m, &blk) != msg::BuildResult::ok) give_up("history request");
    return taken(m);
}

// A history reply delivering counts[t] values of tag t.
Bytes hist_reply(Bytes rq, const std::vector<int32_t>& counts) {
    msg::HistRequestView v;
    DUNAX_ERRBLK blk = cleared_block();
    if (!msg::parse_hist_request(rq.data(), &v, &blk)) give_up("history reply");
    // Starts from the request's template of the tags and scales each tag by its number of values,
    // then measures the result. That gives the bytes the builder will read from values. counts
    // needs one entry for each tag of the request.
    std::vector<DUNAX_TEMPLATE_ITEM> scaled(v.tagItems);
    msg::TemplateSize ts;
    if (!msg::scale_tag_template(v.tagTemplate, v.tagItems, counts.size(), counts.data(), scaled.data(), &blk) ||
        !msg::size_template(scaled.data(), v.tagItems, msg::kMaxDataSize, &ts, &blk))
        give_up("history reply");
    // Statuses and times are kept per value, not per tag. Counts of 0, 5 and 2 therefore need
    // seven of each.
    size_t total = 0;
    for (int32_t c : counts) total += static_cast<size_t>(c);
    // The extra element here and in the next two arrays keeps data() pointing at real storage when
    // all counts are 0, as in the reply_empty seed.
    const Bytes values(ts.data + 1, 0x33);
    const std::vector<DUNAX_TAG_STATUS> st(total + 1, DUNAX_TAG_STATUS{0, 8, 1});
    const std::vector<DUNAX_TIMESTAMP> ts2(total + 1, DUNAX_TIMESTAMP{1, 1700000001});
    // Ranges are per tag again. The same array serves as start and end times, so each range begins
    // and ends at one moment.
    const std::vector<DUNAX_TIMESTAMP> range(counts.size(), DUNAX_TIMESTAMP{0, 1700000000});
    DUNAX_ERRBLK rs = cleared_block();
    DUNAX_MESSAGE* rep = nullptr;
    DUNAX_SERVER_BLD_GETHISTREPLY(reinterpret_cast<DUNAX_MESSAGE*>(rq.data()), &rs, values.data(), st.data(),
                                  ts2.data(), counts.data(), range.data(), range.data(), &rep, &blk);
    if (failed(blk)) give_up("history reply");
    return copy_of(rep);
}

// A management message: template items and data, of a transaction and
// message type.
Bytes management(int32_t trans_type, int32_t msg_type, const Items& tpl, const Bytes& data) {
    // plain fills in the signature, source, sizes and body, and its default transaction and
    // message type are then replaced. Neither change affects the length, so msgSize stays right.
    Bytes m = plain(tpl, data);
    auto* h = reinterpret_cast<DUNAX_MSG_HEADER*>(m.data());
    h->transType = trans_type;
    h->msgType = msg_type;
    return m;
}

Bytes field32(const char* s) {
    // Makes the data for an item it(3, 32, 1): the text, then zeros up to 32 bytes. The text may
    // have at most 32 characters, and one of exactly 32 leaves no NUL.
    Bytes b(32, 0);
    std::memcpy(b.data(), s, std::strlen(s));
    return b;
}

// Nothing is put between the parts, so their order and lengths must follow the template item by
// item.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes long_bytes(int32_t v) {
    // Stored in host order. The change to a peer's order happens later for the whole message, in
    // on_wire.
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Adds no NUL and drops none. text_bytes("PLANT") gives 5 bytes, while a string built as ("-v", 3)
// brings its NUL along and gives 3.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A status block that reports nothing, as a reply carries it.
Bytes status_block_bytes() {
    const DUNAX_ERRBLK b = cleared_block();
    Bytes out(sizeof b);
    std::memcpy(out.data(), &b, sizeof b);
    return out;
}

// The management and server-status messages the recorder dumps.
std::vector<std::pair<std::string, Bytes>> management_messages() {
    DUNAX_ERRBLK clear_block = cleared_block();
    Bytes status(sizeof clear_block);
    std::memcpy(status.data(), &clear_block, sizeof clear_block);
    // Describes a status block as reply data: one structure of two arrays with ten 4-byte numbers
    // each, 80 bytes in all. It goes into a template wherever the bytes of status go into the
    // data.
    const Items st = {it(7, 2, 1), it(4, 4, 10), it(4, 4, 10)};
    auto items = [](std::initializer_list<Items> parts) {
        Items out;
        for (const Items& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // The outer structure has three members: the status block, a server of 15 items and one
    // partner of 6 items. A changed member list needs its count changed too, or the template no
    // longer describes the data in config.
    const Items config_items = items({{it(7, 3, 1)}, st,
                                      {it(7, 15, 1), it(3, 5, 1), it(3, 32, 1), it(4, 4, 1), it(3, 32, 1),
                                       it(4, 4, 1), it(4, 4, 1), it(4, 4, 1), it(3, 9, 1), it(3, 8, 1),
                                       it(4, 4, 1), it(3, 10, 1), it(4, 4, 1), it(4, 4, 1), it(4, 4, 1),
                                       it(4, 4, 1), it(7, 6, 1), it(3, 4, 1), it(3, 32, 1), it(4, 4, 1),
                                       it(3, 13, 1), it(3, 3, 1), it(4, 4, 1)}});
    // Runs in step with config_items. A text sized with its NUL is built with an explicit length,
    // such as ("operator", 9) for it(3, 9, 1). The 1 just before MAIN is the number of partner
    // entries that follow.
    const Bytes config = join({status, text_bytes("PLANT"), field32("DLGP1"), long_bytes(5001), field32("HDLGP1"),
                               long_bytes(5002), long_bytes(1), long_bytes(0), text_bytes(std::string("operator", 9)),
                               text_bytes(std::string("Ti9Bxx!", 8)), long_bytes(1),
                               text_bytes(std::string("/var/sf/x", 10)), long_bytes(6001), long_bytes(6002),
                               long_bytes(6003), long_bytes(1), text_bytes("MAIN"), field32("DLGP1MAIN"),
                               long_bytes(7001), text_bytes(std::string("/opt/bin/dl2", 13)),
                               text_bytes(std::string("-v", 3)), long_bytes(0)});
    const Items service = {it(7, 1, 1), it(3, 32, 1)};
    // main looks some of these up by name, so a renamed entry has to be renamed there too. Counts
    // within a reply must match what follows: mgmt_status_reply says 2 and then lists MAIN and
    // HELPER, and its outer it(7, 4, 1) stands for the status block, the server and those two.
    return {
        {"mgmt_start_request", management(20, 1, service, field32("DLGP1"))},
        {"mgmt_stop_reply", management(21, 2, items({{it(7, 1, 1)}, st}), status)},
        {"mgmt_status_request", management(22, 1, service, field32("DLGP1"))},
        {"mgmt_status_reply",
         management(22, 2,
                    items({{it(7, 4, 1)}, st,
                           {it(7, 3, 1), it(3, 5, 1), it(4, 4, 1), it(4, 4, 1), it(7, 2, 1), it(3, 4, 1),
                            it(4, 4, 1), it(7, 2, 1), it(3, 6, 1), it(4, 4, 1)}}),
                    join({status, text_bytes("DLGP1"), long_bytes(1), long_bytes(2), text_bytes("MAIN"),
                          long_bytes(1), text_bytes("HELPER"), long_bytes(0)}))},
        {"mgmt_status_reply_v1",
         management(36, 2,
                    items({{it(7, 3, 1)}, st,
                           {it(7, 3, 1), it(3, 5, 1), it(4, 4, 1), it(4, 4, 1), it(7, 3, 1), it(3, 4, 1),
                            it(4, 4, 1), it(4, 4, 1)}}),
                    join({status, text_bytes("DLGP1"), long_bytes(0), long_bytes(1), text_bytes("MAIN"),
                          long_bytes(0), long_bytes(5)}))},
        {"mgmt_device_status_reply",
         management(22, 2, items({{it(7, 2, 1)}, st, {it(7, 1, 1), it(4, 4, 1)}}), join({status, long_bytes(2)}))},
        {"mgmt_config_request", management(24, 1, service, field32("DLGP1"))},
        {"mgmt_config_reply", management(24, 2, config_items, config)},
        {"mgmt_add_server_request", management(25, 1, config_items, config)},
        {"mgmt_modify_server_reply",
         management(26, 2, items({{it(7, 2, 1)}, st, {it(4, 4, 1)}}), join({status, long_bytes(3)}))},
        {"mgmt_remove_request", management(27, 1, service, field32("DLGP1"))},
        {"mgmt_remove_sf_request",
         management(33, 1, {it(7, 2, 1), it(3, 32, 1), it(4, 4, 1)}, join({field32("DLGP1"), long_bytes(1)}))},
        {"mgmt_logical_device_request",
         management(28, 1, {it(7, 4, 1), it(3, 32, 1), it(3, 32, 1), it(3, 32, 1), it(3, 32, 1)},
                    join({field32("PLANT7"), field32("NODE2"), field32("DLGP1"), field32("HDLGP1")}))},
        {"mgmt_params_request", management(29, 1, {}, {})},
        {"mgmt_params_reply",
         management(29, 2, {it(7, 2, 1), it(4, 4, 1), it(4, 4, 1)}, join({long_bytes(30), long_bytes(60)}))},
        {"mgmt_params_set", management(30, 1, {it(7, 2, 1), it(4, 4, 1), it(4, 4, 1)},
                                       join({long_bytes(5), long_bytes(6)}))},
    };
}

void write(const std::filesystem::path& dir, const std::string& name, const Bytes& b) {
    // Creates missing directories, so the targets' folders need no preparation. A seed of the same
    // name is overwritten, but files left from earlier runs under other names stay.
    std::filesystem::create_directories(dir);
    std::ofstream f(dir / (name + ".bin"), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_corpus_gen <corpus directory>\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    // The explicit lengths keep the NULs inside the names: three names of 4 characters and a NUL
    // make 15. Without the length the string would end after TAG1.
    const std::string names3("TAG1\0TAG2\0TAG3\0", 15);
    const Items longs = {it(7, 1, 1), it(4, 4, 3)};
    // Four members for four tags, the first of them a structure of two values. The rest differ in
    // type and length, so a conversion has to treat each one separately.
    const Items mixed = {it(7, 4, 1), it(7, 2, 1), it(2, 2, 1, 16), it(5, 8, 1, 21), it(6, 8, 1), it(3, 6, 1, 3),
                         it(1, 4, 1, 1)};
    const std::string names4("AB\0CD\0EF\0GH\0", 12);
    std::string names1000;
    for (int i = 0; i < 1000; ++i) {
        char b[8];
        std::snprintf(b, sizeof b, "T%04d", i);
        // Six bytes take the five characters, such as T0042, together with the NUL that ends each
        // name in the list.
        names1000.append(b, 6);
    }

    // Later code picks entries by position: 0 to 2 are the requests, 3 the sync reply, 6 the reply
    // with 1000 tags, 7 the bare header, 8 the nested template and 9 the long one. New entries
    // therefore belong at the end.
    std::vector<std::pair<std::string, Bytes>> host;
    host.emplace_back("get_request_sync", request(0, longs, 3, names3, {}));
    host.emplace_back("get_request_async_ids", request(1, longs, 3, names3, {1, 2, 3, 4, 5, 6}));
    host.emplace_back("get_request_mixed", request(1, mixed, 4, names4, {}));
    host.emplace_back("get_reply_sync", reply(host[0].second));
    host.emplace_back("get_reply_async_ids", reply(host[1].second));
    host.emplace_back("get_reply_mixed", reply(host[2].second));
    host.emplace_back("get_reply_1000", reply(request(0, {it(7, 1, 1), it(4, 4, 1000)}, 1000, names1000, {})));
    host.emplace_back("header_only", plain({}, {}));
    // The size follows from the template: a 2-byte value twice plus 1 byte makes 5, three times
    // that is 15, and the 8-byte value after it brings the data to 23.
    host.emplace_back("nested_repeats",
                      plain({it(7, 2, 1), it(7, 2, 3), it(7, 1, 2), it(2, 2, 1), it(3, 1, 1), it(6, 8, 1)},
                            Bytes(3 * 5 + 8, 0x31)));
    Items alternating = {it(7, 200, 1)};
    // Neighbouring members always differ in length, so no two can be treated as one run. A hundred
    // of 4 bytes and a hundred of 2 bytes make the 600 bytes of data below.
    for (int i = 0; i < 200; ++i) alternating.push_back(i % 2 ? it(2, 2, 1) : it(4, 4, 1));
    host.emplace_back("long_template", plain(alternating, Bytes(600, 0x42)));

    for (const auto& [name, bytes] : host) {
        write(root / "roundtrip", name, bytes);
        write(root / "message", name, bytes);
        // A message of just a header has no body whose encoding could differ, so it gets no wire
        // forms.
        if (bytes.size() > DUNAX_HEADER_SIZE) {
            write(root / "message", name + "_wire_enc2", wire_form(bytes, -1));
            write(root / "message", name + "_wire_enc1", wire_form(bytes, 1));
        }
    }

    // CONNECT requests and replies, in host order and as sent.
    const Bytes creq = connect_request("operator", "  ", "Ti9B");
    // All replies are made from the same request, so they differ only in their version, capability
    // and mode words. reply_secured is the one with mode 1. The 300-character user name tests a
    // length far above the other seeds.
    std::vector<std::pair<std::string, Bytes>> connects = {
        {"request", creq},
        {"request_no_account", connect_request("", "", "")},
        {"request_long_user", connect_request(std::string(300, 'u').c_str(), "PLANT", "Ti9B")},
        {"reply_packed", connect_reply(creq, 0x9100010Au, 1, 0)},
        {"reply_secured", connect_reply(creq, 0x85000000u, 1, 1)},
        {"reply_plain_version", connect_reply(creq, 0x40A33333u /* 5.1 */, 0, 0)},
    };
    for (const auto& [name, bytes] : connects) {
        write(root / "connect", name, bytes);
        write(root / "connect", name + "_wire_enc2", wire_form(bytes, -1));
    }

    // GET replies against their requests, one reporting a device error.
    DUNAX_ERRBLK device_error = cleared_block();
    // The error is put into the reply's status block, so the message itself is well formed and
    // only reports a failure.
    push_raw(&device_error, 9, 9001);
    write(root / "get_reply", "sync", sized_reply(host[0].second));
    write(root / "get_reply", "mixed", sized_reply(host[2].second));
    write(root / "get_reply", "tags_1000", sized_reply(request(0, {it(7, 1, 1), it(4, 4, 1000)}, 1000, names1000, {})));
    write(root / "get_reply", "device_error", sized_reply(host[0].second, device_error));
    // A device block with all ten entries taken, once with an error and
    // once quiet on a reply one byte short.
    DUNAX_ERRBLK full = cleared_block();
    // Takes every entry, with codes 9100 to 9109, so there is no free place left for a receiver to
    // add an error of its own.
    for (int i = 0; i < DUNAX_ERRBLK_ENTRIES; ++i) push_raw(&full, 9, 9100 + i);
    write(root / "get_reply", "full_device_block", sized_reply(host[0].second, full));
    // Changes the first entry alone. The other nine keep their codes, so the block is still full
    // although its first entry no longer reports an error.
    full.code[0] = 0;
    Bytes quiet_short = sized_reply(host[0].second, full);
    // Takes the last byte off the reply while its header still states the full size, so what
    // arrives and what is claimed differ by one.
    quiet_short.pop_back();
    write(root / "get_reply", "full_quiet_block_short", quiet_short);

    // Streams a peer sends: single messages in both body encodings, a
    // CONNECT before requests, a flood of GET requests for one list, a
    // PING, replies, a node the checksum excludes, a message cut short, and
    // streams dealt out to two peers.
    const Bytes& get_sync = host[0].second;
    const Bytes& get_async = host[1].second;
    const Bytes& get_reply_sync = host[3].second;
    // A PING is a header and nothing else, so only the two type fields of an empty message need
    // changing.
    const Bytes ping = with_header(plain({}, {}), [](DUNAX_MSG_HEADER* h) {
        h->transType = DUNAX_TT_PING;
        h->msgType = DUNAX_MT_REQUEST;
    });
    // This node name goes together with the false passed to on_wire below: the message is sent
    // without a checksum, which is right only for a node that the receiver doesn't sum.
    const Bytes unsummed = with_header(plain({it(7, 1, 1), it(4, 4, 1)}, Bytes(4, 7)), [](DUNAX_MSG_HEADER* h) {
        std::snprintf(h->msgSrc.node, sizeof h->msgSrc.node, "NOCHK");
    });
    const Bytes notification = plain({it(7, 2, 1), it(4, 4, 1), it(3, 6, 1)}, Bytes(10, 0x41));
    std::vector<Bytes> flood;
    // Six identical messages from one source with one transaction number, so they all land in the
    // same list.
    for (int i = 0; i < 6; ++i) flood.push_back(on_wire(get_sync, 2));
    Bytes cut = on_wire(host[6].second, -1);
    // The header still promises the full size. The cut message has to be the last in its stream,
    // or the bytes of the next one would be taken for its missing rest.
    cut.resize(cut.size() / 2);
    // The first number of each stream is a set of bits, so seeds can combine them: 12 is 4 and 8
    // together, and 40 is 8 and 32. The two-peer seeds depend on 32 being set.
    const std::vector<std::pair<std::string, Bytes>> streams = {
        {"get_request_enc2", stream(0, {on_wire(get_sync, -1)})},
        {"get_request_enc0", stream(0, {on_wire(get_sync, 2)})},
        {"get_request_async_enc1", stream(0, {on_wire(get_async, 1)})},
        {"get_reply_1000", stream(0, {on_wire(host[6].second, -1)})},
        {"connect_then_requests", stream(0, {on_wire(creq, -1), on_wire(get_sync, 2), on_wire(notification, 2)})},
        {"flood_one_list", stream(0, flood)},
        {"ping_and_reply", stream(0, {on_wire(ping, 2), on_wire(get_reply_sync, 2), on_wire(get_sync, 2)})},
        {"unsummed_node", stream(0, {on_wire(unsummed, 2, false), on_wire(notification, 2)})},
        {"long_template", stream(0, {on_wire(host[9].second, -1)})},
        {"header_only", stream(0, {on_wire(host[7].second, 2)})},
        {"cut_short", stream(0, {on_wire(get_sync, 2), cut})},
        {"mend_sizes_and_sums", stream(3, {on_wire(notification, 2)})},
        {"receive_by_name", stream(4, {on_wire(get_sync, 2), on_wire(get_reply_sync, 2)})},
        {"receive_from", stream(8, {on_wire(get_sync, 2), on_wire(notification, 2), on_wire(get_sync, 2)})},
        {"pattern", stream(12, {on_wire(notification, 2), on_wire(get_sync, 2), on_wire(notification, 2)})},
        {"filter", stream(16, {on_wire(notification, 2), on_wire(get_sync, 2), on_wire(notification, 2)})},
        // Flags 8 and 32: two peers in turn for the transport and the server target.
        {"two_peers", stream(40, {on_wire(get_sync, 2), on_wire(notification, 2), on_wire(get_reply_sync, 2),
                                  on_wire(notification, 2)})},
        {"two_peers_same_source", stream(40, {on_wire(get_sync, 2), on_wire(get_sync, 2), on_wire(get_async, 2)})},
        {"two_peers_receive", stream(32, {on_wire(creq, -1), on_wire(get_sync, 2), on_wire(notification, 2)})},
    };
    // Both targets read the same input format, so each stream is written twice under the same
    // name.
    for (const auto& [name, bytes] : streams) {
        write(root / "transport_receive", name, bytes);
        write(root / "server_receive", name, bytes);
    }
    // PUT requests and replies of each shape; the message target sees them too.
    const std::vector<std::pair<std::string, Bytes>> puts = {
        {"request_sync", put_request(0, longs, 3, names3, {})},
        {"request_async_ids", put_request(1, longs, 3, names3, {1, 2, 3, 4, 5, 6})},
        {"request_mixed", put_request(1, mixed, 4, names4, {})},
    };
    for (const auto& [name, bytes] : puts) {
        write(root / "put", name, bytes);
        // Cuts off the 8 characters of "request_", so request_async_ids gives reply_async_ids.
        // Every name in the table has to start with that word.
        write(root / "put", "reply_" + name.substr(8), put_reply(bytes));
        write(root / "recorder", "put_" + name, bytes);
        write(root / "recorder", "put_reply_" + name.substr(8), put_reply(bytes));
    }

    // DECLARE and CANCEL requests and replies, unsolicited data.
    const std::vector<std::pair<std::string, Bytes>> decls = {
        {"decl_request_sync", decl_request(0, longs, 3, names3, {})},
        {"decl_request_async_ids", decl_request(1, longs, 3, names3, {1, 2, 3, 4, 5, 6})},
        {"decl_request_mixed", decl_request(1, mixed, 4, names4, {})},
        {"canc_request_sync", canc_request(0, 3, names3, {})},
        {"canc_request_async_ids", canc_request(1, 3, names3, {1, 2, 3, 4, 5, 6})},
    };
    for (const auto& [name, bytes] : decls) {
        write(root / "declare", name, bytes);
        // Keeps the first five characters and skips the seven of "request": decl_request_mixed
        // becomes decl_reply_mixed. This works for both kinds because decl_ and canc_ are equally
        // long.
        write(root / "declare", name.substr(0, 5) + "reply" + name.substr(12), decl_or_canc_reply(bytes));
        write(root / "recorder", name, bytes);
        write(root / "recorder", name.substr(0, 5) + "reply" + name.substr(12), decl_or_canc_reply(bytes));
    }
    write(root / "recorder", "uns_ids", uns(longs, 3, names3, {1, 2, 3, 4, 5, 6}));
    write(root / "recorder", "uns_mixed", uns(mixed, 4, names4, {}));
    write(root / "declare", "uns", uns(longs, 3, names3, {}));
    write(root / "declare", "uns_ids", uns(longs, 3, names3, {1, 2, 3, 4, 5, 6}));
    write(root / "declare", "uns_mixed", uns(mixed, 4, names4, {}));

    // History requests and replies with counts 0, 5, 2 and a structure tag.
    const Bytes hist_sync = hist_request(0, longs, 3, names3, {});
    const Bytes hist_async = hist_request(1, longs, 3, names3, {1, 2, 3, 4, 5, 6});
    const Bytes hist_mixed = hist_request(1, mixed, 4, names4, {});
    write(root / "history", "request_sync", hist_sync);
    write(root / "history", "request_async_ids", hist_async);
    write(root / "history", "request_mixed", hist_mixed);
    // One count per tag: the first tag delivers nothing, the second five values and the third two,
    // so a tag without values stands before tags that have some.
    write(root / "history", "reply_sync", hist_reply(hist_sync, {0, 5, 2}));
    write(root / "history", "reply_async_ids", hist_reply(hist_async, {0, 5, 2}));
    // The first count belongs to the structure tag, which is thus delivered twice. The second tag
    // gives nothing, and six values are delivered in total.
    write(root / "history", "reply_mixed", hist_reply(hist_mixed, {2, 0, 1, 3}));
    write(root / "history", "reply_empty", hist_reply(hist_sync, {0, 0, 0}));
    write(root / "recorder", "hist_request_async_ids", hist_async);
    write(root / "recorder", "hist_reply_sync", hist_reply(hist_sync, {0, 5, 2}));
    write(root / "recorder", "hist_reply_async_ids", hist_reply(hist_async, {0, 5, 2}));
    write(root / "recorder", "hist_reply_mixed", hist_reply(hist_mixed, {2, 0, 1, 3}));
    for (const auto& [name, bytes] : management_messages()) write(root / "recorder", name, bytes);

    // Template messages and stop notifications.
    {
        const DUNAX_ADDRESS me = addr("NODE1", "CLIENT"), dlgp = addr("NODE2", "DLGP");
        // The two notifications differ only in their transaction type, which also picks the file
        // name.
        for (int32_t tt : {DUNAX_TT_STOPGET, DUNAX_TT_STOPPUT}) {
            msg::StopSpec st{99, 3, &me, &me, &me, &dlgp, 7, 2, "PLANT1"};
            DUNAX_MESSAGE* m = nullptr;
            DUNAX_ERRBLK blk = cleared_block();
            if (msg::build_stop(st, tt, &m, &blk) != msg::BuildResult::ok) give_up("stop notification");
            write(root / "misc", tt == DUNAX_TT_STOPGET ? "stopget" : "stopput", taken(m));
        }
        // The data is two 4-byte values and 6 characters, 14 bytes in all. The inner structure is
        // wrapped in another one with a single member.
        write(root / "misc", "template_message", plain({it(7, 1, 1), it(7, 2, 1), it(4, 4, 2), it(3, 6, 1)},
                                                       Bytes(14, 0x44)));
        write(root / "misc", "template_message_nested", host[8].second);
    }

    // What READ and RECEIVE take apart, as a peer sends it: unsolicited
    // data, ASYNC replies, a history reply, and an unsolicited message that
    // claims a million tags in a few hundred bytes.
    {
        const Bytes u = uns(longs, 3, names3, {});
        // A copy, because u itself is still used unchanged in several streams below.
        Bytes huge = u;
        {
            const auto* h = reinterpret_cast<const DUNAX_MSG_HEADER*>(huge.data());
            // Finds the tag count, which lies 128 bytes into the data, behind the header and 12
            // bytes per template item. tplsize is read in host order, so this has to happen before
            // on_wire. Nothing else in the message changes, least of all its size.
            const size_t num_tags_at = DUNAX_HEADER_SIZE + 12u * static_cast<uint32_t>(h->tplsize) + 128;
            const int32_t million = 1000000;
            std::memcpy(huge.data() + num_tags_at, &million, 4);
        }
        const Bytes get_async_reply = reply(request(1, longs, 3, names3, {1, 2, 3, 4, 5, 6}));
        const Bytes put_async = put_reply(put_request(1, longs, 3, names3, {1, 2, 3, 4, 5, 6}));
        const Bytes decl_async = decl_or_canc_reply(decl_request(1, longs, 3, names3, {}));
        const Bytes canc_async = decl_or_canc_reply(canc_request(1, 3, names3, {}));
        const Bytes hist_async_reply = hist_reply(hist_async, {0, 5, 2});
        // The mixed seed has eight numbers for its four tags, again two for each. other_platform
        // repeats two of the messages with peer -1, so their bodies arrive in another encoding.
        const std::vector<std::pair<std::string, Bytes>> taken_apart = {
            {"uns", stream(0, {on_wire(u, 2)})},
            {"uns_ids_mixed", stream(0, {on_wire(uns(mixed, 4, names4, {1, 2, 3, 4, 5, 6, 7, 8}), 2)})},
            {"uns_million_tags", stream(0, {on_wire(huge, 2)})},
            {"async_replies", stream(0, {on_wire(get_async_reply, 2), on_wire(put_async, 2), on_wire(decl_async, 2),
                                         on_wire(canc_async, 2)})},
            {"history_reply", stream(0, {on_wire(hist_async_reply, 2), on_wire(u, 2)})},
            {"other_platform", stream(0, {on_wire(u, -1), on_wire(put_async, -1)})},
        };
        for (const auto& [name, bytes] : taken_apart) {
            write(root / "read", name, bytes);
            write(root / "receive", name, bytes);
        }
    }

    // Conversations with a management service: the CONNECT's answer, then
    // the reply to the request of the operation the flag byte chooses
    // (bits 2-5; bit 1 sums the renumbered messages again), once with a
    // failure in the reply's status block and once with the numbers kept.
    {
        std::map<std::string, Bytes> m;
        // A map lets the tables below pick messages by name. Its operator[] adds an empty message
        // for an unknown name instead of failing, so a misspelt key would show only as a seed
        // without a reply.
        for (auto& [name, bytes] : management_messages()) m[name] = bytes;
        DUNAX_ERRBLK refused = cleared_block();
        push_raw(&refused, 15, 15030);
        Bytes refused_status(sizeof refused);
        std::memcpy(refused_status.data(), &refused, sizeof refused);
        const Items st = {it(7, 2, 1), it(4, 4, 10), it(4, 4, 10)};
        // The answer form with one result: an outer structure of two members, the status block and
        // a 4-byte number. st_alone further down is the same without the number, so its outer
        // count is 1.
        Items st_value = {it(7, 2, 1)};
        st_value.insert(st_value.end(), st.begin(), st.end());
        st_value.push_back(it(4, 4, 1));
        const std::string list = "<Servers>\n<Server name=\"PLANT\" service=\"DLGP1\" state=\"RUNNING\"/>\n</Servers>\n";
        // The item's length is taken from the text, so the list can be edited without touching the
        // template. No NUL is sent after it.
        const Bytes servers = management(DUNAX_TT_MSG, DUNAX_MT_REPLY,
                                         {it(7, 1, 1), it(3, static_cast<int32_t>(list.size()), 1)}, text_bytes(list));
        Items st_alone = {it(7, 1, 1)};
        st_alone.insert(st_alone.end(), st.begin(), st.end());
        const Bytes refusal = management(22, 2, st_alone, refused_status);
        // The answer to the CONNECT has to come first in every conversation, which is why talk
        // puts it in front of each reply.
        const Bytes hello = on_wire(connect_reply(creq, 0x9100010Au, 1, 0), 2);
        auto talk = [&](int op, const Bytes& reply, uint8_t extra = 0) {
            // The operation goes into bits 2 to 5, so it may be at most 15. Operation 3 gives 3 *
            // 4 + 2 = 14, and operation 0 with the extra 64 gives 66.
            return stream(static_cast<uint8_t>(op << 2 | 2 | extra), {hello, on_wire(reply, 2)});
        };
        const std::vector<std::pair<std::string, Bytes>> talks = {
            {"status", talk(0, m["mgmt_status_reply"])},
            {"status_v1", talk(1, m["mgmt_status_reply_v1"])},
            {"uadevice", talk(2, m["mgmt_device_status_reply"])},
            {"config", talk(3, m["mgmt_config_reply"])},
            {"text", talk(4, servers)},
            {"params", talk(5, m["mgmt_params_reply"])},
            {"modify", talk(6, m["mgmt_modify_server_reply"])},
            {"start", talk(7, m["mgmt_stop_reply"])},
            {"stop", talk(8, m["mgmt_stop_reply"])},
            {"remove", talk(9, m["mgmt_stop_reply"])},
            {"logical_device", talk(10, m["mgmt_stop_reply"])},
            {"change_type", talk(11, management(38, 2, st_value, join({status_block_bytes(), long_bytes(2)})))},
            {"forward_status", talk(12, management(40, 2, st_value, join({status_block_bytes(), long_bytes(1)})))},
            {"status_refused", talk(0, refusal)},
            {"config_refused", talk(3, refusal)},
            {"numbers_kept", talk(0, m["mgmt_status_reply"], 64)},
            {"cut_short", [&] {
                 Bytes t = talk(3, m["mgmt_config_reply"]);
                 // Shortens the finished stream, so the 40 bytes are missing from the end of the
                 // reply while its header keeps the full size. The CONNECT's answer in front stays
                 // whole.
                 t.resize(t.size() - 40);
                 return t;
             }()},
        };
        for (const auto& [name, bytes] : talks) write(root / "mgmt_conversation", name, bytes);

        // Requests a management service receives, as a peer sends them:
        // each alone, a CONNECT before several, and all of them in one
        // stream; bits 2-5 of the flag byte choose the extra parse call.
        const Items service = {it(7, 1, 1), it(3, 32, 1)};
        // 16 letters and the NUL. The item length below is taken from this size, so the NUL is
        // part of what is sent.
        const std::string command("EnumerateServers\0", 17);
        const Bytes text_request = management(DUNAX_TT_MSG, DUNAX_MT_REQUEST,
                                              {it(7, 1, 1), it(3, static_cast<int32_t>(command.size()), 1)},
                                              text_bytes(command));
        const Bytes notify = management(DUNAX_TT_NOTIFY_SERVER_STATUS, DUNAX_MT_NOTIFICATION,
                                        {it(7, 3, 1), it(3, 32, 1), it(3, 32, 1), it(4, 4, 1)},
                                        join({field32("DLGP1"), field32("HDLGP1"), long_bytes(1)}));
        const Bytes refresh = management(DUNAX_TT_REFRESH_COLLABORATIVE, DUNAX_MT_REQUEST, {it(7, 1, 1), it(4, 4, 1)},
                                         long_bytes(1));
        // The position in this table decides the flag byte of each seed, so moving an entry
        // changes which extra parse call it gets. The modify_server entry only holds a place, as
        // its message is put in by the loop below.
        const std::vector<std::pair<std::string, Bytes>> requests = {
            {"start", m["mgmt_start_request"]},
            {"stop", management(21, 1, service, field32("DLGP1"))},
            {"status", m["mgmt_status_request"]},
            {"status_v1", management(36, 1, service, field32("DLGP1"))},
            {"config", m["mgmt_config_request"]},
            {"add_server", m["mgmt_add_server_request"]},
            {"modify_server", management(26, 1, {}, {})},
            {"remove", m["mgmt_remove_request"]},
            {"remove_sf", m["mgmt_remove_sf_request"]},
            {"logical_device", m["mgmt_logical_device_request"]},
            {"params_set", m["mgmt_params_set"]},
            {"params_get", m["mgmt_params_request"]},
            {"text", text_request},
            {"notify", notify},
            {"refresh", refresh},
        };
        std::vector<Bytes> all;
        for (size_t i = 0; i < requests.size(); ++i) {
            Bytes r = requests[i].second;
            // A modify request has the same body as an add request, so that message is reused with
            // its transaction type changed to 26. This happens on a host-order copy before
            // on_wire, so the checksum covers the new type.
            if (requests[i].first == "modify_server") {
                r = m["mgmt_add_server_request"];
                reinterpret_cast<DUNAX_MSG_HEADER*>(r.data())->transType = 26;
            }
            // Twelve choices are dealt out in turn. The table has 15 entries, so text, notify and
            // refresh start again with choices 0, 1 and 2.
            write(root / "mgmt_serve", requests[i].first,
                  stream(static_cast<uint8_t>((i % 12) << 2), {on_wire(r, 2)}));
            all.push_back(on_wire(r, 2));
        }
        write(root / "mgmt_serve", "connect_then_requests",
              stream(0, {on_wire(creq, -1), on_wire(m["mgmt_status_request"], -1), on_wire(m["mgmt_add_server_request"], -1)}));
        // All 15 requests follow each other on one connection in table order, with parse choice 4
        // for the whole stream.
        write(root / "mgmt_serve", "all_requests", stream(4 << 2, all));
    }

    std::printf("corpus written to %s\n", root.c_str());
    return 0;
}
