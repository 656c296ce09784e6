// Arbitrary bytes as a PUT request and as a PUT reply of that length: the
// parsers must refuse or hand out parts that lie inside the message, write
// no out argument when they refuse, and a reply built from an accepted
// request must pass the receive guard and parse back with the request's
// tags, values and output types.
#include <vector>

#include "dunax/dunax_server.h"
#include "fuzz_common.h"
#include "kernel/foundation/status.h"
#include "kernel/message/message_check.h"
#include "kernel/message/put_body.h"

using namespace dunax;

namespace {

// Checks the parsed view first, then feeds the same message to the reply builder and parses the
// result back, and last calls the public parser on it.
void as_request(const uint8_t* data, size_t size) {
    fuzz::Buffer rq(data, size);
    rq.header()->transType = DUNAX_TT_PUT;
    rq.header()->msgType = DUNAX_MT_REQUEST;
    DUNAX_ERRBLK blk = cleared_block();
    msg::PutRequestView v;
    if (msg::parse_put_request(rq.data(), &v, &blk)) {
        const uint64_t n = static_cast<uint64_t>(v.numTags);
        // The tag count is widened to 64 bits so the products cannot wrap: 3 tags need 12 bytes of
        // output types and 24 of intids. Only intids may be null; the other parts must be present.
        if (!fuzz::inside(v.tagTemplate, rq, 12ull * v.tagItems) || !fuzz::inside(v.values, rq, v.valuesSize) ||
            !fuzz::inside(v.optypes, rq, 4 * n) || (v.intids && !fuzz::inside(v.intids, rq, 8 * n)) ||
            !fuzz::inside(v.tagNames, rq, uint64_t{v.nameWidth} * n))
            fuzz::broken("request view outside the message");
        // Bounds the two arrays below at 65536 tags; a request with more skips only the reply
        // check.
        if (n <= (1u << 16)) {
            // The extra element keeps both arrays non-empty when there are no tags.
            std::vector<DUNAX_TAG_STATUS> st(n + 1);
            std::vector<DUNAX_TIMESTAMP> ts(n + 1);
            DUNAX_ERRBLK rs = cleared_block();
            DUNAX_MESSAGE* rep = nullptr;
            DUNAX_SERVER_BLD_PUTREPLY(rq.msg(), &rs, st.data(), ts.data(), &rep, &blk);
            if (!failed(blk)) {
                DUNAX_ERRBLK chk = cleared_block();
                // The reply's own msgSize serves as the received length here.
                if (!msg::check_received(rep, rep->header.msgSize, &chk)) fuzz::broken("built reply fails the guard");
                msg::PutReplyView rv;
                if (!msg::parse_put_reply(rep, &rv, &chk)) fuzz::broken("built reply does not parse");
                if (rv.numTags != v.numTags) fuzz::broken("reply tags differ");
                // The tag counts were compared just before, so 4 * n bytes describes both arrays.
                // A reply without output types is accepted.
                if (rv.optypes && std::memcmp(rv.optypes, v.optypes, 4 * n) != 0) fuzz::broken("optypes differ");
                // Sizes are compared first, so the memcmp runs only over equal lengths.
                if (rv.values && (rv.valuesSize != v.valuesSize || std::memcmp(rv.values, v.values, v.valuesSize)))
                    fuzz::broken("values differ");
            }
        }
    }
    int32_t n = -77;
    const int32_t* opt = nullptr;
    DUNAX_SERVER_PARSE_PUTREQ(rq.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, &opt,
                              nullptr, nullptr, &blk);
    // The two conditions must match: a refusal with n at 5 is reported, and so is a success that
    // leaves n at -77.
    if (failed(blk) != (n == -77)) fuzz::broken("out argument written on refusal, or not on success");
}

void as_reply(const uint8_t* data, size_t size) {
    fuzz::Buffer rp(data, size);
    rp.header()->transType = DUNAX_TT_PUT;
    rp.header()->msgType = DUNAX_MT_REPLY;
    DUNAX_ERRBLK blk = cleared_block();
    msg::PutReplyView v;
    if (msg::parse_put_reply(rp.data(), &v, &blk)) {
        const uint64_t n = static_cast<uint64_t>(v.numTags);
        // Statuses and timestamps are required, 36 and 24 bytes for 3 tags; the other parts are
        // checked only when the view has them.
        if (!fuzz::inside(v.tagStatus, rp, 12 * n) || !fuzz::inside(v.timestamps, rp, 8 * n) ||
            (v.values && !fuzz::inside(v.values, rp, v.valuesSize)) ||
            (v.tagTemplate && !fuzz::inside(v.tagTemplate, rp, 12ull * v.tagItems)) ||
            (v.intids && !fuzz::inside(v.intids, rp, 8 * n)) ||
            (v.tagNames && !fuzz::inside(v.tagNames, rp, uint64_t{v.nameWidth} * n)) ||
            (v.optypes && !fuzz::inside(v.optypes, rp, 4 * n)))
            fuzz::broken("reply view outside the message");
    }
    int32_t n = -77;
    const DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_SERVER_PARSE_PUTREP(rp.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr,
                              nullptr, nullptr, &st, nullptr, nullptr, &blk);
    // Same rule as for the request: n keeps its marker exactly when the parse fails.
    if (failed(blk) != (n == -77)) fuzz::broken("out argument written on refusal, or not on success");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < DUNAX_HEADER_SIZE || size > fuzz::kMaxInput) return 0;
    // Each call makes its own buffer from the input, so the header fields forced for the request
    // do not carry over to the reply.
    as_request(data, size);
    as_reply(data, size);
    return 0;
}
