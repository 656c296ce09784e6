// Arbitrary bytes as a history request and reply of that length: the
// parsers refuse or hand out parts inside the message (N value records
// included), write no out argument when they refuse; a reply built from an
// accepted request with value counts taken from the input must pass the
// receive guard and parse back with the same counts.
#include <vector>

#include "dunax/dunax_server.h"
#include "fuzz_common.h"
#include "kernel/foundation/status.h"
#include "kernel/message/history_body.h"
#include "kernel/message/message_check.h"

using namespace dunax;

namespace {

// Follows one request all the way: parse it, choose value counts, size the values, build the reply
// and read it back. A refusal at any step before the reply exists ends the run quietly; after that
// a refusal is a broken invariant.
void as_request(const uint8_t* data, size_t size) {
    fuzz::Buffer rq(data, size);
    rq.header()->transType = DUNAX_TT_GETHIST;
    rq.header()->msgType = DUNAX_MT_REQUEST;
    DUNAX_ERRBLK blk = cleared_block();
    msg::HistRequestView v;
    if (!msg::parse_hist_request(rq.data(), &v, &blk)) return;
    const uint64_t n = static_cast<uint64_t>(v.numTags);
    if (!fuzz::inside(v.valueCounts, rq, 4 * n) || !fuzz::inside(v.startTimes, rq, 8 * n) ||
        !fuzz::inside(v.endTimes, rq, 8 * n) || !fuzz::inside(v.tagTemplate, rq, 12ull * v.tagItems) ||
        (v.intids && !fuzz::inside(v.intids, rq, 8 * n)) || !fuzz::inside(v.tagNames, rq, uint64_t{v.nameWidth} * n))
        fuzz::broken("request view outside the message");
    // Bounds the per-tag work below; the view of a larger request has already been checked.
    if (n > 4096) return;
    // Deliver a few values per tag, the counts taken from the request's
    // own maxima (kept small).
    std::vector<int32_t> counts(n + 1);
    uint64_t total = 0;
    for (uint64_t i = 0; i < n; ++i) {
        int32_t c;
        // The counts are addressed by byte offset in the message, so each is copied out rather
        // than read through an int32_t pointer.
        std::memcpy(&c, v.valueCounts + 4 * i, 4);
        // A negative count is kept as it is and the others are cut to 0 to 3: 10, -5 and 4 become
        // 2, -5 and 0. Only positive counts add to the total, here 2.
        counts[i] = c < 0 ? c : c % 4;
        if (c > 0) total += static_cast<uint64_t>(c % 4);
    }
    std::vector<DUNAX_TEMPLATE_ITEM> scaled(v.tagItems);
    DUNAX_ERRBLK sb = cleared_block();
    // The request's template is scaled by the chosen counts, not by its own maxima, so that the
    // size found next fits the values really delivered.
    if (!msg::scale_tag_template(v.tagTemplate, v.tagItems, n, counts.data(), scaled.data(), &sb)) return;
    msg::TemplateSize ts;
    // Must come before the arrays are made, as ts.data is the length of the values buffer; more
    // than 1048576 bytes is not tried.
    if (!msg::size_template(scaled.data(), v.tagItems, msg::kMaxDataSize, &ts, &sb) || ts.data > (1u << 20)) return;
    std::vector<uint8_t> values(ts.data + 1);
    // Statuses and times are held per value, but from and to per tag. The extra element keeps each
    // pointer from being null at zero.
    std::vector<DUNAX_TAG_STATUS> st(total + 1);
    std::vector<DUNAX_TIMESTAMP> times(total + 1), from(n + 1), to(n + 1);
    DUNAX_ERRBLK rs = cleared_block();
    DUNAX_MESSAGE* rep = nullptr;
    DUNAX_SERVER_BLD_GETHISTREPLY(rq.msg(), &rs, values.data(), st.data(), times.data(), counts.data(), from.data(),
                                  to.data(), &rep, &blk);
    if (failed(blk)) return;
    DUNAX_ERRBLK chk = cleared_block();
    if (!msg::check_received(rep, rep->header.msgSize, &chk)) fuzz::broken("built reply fails the guard");
    msg::HistReplyView r;
    if (!msg::parse_hist_reply(rep, &r, &chk)) fuzz::broken("built reply does not parse");
    // The counts are compared byte for byte, negative ones included, and without the spare element
    // at the end of the vector.
    if (r.totalValues != total || r.valuesSize != ts.data || std::memcmp(r.valueCounts, counts.data(), 4 * n) != 0)
        fuzz::broken("reply counts differ");
}

// Tries the input as a reply, first through the view and then through the server call.
void as_reply(const uint8_t* data, size_t size) {
    fuzz::Buffer rp(data, size);
    rp.header()->transType = DUNAX_TT_GETHIST;
    rp.header()->msgType = DUNAX_MT_REPLY;
    DUNAX_ERRBLK blk = cleared_block();
    msg::HistReplyView v;
    if (msg::parse_hist_reply(rp.data(), &v, &blk)) {
        const uint64_t n = static_cast<uint64_t>(v.numTags);
        const uint64_t total = v.totalValues;
        // Two scales apply: counts, intids and names go by tag, statuses and timestamps by value.
        // Two tags with 3 and 1 values need 8 bytes of counts but 48 of statuses and 32 of
        // timestamps.
        if (!fuzz::inside(v.valueCounts, rp, 4 * n) || !fuzz::inside(v.values, rp, v.valuesSize) ||
            !fuzz::inside(v.tagStatus, rp, 12 * total) || !fuzz::inside(v.timestamps, rp, 8 * total) ||
            (v.intids && !fuzz::inside(v.intids, rp, 8 * n)) ||
            (v.tagNames && !fuzz::inside(v.tagNames, rp, uint64_t{v.nameWidth} * n)))
            fuzz::broken("reply view outside the message");
    }
    // Stays -77 only if the parser refuses, as no count it hands out may have that value.
    int32_t n = -77;
    DUNAX_SERVER_PARSE_GETHISTREP(rp.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &blk);
    if (failed(blk) != (n == -77)) fuzz::broken("out argument and outcome disagree");
}

}  // namespace

// A whole header is needed because both readers write the message kind into it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < DUNAX_HEADER_SIZE || size > fuzz::kMaxInput) return 0;
    as_request(data, size);
    as_reply(data, size);
    return 0;
}
