// The requesting side's readers of management replies: arbitrary reply
// bytes, as the receive hands them out (a buffer whose msgSize is its
// length). The first input byte chooses the reader: the status reply (old
// form or version 1), the device server's own status, the configuration
// reply, or the data of a text command. A reader must never read outside
// the reply, must hand out a record only when it reports no failure, and
// every text in a record must end inside its own block.
#include <cstring>

#include "fuzz_common.h"
#include "kernel/foundation/codes.h"
#include "kernel/foundation/status.h"
#include "kernel/mgmt/config.h"
#include "kernel/mgmt/conversation.h"
#include "kernel/mgmt/devices.h"

using namespace dunax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + DUNAX_HEADER_SIZE || size > fuzz::kMaxInput) return 0;
    const uint8_t which = data[0];
    fuzz::Buffer b(data + 1, size - 1);
    const mgmt::Reply reply{b.data(), b.size()};
    DUNAX_ERRBLK blk = cleared_block();
    switch (which % 5) {
    case 0:
    case 1: {
        const bool v1 = which % 5 == 1;
        DUNAX_DEVICE_STATUS* rec = nullptr;
        mgmt::read_device_status(reply, v1, &rec, &blk);
        if (rec && failed(blk)) fuzz::broken("a record beside a failure");
        if (rec) {
            if (!rec->service) fuzz::broken("no service name");
            if (rec->componentCount < 0 || rec->componentCount > mgmt::kMaxComponents) fuzz::broken("count");
            if (rec->componentCount > 0 && !rec->components) fuzz::broken("no component table");
            for (int32_t i = 0; i < rec->componentCount; ++i)
                if (!rec->components[i].name || std::strlen(rec->components[i].name) > b.size())
                    fuzz::broken("component name");
            mgmt::free_device_status(rec);
        }
        break;
    }
    case 2: {
        DUNAX_UADEVICE_STATUS* rec = nullptr;
        mgmt::read_uadevice_status(reply, &rec, &blk);
        if (rec && failed(blk)) fuzz::broken("a record beside a failure");
        std::free(rec);
        break;
    }
    case 3: {
        DUNAX_SERVER_CONFIG cfg{};
        mgmt::Reader r(b.data(), b.size());
        mgmt::read_config_body(r, &cfg, &blk);
        if (cfg.componentCount < 0 || cfg.componentCount > mgmt::kMaxComponents) fuzz::broken("count");
        for (int32_t i = 0; i < cfg.componentCount && cfg.components; ++i)
            if (cfg.components[i] && cfg.components[i]->executable &&
                std::strlen(cfg.components[i]->executable) > b.size())
                fuzz::broken("executable text");
        mgmt::free_config(&cfg);
        break;
    }
    default: {
        const std::vector<std::string> w = mgmt::reply_words(b.data(), b.size());
        size_t total = 0;
        for (const std::string& s : w) total += s.size();
        if (total > b.size()) fuzz::broken("words longer than the reply");
        break;
    }
    }
    return 0;
}
