// The client's reading of a SYNC GET reply against its request: arbitrary
// reply bytes with the tag count and template data size of the request the
// client sent. The reader must copy values, tag statuses and timestamps only
// from inside the reply, refuse a short reply with the caller's previous
// buffers untouched, and agree with the server-side reply parser on every
// reply that parser accepts. Input: the tag count and the data size (4
// bytes each, machine order), then the reply as the receive hands it out.
#include <cstring>

#include "fuzz_common.h"
#include "kernel/client/get_reply.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/status.h"
#include "kernel/message/get_body.h"

using namespace dunax;

namespace {

constexpr size_t kPrefix = 8;

struct Outputs {
    void* values;
    DUNAX_TAG_STATUS* statuses;
    DUNAX_TIMESTAMP* timestamps;
};

// Reads the reply of len bytes (buffer and msgSize may disagree when the
// caller hands a raw buffer) and checks what came out.
void take(const uint8_t* reply, uint32_t len, uint32_t num_tags, uint64_t data_size) {
    static int sentinel[3];
    Outputs out{&sentinel[0], reinterpret_cast<DUNAX_TAG_STATUS*>(&sentinel[1]),
                reinterpret_cast<DUNAX_TIMESTAMP*>(&sentinel[2])};
    DUNAX_ERRBLK blk = cleared_block();
    client::take_get_reply(reply, len, num_tags, data_size, &out.values, &out.statuses, &out.timestamps, &blk);
    const bool taken = out.values != &sentinel[0];
    if (taken != (out.statuses != reinterpret_cast<DUNAX_TAG_STATUS*>(&sentinel[1])) ||
        taken != (out.timestamps != reinterpret_cast<DUNAX_TIMESTAMP*>(&sentinel[2])))
        fuzz::broken("some outputs set, others not");
    if (!taken) {
        if (!failed(blk)) fuzz::broken("nothing taken, yet no failure");
        const int32_t c = blk.code[0];
        if (c != err::GET_RECEIVE_FAILED.code && c != err::GET_DEVICE_REPORTED_ERROR.code &&
            c != err::GET_NO_MEMORY.code)
            fuzz::broken("refused with a code of its own");
        return;
    }
    if (failed(blk)) fuzz::broken("taken despite a failure");
    // Where the parts lie: after the header, template, status block and the
    // request's fixed fields.
    const auto* h = reinterpret_cast<const DUNAX_MSG_HEADER*>(reply);
    const uint64_t have = len < h->msgSize ? len : h->msgSize;
    const uint64_t values_at = DUNAX_HEADER_SIZE + 12ull * static_cast<uint64_t>(h->tplsize) + msg::kGetReplyFixedSize;
    const uint64_t status_at = values_at + data_size;
    const uint64_t stamps_at = status_at + 12ull * num_tags;
    if (stamps_at + 8ull * num_tags > have) fuzz::broken("taken from beyond the reply");
    if (std::memcmp(out.values, reply + values_at, data_size) != 0 ||
        std::memcmp(out.statuses, reply + status_at, 12ull * num_tags) != 0 ||
        std::memcmp(out.timestamps, reply + stamps_at, 8ull * num_tags) != 0)
        fuzz::broken("copied parts differ from the reply");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kPrefix + DUNAX_HEADER_SIZE || size > fuzz::kMaxInput) return 0;
    uint32_t num_tags, data_size;
    std::memcpy(&num_tags, data, 4);
    std::memcpy(&data_size, data + 4, 4);

    // A buffer whose msgSize is its length, as the receive hands replies out...
    fuzz::Buffer b(data + kPrefix, size - kPrefix);
    take(b.data(), b.size(), num_tags, data_size);
    // ... and one whose msgSize says whatever the bytes say.
    {
        fuzz::Buffer raw(data + kPrefix, size - kPrefix);
        std::memcpy(raw.data(), data + kPrefix, DUNAX_HEADER_SIZE);
        take(raw.data(), raw.size(), num_tags, data_size);
    }

    // A SYNC reply the reply parser accepts is taken with the parser's tag
    // count and values size, and the parts are the parser's.
    msg::GetReplyView v;
    DUNAX_ERRBLK blk = cleared_block();
    b.header()->transType = DUNAX_TT_GET;
    b.header()->msgType = DUNAX_MT_REPLY;
    if (!msg::parse_get_reply(b.data(), &v, &blk) || v.accessType == msg::kAccessAsync) return 0;
    void* values = nullptr;
    DUNAX_TAG_STATUS* st = nullptr;
    DUNAX_TIMESTAMP* ts = nullptr;
    blk = cleared_block();
    client::take_get_reply(b.data(), b.size(), static_cast<uint32_t>(v.numTags), v.valuesSize, &values, &st, &ts,
                           &blk);
    if (failed(*v.replyStatus)) {
        if (blk.code[0] != err::GET_DEVICE_REPORTED_ERROR.code) fuzz::broken("device error not reported");
        return 0;
    }
    if (failed(blk)) fuzz::broken("the client refuses a reply the parser accepts");
    const uint64_t n = static_cast<uint64_t>(v.numTags);
    if (std::memcmp(values, v.values, v.valuesSize) != 0 || std::memcmp(st, v.tagStatus, 12 * n) != 0 ||
        std::memcmp(ts, v.timestamps, 8 * n) != 0)
        fuzz::broken("the client and the parser read different parts");
    return 0;
}
