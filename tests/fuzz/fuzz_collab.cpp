// The peer input of the many-node operations: collaborative replies and
// requests, the words of the management service's port answers, and the
// text of a services file and of "Collaborative.cfg"-like lines. The first
// input byte chooses the reader.
//   0: a change-type or source-forward-status reply (status block, value)
//   1: a refresh request as a device server receives it
//   2: the data of a text answer ("AgreeOnPort", "GetRemoteServicePort")
//   3: a services file's text
// A reader must never read outside its input, and must hand out a value
// only beside a status block without failure; a port is 1 to 65535 or
// refused.
#include <cstring>
#include <string_view>

#include "fuzz_common.h"
#include "kernel/foundation/status.h"
#include "kernel/mgmt/collab.h"
#include "kernel/mgmt/conversation.h"
#include "kernel/mgmt/ports.h"
#include "kernel/mgmt/services_file.h"

using namespace dunax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > fuzz::kMaxInput) return 0;
    const uint8_t which = data[0];
    DUNAX_ERRBLK blk = cleared_block();
    switch (which % 4) {
    case 0: {
        if (size < 1 + DUNAX_HEADER_SIZE) return 0;
        fuzz::Buffer b(data + 1, size - 1);
        int32_t v = 0x5A5A5A5A;
        mgmt::read_value_reply(mgmt::Reply{b.data(), b.size()}, Code{4, 5006}, &v, &blk);
        if (v != 0x5A5A5A5A && failed(blk)) fuzz::broken("a value beside a failure");
        break;
    }
    case 1: {
        if (size < 1 + DUNAX_HEADER_SIZE) return 0;
        fuzz::Buffer b(data + 1, size - 1);
        if (which & 0x80) {
            b.header()->transType = DUNAX_TT_REFRESH_COLLABORATIVE;
            b.header()->msgType = DUNAX_MT_REQUEST;
        }
        int32_t v = 0x5A5A5A5A;
        mgmt::parse_refresh_request(b.msg(), &v, &blk);
        if (v != 0x5A5A5A5A && failed(blk)) fuzz::broken("a value beside a failure");
        break;
    }
    case 2: {
        fuzz::Buffer b(data + 1, size - 1);
        const auto words = mgmt::reply_words(b.data(), b.size());
        const int32_t p = mgmt::port_word(words);
        if (p != -1 && (p < 1 || p > 65535)) fuzz::broken("a port out of range");
        break;
    }
    case 3: {
        const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
        for (const auto& e : mgmt::services_file::parse(text)) {
            if (e.name.empty() || e.name.size() > text.size()) fuzz::broken("entry name");
            if (e.port < 0 || e.port > 65536) fuzz::broken("entry port");
        }
        break;
    }
    }
    return 0;
}
