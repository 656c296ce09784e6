// Arbitrary bytes as a received message of that length: template sizing,
// the receive guard, from-wire conversion with each bodyEncoding, the GET
// parsers and reply builder and the generic message parser must refuse or
// succeed without reading or writing outside the message. The input as the
// data of a generic message must cross the wire unchanged.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dunax/dunax_server.h"
#include "fuzz_common.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/status.h"
#include "kernel/message/get_body.h"
#include "kernel/message/message_check.h"
#include "kernel/message/template.h"
#include "kernel/message/wire.h"

using namespace dunax;

namespace {

// Takes everything after the header as template items, whatever tplsize says. The division drops a
// partial item at the end, and the subtraction cannot wrap because the entry point demands a whole
// header.
void size_own_template(const fuzz::Buffer& b) {
    const uint64_t room = (b.size() - DUNAX_HEADER_SIZE) / sizeof(DUNAX_TEMPLATE_ITEM);
    DUNAX_ERRBLK blk = cleared_block();
    msg::TemplateSize s;
    if (msg::size_template(b.msg()->tpl, static_cast<uint32_t>(room), b.size(), &s, &blk)) {
        if (s.items > room || s.data > b.size()) fuzz::broken("sizing beyond its bounds");
    }
}

// Conversion works in place, so each encoding gets a new copy of the input. The value -1 leaves
// the encoding that the input itself carries.
void receive_with_each_encoding(const uint8_t* data, size_t size) {
    for (int32_t enc : {0, 1, 2, -1}) {
        fuzz::Buffer b(data, size);
        if (enc >= 0) b.header()->bodyEncoding = enc;
        DUNAX_ERRBLK blk;
        if (msg::convert_received(b.data(), b.size(), &blk)) {
            // What the receive accepted must pass the guard as it stands.
            DUNAX_ERRBLK chk = cleared_block();
            // The guard sees the buffer after conversion, so this also checks that converting did
            // not spoil the layout.
            if (!msg::check_received(b.data(), b.size(), &chk)) fuzz::broken("accepted message fails the guard");
        }
    }
}

// Tries the input as a GET request and then as a GET reply. An accepted request is also answered,
// and that reply is built three ways: new, again in place, and from separate copies of its parts.
void parse_get(const uint8_t* data, size_t size) {
    fuzz::Buffer rq(data, size);
    rq.header()->transType = DUNAX_TT_GET;
    rq.header()->msgType = DUNAX_MT_REQUEST;
    DUNAX_ERRBLK blk;
    msg::GetRequestView v;
    blk = cleared_block();
    if (msg::parse_get_request(rq.data(), &v, &blk)) {
        // The products are made in 64 bits so that a large count cannot wrap to a small length. A
        // null intids means the request has none and is not an error.
        if (!fuzz::inside(v.tagTemplate, rq, uint64_t{12} * v.tagItems) ||
            !fuzz::inside(v.tagNames, rq, uint64_t{v.nameWidth} * static_cast<uint64_t>(v.numTags)) ||
            (v.intids && !fuzz::inside(v.intids, rq, 8 * static_cast<uint64_t>(v.numTags)))) {
            fuzz::broken("request view outside the message");
        }
        // Build the reply from caller arrays of the sizes the request asks
        // (a request's template may ask for far more values than it holds;
        // a device server would not have them either).
        if (v.valuesSize > (1u << 20)) return;
        // One element more than needed, so the pointers are valid even with no values or no tags.
        std::vector<uint8_t> values(v.valuesSize + 1);
        std::vector<DUNAX_TAG_STATUS> st(static_cast<size_t>(v.numTags) + 1);
        std::vector<DUNAX_TIMESTAMP> ts(static_cast<size_t>(v.numTags) + 1);
        DUNAX_ERRBLK rs = cleared_block();
        DUNAX_MESSAGE* rep = nullptr;
        DUNAX_SERVER_BLD_GETREPLY(rq.msg(), &rs, values.data(), st.data(), ts.data(), &rep, &blk);
        if (!failed(blk)) {
            DUNAX_ERRBLK chk = cleared_block();
            if (!msg::check_received(rep, rep->header.msgSize, &chk)) fuzz::broken("built reply fails the guard");
            msg::GetReplyView rv;
            if (!msg::parse_get_reply(rep, &rv, &chk)) fuzz::broken("built reply does not parse");
            // The size worked out from the request is that of the reply's own template.
            msg::TemplateSize tsz;
            uint32_t reply_size = 0;
            if (!msg::message_size(rep->tpl, &tsz, &reply_size, &chk, static_cast<uint32_t>(rep->header.tplsize)) ||
                reply_size != rep->header.msgSize)
                fuzz::broken("reply size is not its template's");
            // Made again in place from its own arrays, it is a new reply byte for byte.
            const uint64_t n = static_cast<uint64_t>(rv.numTags);
            // Copies a part out of the reply. The copies must be made before the second build,
            // which writes into the very message that rv points into.
            auto copy = [](const uint8_t* p, uint64_t len) {
                std::vector<uint8_t> c(len + 1);  // never empty
                if (len) std::memcpy(c.data(), p, len);
                return c;
            };
            const std::vector<uint8_t> v2 = copy(rv.values, rv.valuesSize), st2 = copy(rv.tagStatus, 12 * n),
                                       ts2 = copy(rv.timestamps, 8 * n);
            DUNAX_MESSAGE* again = nullptr;
            // The sources lie inside the reply being written, so the builder has to cope with
            // source and target being the same bytes. Getting the same pointer back shows that it
            // reused the message.
            DUNAX_SERVER_BLD_GETREPLY(rq.msg(), &rs, rv.values, reinterpret_cast<const DUNAX_TAG_STATUS*>(rv.tagStatus),
                                      reinterpret_cast<const DUNAX_TIMESTAMP*>(rv.timestamps), &again, &blk);
            if (failed(blk) || again != rep) fuzz::broken("reply not made again in place");
            uint8_t* fresh = nullptr;
            // The order of the tests matters: fresh is read only if it was built, and the bytes
            // are compared only once both sizes agree, so neither message is read past its end.
            if (msg::build_get_reply(rq.msg(), &rs, v2.data(), reinterpret_cast<const DUNAX_TAG_STATUS*>(st2.data()),
                                     reinterpret_cast<const DUNAX_TIMESTAMP*>(ts2.data()), &fresh,
                                     &blk) != msg::ReplyBuild::built ||
                msg::header(fresh)->msgSize != again->header.msgSize ||
                std::memcmp(fresh, again, again->header.msgSize) != 0)
                fuzz::broken("reply made in place differs from a new one");
            // This reply came straight from build_get_reply and is released here by its caller.
            std::free(fresh);
        }
    }
    // The results of this call are not looked at; it is run for what it reads while filling every
    // out argument.
    const char* dev;
    const DUNAX_TEMPLATE_ITEM* tpl;
    const int32_t* ids;
    const char* names;
    int32_t a, b2, c, d, e, f;
    DUNAX_SERVER_PARSE_GETREQ(rq.msg(), &a, &b2, &c, &dev, &d, &e, &f, &tpl, &ids, &names, &blk);

    // A separate copy of the input, untouched by the request half and the replies built from it.
    fuzz::Buffer rp(data, size);
    rp.header()->transType = DUNAX_TT_GET;
    rp.header()->msgType = DUNAX_MT_REPLY;
    msg::GetReplyView rv;
    blk = cleared_block();
    if (msg::parse_get_reply(rp.data(), &rv, &blk)) {
        const uint64_t n = static_cast<uint64_t>(rv.numTags);
        // Values, statuses and timestamps must be there; intids and names are tested only when the
        // reply carries them.
        if (!fuzz::inside(rv.values, rp, rv.valuesSize) || !fuzz::inside(rv.tagStatus, rp, 12 * n) ||
            !fuzz::inside(rv.timestamps, rp, 8 * n) || (rv.intids && !fuzz::inside(rv.intids, rp, 8 * n)) ||
            (rv.tagNames && !fuzz::inside(rv.tagNames, rp, uint64_t{rv.nameWidth} * n))) {
            fuzz::broken("reply view outside the message");
        }
    }
    const DUNAX_ERRBLK* status;
    const void* values;
    const DUNAX_TAG_STATUS* st;
    const DUNAX_TIMESTAMP* ts;
    // Like the request call above, run only to see that filling all the out arguments stays within
    // the message.
    DUNAX_SERVER_PARSE_GETREP(rp.msg(), &status, &a, &b2, &c, &dev, &d, &e, &f, &tpl, &ids, &names, &values, &st, &ts,
                              &blk);
}

// Nothing is stamped here: the input has to pass as a generic message by its own header.
void parse_generic(const uint8_t* data, size_t size) {
    fuzz::Buffer m(data, size);
    int32_t priority;
    DUNAX_ADDRESS src;
    uint32_t length;
    void* d;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_PARSE_MSG(m.msg(), &priority, &src, &length, &d, &blk);
    // The data must lie inside the message and also end exactly where it ends, so 20 bytes of data
    // have to start 20 bytes before the end.
    if (!failed(blk) && (!fuzz::inside(d, m, length) || static_cast<uint8_t*>(d) + length != m.data() + m.size()))
        fuzz::broken("generic data outside the message");
}

// The input as generic data, sent to a peer of each format and received.
void generic_round_trip(const uint8_t* data, size_t size) {
    // A local static is initialised once per process, so the server address is set before the
    // first message is built and left alone on later inputs.
    static const bool named = [] {
        DUNAX_ADDRESS self{};
        std::snprintf(self.node, sizeof self.node, "FUZZNODE");
        std::snprintf(self.service, sizeof self.service, "FUZZSVC");
        identity::set_server_address(self);
        return true;
    }();
    (void)named;
    DUNAX_ADDRESS dest{};
    std::snprintf(dest.node, sizeof dest.node, "PEERNODE");
    std::snprintf(dest.service, sizeof dest.service, "PEERSVC");
    DUNAX_MESSAGE* out = nullptr;
    DUNAX_ERRBLK blk;
    // The whole input, its header bytes included, is the data. The priority of 1 is looked for
    // again at the far end.
    DUNAX_SERVER_BLD_MSG(1, &dest, static_cast<uint32_t>(size), data, &out, &blk);
    if (failed(blk)) return;
    const uint32_t n = out->header.msgSize;
    for (int32_t peer : {-1, 0, 1, 2}) {
        // Conversion for sending rewrites the message in place, so each peer format starts from a
        // copy of the message as built.
        fuzz::Buffer w(reinterpret_cast<const uint8_t*>(out), n);
        if (msg::convert_for_send(w.data(), n, peer, &blk) != msg::SendConversion::ok)
            fuzz::broken("a generic message cannot be sent");
        // Sending leaves the header in wire form. It has to be turned back before
        // convert_received, which takes a message whose header can already be read.
        msg::header_from_wire(w.header());
        if (!msg::convert_received(w.data(), n, &blk)) fuzz::broken("a sent generic message is refused");
        int32_t priority;
        DUNAX_ADDRESS src;
        uint32_t length;
        void* d;
        DUNAX_SERVER_PARSE_MSG(w.msg(), &priority, &src, &length, &d, &blk);
        // The length is compared before the bytes, so a wrong length stops the run without reading
        // beyond the data.
        if (failed(blk) || length != size || std::memcmp(d, data, size) != 0 || priority != 1)
            fuzz::broken("generic data changed on the way");
    }
}

}  // namespace

