// Arbitrary bytes as a DECLARE request and reply, a CANCEL request and
// reply and an unsolicited data message of that length: every parser must
// refuse or hand out parts inside the message, write no out argument when it
// refuses, and the replies built from accepted requests must pass the
// receive guard and parse back.
#include <vector>

#include "dunax/dunax_server.h"
#include "fuzz_common.h"
#include "kernel/foundation/status.h"
#include "kernel/message/declare_body.h"
#include "kernel/message/message_check.h"

using namespace dunax;

namespace {

// Stamps the message kind into the copy's header, so the input is tried as that kind whatever its
// own header bytes say. The buffer must hold a whole header, which the size test in the entry
// point ensures.
void as_kind(fuzz::Buffer& b, int32_t trans_type, int32_t msg_type) {
    b.header()->transType = trans_type;
    b.header()->msgType = msg_type;
}

// The reply's own msgSize is the length given to the guard, and parsing is tried only once the
// guard has passed. The callers' lambdas capture nothing, which is what lets them convert to this
// plain function pointer.
void check_built(const DUNAX_MESSAGE* rep, bool (*parse)(const DUNAX_MESSAGE*, int32_t*), int32_t tags) {
    DUNAX_ERRBLK chk = cleared_block();
    if (!msg::check_received(rep, rep->header.msgSize, &chk)) fuzz::broken("built reply fails the guard");
    int32_t n = -1;
    if (!parse(rep, &n) || n != tags) fuzz::broken("built reply does not parse back");
}

// Tries the input first as a request, with a reply built from it, and then as a reply.
void declare(const uint8_t* data, size_t size) {
    fuzz::Buffer rq(data, size);
    as_kind(rq, DUNAX_TT_DECL, DUNAX_MT_REQUEST);
    DUNAX_ERRBLK blk = cleared_block();
    msg::DeclRequestView v;
    if (msg::parse_decl_request(rq.data(), &v, &blk)) {
        // Widened to 64 bits before it is multiplied: 536870912 tags of 8 bytes would come to 0 in
        // 32 bits and pass the bounds test.
        const uint64_t n = static_cast<uint64_t>(v.numTags);
        // Each part is tested over its full length: 3 names of width 32 need 96 bytes from
        // tagNames on. Only intids may be null here, and null has to be sorted out first because
        // inside() would count it as outside.
        if (!fuzz::inside(v.tagTemplate, rq, 12ull * v.tagItems) || !fuzz::inside(v.deadbands, rq, 8 * n) ||
            !fuzz::inside(v.receiver, rq, 64) || (v.intids && !fuzz::inside(v.intids, rq, 8 * n)) ||
            !fuzz::inside(v.tagNames, rq, uint64_t{v.nameWidth} * n))
            fuzz::broken("DECLARE view outside the message");
        if (std::strlen(v.receiverCopy.node) > 31 || std::strlen(v.receiverCopy.service) > 31)
            fuzz::broken("receiver copy not bounded");
        // The spare element keeps data() from being null when the request names no tags.
        std::vector<DUNAX_TAG_STATUS> st(n + 1);
        DUNAX_ERRBLK rs = cleared_block();
        DUNAX_MESSAGE* rep = nullptr;
        // The builder may still refuse an accepted request; only a reply it did build is checked.
        DUNAX_SERVER_BLD_DECLREPLY(rq.msg(), &rs, st.data(), &rep, &blk);
        if (!failed(blk)) {
            // A refused parse is turned into -1, so a count of 0 still passes as a valid answer.
            check_built(rep, [](const DUNAX_MESSAGE* m, int32_t* k) {
                msg::DeclReplyView r;
                DUNAX_ERRBLK e = cleared_block();
                *k = msg::parse_decl_reply(m, &r, &e) ? r.numTags : -1;
                return *k >= 0;
            }, v.numTags);
        }
    }
    // The marker -77 shows whether the count was written: success must replace it and a refusal
    // must leave it. The other out arguments are null, so this also tries the call with a caller
    // who wants the count alone.
    int32_t n = -77;
    DUNAX_SERVER_PARSE_DECLREQ(rq.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, &blk);
    // blk was not cleared before the call, so the test also needs the parser to set it on success;
    // a failure left from an earlier call beside a written count would stop here.
    if (failed(blk) != (n == -77)) fuzz::broken("DECLARE request: out argument and outcome disagree");

    // A new copy of the input, so nothing done to the request's buffer reaches the reply half.
    fuzz::Buffer rp(data, size);
    as_kind(rp, DUNAX_TT_DECL, DUNAX_MT_REPLY);
    msg::DeclReplyView r;
    blk = cleared_block();
    if (msg::parse_decl_reply(rp.data(), &r, &blk)) {
        const uint64_t k = static_cast<uint64_t>(r.numTags);
        // Only the tag statuses are required in a reply; deadbands, intids and names may each be
        // null, unlike the deadbands and names of a request.
        if (!fuzz::inside(r.tagStatus, rp, 12 * k) || (r.deadbands && !fuzz::inside(r.deadbands, rp, 8 * k)) ||
            (r.intids && !fuzz::inside(r.intids, rp, 8 * k)) ||
            (r.tagNames && !fuzz::inside(r.tagNames, rp, uint64_t{r.nameWidth} * k)))
            fuzz::broken("DECLARE reply view outside the message");
    }
    // Set back to the marker, since an accepted request has left its own count here.
    n = -77;
    DUNAX_SERVER_PARSE_DECLREP(rp.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, &blk);
    if (failed(blk) != (n == -77)) fuzz::broken("DECLARE reply: out argument and outcome disagree");
}

// The same course as declare(): request, built reply, then the input as a reply.
void cancel(const uint8_t* data, size_t size) {
    fuzz::Buffer rq(data, size);
    as_kind(rq, DUNAX_TT_CANC, DUNAX_MT_REQUEST);
    DUNAX_ERRBLK blk = cleared_block();
    msg::CancRequestView v;
    if (msg::parse_canc_request(rq.data(), &v, &blk)) {
        const uint64_t n = static_cast<uint64_t>(v.numTags);
        // The names must be present even when intids are given.
        if ((v.intids && !fuzz::inside(v.intids, rq, 8 * n)) || !fuzz::inside(v.tagNames, rq, uint64_t{v.nameWidth} * n))
            fuzz::broken("CANCEL view outside the message");
        std::vector<DUNAX_TAG_STATUS> st(n + 1);
        DUNAX_ERRBLK rs = cleared_block();
        DUNAX_MESSAGE* rep = nullptr;
        DUNAX_SERVER_BLD_CANCREPLY(rq.msg(), &rs, st.data(), &rep, &blk);
        if (!failed(blk)) {
            // As for DECLARE, -1 marks a reply that does not parse.
            check_built(rep, [](const DUNAX_MESSAGE* m, int32_t* k) {
                msg::CancReplyView r;
                DUNAX_ERRBLK e = cleared_block();
                *k = msg::parse_canc_reply(m, &r, &e) ? r.numTags : -1;
                return *k >= 0;
            }, v.numTags);
        }
    }
    fuzz::Buffer rp(data, size);
    as_kind(rp, DUNAX_TT_CANC, DUNAX_MT_REPLY);
    msg::CancReplyView r;
    blk = cleared_block();
    if (msg::parse_canc_reply(rp.data(), &r, &blk)) {
        const uint64_t k = static_cast<uint64_t>(r.numTags);
        if (!fuzz::inside(r.tagStatus, rp, 12 * k) || (r.intids && !fuzz::inside(r.intids, rp, 8 * k)) ||
            (r.tagNames && !fuzz::inside(r.tagNames, rp, uint64_t{r.nameWidth} * k)))
            fuzz::broken("CANCEL reply view outside the message");
    }
}

// Unsolicited data is stamped as a reply and read through the view type of a GET reply, so values,
// statuses and timestamps are all required parts.
void unsolicited(const uint8_t* data, size_t size) {
    fuzz::Buffer m(data, size);
    as_kind(m, DUNAX_TT_UNS, DUNAX_MT_REPLY);
    DUNAX_ERRBLK blk = cleared_block();
    msg::GetReplyView v;
    if (msg::parse_uns(m.data(), &v, &blk)) {
        const uint64_t n = static_cast<uint64_t>(v.numTags);
        // The values have a byte size of their own, while the other parts grow with the tag count:
        // 2 tags need 24 bytes of statuses and 16 of timestamps.
        if (!fuzz::inside(v.values, m, v.valuesSize) || !fuzz::inside(v.tagStatus, m, 12 * n) ||
            !fuzz::inside(v.timestamps, m, 8 * n) || (v.intids && !fuzz::inside(v.intids, m, 8 * n)) ||
            !fuzz::inside(v.tagNames, m, uint64_t{v.nameWidth} * n))
            fuzz::broken("UNS view outside the message");
    }
    // The same marker test as for DECLARE: the count is written exactly when the parser succeeds.
    int32_t n = -77;
    DUNAX_SERVER_PARSE_UNSREP(m.msg(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, &blk);
    if (failed(blk) != (n == -77)) fuzz::broken("UNS: out argument and outcome disagree");
}

}  // namespace

// The lower limit must come before any stamping, which writes into the header. The three readers
// each copy the input, so their order does not matter.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < DUNAX_HEADER_SIZE || size > fuzz::kMaxInput) return 0;
    declare(data, size);
    cancel(data, size);
    unsolicited(data, size);
    return 0;
}
