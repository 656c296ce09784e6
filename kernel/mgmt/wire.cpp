/*
 * Builds and reads management messages, which are a header, a template of typed items and then the
 * data. Body collects items and data bytes side by side; assemble checks that the two agree and
 * lays them out in one zeroed block, to which fill_request_header or build_reply adds addresses
 * and type. Reader goes the other way: its constructor checks the frame, and each read then moves
 * a position through the data. A failed read clears ok_, so the reads after it fail too and a
 * caller may test just the last one.
 */
#include "kernel/mgmt/wire.h"

#include <cctype>
#include <cstdlib>

#include "kernel/foundation/codes.h"
#include "kernel/message/header.h"
#include "kernel/message/limits.h"
#include "kernel/message/template.h"

namespace dunax::mgmt {

// members counts only the items directly below; a nested STRUCT counts as one, as in status_body,
// where a STRUCT of 1 holds the whole status block.
void Body::structure(int32_t members) { items_.push_back({DUNAX_TYPE_STRUCT, 0, members, 1}); }

// The two LONG arrays describe the raw bytes of the block, so its layout in memory is also its
// layout in the message.
void Body::status_block(const DUNAX_ERRBLK& b) {
    items_.push_back({DUNAX_TYPE_STRUCT, 0, 2, 1});
    items_.push_back({DUNAX_TYPE_LONG, 0, 4, DUNAX_ERRBLK_ENTRIES});
    items_.push_back({DUNAX_TYPE_LONG, 0, 4, DUNAX_ERRBLK_ENTRIES});
    const auto* p = reinterpret_cast<const uint8_t*>(&b);
    data_.insert(data_.end(), p, p + kStatusBlockBytes);
}

void Body::ascii(const void* p, size_t n) {
    // The item length is capped while data_ still grows by n, so an oversized text no longer
    // matches its template and assemble refuses it.
    items_.push_back({DUNAX_TYPE_ASCII, 0, static_cast<int32_t>(n > INT32_MAX ? INT32_MAX : n), 1});
    const auto* b = static_cast<const uint8_t*>(p);
    if (n) data_.insert(data_.end(), b, b + n);
}

// The terminator counts in the item's length: "abc" makes an item of 4 with it and 3 without. Null
// is sent as an empty text.
void Body::text(const char* s, bool with_nul) {
    if (!s) s = "";
    ascii(s, std::strlen(s) + (with_nul ? 1 : 0));
}

void Body::long32(int32_t v) {
    items_.push_back({DUNAX_TYPE_LONG, 0, 4, 1});
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    data_.insert(data_.end(), p, p + 4);
}

Built assemble(const Body& body, uint8_t** out, uint32_t* size, DUNAX_ERRBLK* blk) noexcept {
    *out = nullptr;
    const auto& items = body.items();
    const auto& data = body.data();
    // Summed in 64 bits, so that the size limit below is tested against the true total.
    uint64_t total = msg::kHeaderSize + uint64_t{msg::kItemSize} * items.size() + data.size();
    if (!items.empty()) {
        msg::TemplateSize ts;
        if (!msg::size_template(items.data(), static_cast<uint32_t>(items.size()), msg::kMaxDataSize,
                                &ts, blk))
            return Built::bad_size;
        // The template must account for exactly what was collected; for name_body that is 2 items
        // and 32 bytes, as a STRUCT adds no data of its own.
        if (ts.items != items.size() || ts.data != data.size()) {
            push(blk, err::MSG_TEMPLATE_UNSIZABLE);
            return Built::bad_size;
        }
    } else if (!data.empty()) {
        // Data without items could not be described to the receiver. A body with neither is fine
        // and gives a bare header.
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        return Built::bad_size;
    }
    if (total > msg::kMaxMessageSize) {
        push(blk, err::MSG_TEMPLATE_UNSIZABLE);
        return Built::bad_size;
    }
    auto* m = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(total)));
    // Unlike the size failures this pushes nothing, so the caller has to report it, as build_reply
    // does.
    if (!m) return Built::no_memory;
    auto* h = msg::header(m);
    h->msgsig = DUNAX_MSG_SIGNATURE;
    h->msgSize = static_cast<uint32_t>(total);
    h->tplsize = static_cast<int32_t>(items.size());
    if (!items.empty()) std::memcpy(m + msg::kHeaderSize, items.data(), items.size() * msg::kItemSize);
    if (!data.empty())
        std::memcpy(m + msg::kHeaderSize + items.size() * msg::kItemSize, data.data(), data.size());
    *out = m;
    *size = static_cast<uint32_t>(total);
    return Built::ok;
}

