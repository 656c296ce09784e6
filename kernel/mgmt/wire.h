// The shapes every management message shares: bodies built item by item,
// request and reply headers, and a reader that walks a received body
// without ever stepping outside it.
//
// A management body is a template (a tree of items under one outer STRUCT)
// and the data the items describe, in item order. Body collects both; the
// builders size the template with the message model (an ASCII item of
// length 0 or a STRUCT without members makes sizing fail) and allocate
// header, template and data in one block that the caller owns and frees
// with free().
//
// Reader takes a message of a known length (received messages: the length
// the transport read, which equals msgSize). Every read checks the item it
// expects (index below tplsize, type) and the end of the bytes it takes
// against the message, in 64 bits; a read that fails leaves the reader
// failed and copies nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dunax/dunax_mgmt.h"
#include "kernel/foundation/status.h"

namespace dunax::mgmt {

constexpr const char* kManagerService = DUNAX_MANAGER_SERVICE;
constexpr uint32_t kStatusBlockBytes = sizeof(DUNAX_ERRBLK);  // 80
constexpr uint32_t kStatusBlockItems = 3;                      // STRUCT of 2, LONG x10, LONG x10
// Most components a status or configuration message may carry; a reply
// announcing more is refused as malformed before anything is allocated.
constexpr int32_t kMaxComponents = 4096;

class Body {
public:
    // A STRUCT item of `members` members, count 1 (no data of its own).
    void structure(int32_t members);
    // The 80-byte status block: STRUCT of 2, LONG 4 x10, LONG 4 x10.
    void status_block(const DUNAX_ERRBLK& b);
    // An ASCII item of n bytes taken from p.
    void ascii(const void* p, size_t n);
    // A 32-byte name field (the bytes as they are, NUL padding included).
    void name32(const char (&field)[DUNAX_NAME_LEN]) { ascii(field, DUNAX_NAME_LEN); }
    // A text: without its terminator, or with it (with_nul). Null is "".
    void text(const char* s, bool with_nul);
    void long32(int32_t v);

    const std::vector<DUNAX_TEMPLATE_ITEM>& items() const { return items_; }
    const std::vector<uint8_t>& data() const { return data_; }

private:
    std::vector<DUNAX_TEMPLATE_ITEM> items_;
    std::vector<uint8_t> data_;
};

enum class Built { ok, bad_size, no_memory };

// Header, template and data of body in one new block (*out, *size); the
// header is zero but for msgsig, msgSize and tplsize. bad_size with the
// message model's cause in blk when the template cannot be sized or does
// not describe exactly the data collected.
Built assemble(const Body& body, uint8_t** out, uint32_t* size, DUNAX_ERRBLK* blk) noexcept;

// The header of a request from own to dest.
void fill_request_header(DUNAX_MSG_HEADER* h, const DUNAX_ADDRESS& own, const DUNAX_ADDRESS& dest,
                         int32_t trans_type, uint32_t trans_num) noexcept;

// The reply-builder pattern: frees (after wiping) what *reply holds, builds
// body as the reply to request and stores it in *reply. (8, 8019) when the
// template cannot be sized, (8, 8020) when the reply cannot be allocated.
// The body's own allocation failing is the caller's (8, 8006).
void build_reply(const DUNAX_MESSAGE* request, const Body& body, DUNAX_MESSAGE** reply,
                 DUNAX_ERRBLK* blk) noexcept;

// Overwrites n bytes so that no copy of a secret stays behind in freed
// memory.
void wipe(void* p, size_t n) noexcept;
// Wipes a whole message (msgSize bytes, at least its header) and frees it.
void wipe_free_message(void* msg) noexcept;

class Reader {
public:
    // msg of len bytes; the body starts after the header and tplsize items.
    Reader(const void* msg, uint64_t len) noexcept;
    bool ok() const { return ok_; }
    int32_t items() const { return tplsize_; }
    const DUNAX_MSG_HEADER& header() const { return *reinterpret_cast<const DUNAX_MSG_HEADER*>(m_); }

    // Item i exists and has the type.
    bool is(uint32_t i, int16_t type) const noexcept;
    int32_t length(uint32_t i) const noexcept;
    // Bytes left after the cursor.
    uint64_t left() const noexcept { return ok_ ? len_ - pos_ : 0; }

    // Takes n bytes into dst (dst may be null to skip them).
    bool take(void* dst, uint64_t n) noexcept;
    // The status block (80 bytes) into b.
    // The reply's status block. One that reports no failure keeps room for
    // the reader's own refusal: with every entry taken, its oldest goes.
    bool status(DUNAX_ERRBLK* b) noexcept;
    bool long32(int32_t* v) noexcept { return take(v, 4); }
    // Item i must be ASCII: its length of bytes, of which at most 32 go into
    // field (the rest NUL).
    bool name32(uint32_t i, char (&field)[DUNAX_NAME_LEN]) noexcept;
    // Item i must be ASCII: its bytes into a new block one byte longer,
    // terminated, and cleared after the first NUL. *no_memory tells a failed
    // allocation from a bad layout.
    bool text(uint32_t i, char** out, bool* no_memory) noexcept;
    // Item i must be LONG: its four bytes.
    bool long_item(uint32_t i, int32_t* v) noexcept;

    void fail() noexcept { ok_ = false; }

private:
    const uint8_t* m_;
    uint64_t len_;
    uint64_t pos_ = 0;
    int32_t tplsize_ = 0;
    bool ok_ = false;
};

// Copies a text into a 32-byte field: at most 32 characters, NUL padded.
void set_name32(char (&field)[DUNAX_NAME_LEN], const char* s) noexcept;
// The text of a 32-byte field (up to its first NUL, never beyond 32).
std::string name32_text(const char* field);
// The manager address of a node: its first 32 characters, upper-cased, and
// "DUNAXManager".
DUNAX_ADDRESS manager_address(const char* node) noexcept;

}  // namespace dunax::mgmt
