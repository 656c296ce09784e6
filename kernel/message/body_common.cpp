// Shared pieces of the body parsers and builders.
#include "kernel/message/body_common.h"

#include <cstdlib>

#include "kernel/foundation/codes.h"
#include "kernel/message/header.h"
#include "kernel/message/limits.h"

namespace dunax::msg {

// Clearing all 32 bytes first leaves a NUL after the text and zeros behind it, so no leftover
// bytes of an uncleared request buffer travel in the message. A null text gives an all-zero field,
// and a 40-character text is cut to its first 31.
void put_name_field(uint8_t* field, const char* text) noexcept {
    std::memset(field, 0, kNameField);
    if (text) std::memcpy(field, text, bounded_length(text, kNameField - 1));
}

// The length scan stops one byte short of each part, so a source field without a NUL is not read
// past its end. Because out starts as zeros, anything that followed the NUL in the source is
// dropped instead of being copied along.
DUNAX_ADDRESS bounded_address(const DUNAX_ADDRESS& a) noexcept {
    DUNAX_ADDRESS out;
    std::memset(&out, 0, sizeof out);
    std::memcpy(out.node, a.node, bounded_length(a.node, sizeof out.node - 1));
    std::memcpy(out.service, a.service, bounded_length(a.service, sizeof out.service - 1));
    return out;
}

bool data_block(const void* msg, const uint8_t** data, uint64_t* len) noexcept {
    const DUNAX_MSG_HEADER* h = header(msg);
    // The sign check must come before the cast below, which would turn a negative tplsize into a
    // huge count. The caller must pass a buffer that holds at least a whole header, since both
    // fields are read from it here.
    if (h->msgSize < kHeaderSize || h->tplsize < 0) return false;
    const uint64_t start = kHeaderSize + uint64_t{kItemSize} * static_cast<uint64_t>(h->tplsize);
    // A start equal to msgSize is accepted and gives a data block of length 0.
    if (start > h->msgSize) return false;
    *data = static_cast<const uint8_t*>(msg) + start;
    *len = h->msgSize - start;
    return true;
}

bool names_block(const uint8_t* body, uint64_t len, uint64_t off, uint64_t n, uint64_t tail,
                 uint32_t* width) noexcept {
    // Testing off first keeps len - off from wrapping. With len 100, off 20 and tail 30, the names
    // may take 50 bytes.
    if (off > len || tail > len - off) return false;
    const uint64_t avail = len - off - tail;  // bytes the names may take
    // No names means no byte is looked at and a width of 0, so BodyReader::names() succeeds
    // without moving forward.
    if (n == 0) {
        *width = 0;
        return true;
    }
    if (avail == 0) return false;
    const void* nul = std::memchr(body + off, 0, avail);
    if (!nul) return false;
    // The first name sets the width for all, its NUL counted. With 50 bytes available, a
    // 7-character first name gives width 8, so 5 names need 40 bytes and fit; width 11 would need
    // 55 and fail.
    const uint64_t w = static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - (body + off)) + 1;
    // n is below 2^31 and w below 2^32: the product fits 64 bits.
    if (n * w > avail) return false;
    *width = static_cast<uint32_t>(w);
    return true;
}

bool open_body(const void* msg, int32_t trans_type, int32_t msg_type, uint32_t fixed, const uint8_t** body,
               uint64_t* len, DUNAX_ERRBLK* blk) noexcept {
    const bool request = msg_type == DUNAX_MT_REQUEST;
    // The null test must stay first, since the other two read the header. A null message is
    // reported with the same code as one of the wrong kind.
    if (!msg || header(msg)->transType != trans_type || header(msg)->msgType != msg_type) {
        push(blk, request ? err::MSG_NOT_THAT_REQUEST : err::MSG_NOT_THAT_REPLY);
        return false;
    }
    // On success the caller may read the first fixed bytes without another length check. *len is
    // compared only once data_block() has set it.
    if (!data_block(msg, body, len) || *len < fixed) {
        push(blk, request ? err::MSG_BAD_REQUEST_BODY : err::MSG_BAD_REPLY_BODY);
        return false;
    }
    return true;
}

bool tag_template(const uint8_t* body, uint64_t len, uint64_t off, int64_t tags, TemplateSize* s,
                  DUNAX_ERRBLK* blk) noexcept {
    // Only whole items count, and room() gives 0 for an offset past the end, so such an offset
    // fails here before a pointer is formed from it.
    const uint64_t max_items = room(len, off) / kItemSize;
    if (max_items == 0) {
        push(blk, err::TPL_BAD_STRUCTURE);
        return false;
    }
    const auto* tpl = reinterpret_cast<const DUNAX_TEMPLATE_ITEM*>(body + off);
    // The message holds max_items items from tpl on.
    if (!size_held_template(tpl, max_items > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(max_items),
                            kMaxDataSize, s, blk)) {
        return false;
    }
    // A mismatch returns false with s already filled and nothing pushed, which leaves the choice
    // of code to the caller.
    return tags < 0 || s->tags == static_cast<uint64_t>(tags);
}