// The sender's own address is source and reply destination alike; build_reply later sends its
// answer to that replyDest.
void fill_request_header(DUNAX_MSG_HEADER* h, const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest,
                         int32_t trans_type, uint32_t trans_num) noexcept {
    h->transNum = trans_num;
    h->priority = 1;
    h->reqSrc = own;
    h->replyDest = own;
    h->transType = trans_type;
    h->msgSrc = own;
    h->msgDest = dest;
    h->msgType = DUNAX_MT_REQUEST;
}

// The volatile writes keep the compiler from dropping the stores as dead just before a free.
void wipe(void* p, size_t n) noexcept {
    if (!p) return;
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

void wipe_free_message(void* msg) noexcept {
    if (!msg) return;
    // msgSize must not exceed the allocation, since that many bytes are zeroed; a value below the
    // header size is raised to it.
    const uint32_t n = msg::header(msg)->msgSize;
    wipe(msg, n < msg::kHeaderSize ? msg::kHeaderSize : n);
    std::free(msg);
}

void build_reply(const DUNAX_MESSAGE* request, const Body& body, DUNAX_MESSAGE** reply,
                 DUNAX_ERRBLK* blk) noexcept {
    // *reply must be null or a heap message on entry. An old one is released first, so a failed
    // build leaves null and no stale reply.
    if (*reply) {
        wipe_free_message(*reply);
        *reply = nullptr;
    }
    uint8_t* m = nullptr;
    uint32_t size = 0;
    switch (assemble(body, &m, &size, blk)) {
    case Built::ok:
        break;
    case Built::bad_size:
        push(blk, err::MSG_REPLY_BUILD_FAILED);
        return;
    case Built::no_memory:
        push(blk, err::MSG_REPLY_NO_MEMORY);
        return;
    }
    const DUNAX_MSG_HEADER& q = request->header;
    DUNAX_MSG_HEADER* h = msg::header(m);
    h->transNum = q.transNum;
    h->priority = 1;
    h->reqSrc = q.reqSrc;
    h->replyDest = q.replyDest;
    h->transType = q.transType;
    // The answer leaves from the address the request was sent to, and goes to replyDest, which may
    // differ from the request's source.
    h->msgSrc = q.msgDest;
    h->msgDest = q.replyDest;
    h->msgType = DUNAX_MT_REPLY;
    *reply = reinterpret_cast<DUNAX_MESSAGE*>(m);
}

Reader::Reader(const void* msg, uint64_t len) noexcept : m_(static_cast<const uint8_t*>(msg)), len_(len) {
    if (!m_ || len_ < msg::kHeaderSize) return;
    const auto* h = msg::header(m_);
    if (h->tplsize < 0) return;
    if (h->msgSize < len_) len_ = h->msgSize;  // never read past what the message says it is
    const uint64_t body = msg::kHeaderSize + uint64_t{msg::kItemSize} * static_cast<uint32_t>(h->tplsize);
    // This also catches a msgSize below the header size, because body is never less than that.
    if (body > len_) return;
    tplsize_ = h->tplsize;
    pos_ = body;
    ok_ = true;
}

bool Reader::is(uint32_t i, int16_t type) const noexcept {
    if (!ok_ || i >= static_cast<uint32_t>(tplsize_)) return false;
    return msg::items(m_)[i].type == type;
}

int32_t Reader::length(uint32_t i) const noexcept {
    if (!ok_ || i >= static_cast<uint32_t>(tplsize_)) return -1;
    return msg::items(m_)[i].length;
}

bool Reader::take(void* dst, uint64_t n) noexcept {
    // pos_ never passes len_ once ok_ is set, so the subtraction cannot wrap. A null dst skips n
    // bytes.
    if (!ok_ || n > len_ - pos_) return ok_ = false;
    if (dst && n) std::memcpy(dst, m_ + pos_, static_cast<size_t>(n));
    pos_ += n;
    return true;
}

bool Reader::status(DUNAX_ERRBLK* b) noexcept {
    if (!take(b, kStatusBlockBytes)) return false;
    constexpr int kLast = DUNAX_ERRBLK_ENTRIES - 1;
    // Only a block that reports no failure has its last entry set to -1; a failed one is handed
    // over as it came.
    if (!failed(*b) && b->facility[kLast] != -1) {
        b->facility[kLast] = -1;
        b->code[kLast] = -1;
    }
    return true;
}

bool Reader::name32(uint32_t i, char (&field)[DUNAX_NAME_LEN]) noexcept {
    if (!is(i, DUNAX_TYPE_ASCII) || length(i) < 0) return ok_ = false;
    const uint64_t n = static_cast<uint32_t>(length(i));
    if (n > len_ - pos_) return ok_ = false;
    std::memset(field, 0, DUNAX_NAME_LEN);
    // The field takes at most 32 bytes, but pos_ moves by the item's full length: after a 40-byte
    // item the next read starts at the next item. A full field has no terminator, so name32_text
    // is the way to read it.
    std::memcpy(field, m_ + pos_, static_cast<size_t>(n < uint64_t{DUNAX_NAME_LEN} ? n : uint64_t{DUNAX_NAME_LEN}));
    pos_ += n;
    return true;
}

bool Reader::text(uint32_t i, char** out, bool* no_memory) noexcept {
    *no_memory = false;
    if (!is(i, DUNAX_TYPE_ASCII) || length(i) < 0) return ok_ = false;
    const uint64_t n = static_cast<uint32_t>(length(i));
    if (n > len_ - pos_) return ok_ = false;
    auto* t = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    // no_memory lets the caller tell this from a malformed item; both leave *out unset.
    if (!t) {
        *no_memory = true;
        return ok_ = false;
    }
    std::memcpy(t, m_ + pos_, static_cast<size_t>(n));
    t[n] = '\0';
    const size_t used = std::strlen(t);
    // Clears what follows the first NUL, so an item "ab", NUL, "xy" gives "ab" and zeros only. The
    // caller releases the text with free.
    std::memset(t + used, 0, static_cast<size_t>(n) + 1 - used);
    pos_ += n;
    *out = t;
    return true;
}

bool Reader::long_item(uint32_t i, int32_t* v) noexcept {
    if (!is(i, DUNAX_TYPE_LONG)) return ok_ = false;
    return long32(v);
}

void set_name32(char (&field)[DUNAX_NAME_LEN], const char* s) noexcept {
    std::memset(field, 0, DUNAX_NAME_LEN);
    // A name of 32 or more characters fills the field without a terminator, and the rest is cut
    // off.
    if (s) std::memcpy(field, s, strnlen(s, DUNAX_NAME_LEN));
}

std::string name32_text(const char* field) {
    return field ? std::string(field, strnlen(field, DUNAX_NAME_LEN)) : std::string();
}

DUNAX_ADDRESS manager_address(const char* node) noexcept {
    DUNAX_ADDRESS a{};
    set_name32(a.node, node);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char& c : a.node) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    set_name32(a.service, kManagerService);
    return a;
}

}  // namespace dunax::mgmt
