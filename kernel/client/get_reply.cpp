#include "kernel/client/get_reply.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kernel/client/client_block.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/status.h"
#include "kernel/foundation/thread_context.h"
#include "kernel/message/get_body.h"
#include "kernel/message/header.h"

namespace dunax::client {

namespace {

constexpr uint32_t kReplyStatusSize = sizeof(DUNAX_ERRBLK);  // 80
constexpr uint32_t kPerTagReplySize = sizeof(DUNAX_TAG_STATUS) + sizeof(DUNAX_TIMESTAMP);  // 20

}  // namespace

void take_get_reply(const void* reply, uint32_t reply_len, uint32_t num_tags, uint64_t data_size,
                    void** values, DUNAX_TAG_STATUS** statuses, DUNAX_TIMESTAMP** timestamps,
                    DUNAX_ERRBLK* blk) {
    if (!reply || reply_len < DUNAX_HEADER_SIZE) return (void)push(blk, err::GET_RECEIVE_FAILED);
    const auto* bytes = static_cast<const uint8_t*>(reply);
    const DUNAX_MSG_HEADER* h = msg::header(reply);
    if (h->tplsize < 0) return (void)push(blk, err::GET_RECEIVE_FAILED);
    const uint64_t body = DUNAX_HEADER_SIZE + uint64_t{msg::kItemSize} * uint64_t(h->tplsize);
    const uint64_t have = std::min<uint64_t>(reply_len, h->msgSize);
    if (body + kReplyStatusSize > have) return (void)push(blk, err::GET_RECEIVE_FAILED);

    std::memcpy(blk, bytes + body, kReplyStatusSize);
    // A device's block with all entries taken would refuse the code pushed
    // here, and a refusal would read as the device's own code or even as
    // success: its oldest entry makes room.
    if (blk->facility[DUNAX_ERRBLK_ENTRIES - 1] != -1) {
        blk->facility[DUNAX_ERRBLK_ENTRIES - 1] = -1;
        blk->code[DUNAX_ERRBLK_ENTRIES - 1] = -1;
    }
    if (failed(blk)) return (void)push(blk, err::GET_DEVICE_REPORTED_ERROR);

    // Values, tag statuses and timestamps must all lie inside the reply.
    const uint64_t values_at = body + msg::kGetReplyFixedSize;
    const uint64_t status_at = values_at + data_size;
    const uint64_t stamps_at = status_at + uint64_t{sizeof(DUNAX_TAG_STATUS)} * num_tags;
    if (values_at + data_size + uint64_t{kPerTagReplySize} * num_tags > have)
        return (void)push(blk, err::GET_RECEIVE_FAILED);

    // Room for all three is had before anything is copied.
    const size_t status_size = sizeof(DUNAX_TAG_STATUS) * size_t{num_tags};
    const size_t stamps_size = sizeof(DUNAX_TIMESTAMP) * size_t{num_tags};
    auto cb = client::thread_block();
    Room v(cb->getValues, data_size), s(cb->getStatus, status_size), t(cb->getTimestamps, stamps_size);
    if (!v.get() || !s.get() || !t.get()) return (void)push(blk, err::GET_NO_MEMORY);
    std::memcpy(v.get(), bytes + values_at, data_size);
    std::memcpy(s.get(), bytes + status_at, status_size);
    std::memcpy(t.get(), bytes + stamps_at, stamps_size);
    v.keep();
    s.keep();
    t.keep();
    *values = cb->getValues.get();
    *statuses = cb->getStatus.as<DUNAX_TAG_STATUS>();
    *timestamps = cb->getTimestamps.as<DUNAX_TIMESTAMP>();
}

}  // namespace dunax::client