void fill_request_header(uint8_t* m, const RequestHead& rh, int32_t trans_type, uint32_t size,
                         uint32_t tplsize) noexcept {
    DUNAX_MSG_HEADER* h = header(m);
    // Memory from new_request() is not cleared, so this gives every field not set below a defined
    // zero. The four addresses are dereferenced unchecked, so rh.complete() must hold beforehand.
    std::memset(h, 0, sizeof *h);
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = size;
    h->transNum = rh.transNum;
    h->priority = rh.priority;
    h->reqSrc = bounded_address(*rh.reqSrc);
    h->replyDest = bounded_address(*rh.replyDest);
    h->transType = trans_type;
    h->msgSrc = bounded_address(*rh.msgSrc);
    h->msgDest = bounded_address(*rh.msgDest);
    h->msgType = DUNAX_MT_REQUEST;
    h->tplsize = static_cast<int32_t>(tplsize);
}

// This only records the request; src must stay readable until make() has run. Callers must keep to
// kMax entries, as one beyond that is not recorded.
void SlotCopies::add(OwnedBuf* slot, const void* src, uint64_t n) noexcept {
    if (count_ < kMax) e_[count_++] = Entry{slot, src, n, nullptr};
}

bool SlotCopies::make(DUNAX_ERRBLK* blk) noexcept {
    for (int i = 0; i < count_; ++i) {
        Entry& e = e_[i];
        // An absent array keeps a null copy. A present array of 0 bytes still gets a 1-byte
        // allocation, so the two stay distinct.
        if (!e.src) continue;
        // Sizes come from a parsed message and are below 2^32.
        e.copy = e.n <= SIZE_MAX ? std::malloc(e.n ? static_cast<size_t>(e.n) : 1) : nullptr;
        if (!e.copy) {
            // Resetting each pointer to null keeps the destructor from freeing it a second time.
            for (int j = 0; j <= i; ++j) {
                std::free(e_[j].copy);
                e_[j].copy = nullptr;
            }
            push(blk, err::MSG_COPY_NO_MEMORY);
            return false;
        }
        if (e.n) std::memcpy(e.copy, e.src, static_cast<size_t>(e.n));
    }
    return true;
}

// Call this only after make() succeeded. From here the slots own the copies, and committed_ stops
// the destructor from freeing them.
void SlotCopies::commit() noexcept {
    for (int i = 0; i < count_; ++i) e_[i].slot->reset(e_[i].copy);
    committed_ = true;
}

SlotCopies::~SlotCopies() {
    if (committed_) return;
    for (int i = 0; i < count_; ++i) std::free(e_[i].copy);
}

void finish_reply(OwnedBuf& slot, ReplyBuild r, void* m, DUNAX_MESSAGE** out,
                  DUNAX_ERRBLK* blk) noexcept {
    switch (r) {
    case ReplyBuild::refused:
        // The slot is left alone, so *out below receives the previous reply; the caller has to
        // look at blk to tell it from a new one.
        push(blk, err::MSG_REPLY_BUILD_FAILED);
        break;
    case ReplyBuild::no_memory:
        slot.reset();
        push(blk, err::MSG_REPLY_NO_MEMORY);
        break;
    case ReplyBuild::built:
        // The previous reply goes only now: the caller's arrays may well
        // have pointed into it. A reply made in place is the slot's own.
        if (slot.get() != m) slot.reset(m);
        break;
    }
    if (out) *out = slot.as<DUNAX_MESSAGE>();
}

// A refused size and a failed malloc both give null, with nothing pushed. Only the header is
// cleared, so the builder must write all the bytes after it.
uint8_t* alloc_message(uint64_t size) noexcept {
    // Far beyond any real message: refused before trying to allocate it.
    if (size < kHeaderSize || size > kMaxMessageSize) return nullptr;
    auto* m = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (m) std::memset(m, 0, kHeaderSize);
    return m;
}

uint8_t* new_request(uint64_t total, DUNAX_ERRBLK* blk) noexcept {
    auto* m = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
    if (!m) push(blk, err::MSG_COPY_NO_MEMORY);
    return m;
}

bool size_request_template(const DUNAX_TEMPLATE_ITEM* tpl, uint64_t num_tags, TemplateSize* ts,
                           DUNAX_ERRBLK* blk) noexcept {
    // The tag count and item count are read only after sizing succeeded. The item limit matches
    // the signed 32-bit tplsize field of the header.
    if (size_template(tpl, kNoItemLimit, kMaxDataSize, ts, blk) && ts->tags == num_tags && ts->items <= INT32_MAX)
        return true;
    // All three failures end with this code, pushed after anything size_template() reported.
    push(blk, err::MSG_TAG_TEMPLATE_UNSIZABLE);
    return false;
}

}  // namespace dunax::msg
