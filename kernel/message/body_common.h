// Pieces shared by the body parsers and builders of the tag transactions
// (internal to the message model).
//
// Everything a parser reads comes from a peer: every offset is computed in
// 64 bits and checked against the data block (whose end is msgSize, the
// buffer's own length) before anything is read or copied, counts must not
// be negative, and texts are bounded by their fields.
#pragma once

#include <cstdint>
#include <cstring>

#include "dunax/dunax_types.h"
#include "kernel/foundation/owned_buf.h"
#include "kernel/foundation/status.h"
#include "kernel/message/header.h"
#include "kernel/message/template.h"

namespace dunax::msg {

// Items the reply templates add around the bodies' parts.
constexpr uint32_t kStatusBlockItems = 3;       // (STRUCT, 2, 1), (LONG, 4, 10) twice
constexpr uint32_t kEmbeddedTemplateItems = 5;  // a tag template carried as data
constexpr uint32_t kPairItems = 3;              // (STRUCT, 2, n) and two members
constexpr uint32_t kTagStatusItems = 4;         // (STRUCT, 3, n) and three LONGs
constexpr uint32_t kTagStatusSize = sizeof(DUNAX_TAG_STATUS);  // 12
constexpr uint32_t kTimestampSize = sizeof(DUNAX_TIMESTAMP);   // 8
constexpr uint32_t kIntidSize = 8;              // {intid1, intid2}
constexpr uint32_t kDeadbandSize = 8;           // {dbType, dbValue}
constexpr uint32_t kOptypeSize = 4;
constexpr uint32_t kNameField = 32;             // device and address parts

static_assert(kTagStatusSize == 12 && kTimestampSize == 8);
static_assert(sizeof(DUNAX_ADDRESS) == 64);
static_assert(sizeof(DUNAX_ERRBLK) == 80);

inline int32_t read_i32(const uint8_t* p) noexcept {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void write_i32(uint8_t* p, int32_t v) noexcept { std::memcpy(p, &v, 4); }

// Length of the text at s, at most max characters.
inline size_t bounded_length(const char* s, size_t max) noexcept {
    size_t n = 0;
    while (n < max && s[n] != '\0') ++n;
    return n;
}

// A 32-byte name field filled from a caller's text: at most 31 characters,
// NUL-padded.
void put_name_field(uint8_t* field, const char* text) noexcept;

// A copy of an address whose node and service each hold at most 31
// characters and end with a NUL, whatever the source's fields held.
DUNAX_ADDRESS bounded_address(const DUNAX_ADDRESS& a) noexcept;

// The data block of a message whose buffer is msgSize bytes; false when the
// header's sizes leave no room for the template.
bool data_block(const void* msg, const uint8_t** data, uint64_t* len) noexcept;

// The tag names at body offset off: n names of the width of the first one,
// which must end (with its NUL) before len - tail, the bytes that follow the
// names in the body. False when they do not fit.
bool names_block(const uint8_t* body, uint64_t len, uint64_t off, uint64_t n, uint64_t tail,
                 uint32_t* width) noexcept;

// Sizes a tag template found at body offset off, reading no item past the
// body; when tags is not negative the template must describe exactly that
// many tags. The cause is pushed on failure (nothing on a tag mismatch).
bool tag_template(const uint8_t* body, uint64_t len, uint64_t off, int64_t tags, TemplateSize* s,
                  DUNAX_ERRBLK* blk) noexcept;

// The body of msg, which must be of trans_type and msg_type and hold at
// least fixed bytes; pushes the kind or the body code of a request or a
// reply otherwise.
bool open_body(const void* msg, int32_t trans_type, int32_t msg_type, uint32_t fixed, const uint8_t** body,
               uint64_t* len, DUNAX_ERRBLK* blk) noexcept;

// Room left in the body from off: len - off, or 0 past the end.
inline uint64_t room(uint64_t len, uint64_t off) noexcept { return off < len ? len - off : 0; }

// Reads a body front to back, checking each part against what is left.
class BodyReader {
public:
    BodyReader(const uint8_t* body, uint64_t len, uint64_t off) noexcept
        : body_(body), len_(len), off_(off) {}
    // The next n bytes (n computed in 64 bits by the caller); false when
    // they are not all in the body.
    bool take(uint64_t n, const uint8_t** p) noexcept {
        if (off_ > len_ || n > len_ - off_) return false;
        *p = body_ + off_;
        off_ += n;
        return true;
    }
    // A tag template at the current position (tags as for tag_template()).
    bool tag_template(int64_t tags, const DUNAX_TEMPLATE_ITEM** p, TemplateSize* s,
                      DUNAX_ERRBLK* blk) noexcept {
        if (!msg::tag_template(body_, len_, off_, tags, s, blk)) return false;
        *p = reinterpret_cast<const DUNAX_TEMPLATE_ITEM*>(body_ + off_);
        off_ += uint64_t{kItemSize} * s->items;
        return true;
    }
    // n names of one width, followed in the body by tail bytes.
    bool names(uint64_t n, uint64_t tail, const char** p, uint32_t* width) noexcept {
        if (!names_block(body_, len_, off_, n, tail, width)) return false;
        *p = reinterpret_cast<const char*>(body_ + off_);
        off_ += n * *width;
        return true;
    }
    uint64_t left() const noexcept { return room(len_, off_); }

private:
    const uint8_t* body_;
    uint64_t len_;
    uint64_t off_;
};

// The addresses and numbers of a request header that the caller chooses.
struct RequestHead {
    uint32_t transNum;
    int32_t priority;
    const DUNAX_ADDRESS* reqSrc;     // the requesting program
    const DUNAX_ADDRESS* replyDest;  // where replies go
    const DUNAX_ADDRESS* msgSrc;     // the sending program
    const DUNAX_ADDRESS* msgDest;    // the device server
    bool complete() const noexcept { return reqSrc && replyDest && msgSrc && msgDest; }
};

// Fills a request header (msgType 1); each address is copied with its
// parts cut to 31 characters.
void fill_request_header(uint8_t* m, const RequestHead& h, int32_t trans_type, uint32_t size,
                         uint32_t tplsize) noexcept;

// Appends template items to a buffer sized beforehand.
class TemplateWriter {
public:
    explicit TemplateWriter(DUNAX_TEMPLATE_ITEM* at) noexcept : p_(at) {}
    void add(int16_t type, int32_t length, int32_t count) noexcept {
        p_[n_++] = DUNAX_TEMPLATE_ITEM{type, 0, length, count};
    }
    void longs(int times) noexcept {
        for (int i = 0; i < times; ++i) add(DUNAX_TYPE_LONG, 4, 1);
    }
    void status_block() noexcept {
        add(DUNAX_TYPE_STRUCT, 2, 1);
        add(DUNAX_TYPE_LONG, 4, DUNAX_ERRBLK_ENTRIES);
        add(DUNAX_TYPE_LONG, 4, DUNAX_ERRBLK_ENTRIES);
    }
    void device() noexcept { add(DUNAX_TYPE_ASCII, static_cast<int32_t>(kNameField), 1); }
    // The five items that describe a tag template of k items carried as data.
    void embedded_template(uint32_t k) noexcept {
        add(DUNAX_TYPE_STRUCT, 4, static_cast<int32_t>(k));
        add(DUNAX_TYPE_SHORT, 2, 1);
        add(DUNAX_TYPE_SHORT, 2, 1);
        add(DUNAX_TYPE_LONG, 4, 1);
        add(DUNAX_TYPE_LONG, 4, 1);
    }
    // The tag template's own items, describing the values. Its item 0 is a
    // member here and a member's count repeats it, so the count is 1.
    void tag_items(const DUNAX_TEMPLATE_ITEM* tpl, uint32_t k) noexcept {
        std::memcpy(p_ + n_, tpl, sizeof(DUNAX_TEMPLATE_ITEM) * k);
        p_[n_].count = 1;
        n_ += k;
    }
    // (STRUCT, 2, n) with two members of the given types.
    void pairs(int32_t n, int16_t second = DUNAX_TYPE_LONG) noexcept {
        add(DUNAX_TYPE_STRUCT, 2, n);
        add(DUNAX_TYPE_LONG, 4, 1);
        add(second, 4, 1);
    }
    void tag_status(int32_t n) noexcept {
        add(DUNAX_TYPE_STRUCT, 3, n);
        longs(3);
    }
    // One ASCII member of the whole names block; -1 (refused by sizing) when
    // it does not fit the length field.
    void names(uint64_t bytes) noexcept {
        add(DUNAX_TYPE_ASCII, bytes > INT32_MAX ? -1 : static_cast<int32_t>(bytes), 1);
    }
    // Steps over k items the caller has written itself.
    void skip(uint32_t k) noexcept { n_ += k; }
    uint32_t count() const noexcept { return n_; }

private:
    DUNAX_TEMPLATE_ITEM* p_;
    uint32_t n_ = 0;
};

// Appends body bytes.
class BodyWriter {
public:
    explicit BodyWriter(uint8_t* at) noexcept : p_(at) {}
    void i32(int32_t v) noexcept {
        write_i32(p_, v);
        p_ += 4;
    }
    void bytes(const void* src, uint64_t n) noexcept {
        if (n) std::memcpy(p_, src, n);
        p_ += n;
    }
    void name(const char* text) noexcept {
        put_name_field(p_, text);
        p_ += kNameField;
    }
    uint8_t* at() const noexcept { return p_; }

private:
    uint8_t* p_;
};

// Copies of arrays taken out of a parsed message into the thread's slots,
// made all at once: either every copy is made and the slots replaced, or
// none is and the slots keep what they held.
class SlotCopies {
public:
    static constexpr int kMax = 6;
    // Adds a copy of n bytes of src for slot; src null leaves the slot
    // empty when committed (the array is absent).
    void add(OwnedBuf* slot, const void* src, uint64_t n) noexcept;
    // Allocates and fills every copy; false (all freed, (8, 8006) pushed)
    // when memory runs out.
    bool make(DUNAX_ERRBLK* blk) noexcept;
    // The copy made for entry i (in order of add), null for an absent array.
    void* copy(int i) const noexcept { return e_[i].copy; }
    // Replaces the slots by the copies.
    void commit() noexcept;
    ~SlotCopies();

private:
    struct Entry {
        OwnedBuf* slot;
        const void* src;
        uint64_t n;
        void* copy;
    };
    Entry e_[kMax] = {};
    int count_ = 0;
    bool committed_ = false;
};

// Copies the fixed fields intidFlag through numTags, as read from a body,
// into the view a parser returns.
template <class View, class Fields>
void copy_head(View* v, const Fields& f) noexcept {
    v->intidFlag = f.intidFlag;
    v->accessType = f.accessType;
    v->listId = f.listId;
    v->device = f.device;
    v->unit = f.unit;
    v->numTags = f.numTags;
}

// Hands the fields every parsed tag body carries (intidFlag through
// numTags) to the caller's pointers; a null pointer is skipped.
template <class View>
void give_head(const View& v, int32_t* intidFlag, int32_t* accessType, int32_t* listId, const char** device,
               int32_t* unit, int32_t* numTags) noexcept {
    if (intidFlag) *intidFlag = v.intidFlag;
    if (accessType) *accessType = v.accessType;
    if (listId) *listId = v.listId;
    if (device) *device = v.device;
    if (unit) *unit = v.unit;
    if (numTags) *numTags = v.numTags;
}

// How a reply builder ended, for the thread-slot rule of every reply:
// failed before allocating (the slot keeps the previous reply and (8, 8019)
// goes on top), out of memory for the reply (the slot is emptied, (8, 8020)),
// or built.
enum class ReplyBuild { refused, no_memory, built };

// Applies that rule to slot and *out. m is the new reply when built.
void finish_reply(OwnedBuf& slot, ReplyBuild r, void* m, DUNAX_MESSAGE** out,
                  DUNAX_ERRBLK* blk) noexcept;

// Allocates a request of total bytes (its size already checked against the
// library's message limit); null with (8, 8006) pushed when memory runs out.
uint8_t* new_request(uint64_t total, DUNAX_ERRBLK* blk) noexcept;

// Sizes a request's tag template, which must describe num_tags tags in at
// most INT32_MAX items; false with the template's code pushed otherwise.
bool size_request_template(const DUNAX_TEMPLATE_ITEM* tpl, uint64_t num_tags, TemplateSize* ts,
                           DUNAX_ERRBLK* blk) noexcept;

// Allocates a reply of size bytes (refused above the library's message
// limit as if memory had run out); its header is zeroed.
uint8_t* alloc_message(uint64_t size) noexcept;

}  // namespace dunax::msg
