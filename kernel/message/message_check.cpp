// The guard on received messages.
#include "kernel/message/message_check.h"

#include "kernel/foundation/codes.h"
#include "kernel/message/header.h"
#include "kernel/message/template.h"

namespace dunax::msg {

bool check_received(const void* msg, uint32_t msg_size, DUNAX_ERRBLK* blk) noexcept {
    if (!msg) {
        push(blk, err::TPL_MISSING_OR_BAD_ASCII);
        return false;
    }
    const DUNAX_MSG_HEADER* h = header(msg);
    if (msg_size < kHeaderSize || h->msgSize != msg_size || h->tplsize < 0) {
        push(blk, err::TPL_BAD_STRUCTURE);
        return false;
    }
    const uint64_t tpl_end = kHeaderSize + uint64_t{kItemSize} * static_cast<uint64_t>(h->tplsize);
    if (tpl_end > msg_size) {
        push(blk, err::TPL_BAD_STRUCTURE);
        return false;
    }
    const uint64_t data = msg_size - tpl_end;
    if (h->tplsize == 0) {
        // Only a message without data may go without a template.
        if (data != 0) {
            push(blk, err::TPL_BAD_STRUCTURE);
            return false;
        }
        return true;
    }
    // The requests that carry nothing but their kind (the collaborative
    // status and resume requests): one STRUCT of no members, count 1, and
    // no data.
    const DUNAX_TEMPLATE_ITEM* t = items(msg);
    if (h->tplsize == 1 && data == 0 && t[0].type == DUNAX_TYPE_STRUCT && t[0].length == 0 && t[0].count == 1)
        return true;
    // The message holds its tplsize items (tpl_end is within msg_size).
    return size_held_template(items(msg), static_cast<uint32_t>(h->tplsize), data, nullptr, blk);
}

}  // namespace dunax::msg
