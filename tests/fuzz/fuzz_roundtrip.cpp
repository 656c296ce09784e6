// A valid message to wire order and back, for every peer format: the
// receiver must get back the bytes the sender built (bar platformCode and
// bodyEncoding), and the planned conversion must agree with the
// member-by-member one. Inputs that fail the receive guard are skipped.
#include <cstring>
#include <initializer_list>

#include "fuzz_common.h"
#include "kernel/foundation/status.h"
#include "kernel/message/message_check.h"
#include "kernel/message/wire.h"
#include "kernel/message/wire_detail.h"

using namespace dunax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < DUNAX_HEADER_SIZE || size > fuzz::kMaxInput) return 0;
    fuzz::Buffer orig(data, size);
    DUNAX_ERRBLK blk = cleared_block();
    if (!msg::check_received(orig.data(), orig.size(), &blk)) return 0;

    for (int32_t peer : {-1, 0, 1, 2, 3}) {
        fuzz::Buffer m(orig.data(), orig.size());
        blk = cleared_block();
        if (msg::convert_for_send(m.data(), m.size(), peer, &blk) != msg::SendConversion::ok) {
            fuzz::broken("a message that passes the guard cannot be sent");
        }
        msg::header_from_wire(m.header());
        if (m.header()->msgSize != orig.size()) fuzz::broken("header did not come back");
        if (!msg::convert_received(m.data(), m.size(), &blk)) fuzz::broken("the sent message is refused");
        m.header()->platformCode = orig.header()->platformCode;
        m.header()->bodyEncoding = orig.header()->bodyEncoding;
        if (std::memcmp(m.data(), orig.data(), orig.size()) != 0) fuzz::broken("round trip changed the message");
    }

    // Planned and member-by-member conversion give the same bytes.
    fuzz::Buffer a(orig.data(), orig.size());
    fuzz::Buffer b(orig.data(), orig.size());
    const uint32_t t = static_cast<uint32_t>(orig.header()->tplsize);
    if (t == 0) return 0;
    const size_t off = DUNAX_HEADER_SIZE + 12ull * t;
    const uint8_t* ra = a.data() + off;
    uint8_t* wa = a.data() + off;
    const uint8_t* rb = b.data() + off;
    uint8_t* wb = b.data() + off;
    const int32_t na = msg::to_wire(a.msg()->tpl, t, &ra, a.data() + a.size(), &wa, a.data() + a.size(), &blk);
    const int32_t nb = msg::detail::convert_by_members(b.msg()->tpl, t, &rb, b.data() + b.size(), &wb,
                                                       b.data() + b.size(), &blk);
    if (na != nb || na < 0 || ra - a.data() != rb - b.data() || std::memcmp(a.data(), b.data(), a.size()) != 0) {
        fuzz::broken("planned and member-by-member conversion differ");
    }
    return 0;
}