// Every reader relies on a whole header being present. Each works on its own copy of the input, so
// one that rewrites its buffer does not affect the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < DUNAX_HEADER_SIZE || size > fuzz::kMaxInput) return 0;
    {
        fuzz::Buffer b(data, size);
        size_own_template(b);
        DUNAX_ERRBLK blk = cleared_block();
        // Either answer is fine here; the guard is only run over the raw bytes.
        msg::check_received(b.data(), b.size(), &blk);
        // The converter on its own, with the message's template and data.
        const int32_t t = b.header()->tplsize;
        // A negative count is ruled out before the cast, which would make it huge. The product is
        // made in 64 bits: 357913942 items of 12 bytes would come to 8 in 32 bits and seem to fit.
        if (t >= 0 && DUNAX_HEADER_SIZE + 12ull * static_cast<uint64_t>(t) <= b.size()) {
            uint8_t* start = b.data() + DUNAX_HEADER_SIZE + 12ull * static_cast<uint64_t>(t);
            const uint8_t* rd = start;
            // Reading and writing start at the same byte, so the data is converted in place, with
            // the message's end as the limit for both.
            uint8_t* wr = start;
            uint8_t* end = b.data() + b.size();
            // A result of 0 or more is success, and only then are the two positions checked.
            if (msg::from_wire(b.msg()->tpl, static_cast<uint32_t>(t), &rd, end, &wr, end, &blk) >= 0 &&
                (rd > end || wr > end)) {
                fuzz::broken("conversion ran past the end");
            }
        }
    }
    receive_with_each_encoding(data, size);
    parse_get(data, size);
    parse_generic(data, size);
    generic_round_trip(data, size);
    return 0;
}
