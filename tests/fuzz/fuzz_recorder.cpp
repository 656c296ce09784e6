// The message recorder fed with arbitrary received messages: every level
// of every message must be printed from inside the message alone, whatever
// its header, template and body claim, and a full record must be written
// (into /dev/null) without a fault. Input: the message as the receive hands
// it out (host order, msgSize equal to the buffer's length).
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "kernel/diag/config.h"
#include "kernel/diag/dump.h"
#include "kernel/foundation/identity.h"
#include "tests/support/installation.h"

using namespace dunax;

namespace {

void set_up_once() {
    static bool done = [] {
        // Lives to process end: the recorder reads its paths.
        static test::Installation inst;
        inst.write_file("def/dunax_diag.cfg",
                         "DIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-*-*-*, ON\nLID, 1-, ON\n"
                         "TID, A, ON\nDEFAULT_LOG, /dev/null\nMAXIMUM_LOG_SIZE = 0\n");
        DUNAX_ADDRESS me{};
        std::strcpy(me.node, "FUZZNODE");
        std::strcpy(me.service, "FUZZ");
        identity::set_application_address(me);
        DUNAX_ERRBLK b = cleared_block();
        diag::init(&b);
        diag::take_device_from_messages(true);
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < DUNAX_HEADER_SIZE || size > fuzz::kMaxInput) return 0;
    set_up_once();
    fuzz::Buffer m(data, size);
    for (int level = 0; level < 3; ++level) {
        const std::string text = diag::message_text(m.data(), m.size(), level);
        if (text.find("Message Header") == std::string::npos) fuzz::broken("no header block");
    }
    diag::record_message(m.data(), m.size());
    // Requests are remembered at most up to the table's bound.
    if (diag::pending_gets() > 5000) fuzz::broken("pending GET table unbounded");
    return 0;
}
