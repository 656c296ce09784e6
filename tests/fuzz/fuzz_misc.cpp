// Arbitrary bytes as a template message and as STOPGET and STOPPUT
// notifications of that length: the parsers refuse or hand out parts that
// lie inside the message and write nothing when they refuse.
#include <initializer_list>

#include "dunax/dunax_server.h"
#include "fuzz_common.h"
#include "kernel/foundation/identity.h"
#include "kernel/foundation/status.h"
#include "kernel/message/misc_body.h"

using namespace dunax;

// The size check comes first because the code below writes and reads header fields straight away,
// so a shorter input would have no whole header to work on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < DUNAX_HEADER_SIZE || size > fuzz::kMaxInput) return 0;
    // The lambda runs for the first input that gets this far and its result is kept, so the server
    // address is set once per process.
    static const bool named = [] {
        DUNAX_ADDRESS self{};
        std::snprintf(self.node, sizeof self.node, "FUZZNODE");
        std::snprintf(self.service, sizeof self.service, "FUZZSVC");
        identity::set_server_address(self);
        return true;
    }();
    (void)named;
    fuzz::Buffer m(data, size);
    // The marker -77 shows a write on refusal: if the parse fails, priority must still hold it.
    int32_t priority = -77;
    DUNAX_ADDRESS src;
    const DUNAX_TEMPLATE_ITEM* tpl = nullptr;
    uint32_t length = 0;
    const void* d = nullptr;
    DUNAX_ERRBLK blk;
    DUNAX_SERVER_PARSE_TPL_MSG(m.msg(), &priority, &src, &tpl, &length, &d, &blk);
    if (!failed(blk)) {
        // One template item is left out of the count, so a tplsize of 3 means 2 items, or 24 bytes
        // at 12 each.
        const uint64_t items = static_cast<uint64_t>(m.header()->tplsize) - 1;
        // Lying inside is not enough for the data: it must also end exactly where the message
        // ends.
        if (!fuzz::inside(tpl, m, 12 * items) || !fuzz::inside(d, m, length) ||
            static_cast<const uint8_t*>(d) + length != m.data() + m.size())
            fuzz::broken("template message parts outside the message");
    } else if (priority != -77) {
        fuzz::broken("written on refusal");
    }
    for (int32_t tt : {DUNAX_TT_STOPGET, DUNAX_TT_STOPPUT}) {
        fuzz::Buffer s(data, size);
        // Both fields are forced on a fresh copy, so the same bytes reach each parser as its own
        // kind of message.
        s.header()->transType = tt;
        s.header()->msgType = DUNAX_MT_NOTIFICATION;
        int32_t list = -77, unit = 0;
        const char* dev = nullptr;
        if (tt == DUNAX_TT_STOPGET) {
            DUNAX_SERVER_PARSE_STOPGETREQ(s.msg(), &list, &dev, &unit, &blk);
        } else {
            DUNAX_SERVER_PARSE_STOPPUTREQ(s.msg(), &list, &dev, &unit, &blk);
        }
        // A refusal must leave list at -77; a success must give 32 readable bytes at dev.
        if (failed(blk) ? list != -77 : !fuzz::inside(dev, s, 32)) fuzz::broken("stop parse out of bounds");
    }
    return 0;
}
