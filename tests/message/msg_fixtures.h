// Small helpers for message-model tests: messages laid out from a template
// and data bytes, byte strings, and GET requests built by the library.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "dunax/dunax_types.h"
#include "kernel/foundation/status.h"
#include "kernel/message/get_body.h"

namespace dunax::test {

using Bytes = std::vector<uint8_t>;
using Items = std::vector<DUNAX_TEMPLATE_ITEM>;

// The parameters do not follow the member order: dtype is second in the item but last here, so
// that it can be left out.
inline DUNAX_TEMPLATE_ITEM item(int16_t type, int32_t length, int32_t count, int16_t dtype = 0) {
    return DUNAX_TEMPLATE_ITEM{type, dtype, length, count};
}
// For a structure the length is its number of direct members, not bytes. {S(2), L(3), A(8, 2)}
// describes 3 * 4 + 2 * 8 = 28 bytes.
inline DUNAX_TEMPLATE_ITEM S(int32_t members, int32_t count = 1) { return item(DUNAX_TYPE_STRUCT, members, count); }
inline DUNAX_TEMPLATE_ITEM L(int32_t count = 1) { return item(DUNAX_TYPE_LONG, 4, count); }
inline DUNAX_TEMPLATE_ITEM R(int32_t count = 1) { return item(DUNAX_TYPE_REAL, 4, count); }
inline DUNAX_TEMPLATE_ITEM H(int32_t count = 1) { return item(DUNAX_TYPE_SHORT, 2, count); }
inline DUNAX_TEMPLATE_ITEM D(int32_t count = 1) { return item(DUNAX_TYPE_DOUBLE, 8, count); }
inline DUNAX_TEMPLATE_ITEM T(int32_t count = 1) { return item(DUNAX_TYPE_TIME, 8, count); }
inline DUNAX_TEMPLATE_ITEM A(int32_t length, int32_t count = 1) { return item(DUNAX_TYPE_ASCII, length, count); }

// Appends the bytes of v as they lie in memory, without padding between values. T must be
// trivially copyable; a template item adds 12 bytes.
template <class T>
void put(Bytes& b, T v) {
    const size_t at = b.size();
    b.resize(at + sizeof v);
    std::memcpy(b.data() + at, &v, sizeof v);
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Copies instead of casting the pointer, because values in a body need not lie on an aligned
// address.
template <class T>
T get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A whole message in a vector: header, template, data; msgSize and tplsize
// filled, addresses set so that receivers accept the source.
class Msg {
public:
    // An empty message without even a header, so hdr() must not be read through. build_get_request
    // returns it on failure.
    Msg() = default;
    // Data is not checked against the template, so a test can also build a message whose two parts
    // disagree.
    Msg(const Items& tpl, const Bytes& data, int32_t trans_type = DUNAX_TT_MSG,
        int32_t msg_type = DUNAX_MT_NOTIFICATION) {
        bytes.assign(DUNAX_HEADER_SIZE, 0);
        for (const auto& it : tpl) put(bytes, it);
        bytes.insert(bytes.end(), data.begin(), data.end());
        // Taken only after all bytes are in, since each append may move the vector's storage and
        // leave an earlier pointer dangling.
        DUNAX_MSG_HEADER* h = hdr();
        h->msgsig = DUNAX_MSG_SIGNATURE;
        h->msgSize = static_cast<uint32_t>(bytes.size());
        h->transNum = 77;
        h->priority = 3;
        h->transType = trans_type;
        h->msgType = msg_type;
        h->tplsize = static_cast<int32_t>(tpl.size());
        std::strcpy(h->msgSrc.node, "NODE1");
        std::strcpy(h->msgSrc.service, "SRC");
        std::strcpy(h->msgDest.node, "NODE2");
        std::strcpy(h->msgDest.service, "DST");
    }
    // Copies as many bytes as the header claims, so msgSize must be true. The source still belongs
    // to the caller.
    explicit Msg(const void* m) {
        const auto* p = static_cast<const uint8_t*>(m);
        bytes.assign(p, p + static_cast<const DUNAX_MSG_HEADER*>(m)->msgSize);
    }
    DUNAX_MSG_HEADER* hdr() { return reinterpret_cast<DUNAX_MSG_HEADER*>(bytes.data()); }
    DUNAX_MESSAGE* msg() { return reinterpret_cast<DUNAX_MESSAGE*>(bytes.data()); }
    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
    // Follows the tplsize in the header: with 4 items the data starts at 292 + 48 = 340. A test
    // that edits tplsize moves this pointer too.
    uint8_t* data() { return bytes.data() + DUNAX_HEADER_SIZE + 12 * hdr()->tplsize; }
    DUNAX_TEMPLATE_ITEM* tpl() { return reinterpret_cast<DUNAX_TEMPLATE_ITEM*>(bytes.data() + DUNAX_HEADER_SIZE); }
    Bytes bytes;
};

inline DUNAX_ADDRESS address(const char* node, const char* service) {
    DUNAX_ADDRESS a{};
    // Copies at most one byte less than the field into a zeroed address, so a long name is cut but
    // still ends in a NUL.
    std::strncpy(a.node, node, sizeof a.node - 1);
    std::strncpy(a.service, service, sizeof a.service - 1);
    return a;
}

// A GET request built by the library's own builder.
struct GetRequestArgs {
    int32_t access = msg::kAccessSync;
    uint32_t numTags = 3;
    // The length 9 is given because the text contains NULs and would otherwise stop after AB. It
    // is 3 names of 3 bytes, in step with numTags and with the 3 LONGs of the template.
    std::string names = std::string("AB\0CD\0EF\0", 9);  // n names of one width
    std::vector<int32_t> intids;         // empty: none
    Items tagTemplate = {S(1), L(3)};
    std::string device = "DEV1";
    int32_t unit = 2, frequency = 0, listId = 42;
};

inline Msg build_get_request(const GetRequestArgs& a) {
    static const DUNAX_ADDRESS me = address("NODE1", "CLIENT");
    static const DUNAX_ADDRESS dlgp = address("NODE2", "DLGP");
    msg::GetRequestSpec s{};
    s.transNum = 1234;
    s.priority = 5;
    s.accessType = a.access;
    s.reqSrc = &me;
    s.replyDest = &me;
    s.msgSrc = &me;
    s.msgDest = &dlgp;
    // The spec only borrows pointers from the arguments and the two static addresses, so they must
    // last until the build returns.
    s.device = a.device.c_str();
    s.unit = a.unit;
    s.frequency = a.frequency;
    s.listId = a.listId;
    s.numTags = a.numTags;
    s.tagNames = a.names.data();
    s.intids = a.intids.empty() ? nullptr : a.intids.data();
    s.tagTemplate = a.tagTemplate.data();
    DUNAX_MESSAGE* m = nullptr;
    DUNAX_ERRBLK blk = cleared_block();
    // A failed build is not reported here. The caller gets a message of size 0 and has to notice.
    if (msg::build_get_request(s, &m, &blk) != msg::BuildResult::ok) return Msg();
    Msg out(m);
    std::free(m);
    return out;
}

}  // namespace dunax::test
